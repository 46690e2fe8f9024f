#include "QRBDemoBot.h"

#include "QRBMatchmaker.h"

using namespace std::chrono;

QRBDemoBot::QRBDemoBot(QRBMatchmaker &matchmaker, QRBMatchmaker::Clock clock, QObject *parent)
    : QObject(parent)
    , m_matchmaker(matchmaker)
    , m_clock(std::move(clock))
{
    connect(&m_matchmaker, &QRBMatchmaker::matchProposed, this, [this](const QString &id) {
        m_toAccept.append({id, m_clock() + acceptDelay});
    });
}

void QRBDemoBot::tick()
{
    const milliseconds now = m_clock();

    // Accept, for every bot request, the matches that have waited long enough to be seen.
    for (qsizetype i = 0; i < m_toAccept.size();) {
        if (m_toAccept[i].due > now) {
            ++i;
            continue;
        }
        const QString id = m_toAccept.takeAt(i).matchId;
        const QRBMatchmaker::Match *match = m_matchmaker.match(id);
        if (!match)
            continue;
        QStringList bots;
        for (const QRBMatchmaker::Member &member : match->answers.members) {
            if (m_bots.contains(member.guid))
                bots.append(member.guid);
        }
        for (const QString &guid : bots) {
            m_bots.remove(guid);
            m_matchmaker.answer(id, guid, true);
        }
    }

    // Join the human requests that still wait.
    QHash<QString, milliseconds> seen;
    for (const QRBMatchmaker::Request *request : m_matchmaker.waitingRequests()) {
        if (request->bot)
            continue;
        const auto first = m_firstSeen.value(request->guid, now);
        seen.insert(request->guid, first);
        if (now - first < joinDelay || m_joined.contains(request->guid))
            continue;
        m_joined.insert(request->guid); // not again for the same request
        const auto join = [&](const QString &names, int players, bool doubles) {
            QString guid;
            m_matchmaker.createRequest(names, players, doubles, minutes(5), &guid, true);
            if (!guid.isEmpty())
                m_bots.insert(guid);
        };
        if (!request->doubles) {
            join(QStringLiteral("Demo Bot"), 1, false);
        } else if (request->numPlayers == 2) {
            join(QStringLiteral("Demo Bot & Demo Bat"), 2, true);
        } else {
            join(QStringLiteral("Demo Partner"), 1, true);
            join(QStringLiteral("Demo Bot & Demo Bat"), 2, true);
        }
        break; // one at a time: the new requests may already complete a match
    }
    // Forget the requests that no longer wait.
    m_joined.removeIf([&](const QString &guid) { return !seen.contains(guid); });
    m_firstSeen = std::move(seen);
}
