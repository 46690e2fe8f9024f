#include "QRBLobby.h"

#include "platform/QRBText.h"
#include "server/QRBResponse.h"
#include "server/QRBRestClient.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <utility>

namespace {
// An ETag goes back to the server in a header: only a short one of visible characters is sent.
constexpr qsizetype maxEntityTag = 256;

bool isSendable(const QByteArray &tag)
{
    return !tag.isEmpty() && tag.size() <= maxEntityTag &&
           std::all_of(tag.begin(), tag.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

/// \a text for one line of the menu: control characters, line breaks and the marks that turn
/// the direction of the text after them become blanks, so that no name breaks the menu's lines
/// or turns those next to it; cut to a menu's width.
QString lineText(const QString &text)
{
    QString line = text.left(1000);
    for (QChar &c : line) {
        const char16_t u = c.unicode();
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
            c.category() == QChar::Separator_Paragraph || (u >= 0x202a && u <= 0x202e) ||
            (u >= 0x2066 && u <= 0x2069))
            c = u' ';
    }
    return QRBText::displayText(line.simplified(), 60);
}

/// A time as the lobby gives it: UTC, ISO 8601 with a "Z"; invalid otherwise.
QDateTime timeOf(const QJsonValue &value)
{
    const QString text = value.toString();
    if (!text.endsWith(u'Z'))
        return {};
    QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    return time.isValid() ? time.toUTC() : QDateTime();
}

std::optional<QRBLobby::Table> tableOf(const QJsonValue &value)
{
    const QJsonObject object = value.toObject();
    const QJsonValue name = object.value(QLatin1String("name"));
    const QString state = object.value(QLatin1String("state")).toString();
    QRBLobby::Table table{lineText(name.toString()), {}, {}};
    if (!name.isString() || table.name.isEmpty())
        return std::nullopt;
    if (state == u"free")
        table.state = QRBLobby::Table::State::Free;
    else if (state == u"proposed")
        table.state = QRBLobby::Table::State::Proposed;
    else if (state == u"playing")
        table.state = QRBLobby::Table::State::Playing;
    else
        return std::nullopt;
    if (table.state != QRBLobby::Table::State::Free)
        table.until = timeOf(object.value(QLatin1String("until")));
    return table;
}

std::optional<QRBLobby::Waiting> waitingOf(const QJsonValue &value)
{
    const QJsonObject object = value.toObject();
    const QString ref = object.value(QLatin1String("ref")).toString();
    const QJsonValue names = object.value(QLatin1String("names"));
    const QJsonValue players = object.value(QLatin1String("numPlayers"));
    const QString type = object.value(QLatin1String("matchType")).toString();
    QRBLobby::Waiting waiting{
        ref,
        lineText(names.toString()),
        players.toInt(0),
        type,
        timeOf(object.value(QLatin1String("since"))),
        timeOf(object.value(QLatin1String("until"))),
    };
    const bool refIsHex = ref.size() == 16 && std::all_of(ref.begin(), ref.end(), [](QChar c) {
                              return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
                          });
    if (!refIsHex || !names.isString() || waiting.names.isEmpty() || !players.isDouble() ||
        (waiting.numPlayers != 1 && waiting.numPlayers != 2) ||
        (type != u"singles" && type != u"doubles") || !waiting.since.isValid())
        return std::nullopt;
    return waiting;
}
} // namespace

QRBLobby::QRBLobby(QRBRestClient &client, Clock clock, QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
    // To the second is close enough for a lobby, and lets the system wake us together with
    // others.
    m_timer.setTimerType(Qt::VeryCoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        refresh();
        if (!m_asking)
            scheduleTicks(); // a server without a lobby not due yet: the rest of its wait
    });
    // Another server is asked at the next tick, even during a wait for the last one.
    connect(&m_client, &QRBRestClient::targetChanged, this, [this] {
        if (!m_timer.isActive() || m_timer.intervalAsDuration() != refreshInterval)
            m_timer.start(refreshInterval);
    });
    m_timer.start(refreshInterval);
    refresh();
}

void QRBLobby::scheduleTicks()
{
    if (m_retryAt.isValid()) {
        // A server without a lobby: one tick when it is due again and none before, so that
        // an idle client does not wake every 10 s to find that nothing is due. At least a
        // second, which is what the timer keeps to.
        m_timer.start(
            std::chrono::milliseconds(std::max<qint64>(1000, m_clock().msecsTo(m_retryAt))));
    } else if (!m_timer.isActive() || m_timer.intervalAsDuration() != refreshInterval) {
        m_timer.start(refreshInterval);
    }
}

QRBLobby::~QRBLobby() = default;

QString QRBLobby::refOf(const QString &guid)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(guid.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

void QRBLobby::refresh()
{
    if (m_asking)
        return;
    // Another server, set in the preferences: what was known of the last one holds no more.
    if (const std::optional<QString> target = m_client.target(); target != m_askedTarget) {
        m_askedTarget = target;
        m_etag.clear();
        m_retryAt = {};
    }
    if (m_retryAt.isValid() && m_clock() < m_retryAt)
        return;
    m_asking = true;
    const QByteArray etag = m_etag;
    m_client.makeRequest(
        QStringLiteral("/lobby"),
        [etag](QRBRestClient::Request &request) {
            if (!etag.isEmpty())
                request.request.setRawHeader(QByteArrayLiteral("If-None-Match"), etag);
        },
        [this, guard = QPointer(this)](const QRBResponse &answer) {
            if (!guard)
                return;
            m_asking = false;
            applyAnswer(answer);
            Q_EMIT answered();
            if (std::exchange(m_askAgain, false))
                refresh();
        });
}

void QRBLobby::refreshAfterChange()
{
    if (m_asking)
        m_askAgain = true;
    else
        refresh();
}

void QRBLobby::applyAnswer(const QRBResponse &answer)
{
    // The server could not be reached: its lobby is unknown now, and asked for again at the
    // next tick, as the request's polls go on.
    if (answer.error()) {
        m_etag.clear();
        scheduleTicks();
        setLobby(false, {}, {});
        return;
    }
    if (answer.statusCode() == 304 && m_available && !m_etag.isEmpty()) {
        scheduleTicks();
        return; // unchanged
    }
    const QJsonObject body = answer.success() ? answer.json().toObject() : QJsonObject();
    const QJsonValue tables = body.value(QLatin1String("tables"));
    const QJsonValue waiting = body.value(QLatin1String("waiting"));
    if (!tables.isArray() || !waiting.isArray()) {
        // No lobby on this server: as without one, and not asked again for a while.
        m_etag.clear();
        m_retryAt = m_clock().addMSecs(noLobbyRetry.count());
        scheduleTicks();
        setLobby(false, {}, {});
        return;
    }
    m_retryAt = {};
    scheduleTicks();
    m_etag = isSendable(answer.entityTag()) ? answer.entityTag() : QByteArray();

    QList<Table> shownTables;
    QSet<QString> names;
    for (const QJsonValue value : tables.toArray()) {
        if (shownTables.size() >= maxTables)
            break;
        // The first of two tables of one name stays, so that each line has a name of its own.
        if (std::optional<Table> table = tableOf(value); table && !names.contains(table->name)) {
            names.insert(table->name);
            shownTables.append(std::move(*table));
        }
    }
    QList<Waiting> shownWaiting;
    QSet<QString> refs;
    for (const QJsonValue value : waiting.toArray()) {
        if (shownWaiting.size() >= maxWaiting)
            break;
        if (std::optional<Waiting> entry = waitingOf(value); entry && !refs.contains(entry->ref)) {
            refs.insert(entry->ref);
            shownWaiting.append(std::move(*entry));
        }
    }
    setLobby(true, std::move(shownTables), std::move(shownWaiting));
}

void QRBLobby::setLobby(bool available, QList<Table> tables, QList<Waiting> waiting)
{
    if (available == m_available && tables == m_tables && waiting == m_waiting)
        return;
    m_available = available;
    m_tables = std::move(tables);
    m_waiting = std::move(waiting);
    Q_EMIT changed();
}
