#pragma once

#include "QRBMatchmakerTypes.h"

#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

/// \brief The in-memory matchmaker's state on disk: an SQLite database in WAL mode with a versioned
/// schema. Changes go into an open transaction; commit() makes them durable, and runs by itself
/// once the current pass of the event loop is done, so that one pass costs one sync.
class QRBMatchmakerStore final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QRBMatchmakerStore)

public:
    static constexpr int schemaVersion = 2;

    using TableState = QRBMatchmaking::TableState;
    struct Contents
    {
        QList<QRBMatchmaking::Request> requests; // by order of arrival
        QList<QRBMatchmaking::Match> matches;
        QList<TableState> tables;
    };

    explicit QRBMatchmakerStore(QObject *parent = nullptr);
    ~QRBMatchmakerStore() override;

    /// Opens or creates the database at \a path (":memory:" for one in memory only) and brings
    /// its schema up to date. False with \a error set when the file is not a database of ours,
    /// is damaged, comes from a newer version or is in use by another process.
    bool open(const QString &path, QString *error);
    Contents load();

    void saveRequest(const QRBMatchmaking::Request &request);
    void removeRequest(const QString &guid);
    void saveMatch(const QRBMatchmaking::Match &match);
    void removeMatch(const QString &id);
    void saveTable(qsizetype index, std::chrono::milliseconds busyUntil);

    /// Commits what was written since the last commit; true when it is durable (or there was
    /// nothing to commit).
    bool commit();
    /// Whether changes wait for the next commit.
    bool inTransaction() const { return m_inTransaction; }
    /// Calls \a done with whether what was written so far lasted, after the next commit (at once
    /// when nothing waits for one).
    void whenCommitted(std::function<void(bool)> done);
    QString errorString() const { return m_error; }

Q_SIGNALS:
    /// A write or a commit failed: memory and disk differ from here on.
    void failed(const QString &message);

private:
    bool openDatabase(const QString &path, QString *error);
    // Statements first: a prepared query keeps the file, and its lock, open.
    void closeDatabase();
    bool migrate(QString *error, const std::function<bool()> &beforeWriting);
    bool exec(QSqlQuery &query);
    void begin();

    QString m_connection;
    QSqlDatabase m_db;
    std::unique_ptr<QSqlQuery> m_saveRequest;
    std::unique_ptr<QSqlQuery> m_removeRequest;
    std::unique_ptr<QSqlQuery> m_saveMatch;
    std::unique_ptr<QSqlQuery> m_removeMatch;
    std::unique_ptr<QSqlQuery> m_saveTable;
    std::vector<std::function<void(bool)>> m_whenCommitted;
    bool m_inTransaction = false;
    bool m_commitPosted = false;
    bool m_failed = false;
    QString m_error;
};
