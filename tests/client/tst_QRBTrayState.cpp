#include "ClientFixture.h"
#include "app/QRBTrayState.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"

#include <QDateTime>
#include <QJsonValue>
#include <QSignalSpy>
#include <QTest>

#include <limits>

/// What the tray shows, made from the match and the request, before any view draws it.
class tst_QRBTrayState : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void linesFollowTheRequest();
    void proposalAsksForTheUser_data();
    void proposalAsksForTheUser();
    void changedOnlyWhenSomethingDiffers();
    void minutesShown_data();
    void minutesShown();

private:
    QStringList tags() const
    {
        QStringList tags;
        for (const QRBTrayState::Line &line : m_state->lines())
            tags << line.tag;
        return tags;
    }

    std::unique_ptr<QRBMatchRequest> m_request;
    std::unique_ptr<QRBTrayState> m_state;
};

void tst_QRBTrayState::init()
{
    makeFixture();
    m_request = std::make_unique<QRBMatchRequest>(*m_settings, *m_client, *m_match);
    m_state = std::make_unique<QRBTrayState>(*m_match, *m_request);
}

void tst_QRBTrayState::cleanup()
{
    m_state.reset();
    m_request.reset();
}

void tst_QRBTrayState::linesFollowTheRequest()
{
    // Idle: the commands, the info line hidden, nothing in the tooltip.
    const QStringList all{"preferences", "request", "info", "separator", "quit"};
    QCOMPARE(tags(), all);
    const QRBTrayState::Line *request = m_state->line(QRBTrayState::requestTag);
    QCOMPARE(request->text, "Request a Match!");
    QCOMPARE(request->kind, QRBTrayState::Kind::Command);
    QVERIFY(request->enabled);
    const QRBTrayState::Line *info = m_state->line(QRBTrayState::requestInfoTag);
    QCOMPARE(info->kind, QRBTrayState::Kind::Info);
    QVERIFY(!info->visible);
    QCOMPARE(info->indentation, 1);
    QCOMPARE(m_state->line(QRBTrayState::separatorTag)->kind, QRBTrayState::Kind::Separator);
    QVERIFY(!m_state->line("no such tag"));
    QVERIFY(!m_state->needsAttention());
    QVERIFY(m_state->toolTipText().isEmpty());

    // Waiting: the request is greyed out, the info line says how long, and so does the tooltip.
    m_request->setRequestTTL(3);
    m_request->setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-30)); // 150 s left
    m_request->setPendingMatch(true);
    m_state->refresh();
    QCOMPARE(tags(), all); // the same lines: views keep their items, and D-Bus its ids
    request = m_state->line(QRBTrayState::requestTag);
    QCOMPARE(request->text, "Awaiting match...");
    QVERIFY(!request->enabled);
    info = m_state->line(QRBTrayState::requestInfoTag);
    QVERIFY(info->visible);
    QCOMPARE(info->text, "Request alive for ~3 more min(s)");
    QCOMPARE(m_state->toolTipText(), info->text);
    QVERIFY(!m_state->needsAttention());

    // Over: the info line hides with its last text, so that it does not change as it goes.
    m_request->setPendingMatch(false);
    m_state->refresh();
    info = m_state->line(QRBTrayState::requestInfoTag);
    QVERIFY(!info->visible);
    QCOMPARE(info->text, "Request alive for ~3 more min(s)");
    QVERIFY(m_state->toolTipText().isEmpty());
}

void tst_QRBTrayState::proposalAsksForTheUser_data()
{
    QTest::addColumn<qint64>("scheduled");
    QTest::addColumn<QJsonValue>("table");
    QTest::addColumn<QJsonValue>("timeRemaining");
    QTest::addColumn<bool>("attention");
    QTest::addColumn<QString>("toolTip");
    QTest::newRow("open") << qint64(0) << QJsonValue("Table 1") << QJsonValue(30) << true
                          << "A match has been proposed at: Table 1\n"
                             "30 seconds remaining for both teams to accept";
    QTest::newRow("a fraction") << qint64(0) << QJsonValue("Table 1") << QJsonValue(28.5) << true
                                << "A match has been proposed at: Table 1\n"
                                   "28.5 seconds remaining for both teams to accept";
    // What the server sends that is no countdown shows as none, not as an empty line.
    QTest::newRow("no countdown") << qint64(0) << QJsonValue("Table 1") << QJsonValue("soon")
                                  << true << "A match has been proposed at: Table 1";
    QTest::newRow("no table") << qint64(0) << QJsonValue(42) << QJsonValue(5) << true
                              << "A match has been proposed at: \n"
                                 "5 seconds remaining for both teams to accept";
    QTest::newRow("confirmed") << qint64(1) << QJsonValue("Table 1") << QJsonValue(20) << false
                               << "";
    QTest::newRow("not accepted") << qint64(-1) << QJsonValue("Table 1") << QJsonValue(20) << false
                                  << "";
}

void tst_QRBTrayState::proposalAsksForTheUser()
{
    QFETCH(qint64, scheduled);
    QFETCH(QJsonValue, table);
    QFETCH(QJsonValue, timeRemaining);
    QFETCH(bool, attention);
    QFETCH(QString, toolTip);
    m_match->setScheduled(scheduled);
    m_match->setAssignedTable(table);
    m_match->setTimeRemaining(timeRemaining);
    m_match->setMatchFound(true);
    m_state->refresh();
    QCOMPARE(m_state->needsAttention(), attention);
    QCOMPARE(m_state->toolTipText(), toolTip);
}

void tst_QRBTrayState::changedOnlyWhenSomethingDiffers()
{
    // Each change costs every view a redraw, and a D-Bus host a new layout.
    QSignalSpy changed(m_state.get(), &QRBTrayState::changed);
    m_state->refresh();
    QCOMPARE(changed.size(), 0);
    m_request->setRequestTTL(3);
    m_request->setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-30));
    m_request->setPendingMatch(true);
    m_state->refresh();
    QCOMPARE(changed.size(), 1);
    m_state->refresh(); // the same minute
    QCOMPARE(changed.size(), 1);
    m_request->setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-90)); // a minute on
    m_state->refresh();
    QCOMPARE(changed.size(), 2);
    QCOMPARE(m_state->line(QRBTrayState::requestInfoTag)->text, "Request alive for ~2 more min(s)");

    // The countdown of a proposal changes the tooltip alone, and that is a change too.
    m_match->setAssignedTable("Table 1");
    m_match->setTimeRemaining(30);
    m_match->setMatchFound(true);
    m_state->refresh();
    QCOMPARE(changed.size(), 3);
    m_match->setTimeRemaining(29);
    m_state->refresh();
    QCOMPARE(changed.size(), 4);
    QVERIFY(m_state->toolTipText().endsWith("29 seconds remaining for both teams to accept"));
}

void tst_QRBTrayState::minutesShown_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("minutes");
    QTest::newRow("0 s") << 0.0 << 1;
    QTest::newRow("59 s") << 59.0 << 1;
    QTest::newRow("59.9 s") << 59.9 << 1;
    QTest::newRow("60 s") << 60.0 << 2;
    QTest::newRow("119.5 s") << 119.5 << 2;
    QTest::newRow("120 s") << 120.0 << 3;
    QTest::newRow("just under 540 min") << 540 * 60.0 - 0.25 << 540;
    QTest::newRow("beyond 32 bits") << 1e30 << std::numeric_limits<qint32>::max() / 60 + 1;
    QTest::newRow("negative") << -5.0 << 1;
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 1;
}

void tst_QRBTrayState::minutesShown()
{
    QFETCH(double, seconds);
    QFETCH(int, minutes);
    QCOMPARE(QRBTrayState::minutesShown(seconds), minutes);
}

QTEST_MAIN(tst_QRBTrayState)
#include "tst_QRBTrayState.moc"
