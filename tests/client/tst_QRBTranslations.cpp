/*
 * Checks that the menu, the windows and the tooltips appear in German, French or Spanish, and in
 * English when no translation applies. Expected wordings stand in tables, one entry per language.
 * A test installs the translations for the languages of its row, builds the controllers on top of
 * them, drives these into a state and compares what they show. A local HTTP server supplies the
 * good and bad answers this needs. The program's own main() has a second role: started as a child
 * process, it prints one translated title, so that the language can be chosen through the
 * environment.
 */
#include "TestHttpServer.h"
#include "app/QRBStatusMenuController.h"
#include "app/QRBStatusMenuDelegate.h"
#include "app/QRBStatusWindow.h"
#include "app/QRBTranslations.h"
#include "app/QRBTrayState.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "server/QRBRestClient.h"
#include "windows/QRBMatchFoundController.h"
#include "windows/QRBMatchRequestController.h"
#include "windows/QRBPreferencesController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <cstdio>
#include <map>

namespace {
// The English texts and their translations, as a native speaker of each language reads them.
struct Texts
{
    // In the translated entries this is a language code, used both as the row's name and as the UI
    // language to ask for. The English entry's value is not used that way.
    const char *language;
    // The tables fill these fields by position. A field added or moved here has to be added or
    // moved in every entry, and since all have the same type, the compiler accepts two swapped
    // texts without a word.
    const char *preferences, *request, *awaiting, *alive1, *alive5, *quit;
    const char *namesRequired, *ttlRange, *creationFailed, *placeholder;
    const char *proposedAt, *countdown1, *countdown5, *countdownFraction, *confirmed, *notAccepted;
    const char *noScheme, *status404, *notJson, *noUsableUrl;
};

// English has one form for any number, hence "1 seconds" and "min(s)". The translated entries tell
// singular from plural, as in "1 Minute" and "5 Minuten".
const Texts english{
    "English",
    "Preferences",
    "Request a Match!",
    "Awaiting match...",
    "Request alive for ~1 more min(s)",
    "Request alive for ~5 more min(s)",
    "Quit",
    "Player names are required",
    "Request time to live should be between 1 and 540",
    "There was a problem creating the match. Please try again later",
    "Jack & Jill (Required)",
    "A match has been proposed at: Foosball",
    "1 seconds remaining for both teams to accept",
    "5 seconds remaining for both teams to accept",
    "28.5 seconds remaining for both teams to accept",
    "Your match is confirmed! Meet at the table now!",
    "Sorry, the match was not accepted by both teams.",
    "Enter an address that starts with http:// or https://",
    "The server answered with HTTP status 404",
    "The server's answer is not a JSON object",
    "The server address is no usable URL",
};

// The order counts: addLanguageRows() takes index 0 as German and index 2 as Spanish. The escapes
// in the French texts are no-break spaces before punctuation, and a plain blank there would fail
// the comparison. The fraction 28.5 keeps its point in each language.
const Texts translated[] = {
    {
        "de",
        "Einstellungen",
        "Spiel anfragen!",
        "Warte auf ein Spiel …",
        "Anfrage gilt noch ~1 Minute",
        "Anfrage gilt noch ~5 Minuten",
        "Beenden",
        "Spielernamen sind erforderlich",
        "Die Anfrage muss zwischen 1 und 540 Minuten gültig sein",
        "Beim Anlegen des Spiels ist ein Problem aufgetreten. Bitte versuchen Sie es später erneut",
        "Max & Moritz (Pflichtfeld)",
        "Spielvorschlag am Tisch: Foosball",
        "Beide Teams haben noch 1 Sekunde zum Annehmen",
        "Beide Teams haben noch 5 Sekunden zum Annehmen",
        "Beide Teams haben noch 28.5 Sekunden zum Annehmen",
        "Ihr Spiel ist bestätigt! Jetzt ab an den Tisch!",
        "Leider haben nicht beide Teams das Spiel angenommen.",
        "Geben Sie eine Adresse ein, die mit http:// oder https:// beginnt",
        "Der Server antwortete mit HTTP-Status 404",
        "Die Antwort des Servers ist kein JSON-Objekt",
        "Die Serveradresse ist keine verwendbare URL",
    },
    {
        "fr",
        "Préférences",
        "Demander une partie\u202f!",
        "En attente d’une partie…",
        "Demande valable encore ~1 minute",
        "Demande valable encore ~5 minutes",
        "Quitter",
        "Les noms des joueurs sont obligatoires",
        "La durée de validité de la demande doit être comprise entre 1 et 540 minutes",
        "Un problème est survenu lors de la création de la partie. Veuillez réessayer plus tard",
        "Pierre & Marie (obligatoire)",
        "Partie proposée à la table\u00a0: Foosball",
        "Il reste 1 seconde aux deux équipes pour accepter",
        "Il reste 5 secondes aux deux équipes pour accepter",
        "Il reste 28.5 secondes aux deux équipes pour accepter",
        "Votre partie est confirmée\u202f! Rendez-vous à la table maintenant\u202f!",
        "Désolé, la partie n’a pas été acceptée par les deux équipes.",
        "Saisissez une adresse commençant par http:// ou https://",
        "Le serveur a répondu avec le statut HTTP 404",
        "La réponse du serveur n’est pas un objet JSON",
        "L’adresse du serveur n’est pas une URL utilisable",
    },
    {
        "es",
        "Preferencias",
        "¡Pedir una partida!",
        "Esperando una partida…",
        "Solicitud activa ~1 minuto más",
        "Solicitud activa ~5 minutos más",
        "Salir",
        "Los nombres de los jugadores son obligatorios",
        "La validez de la solicitud debe estar entre 1 y 540 minutos",
        "Hubo un problema al crear la partida. Inténtelo de nuevo más tarde",
        "Juan & Ana (obligatorio)",
        "Partida propuesta en la mesa: Foosball",
        "Queda 1 segundo para que ambos equipos acepten",
        "Quedan 5 segundos para que ambos equipos acepten",
        "Quedan 28.5 segundos para que ambos equipos acepten",
        "¡Su partida está confirmada! ¡Acuda ya a la mesa!",
        "Lo sentimos, la partida no ha sido aceptada por ambos equipos.",
        "Introduzca una dirección que empiece por http:// o https://",
        "El servidor respondió con el estado HTTP 404",
        "La respuesta del servidor no es un objeto JSON",
        "La dirección del servidor no es una URL válida",
    },
};

// Rows for every shipped language, and for languages that fall back to English.
void addLanguageRows()
{
    QTest::addColumn<QStringList>("uiLanguages");
    QTest::addColumn<const Texts *>("expected");
    // The loop variable has to be a reference. The row stores its address, which must point into
    // the static table and still be valid when the test runs.
    for (const Texts &texts : translated)
        QTest::newRow(texts.language) << QStringList{QString::fromLatin1(texts.language)} << &texts;
    // A regional variant falls back to its base language: de-AT shows the German texts.
    QTest::newRow("de-AT") << QStringList{"de-AT"} << &translated[0];
    QTest::newRow("unknown language") << QStringList{"xx"} << &english;
    // The first language in the list that has a translation wins: Italian has none, so the search
    // goes on to Spanish.
    QTest::newRow("Italian, then Spanish") << QStringList{"it-IT", "es-ES"} << &translated[2];
    // English ends the search although it needs no translation. Skipping it as one more language
    // without a catalogue would show German to a user who prefers English.
    QTest::newRow("English before German") << QStringList{"en-GB", "de-DE"} << &english;
    QTest::newRow("none") << QStringList{} << &english;
}

// The tables hold accents, typographic quotes and ellipses in UTF-8, so they are decoded as such
// here and not as Latin-1.
QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// What a user reads of a window: every text, title, placeholder, tooltip and accessible text of
// it and its controls, keyed by where it stands. What the user types is left out.
void collectTexts(const QString &prefix, QWidget *window, std::map<QString, QString> &texts)
{
    // Empty texts are left out, so a key in the map means that something is there to read. A key
    // joins window and place, as in "B/status/infoLabel.text".
    const auto add = [&](const QString &key, const QString &value) {
        if (!value.isEmpty())
            texts[prefix + u'/' + key] = value;
    };
    add(QStringLiteral("windowTitle"), window->windowTitle());
    // The search goes down through all levels of children. Keys are built from object names, so
    // two widgets of one window with the same name, or with none, share a key, and the later text
    // replaces the earlier one.
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        const QString name = widget->objectName();
        if (const auto *label = qobject_cast<QLabel *>(widget))
            add(name + u".text", label->text());
        if (const auto *button = qobject_cast<QAbstractButton *>(widget))
            add(name + u".text", button->text());
        if (const auto *edit = qobject_cast<QLineEdit *>(widget))
            add(name + u".placeholderText", edit->placeholderText());
        add(name + u".toolTip", widget->toolTip());
        add(name + u".accessibleName", widget->accessibleName());
        add(name + u".accessibleDescription", widget->accessibleDescription());
    }
}

void collectMenu(const QString &prefix, const QMenu &menu, std::map<QString, QString> &texts)
{
    const QList<QAction *> items = menu.actions();
    // Keys use the position in the menu. An entry without text, such as a separator, is skipped
    // but still counted, so the items after it keep their numbers. Invisible items are collected
    // too.
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (!items.at(i)->text().isEmpty())
            texts[prefix + u"/item" + QString::number(i)] = items.at(i)->text();
    }
}
} // namespace

// The macro specialises a template of Qt's in the global namespace, so it has to stand outside the
// anonymous namespace that holds the type.
Q_DECLARE_METATYPE(const Texts *)

class tst_QRBTranslations : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void followsTheSystemLanguage_data();
    void followsTheSystemLanguage();
    void menu_data() { addLanguageRows(); }
    void menu();
    void requestWindow_data() { addLanguageRows(); }
    void requestWindow();
    void matchWindow_data() { addLanguageRows(); }
    void matchWindow();
    void preferencesTooltip_data() { addLanguageRows(); }
    void preferencesTooltip();
    void qtsOwnTextsInTheSameLanguage_data();
    void qtsOwnTextsInTheSameLanguage();
    void noShownTextEscapesTranslation_data();
    void noShownTextEscapesTranslation();
    void windowsFitTheirTexts_data();
    void windowsFitTheirTexts();

private:
    // Reads the column "uiLanguages" of the current row, so it can be called only from tests whose
    // table has that column. Call it before the controllers are built, so that they take their
    // texts in the row's language.
    void install()
    {
        QFETCH(QStringList, uiLanguages);
        m_translations = std::make_unique<QRBTranslations>(uiLanguages);
    }
    /// Every window of the client open, in two states: A, a proposed match counting down and
    /// the idle menu; B, the match confirmed and the menu of a pending request.
    void everyWindowsTexts(std::map<QString, QString> &texts, bool checkFit);
    // A failed check returns from this helper only, not from its caller, which therefore has to
    // ask QTest::currentTestFailed() before it goes on.
    static void verifyFits(QWidget *window);

    // Declared before the settings, whose file lies in this directory: members are destroyed in
    // reverse order, so the directory is removed last.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<TestHttpServer> m_server;
    // Null until install() runs, which means that the texts are still English.
    std::unique_ptr<QRBTranslations> m_translations;
};

// Qt Test calls this before each row, so a target address saved by one row is not found by the
// next.
void tst_QRBTranslations::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<QSettings>(m_dir->filePath("qrb.ini"), QSettings::IniFormat);
    m_server = std::make_unique<TestHttpServer>();
    // The conditions are tried in order. The two special paths belong to the addresses ending in
    // /gone and /text in preferencesTooltip(), to which the client adds /info. Any other POST
    // fails with 503, which requestWindow() needs for its last message, and everything else gets a
    // valid JSON object.
    m_server->setHandler([](const RecordedRequest &request) {
        if (request.path == u"/gone/info")
            return ScriptedReply::json("{}", 404);
        if (request.path == u"/text/info")
            return ScriptedReply::json("hello");
        if (request.method == "POST")
            return ScriptedReply::json(R"({"error":"full"})", 503);
        return ScriptedReply::json(R"({"name":"test"})");
    });
}

void tst_QRBTranslations::cleanup()
{
    // The next row has to start in English: noShownTextEscapesTranslation() collects its English
    // texts before it installs anything.
    m_translations.reset();
}

void tst_QRBTranslations::followsTheSystemLanguage_data()
{
    QTest::addColumn<QString>("languageVariable");
    QTest::addColumn<QString>("lang");
    // Holds the language, a colon and the title, just as main() prints them. With no translation
    // in effect the language is empty, so the expected text starts with the colon.
    QTest::addColumn<QString>("shown");

    // C.UTF-8 names no language, so in the rows that set LANGUAGE the result depends on that
    // variable alone. An empty first column means that LANGUAGE is not set at all.
    QTest::newRow("LANGUAGE=de") << "de"
                                 << "C.UTF-8"
                                 << "de: Spiel anfragen!";
    QTest::newRow("LANGUAGE=fr") << "fr"
                                 << "C.UTF-8"
                                 << "fr: Demander une partie\u202f!";
    QTest::newRow("LANGUAGE=es") << "es"
                                 << "C.UTF-8"
                                 << "es: ¡Pedir una partida!";
    QTest::newRow("LANGUAGE=de_CH") << "de_CH"
                                    << "C.UTF-8"
                                    << "de: Spiel anfragen!";
    QTest::newRow("LANGUAGE=it:es") << "it:es"
                                    << "C.UTF-8"
                                    << "es: ¡Pedir una partida!";
    // English comes first and ends the search, so German is not reached.
    QTest::newRow("LANGUAGE=en_GB:de") << "en_GB:de"
                                       << "C.UTF-8"
                                       << ": Request a Match!";
    QTest::newRow("LANGUAGE=xx") << "xx"
                                 << "C.UTF-8"
                                 << ": Request a Match!";
    QTest::newRow("LANG=fr_FR.UTF-8") << ""
                                      << "fr_FR.UTF-8"
                                      << "fr: Demander une partie\u202f!";
    QTest::newRow("LANG=C") << ""
                            << "C"
                            << ": Request a Match!";
}

void tst_QRBTranslations::followsTheSystemLanguage()
{
    QFETCH(QString, languageVariable);
    QFETCH(QString, lang);
    QFETCH(QString, shown);
#ifdef Q_OS_WIN
    if (!languageVariable.isEmpty())
        QSKIP("LANGUAGE is GNU's: Qt on Windows takes the user's languages, or LANG");
#endif

    // The environment is read once per process: a child of this test reports what it showed.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // All four are taken out because the child would otherwise inherit them from whoever runs the
    // test. LC_ALL and LC_MESSAGES both outrank LANG and would hide the value set below.
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
        environment.remove(QString::fromLatin1(name));
    if (!languageVariable.isEmpty())
        environment.insert("LANGUAGE", languageVariable);
    environment.insert("LANG", lang);
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {"--show-request-title"});
    // Also false if the child could not be started, so the checks of its exit code and output run
    // only on a child that has ended.
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitCode(), 0);
    // trimmed() takes off the line end printed by main(). The output is read as UTF-8 because the
    // child writes the title in that encoding, whatever its locale.
    QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()).trimmed(), shown);
}

void tst_QRBTranslations::menu()
{
    QFETCH(const Texts *, expected);
    install();
    m_settings->setValue("target", m_server->url());
    QRBStatusMenuController controller(*m_settings);
    QMenu &menu = controller.menu();
    // Preferences and Quit are found by their positions, 0 and 4, so an item inserted before
    // either one breaks the checks below. The other two are looked up by tag.
    const QList<QAction *> items = menu.actions();
    QAction *requestItem = QRBStatusMenuDelegate::itemWithTag(&menu, QRBTrayState::requestTag);
    QAction *infoItem = QRBStatusMenuDelegate::itemWithTag(&menu, QRBTrayState::requestInfoTag);
    // Stands for opening the menu, without putting a popup on the screen. It is emitted again
    // after each change to the request, before the items are read.
    Q_EMIT menu.aboutToShow();
    QCOMPARE(items.at(0)->text(), text(expected->preferences));
    QCOMPARE(requestItem->text(), text(expected->request));
    QCOMPARE(items.at(4)->text(), text(expected->quit));

    // The info item is indented by one level of four blanks.
    QRBMatchRequest &request = controller.request();
    request.setPendingMatch(true);
    request.setRequestTTL(1);
    // The request lives for 60 s and is 10 s old. The part of a minute that is left has to show as
    // ~1, not as ~0.
    request.setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-10)); // 50 s left
    Q_EMIT menu.aboutToShow();
    QCOMPARE(requestItem->text(), text(expected->awaiting));
    QCOMPARE(infoItem->text(), "    " + text(expected->alive1));
    request.setRequestTTL(5);
    // 5 minutes less 30 s leave 4.5 minutes, which show as ~5: a minute that has begun counts as a
    // whole one.
    request.setMatchRequestDate(QDateTime::currentDateTimeUtc().addSecs(-30)); // 270 s left
    Q_EMIT menu.aboutToShow();
    QCOMPARE(infoItem->text(), "    " + text(expected->alive5));

    // The QRB window shows the same texts.
    QTest::ignoreMessage(QtInfoMsg, "QRB: the QRB window opened because a test asked");
    // The reason given here ends up in the log message announced above. Qt Test fails the test if
    // that message does not come, so the two texts have to agree.
    controller.showStatusWindow("a test asked");
    QWidget *window = controller.statusWindow()->window();
    QCOMPARE(window->findChild<QPushButton *>("requestButton")->text(), text(expected->awaiting));
    // The label shows the bare text, without the four blanks that indent the menu item.
    QCOMPARE(window->findChild<QLabel *>("infoLabel")->text(), text(expected->alive5));
    QCOMPARE(window->findChild<QPushButton *>("quitButton")->text(), text(expected->quit));
}

void tst_QRBTranslations::requestWindow()
{
    QFETCH(const Texts *, expected);
    install();
    // Each object below is built on ones declared before it. Locals are destroyed in reverse
    // order, so none goes away while a later one still refers to it.
    QRBRestClient client(*m_settings);
    client.setTarget(m_server->url());
    QRBMatch match(client);
    QRBMatchRequest request(*m_settings, client, match);
    const auto controller = std::make_shared<QRBMatchRequestController>(request);
    controller->showWindow();
    QCOMPARE(controller->playerNames()->placeholderText(), text(expected->placeholder));

    // No names have been entered yet, so this attempt has to stop at the first message.
    controller->createMatch();
    QCOMPARE(controller->errorMessage()->text(), text(expected->namesRequired));
    controller->playerNames()->setText("Ann");
    // One above the upper limit of 540. The names are filled in by now, so the time to live is the
    // only thing left to complain about.
    controller->requestTTL()->setText("541");
    controller->createMatch();
    QCOMPARE(controller->errorMessage()->text(), text(expected->ttlRange));
    // With valid input the request does go out, and the server answers the POST with 503. That
    // answer arrives through the event loop, so the message is waited for, while the two before it
    // are compared at once.
    controller->requestTTL()->setText("30");
    controller->createMatch();
    QTRY_COMPARE(controller->errorMessage()->text(), text(expected->creationFailed));
    QVERIFY(controller->errorMessage()->isVisible());
}

void tst_QRBTranslations::matchWindow()
{
    QFETCH(const Texts *, expected);
    install();
    QRBRestClient client(*m_settings);
    QRBMatch match(client);
    QRBMatchFoundController controller(match);
    match.setAssignedTable("Foosball");
    match.setTeams(QJsonArray{QJsonObject{{"names", "Ann"}, {"confirmed", "waiting"}},
                              QJsonObject{{"names", "Bob"}, {"confirmed", "waiting"}}});
    match.setTimeRemaining(5);
    // Table, teams and time are set first, so the match is complete when it is reported as found.
    match.setMatchFound(true);
    QCOMPARE(controller.matchCreatedField()->text(), text(expected->proposedAt));
    QCOMPARE(controller.matchFeedbackMessage()->text(), text(expected->countdown5));
    match.setTimeRemaining(1);
    QCOMPARE(controller.matchFeedbackMessage()->text(), text(expected->countdown1));
    // The time may be a fraction, and it is shown as it is, neither rounded nor with a decimal
    // comma.
    match.setTimeRemaining(28.5);
    QCOMPARE(controller.matchFeedbackMessage()->text(), text(expected->countdownFraction));
    // The server's names are data, never translated.
    QCOMPARE(controller.team1Name()->text(), "Ann");

    // With no time left, 1 leads to the confirmation and -1 to the refusal. setTimeRemaining()
    // follows each change, the second time with the same value of 0, and the message is read after
    // that.
    match.setScheduled(1);
    match.setTimeRemaining(0);
    QCOMPARE(controller.matchFeedbackMessage()->text(), text(expected->confirmed));
    match.setScheduled(-1);
    match.setTimeRemaining(0);
    QCOMPARE(controller.matchFeedbackMessage()->text(), text(expected->notAccepted));
}

void tst_QRBTranslations::preferencesTooltip()
{
    QFETCH(const Texts *, expected);
    install();
    const std::pair<QString, const char *> cases[] = {
        {"localhost", expected->noScheme},
        {m_server->url() + "/gone", expected->status404},
        {m_server->url() + "/text", expected->notJson},
        {"http://", expected->noUsableUrl},
    };
    // Client and controller are new for each address. A tooltip left from the case before can
    // therefore not be taken for the answer to this one.
    for (const auto &[address, tooltip] : cases) {
        m_settings->setValue("target", address);
        QRBRestClient client(*m_settings);
        QRBPreferencesController controller(client);
        controller.showWindow();
        QTRY_COMPARE(controller.status()->toolTip(), text(tooltip));
    }
}

void tst_QRBTranslations::qtsOwnTextsInTheSameLanguage_data()
{
    QTest::addColumn<QStringList>("uiLanguages");
    QTest::addColumn<QString>("qtLanguage"); // empty: Qt's texts stay English
    QTest::newRow("de") << QStringList{"de"} << "de";
    QTest::newRow("fr") << QStringList{"fr"} << "fr";
    QTest::newRow("es") << QStringList{"es"} << "es";
    // Without a language of QRB's, Qt's own texts stay English too, installed or not.
    QTest::newRow("it") << QStringList{"it"} << "";
}

void tst_QRBTranslations::qtsOwnTextsInTheSameLanguage()
{
    QFETCH(QString, qtLanguage);
    // Qt's words as its own catalogue has them, whatever its version.
    QTranslator catalogue;
    // Rows with a Qt language are skipped where Qt's catalogues are not installed. The row "it"
    // loads nothing and so runs everywhere.
    if (!qtLanguage.isEmpty() &&
        !catalogue.load(QLocale(qtLanguage), "qtbase", "_",
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QSKIP("Qt's own translations are not installed (qt6-translations-l10n)");
    // QTranslator::translate() gives an empty text for an entry it does not have, while
    // QCoreApplication::translate() gives back the source. Doing the same here lets the two be
    // compared, also in the row "it", where the catalogue is empty.
    const auto qt = [&](const char *context, const char *source) {
        const QString translation = catalogue.translate(context, source);
        return translation.isEmpty() ? QString::fromLatin1(source) : translation;
    };
    install();
    QCOMPARE(m_translations->hasQtTranslation(), !qtLanguage.isEmpty());
    // The edit menu of every text field.
    QCOMPARE(QCoreApplication::translate("QLineEdit", "&Copy"), qt("QLineEdit", "&Copy"));
    // Without this, a catalogue lacking the entry would give "&Copy" on both sides, and the
    // comparison above would pass without showing any translation.
    if (!qtLanguage.isEmpty())
        QVERIFY(qt("QLineEdit", "&Copy") != "&Copy");

    // A network error in the cross's tooltip: a closed port on this machine refuses.
    m_settings->setValue("target", "http://127.0.0.1:1");
    QRBRestClient client(*m_settings);
    QRBPreferencesController controller(client);
    controller.showWindow();
    QTRY_COMPARE(controller.status()->toolTip(), qt("QHttp", "Connection refused"));
}

void tst_QRBTranslations::everyWindowsTexts(std::map<QString, QString> &texts, bool checkFit)
{
    m_settings->setValue("target", "localhost"); // the cross, with its reason
    // Built anew in each call, so the menu and windows are created under the language in effect at
    // that moment. A caller can run this once before install() and once after it, and compare the
    // two.
    QRBStatusMenuController controller(*m_settings);
    QRBMatch &match = controller.currentMatch();
    QRBMatchRequest &request = controller.request();

    QTest::ignoreMessage(QtInfoMsg, "QRB: the QRB window opened because a test asked");
    controller.showStatusWindow("a test asked");
    controller.openPreferences();
    // Opens the request window, which has to exist before the next step can submit its empty form.
    controller.createMatch();
    controller.requestWindow()->createMatch(); // no names: the message shows
    match.setAssignedTable("Foosball");
    match.setTeams(QJsonArray{QJsonObject{{"names", "Ann & Bob"}, {"confirmed", "accepted"}},
                              QJsonObject{{"names", "Cat & Dan"}, {"confirmed", "waiting"}}});
    match.setTimeRemaining(5);
    match.setMatchFound(true);
    // The address is checked asynchronously. Collecting before the tooltip is there could leave
    // its key out of one of two runs, which would then look like a missing text.
    QTRY_VERIFY(!controller.preferences()->status()->toolTip().isEmpty());

    // Taken only now, since the windows of the first three are reached through controllers opened
    // above.
    const std::pair<const char *, QWidget *> windows[] = {
        {"status", controller.statusWindow()->window()},
        {"preferences", controller.preferences()->window()},
        {"request", controller.requestWindow()->window()},
        {"match", controller.matchFoundWindow().window()},
    };
    // The state goes into each key, as in "A/menu/item0" and "B/menu/item0". Without it the texts
    // of B would replace those of A, and a fault in A would go unnoticed.
    const auto collect = [&](const QString &state) {
        collectMenu(state + u"/menu", controller.menu(), texts);
        for (const auto &[name, window] : windows) {
            collectTexts(state + u'/' + QLatin1String(name), window, texts);
            if (checkFit)
                verifyFits(window);
        }
    };
    collect("A");
    // Stops before state B, so that a failed fit is not followed by further failures from a
    // changed scene.
    if (QTest::currentTestFailed())
        return;

    // From here on the same windows are reused, and only the model behind them changes. The menu
    // has to be told that it is about to show before its new texts can be read.
    match.setScheduled(1);
    match.setTimeRemaining(4);
    request.setPendingMatch(true);
    request.setRequestTTL(5);
    request.setMatchRequestDate(QDateTime::currentDateTimeUtc());
    Q_EMIT controller.menu().aboutToShow();
    collect("B");
}

void tst_QRBTranslations::verifyFits(QWidget *window)
{
    QTRY_VERIFY(window->isVisible());
    QCoreApplication::sendPostedEvents(); // the layouts' pending requests
    const QString name = window->objectName();
    // Fixed at the size its layout asks for its present texts: floating, not user-resizable.
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QCOMPARE(window->size(), window->sizeHint());
    // A long translation widens the window, since its size follows its texts, but it still has to
    // fit on the screen.
    QVERIFY2(window->width() <= window->screen()->availableGeometry().width(), qPrintable(name));
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        // A layout gives hidden widgets no room, so their sizes say nothing about whether a text
        // is cut.
        if (!widget->isVisible())
            continue;
        const QString what = name + u'/' + widget->objectName();
        const auto *label = qobject_cast<QLabel *>(widget);
        // A wrapping label may be narrower than its text, so what counts is the height its text
        // needs at the present width.
        if (label && label->wordWrap()) {
            // Wrapped, never cut.
            QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(what));
        } else if (label || qobject_cast<QAbstractButton *>(widget)) {
            // Other labels and buttons do not wrap: less room than the size hint in either
            // direction would cut the text.
            QVERIFY2(widget->width() >= widget->sizeHint().width(), qPrintable(what));
            QVERIFY2(widget->height() >= widget->sizeHint().height(), qPrintable(what));
        }
    }
}

void tst_QRBTranslations::noShownTextEscapesTranslation_data()
{
    QTest::addColumn<QStringList>("uiLanguages");
    for (const Texts &texts : translated)
        QTest::newRow(texts.language) << QStringList{QString::fromLatin1(texts.language)};
}

void tst_QRBTranslations::noShownTextEscapesTranslation()
{
    std::map<QString, QString> inEnglish;
    // Has to run before install(), while no translation is in effect. The fit is left to
    // windowsFitTheirTexts().
    everyWindowsTexts(inEnglish, false);
    install();
    // Makes sure a translation was found. Otherwise both runs would be in English, and the list
    // below would name nearly every text instead of the real cause.
    QVERIFY(!m_translations->language().isEmpty());
    std::map<QString, QString> inLanguage;
    everyWindowsTexts(inLanguage, false);

    // The same texts stand in the same places, each translated; only data and what reads the
    // same in every language may stay as it is.
    const QStringList neutral{"QRB",       "1",        "2", "30", "http://qrb.example.com:8080",
                              "Ann & Bob", "Cat & Dan"};
    // Failures are gathered and reported together, each with its key, so that one run shows all
    // the texts that need a translation.
    QStringList untranslated;
    for (const auto &[key, english] : inEnglish) {
        const auto found = inLanguage.find(key);
        if (found == inLanguage.end())
            untranslated << key + u" (missing)";
        else if (found->second == english && !neutral.contains(english))
            untranslated << key + u": " + english;
    }
    QVERIFY2(untranslated.isEmpty(), qPrintable(untranslated.join(u"\n")));
    // Every English key was found in the translated run, so equal sizes mean that the translated
    // run has no additional ones either.
    QCOMPARE(inLanguage.size(), inEnglish.size());
    QVERIFY(inEnglish.size() > 40); // the scene did show every window
}

void tst_QRBTranslations::windowsFitTheirTexts_data()
{
    QTest::addColumn<QStringList>("uiLanguages");
    // A row of its own, because the translated table has no English entry and the source texts
    // have to fit as well.
    QTest::newRow("English") << QStringList{"en"};
    for (const Texts &texts : translated)
        QTest::newRow(texts.language) << QStringList{QString::fromLatin1(texts.language)};
}

void tst_QRBTranslations::windowsFitTheirTexts()
{
    install();
    std::map<QString, QString> texts;
    // The texts themselves are not used here: the call is made for the checks of verifyFits() in
    // both states.
    everyWindowsTexts(texts, true);
}

// Written out instead of using QTEST_MAIN, because the argument has to be looked at before an
// application object is made and before Qt Test reads the command line.
int main(int argc, char *argv[])
{
    // The child of followsTheSystemLanguage(): loads what the client loads at launch.
    if (argc > 1 && qstrcmp(argv[1], "--show-request-title") == 0) {
        // A core application is enough to translate a text, so the child needs no display.
        const QCoreApplication application(argc, argv);
        const QRBTranslations translations(QLocale::system().uiLanguages());
        // The translations object above has to be alive during this call. The title is written as
        // UTF-8 bytes, since the parent decodes it that way, whatever the locale under test.
        std::printf(
            "%s: %s\n", qPrintable(translations.language()),
            QCoreApplication::translate("QRBTrayState", "Request a Match!").toUtf8().constData());
        return 0;
    }
    QApplication application(argc, argv);
    tst_QRBTranslations test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_QRBTranslations.moc"
