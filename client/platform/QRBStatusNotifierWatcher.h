#pragma once

#include <QDBusConnection>
#include <QObject>

#include <functional>

class QDBusServiceWatcher;

/// \brief Tells whether a StatusNotifierItem host (a D-Bus tray) is registered, when one
/// registers later, and when it goes; and whether the watcher lists an item of ours.
///
/// The tray item follows it: our own StatusNotifierItem while a host is there, Qt's
/// QSystemTrayIcon only while none is (Qt settles on XEmbed then).
class QRBStatusNotifierWatcher final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBStatusNotifierWatcher)

public:
    static const char *const watcherService;

    explicit QRBStatusNotifierWatcher(const QDBusConnection &connection, QObject *parent = nullptr);
    ~QRBStatusNotifierWatcher() override;

    /// Whether a host was registered the last time we asked or were told.
    bool isHostRegistered() const { return m_hostRegistered; }
    /// Whether the first question, asked at construction, has been answered.
    bool hasLooked() const { return m_looked; }
    /// Asks whether the watcher lists an item of process \a pid (a host then shows it) and
    /// calls \a answer with that, later, on the main thread; false when the watcher cannot
    /// tell. Nothing is called once this watcher is gone.
    void checkItemOf(qint64 pid, const std::function<void(bool)> &answer);
    /// The bus name in an entry of the watcher's item list: KDE's watcher lists
    /// "service/path", GNOME's AppIndicator extension "service@path", some a bare service.
    static QString serviceOf(const QString &entry);

Q_SIGNALS:
    /// A host is registered now and was not before, also at the first look; emitted once per
    /// such change.
    void hostRegistered();
    /// The host registered before is gone (its watcher left the bus).
    void hostGone();
    /// The first question has been answered (or could not be asked); emitted once, later than
    /// the construction, after hostRegistered() where there is a host.
    void firstLookDone();

private Q_SLOTS:
    void hostRegisteredSignal();

private:
    void askWatcher(bool first);
    void setHostRegistered(bool registered);

    QDBusConnection m_connection;
    QDBusServiceWatcher *m_serviceWatcher = nullptr;
    bool m_hostRegistered = false;
    bool m_looked = false;
};
