#include "QRBSystemSound.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QLibrary>
#include <QObject>
#include <QThread>

#include <chrono>
#include <utility>

// libcanberra plays a sound of the desktop's sound theme through PulseAudio (or PipeWire's
// PulseAudio server), ALSA as a fallback. It is loaded at run time, not linked: a sound is an
// extra, and a machine without the library still runs QRB, silently. Its interface is declared
// here for the same reason; it has stood unchanged since 0.30 (soname libcanberra.so.0).
namespace {
struct CanberraContext;
using CreateFunction = int (*)(CanberraContext **);
using DestroyFunction = int (*)(CanberraContext *);
using ChangePropsFunction = int (*)(CanberraContext *, ...);
using PlayFunction = int (*)(CanberraContext *, quint32, ...);
using StrErrorFunction = const char *(*)(int);
constexpr int canberraSuccess = 0;
constexpr std::chrono::seconds closeTimeout{2};

template <typename Function> Function resolve(QLibrary &library, const char *name)
{
    return reinterpret_cast<Function>(library.resolve(name));
}
} // namespace

struct QRBSystemSound::Backend
{
    Backend() = default;
    ~Backend() { close(); }
    Q_DISABLE_COPY_MOVE(Backend)

    bool open();
    void play(const QByteArray &soundName);
    void close();

    // Connecting to the sound server and reading the sound file take their time, and a sound
    // server that hangs would hang its caller: libcanberra is used on a thread of its own.
    QThread thread;
    QObject worker; // on that thread: what is posted to it runs there
    // libcanberra and its context, used on that thread only.
    QLibrary library{QStringLiteral("canberra"), 0};
    DestroyFunction destroy = nullptr;
    PlayFunction playEvent = nullptr;
    StrErrorFunction strError = nullptr;
    CanberraContext *context = nullptr;
    bool tried = false;
    Backend *nextAbandoned = nullptr;
};

bool QRBSystemSound::Backend::open()
{
    // Tried once: a library that is missing stays missing for the life of the process.
    if (std::exchange(tried, true))
        return context != nullptr;
    if (!library.load()) {
        qInfo("QRB: no sound for a proposed match, libcanberra is missing: %s",
              qPrintable(library.errorString()));
        return false;
    }
    const auto create = resolve<CreateFunction>(library, "ca_context_create");
    const auto changeProps = resolve<ChangePropsFunction>(library, "ca_context_change_props");
    destroy = resolve<DestroyFunction>(library, "ca_context_destroy");
    playEvent = resolve<PlayFunction>(library, "ca_context_play");
    strError = resolve<StrErrorFunction>(library, "ca_strerror");
    if (!create || !changeProps || !destroy || !playEvent || !strError ||
        create(&context) != canberraSuccess) {
        context = nullptr;
        qInfo("QRB: no sound for a proposed match: libcanberra does not start");
        return false;
    }
    // What the sound server shows of the stream, in a volume mixer for instance.
    changeProps(context, "application.name", "QRB", "application.id", "org.qrb.qrb",
                "application.icon_name", "qrb", static_cast<const char *>(nullptr));
    return true;
}

void QRBSystemSound::Backend::play(const QByteArray &soundName)
{
    if (!open())
        return;
    const int result = playEvent(context, 0, "event.id", soundName.constData(), "event.description",
                                 "A match has been proposed", static_cast<const char *>(nullptr));
    if (result != canberraSuccess)
        qInfo("QRB: the sound %s did not play: %s", soundName.constData(), strError(result));
}

void QRBSystemSound::Backend::close()
{
    if (context)
        destroy(std::exchange(context, nullptr));
}

QRBSystemSound::QRBSystemSound()
    : m_backend(std::make_unique<Backend>())
{
    m_backend->thread.setObjectName(QStringLiteral("QRB sound"));
}

QRBSystemSound::~QRBSystemSound()
{
    Backend *backend = m_backend.get();
    if (!backend->thread.isRunning())
        return;
    QMetaObject::invokeMethod(
        &backend->worker,
        [backend] {
            backend->close();
            backend->thread.quit();
        },
        Qt::QueuedConnection);
    // A sound server that never answers holds the thread inside libcanberra: it is left to end
    // with the process, which must not wait for it on its way out. Never freed, it is kept
    // where the process still reaches it.
    if (!backend->thread.wait(QDeadlineTimer(closeTimeout))) {
        static Backend *abandoned = nullptr; // a chain of them, never destroyed at exit
        backend->nextAbandoned = std::exchange(abandoned, m_backend.release());
    }
}

void QRBSystemSound::play(const QString &soundName)
{
    Backend *backend = m_backend.get();
    if (!backend->thread.isRunning()) {
        backend->worker.moveToThread(&backend->thread);
        backend->thread.start();
    }
    QMetaObject::invokeMethod(
        &backend->worker, [backend, name = soundName.toUtf8()] { backend->play(name); },
        Qt::QueuedConnection);
}
