#include "QRBAutostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

// Windows starts at login what HKCU\Software\Microsoft\Windows\CurrentVersion\Run lists: one
// value per program, its command line. Here the entry file is that key and the entry is the
// value "QRB"; the registry needs no desktop entry, so installedEntry is not used.
namespace {
const QString valueName = QStringLiteral("QRB");
} // namespace

QRBAutostart::QRBAutostart(QString entryFile, QString installedEntry, QString program)
    : m_entryFile(std::move(entryFile))
    , m_installedEntry(std::move(installedEntry))
    , m_program(std::move(program))
{}

bool QRBAutostart::isSupported()
{
    return true;
}

QRBAutostart QRBAutostart::forThisUser()
{
    return QRBAutostart(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
        QString(), QCoreApplication::applicationFilePath());
}

bool QRBAutostart::isEnabled() const
{
    const QSettings run(m_entryFile, QSettings::NativeFormat);
    return !run.value(valueName).toString().trimmed().isEmpty();
}

bool QRBAutostart::setEnabled(bool enabled) const
{
    QSettings run(m_entryFile, QSettings::NativeFormat);
    if (enabled)
        run.setValue(valueName, entryText().trimmed());
    else
        run.remove(valueName);
    run.sync();
    return run.status() == QSettings::NoError;
}

QString QRBAutostart::entryText() const
{
    return execValue(m_program) + u'\n';
}

QString QRBAutostart::execValue(const QString &program)
{
    // A command line: the program's path in native form, quoted, since it may hold spaces
    // ("C:\Users\Jane Doe\AppData\..."); a path holds no double quote.
    return u'"' + QDir::toNativeSeparators(program) + u'"';
}
