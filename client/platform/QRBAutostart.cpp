#include "QRBAutostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

namespace {
const QString entryName = QStringLiteral("qrb.desktop");
// Desktop entries are small; anything far larger is not ours and is not read whole.
constexpr qint64 maxEntrySize = 64 * 1024;

QString readEntry(const QString &path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > maxEntrySize)
        return {};
    return QString::fromUtf8(file.readAll());
}

// The lines of the entry's main group, [Desktop Entry], without the group's name.
QStringList mainGroup(const QString &text)
{
    QStringList lines;
    bool inMain = false;
    for (const QString &raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.startsWith(u'['))
            inMain = line == u"[Desktop Entry]";
        else if (inMain)
            lines.append(line);
    }
    return lines;
}

QString keyOf(const QString &line)
{
    const qsizetype eq = line.indexOf(u'=');
    return eq < 0 ? QString() : line.left(eq).trimmed();
}

QString valueOf(const QStringList &lines, QStringView key)
{
    for (const QString &line : lines) {
        if (keyOf(line) == key)
            return line.mid(line.indexOf(u'=') + 1).trimmed();
    }
    return {};
}
} // namespace

QRBAutostart::QRBAutostart(QString entryFile, QString installedEntry, QString program)
    : m_entryFile(std::move(entryFile))
    , m_installedEntry(std::move(installedEntry))
    , m_program(std::move(program))
{}

bool QRBAutostart::isSupported()
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    return true;
#else
    return false;
#endif
}

QRBAutostart QRBAutostart::forThisUser()
{
    // GenericConfigLocation is $XDG_CONFIG_HOME, or ~/.config when that is unset.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString installed =
        QStandardPaths::locate(QStandardPaths::ApplicationsLocation, entryName);
    QString program = QCoreApplication::applicationFilePath();
    // The installed binary is the one to start where it is this binary: a later update of the
    // package then still starts.
    if (!installed.isEmpty()) {
        const QString onPath = QStandardPaths::findExecutable(QStringLiteral("qrb"));
        if (!onPath.isEmpty() &&
            QFileInfo(onPath).canonicalFilePath() == QFileInfo(program).canonicalFilePath())
            program = onPath;
    }
    return QRBAutostart(config + u"/autostart/" + entryName, installed, program);
}

bool QRBAutostart::isEnabled() const
{
    if (!isSupported() || !QFileInfo(m_entryFile).isFile())
        return false;
    const QStringList lines = mainGroup(readEntry(m_entryFile));
    return valueOf(lines, u"Hidden") != u"true" &&
           valueOf(lines, u"X-GNOME-Autostart-enabled") != u"false";
}

bool QRBAutostart::setEnabled(bool enabled) const
{
    if (!isSupported())
        return false;
    if (!enabled)
        return !QFileInfo::exists(m_entryFile) || QFile::remove(m_entryFile);
    if (!QDir().mkpath(QFileInfo(m_entryFile).absolutePath()))
        return false;
    QSaveFile file(m_entryFile);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(entryText().toUtf8());
    return file.commit();
}

QString QRBAutostart::entryText() const
{
    QStringList lines = mainGroup(readEntry(m_installedEntry));
    if (valueOf(lines, u"Type") != u"Application" || valueOf(lines, u"Name").isEmpty()) {
        // Not installed, or an entry we cannot use: the essentials of our own.
        lines = QStringList{QStringLiteral("Type=Application"), QStringLiteral("Name=QRB"),
                            QStringLiteral("Comment=Request matches at shared game tables"),
                            QStringLiteral("Icon=qrb"), QStringLiteral("Terminal=false")};
    }
    QStringList out{QStringLiteral("[Desktop Entry]")};
    for (const QString &line : std::as_const(lines)) {
        const QString key = keyOf(line);
        // The command is ours to set; what would keep the entry from starting goes.
        if (key == u"Exec" || key == u"TryExec" || key == u"Hidden" ||
            key == u"X-GNOME-Autostart-enabled" || key == u"OnlyShowIn" || key == u"NotShowIn" ||
            key == u"DBusActivatable")
            continue;
        if (!line.isEmpty())
            out.append(line);
    }
    out.append(u"Exec=" + execValue(m_program));
    out.append(QStringLiteral("X-GNOME-Autostart-enabled=true"));
    return out.join(u'\n') + u'\n';
}

QString QRBAutostart::execValue(const QString &program)
{
    // The Exec key's own rules: an argument with a reserved character is double-quoted, and
    // inside the quotes ", `, $ and \ take a backslash; % is doubled everywhere. The value is
    // then a string value, whose own escapes double each backslash again.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool quote = program.isEmpty();
    for (const QChar c : program)
        quote = quote || reserved.contains(c);
    QString arg;
    for (const QChar c : program) {
        if (c == u'%')
            arg += u"%%";
        else if (quote && (c == u'"' || c == u'`' || c == u'$' || c == u'\\'))
            arg += u'\\' + QString(c);
        else
            arg += c;
    }
    if (quote)
        arg = u'"' + arg + u'"';
    QString value;
    for (const QChar c : arg) {
        if (c == u'\\')
            value += u"\\\\";
        else if (c == u'\n')
            value += u"\\n";
        else if (c == u'\t')
            value += u"\\t";
        else
            value += c;
    }
    return value;
}
