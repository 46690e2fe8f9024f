#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>

#include <array>
#include <chrono>
#include <functional>

/// \brief The match-making domain: requests, matches and their answers, as every backend holds
/// them. Plain values only; what a backend or the HTTP service keeps beside them (deadline
/// queues, serialised answers) lives with that backend or service.
namespace QRBMatchmaking {

/// Milliseconds since the Unix epoch.
using Clock = std::function<std::chrono::milliseconds()>;

struct Settings
{
    QStringList tables{QStringLiteral("Table 1")};
    std::chrono::seconds acceptTime{30};
    std::chrono::minutes tableTime{20};       // a confirmed match keeps its table this long
    std::chrono::minutes settledLifetime{10}; // a settled match stays readable this long
    qsizetype maxWaiting = 10000;
    qsizetype maxStored = 200000; // requests and matches together
};

enum class Answer : qint8 { Waiting, Accepted, Rejected };
// Unavailable: the shared database cannot be reached; nothing was changed.
enum class CreateResult { Created, Full, Unavailable };
enum class AnswerResult { Recorded, UnknownMatch, ForeignRequest, Settled, Unavailable };

struct Request
{
    QString guid;
    QString names;
    int numPlayers = 1;
    bool doubles = false;
    bool bot = false;
    std::chrono::milliseconds created{};
    std::chrono::milliseconds expires{};
    QString matchId; // set once the request is in a match
    quint64 seq = 0; // the order of arrival
};

struct Member
{
    QString guid;
    qint8 team = 0;
    Answer answer = Answer::Waiting;
};

/// The answers of a match's two to four requests, by guid. A flat array: a hash per match cost
/// more than the rest of the match.
struct Answers
{
    QVarLengthArray<Member, 4> members;

    qsizetype size() const { return members.size(); }
    Answer value(const QString &guid) const
    {
        const Member *member = find(guid);
        return member ? member->answer : Answer::Waiting;
    }
    bool contains(const QString &guid) const { return find(guid) != nullptr; }
    const Member *find(const QString &guid) const
    {
        for (const Member &member : members) {
            if (member.guid == guid)
                return &member;
        }
        return nullptr;
    }
    Member *find(const QString &guid)
    {
        return const_cast<Member *>(std::as_const(*this).find(guid));
    }
};

struct Team
{
    QString names;
};

struct Match
{
    QString id;
    qsizetype table = -1;
    std::array<Team, 2> teams;
    Answers answers;
    std::chrono::milliseconds deadline{};
    int scheduled = 0;
    std::chrono::milliseconds settledAt{};
    quint32 version = 0; // counts the changes, for answers cached elsewhere

    /// Accepted once every member of the team accepted, rejected once one rejected.
    Answer teamAnswer(qsizetype team) const
    {
        bool allAccepted = true;
        for (const Member &member : answers.members) {
            if (member.team != team)
                continue;
            if (member.answer == Answer::Rejected)
                return Answer::Rejected;
            allAccepted = allAccepted && member.answer == Answer::Accepted;
        }
        return allAccepted ? Answer::Accepted : Answer::Waiting;
    }
};

struct TableState
{
    qsizetype index = 0;
    std::chrono::milliseconds busyUntil{};
};

/// What a shared screen shows of the state: the tables, who waits and the last settled matches.
/// Guids stay in it for the service to hash; none is ever shown.
struct Lobby
{
    enum class TableState { Free, Proposed, Playing };
    enum class Result { Confirmed, Rejected, Expired };
    struct Table
    {
        QString name;
        TableState state = TableState::Free;
        std::chrono::milliseconds until{}; // the countdown's end, or when play ends
    };
    struct Waiting
    {
        QString guid;
        QString names;
        int numPlayers = 1;
        bool doubles = false;
        std::chrono::milliseconds since{};
        std::chrono::milliseconds until{};
    };
    struct Settled
    {
        QString table;
        std::array<QString, 2> teams;
        Result result = Result::Expired;
        std::chrono::milliseconds at{};
    };
    static constexpr qsizetype recentCount = 10;

    QList<Table> tables;
    QList<Waiting> waiting; // oldest first
    QList<Settled> recent;  // newest first
};

/// A match's members in one column of a store: "guid team answer" triples, separated by ','.
inline QString encodeMembers(const Answers &answers)
{
    QStringList parts;
    for (const Member &member : answers.members) {
        parts.append(member.guid + u' ' + QString::number(member.team) + u' ' +
                     QString::number(int(member.answer)));
    }
    return parts.join(u',');
}

/// False for a text that encodeMembers() did not write.
inline bool decodeMembers(const QString &text, Answers *answers)
{
    for (const QString &part : text.split(u',', Qt::SkipEmptyParts)) {
        const QStringList fields = part.split(u' ');
        if (fields.size() != 3)
            return false;
        const int team = fields[1].toInt();
        const int answer = fields[2].toInt();
        if (team < 0 || team > 1 || answer < 0 || answer > 2)
            return false;
        answers->members.append({fields[0], qint8(team), Answer(answer)});
    }
    return true;
}

} // namespace QRBMatchmaking
