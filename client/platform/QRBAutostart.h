#pragma once

#include <QString>

/// \brief "Start QRB at login": the desktop's autostart entry for QRB, written or removed.
///
/// On Linux that is \c $XDG_CONFIG_HOME/autostart/qrb.desktop, the folder that GNOME's and
/// Plasma's own autostart settings list. The entry is the installed desktop entry where there is
/// one, so that the desktop shows QRB's name and icon; its command is the installed binary, or
/// the running one when QRB is not installed. Elsewhere there is no such file: isSupported() is
/// false and nothing is written.
class QRBAutostart final
{
public:
    /// The entry \a entryFile, made from the installed desktop entry \a installedEntry (empty or
    /// missing: none is installed) and started as \a program, the running binary.
    QRBAutostart(QString entryFile, QString installedEntry, QString program);

    /// The entry in this user's autostart folder, for the running binary.
    static QRBAutostart forThisUser();
    static bool isSupported();

    QString entryFile() const { return m_entryFile; }
    /// Whether the entry exists and the desktop would start it: an entry that says Hidden=true
    /// or X-GNOME-Autostart-enabled=false (how desktops turn one off) does not count.
    bool isEnabled() const;
    /// Writes or removes the entry; false when that failed, and then nothing changed.
    bool setEnabled(bool enabled) const;

    /// The text of the entry that setEnabled(true) writes.
    QString entryText() const;
    /// \a program as a desktop entry's Exec value: quoted where it must be, escaped twice.
    static QString execValue(const QString &program);

private:
    QString m_entryFile;
    QString m_installedEntry;
    QString m_program;
};
