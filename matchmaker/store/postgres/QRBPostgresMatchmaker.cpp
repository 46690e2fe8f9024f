/*
 * Parses database addresses and links the event loop to a worker on a thread of its own. A poll is
 * answered from the read copy or the cached lobby while that is fresh; otherwise it becomes a job.
 * submit() gives the job an id, a deadline and a ticket, send() hands over the batch, and
 * deliver() or expire() calls its callback, whichever comes first. Whoever takes the id out of
 * m_waiting makes that call, so a callback runs at most once. The maps, batch and flags need no
 * lock because they stay on the event loop's thread, which open() and tick() block.
 */
#include "QRBPostgresMatchmaker.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cerrno>
#include <limits>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

using namespace std::chrono;
using QRBMatchmaking::AnswerResult;
using QRBMatchmaking::CreateResult;
using Ticket = QRBPostgresWorker::Ticket;

namespace {
// Backslashes are doubled before quotes are escaped; the other way round, the backslash added for
// a quote would be doubled too. So it's becomes 'it\'s', and an empty value becomes ''.
QString quoted(const QString &value)
{
    QString text = value;
    text.replace(u'\\', QLatin1String("\\\\")).replace(u'\'', QLatin1String("\\'"));
    return u'\'' + text + u'\'';
}

// Called on the database's thread. Every answer waits for its passes, which mostly wait for the
// database and need the processor only briefly when it replies; where the event loop shares a
// core with this thread, that reply would wait for the loop's whole time slice. A lower nice
// value lets it run at once. It needs CAP_SYS_NICE or RLIMIT_NICE (the service's unit grants
// it); without them the thread stays as it is.
void preferDatabaseThread()
{
#ifdef Q_OS_LINUX
    constexpr int raise = 5;
    const auto self = id_t(syscall(SYS_gettid)); // Linux keeps a nice value per thread
    // getpriority() can return -1 as a real nice value, so only errno, cleared beforehand, tells a
    // failure apart.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, self);
    // A nice value of 0 becomes -5, while -18 stops at -20, the lowest that Linux has.
    if (errno == 0)
        setpriority(PRIO_PROCESS, self, std::max(nice - raise, -20));
#endif
}
} // namespace

// The key=value test wants only lower-case letters or underscores before the first '=', so "host =
// db" counts as an address while "./a=b.db" is taken for a file.
bool QRBPostgresMatchmaker::isAddress(const QString &text)
{
    static const QRegularExpression keyValue(QStringLiteral("^\\s*[a-z_]+\\s*="));
    return text.startsWith(u"postgresql://") || text.startsWith(u"postgres://") ||
           keyValue.match(text).hasMatch();
}

// Both forms are first reduced to key and value pairs, so that the checks and the quoting at the
// end apply to them alike. On nullopt a message is in *error, which must not be null.
std::optional<QRBPostgresMatchmaker::Address>
QRBPostgresMatchmaker::parseAddress(const QString &text, QString *error)
{
    QList<std::pair<QString, QString>> pairs;
    const QString passwordHere =
        QStringLiteral("the connection string holds a password; put it in ~/.pgpass, "
                       "PGPASSFILE or --database-password-file instead");
    if (text.startsWith(u"postgresql://") || text.startsWith(u"postgres://")) {
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid()) {
            *error = QStringLiteral("not a valid postgresql:// address");
            return std::nullopt;
        }
        if (!url.password().isEmpty()) {
            *error = passwordHere;
            return std::nullopt;
        }
        if (!url.host().isEmpty())
            pairs.append({QStringLiteral("host"), url.host()});
        if (url.port() != -1)
            pairs.append({QStringLiteral("port"), QString::number(url.port())});
        if (!url.userName().isEmpty())
            pairs.append({QStringLiteral("user"), url.userName()});
        // The path keeps its leading slash: "/matches" names the database "matches", and "/" alone
        // adds no dbname.
        const QString db = url.path().mid(1);
        if (!db.isEmpty())
            pairs.append({QStringLiteral("dbname"), db});
        for (const auto &[key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
            pairs.append({key, value});
    } else {
        // libpq's form: key = value, the value bare or in single quotes with \ escapes.
        qsizetype i = 0;
        const auto skipSpace = [&] {
            while (i < text.size() && text[i].isSpace())
                ++i;
        };
        // Each round reads one pair, with i as the cursor. Spaces after the '=' are skipped too,
        // so an empty value that is not the last has to be written as '': in "host= port=5" the
        // host would be "port=5".
        while (true) {
            skipSpace();
            if (i >= text.size())
                break;
            const qsizetype keyStart = i;
            while (i < text.size() && (text[i].isLetterOrNumber() || text[i] == u'_'))
                ++i;
            const QString key = text.mid(keyStart, i - keyStart);
            skipSpace();
            if (key.isEmpty() || i >= text.size() || text[i] != u'=') {
                *error = QStringLiteral("not a valid key=value connection string");
                return std::nullopt;
            }
            ++i;
            skipSpace();
            QString value;
            if (i < text.size() && text[i] == u'\'') {
                ++i;
                bool closed = false;
                while (i < text.size()) {
                    // The character after a backslash is taken as it stands, so \' does not end
                    // the value. A backslash that ends the whole text is added itself, and the
                    // quote then counts as unterminated.
                    if (text[i] == u'\\' && i + 1 < text.size()) {
                        value += text[i + 1];
                        i += 2;
                    } else if (text[i] == u'\'') {
                        ++i;
                        closed = true;
                        break;
                    } else {
                        value += text[i++];
                    }
                }
                if (!closed) {
                    *error = QStringLiteral("an unterminated quote in the connection string");
                    return std::nullopt;
                }
            } else {
                while (i < text.size() && !text[i].isSpace())
                    value += text[i++];
            }
            pairs.append({key, value});
        }
    }

    Address address;
    QStringList parts;
    QStringList keys;
    for (const auto &[key, value] : std::as_const(pairs)) {
        // This also catches ?password= in a URL's query, which url.password() does not report.
        if (key == u"password") {
            *error = passwordHere;
            return std::nullopt;
        }
        // Qt's driver turns ';' into a space before libpq sees the string.
        if (value.contains(u';')) {
            *error = QStringLiteral("a ';' in the value of %1 cannot be passed on").arg(key);
            return std::nullopt;
        }
        keys.append(key);
        parts.append(key + u'=' + quoted(value));
    }
    // Taken before the defaults are added, so it shows just what was given: "host=db" is shown as
    // host='db', while the options go on with connect_timeout=3 and the rest. A key that was given
    // keeps its own value.
    address.shown = parts.join(u' ');
    // A server that does not answer must not hold the event loop for long.
    if (!keys.contains(u"connect_timeout"))
        parts.append(QStringLiteral("connect_timeout=3"));
    if (!keys.contains(u"tcp_user_timeout"))
        parts.append(QStringLiteral("tcp_user_timeout=10000"));
    if (!keys.contains(u"application_name"))
        parts.append(QStringLiteral("application_name=qrb-matchmaker"));
    address.options = parts.join(u' ');
    return address;
}

// m_copy reads the tables from m_settings because the parameter has been moved from by then; this
// relies on m_settings being declared first. The worker must have no parent, since Qt does not
// move an object with a parent to another thread. It is deleted on its own thread when that
// finishes.
QRBPostgresMatchmaker::QRBPostgresMatchmaker(QRBMatchmaking::Settings settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_copy(m_settings.tables)
{
    m_worker = new QRBPostgresWorker(m_settings, [this](const QRBPostgresWorker::Delivery &done) {
        // From the database's thread; this object outlives it.
        QMetaObject::invokeMethod(
            this, [this, done] { deliver(done); }, Qt::QueuedConnection);
    });
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(m_worker, &QRBPostgresWorker::logLine, this, &QRBPostgresMatchmaker::logLine);
    m_thread.setObjectName(QStringLiteral("qrb-postgres"));
    m_thread.start();
    // Queued to the worker because the function changes the priority of whichever thread runs it.
    QMetaObject::invokeMethod(m_worker, &preferDatabaseThread, Qt::QueuedConnection);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &QRBPostgresMatchmaker::expire);
}

// Callbacks that still wait are dropped without a call. The thread has to be ended before m_thread
// is destroyed, because destroying a QThread that still runs aborts the program.
QRBPostgresMatchmaker::~QRBPostgresMatchmaker()
{
    // Whoever waits for an answer is gone with the service by now.
    m_waiting.clear();
    QRBPostgresWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->close(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

// The lambda can capture locals by reference because the blocking call returns only after it has
// run. Called from the worker's own thread, this would deadlock.
bool QRBPostgresMatchmaker::open(const Address &address, const QString &password, QString *error)
{
    bool opened = false;
    QRBPostgresWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [&] { opened = worker->open(address.options, address.shown, password, error); },
        Qt::BlockingQueuedConnection);
    return opened;
}

// After the worker's pass, the calls queued to this object are run here instead of being left to
// the event loop. A pending send() or deliver() is among them, so callbacks of waiting jobs may
// run before tick() returns.
bool QRBPostgresMatchmaker::tick()
{
    bool done = false;
    QRBPostgresWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [&] { done = worker->tick(); }, Qt::BlockingQueuedConnection);
    // And what it changed is in the read copy.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    return done;
}

// Ids only grow and every job gets the same time, so the first entry of m_waiting is the next to
// expire. The ticket is shared with the job, which lets expire() mark it after the job has left. A
// running timer is left alone, as it is set for an earlier job.
void QRBPostgresMatchmaker::submit(Job job, std::function<void(const Result *)> done)
{
    job.id = m_nextId++;
    job.ticket = std::make_shared<std::atomic<Ticket>>(Ticket::Queued);
    m_waiting.emplace(job.id, Waiting{QRBPostgresReadCopy::steadyNow() + answerDeadline.count(),
                                      job.ticket, std::move(done)});
    if (!m_deadline.isActive())
        m_deadline.start(answerDeadline);
    m_batch.append(std::move(job));
    if (!m_sendPosted) {
        // Once the events of this pass are handled: its jobs go to the database together.
        m_sendPosted = true;
        QMetaObject::invokeMethod(this, &QRBPostgresMatchmaker::send, Qt::QueuedConnection);
    }
}

// Clears the flag and empties the batch, so that the next submit() starts a new batch and posts
// its own send().
void QRBPostgresMatchmaker::send()
{
    m_sendPosted = false;
    m_worker->submit(std::exchange(m_batch, {}));
}

void QRBPostgresMatchmaker::deliver(const QRBPostgresWorker::Delivery &delivery)
{
    if (m_stalled) {
        m_stalled = false;
        Q_EMIT logLine(QStringLiteral("database answering again"));
    }
    // The copy is updated before the callbacks run, so one that polls again at once sees this
    // delivery's state.
    m_copy.apply(delivery.update);
    m_copy.sweep();
    // Half the minimum, because subtracting the minimum itself from the current time in lobby()
    // would overflow qint64.
    if (delivery.update.changed)
        m_lobbyFetchedAt = std::numeric_limits<qint64>::min() / 2; // read again when asked
    for (const Result &result : delivery.results) {
        const auto it = m_waiting.find(result.id);
        if (it == m_waiting.end())
            continue; // answered Unavailable already
        // The entry leaves the map before the call, as the callback may submit a new job and so
        // change m_waiting.
        const std::function<void(const Result *)> done = std::move(it->second.done);
        m_waiting.erase(it);
        done(&result);
    }
}

void QRBPostgresMatchmaker::expire()
{
    const qint64 now = QRBPostgresReadCopy::steadyNow();
    while (!m_waiting.empty() && m_waiting.begin()->second.deadline <= now) {
        Waiting waiting = std::move(m_waiting.begin()->second);
        m_waiting.erase(m_waiting.begin());
        // The database's thread skips it, or rolls back the pass that holds it, from here on.
        waiting.ticket->store(Ticket::Abandoned);
        if (!m_stalled) {
            m_stalled = true;
            Q_EMIT logLine(QStringLiteral("database not answering within %1 ms; answering 503 "
                                          "until it does")
                               .arg(answerDeadline.count()));
        }
        waiting.done(nullptr);
    }
    // deliver() does not stop the timer, so it may fire with nothing due. If a job due at 3000 was
    // answered and the next is due at 3500, the timer fires at 3000 and is set again for 500 ms.
    if (!m_waiting.empty())
        m_deadline.start(
            milliseconds(std::max<qint64>(m_waiting.begin()->second.deadline - now, 1)));
}

void QRBPostgresMatchmaker::createRequest(const NewRequest &request, const Done<Created> &done)
{
    Job job;
    job.kind = Job::Kind::Create;
    job.create = request;
    submit(std::move(job), [done](const Result *result) {
        done(result ? result->created : Created{CreateResult::Unavailable, {}});
    });
}

void QRBPostgresMatchmaker::requestState(const QString &guid, const Done<RequestState> &done)
{
    // On a hit the callback runs before this method returns, so callers must not count on a later
    // call.
    if (const std::optional<RequestState> known = m_copy.request(guid))
        return done(*known);
    Job job;
    job.kind = Job::Kind::RequestLookup;
    job.key = guid;
    submit(std::move(job), [done](const Result *result) {
        done(result ? result->request : RequestState{Lookup::Unavailable, {}});
    });
}

void QRBPostgresMatchmaker::matchState(const QString &id, const Done<MatchState> &done)
{
    if (const std::optional<MatchState> known = m_copy.match(id))
        return done(*known);
    Job job;
    job.kind = Job::Kind::MatchLookup;
    job.key = id;
    submit(std::move(job), [this, done](const Result *result) {
        // A negative fetchedAt in the result counts as no answer, like a missed deadline.
        if (!result || result->match.fetchedAt < 0)
            return done(MatchState{Lookup::Unavailable, {}, 0, {}});
        done(m_copy.show(result->match));
    });
}

void QRBPostgresMatchmaker::answer(const QString &matchId, const QString &requestGuid,
                                   bool accepted, const Done<AnswerResult> &done)
{
    Job job;
    job.kind = Job::Kind::Answer;
    job.key = matchId;
    job.guid = requestGuid;
    job.accepted = accepted;
    submit(std::move(job), [done](const Result *result) {
        done(result ? result->answer : AnswerResult::Unavailable);
    });
}

// The first caller starts the lookup and later ones only join m_lobbyWaiting. A failed lookup
// gives all of them a null pointer and leaves the cached lobby as it was.
void QRBPostgresMatchmaker::lobby(const Done<LobbyPtr> &done)
{
    const qint64 now = QRBPostgresReadCopy::steadyNow();
    if (m_lobby && now - m_lobbyFetchedAt < QRBPostgresReadCopy::age.count())
        return done(m_lobby);
    m_lobbyWaiting.append(done);
    if (m_lobbyWaiting.size() > 1)
        return; // its lookup runs
    Job job;
    job.kind = Job::Kind::Lobby;
    submit(std::move(job), [this, now](const Result *result) {
        const LobbyPtr lobby = result ? result->lobby : LobbyPtr();
        if (lobby) {
            m_lobby = lobby;
            // The age counts from the asking, not the arrival: a lobby asked for at 1000 that
            // arrives at 1300 is reused up to 1499.
            m_lobbyFetchedAt = now;
        }
        // The list is emptied before the callbacks run; otherwise one that calls lobby() again
        // would join a lookup that has already ended and wait for nothing.
        for (const Done<LobbyPtr> &waiting : std::exchange(m_lobbyWaiting, {}))
            waiting(lobby);
    });
}
