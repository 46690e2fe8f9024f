// Draws every window of the client in its notable states and saves each as a PNG, for the
// README. Run it under a real X server (tools/screenshots.sh does) so that fonts and styles are
// those a user sees. Usage: qrb-gallery [OUTPUT_DIR [LANGUAGE | dark | high-contrast]...]; with a
// language ("de") the windows show its translation and the files are named "preferences-de.png"
// and so on; "dark" and "high-contrast" draw them in that palette ("preferences-dark.png").
#include "app/QRBLobbyAnnouncer.h"
#include "app/QRBStatusMenuController.h"
#include "app/QRBTranslations.h"
#include "matchmaking/QRBLobby.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "platform/QRBProposalSound.h"
#include "server/QRBRestClient.h"
#include "windows/QRBMatchFoundController.h"
#include "windows/QRBMatchRequestController.h"
#include "windows/QRBPreferencesController.h"

#include "TestPalettes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {
QString outputDir;
QString suffix;

void save(QWidget *widget, const QString &name)
{
    widget->show();
    widget->raise();
    QTest::qWait(300);
    const QString file = name + suffix + u".png";
    widget->grab().save(outputDir + u'/' + file);
    // The size each window took for its texts.
    std::printf("%-32s %4d x %3d\n", qPrintable(file), widget->width(), widget->height());
}
} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    outputDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QString language;
    for (int i = 2; i < argc; ++i) {
        const QString word = QString::fromLocal8Bit(argv[i]);
        bool isPalette = false;
        for (const TestPalettes::Named &named : TestPalettes::all(QApplication::palette())) {
            if (named.name == word && word != u"default") {
                QApplication::setPalette(named.palette);
                isPalette = true;
            }
        }
        if (!isPalette)
            language = word;
        suffix += u'-' + word;
    }
    const QRBTranslations translations(language.isEmpty() ? QStringList() : QStringList{language});
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("qrb.ini")), QSettings::IniFormat);
    QRBRestClient client(settings);
    QRBMatch match(client);

    QRBMatchFoundController found(match);
    match.setAssignedTable(QStringLiteral("Foosball, 2nd floor"));
    match.setTeams(
        QJsonArray{QJsonObject{{QStringLiteral("names"), QStringLiteral("Jack & Jill")},
                               {QStringLiteral("confirmed"), QStringLiteral("accepted")}},
                   QJsonObject{{QStringLiteral("names"), QStringLiteral("Ann & Bob")},
                               {QStringLiteral("confirmed"), QStringLiteral("waiting")}}});
    match.setTimeRemaining(24);
    match.setMatchFound(true);
    save(found.window(), QStringLiteral("match-found-open"));
    QJsonArray both = match.teams().toArray();
    QJsonObject second = both[1].toObject();
    second[QStringLiteral("confirmed")] = QStringLiteral("accepted");
    both[1] = second;
    match.setTeams(both);
    match.setScheduled(1);
    match.setTimeRemaining(17);
    save(found.window(), QStringLiteral("match-found-confirmed"));
    found.close();

    QRBMatchRequest request(settings, client, match);
    auto requestWindow = std::make_shared<QRBMatchRequestController>(request);
    requestWindow->window();
    requestWindow->playerNames()->setText(QStringLiteral("Jack & Jill"));
    requestWindow->requestTTL()->setText(QStringLiteral("600"));
    requestWindow->createMatch();
    save(requestWindow->window(), QStringLiteral("match-request-message"));
    requestWindow->close();

    QRBProposalSound sound(settings, nullptr);
    QRBLobby lobby(client);
    QRBLobbyAnnouncer lobbyAnnouncer(lobby, request, settings);
    QRBPreferencesController preferences(client, QRBAutostart::forThisUser(), &sound,
                                         &lobbyAnnouncer);
    preferences.window();
    preferences.serverUrl()->setText(QStringLiteral("http://qrb.example.com:8080"));
    // As if typed: the address is checked, and the cross shows that nothing answers there.
    preferences.controlTextDidChange();
    save(preferences.window(), QStringLiteral("preferences"));
    return 0;
}
