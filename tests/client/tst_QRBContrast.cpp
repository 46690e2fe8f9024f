/*
 * Measures how readable the client's texts are, as contrast ratios under several palettes. It
 * first checks the arithmetic of QRBContrast against known values, then the colours derived from a
 * text and its background, and last the real windows filled with sample data. For those, measure()
 * walks a window's labels, fields and buttons and takes their colours from the palette, or from
 * drawn pixels through renderedRatio() where a style sheet sets them. The application palette is
 * shared by the whole process, so it is saved once at the start and put back around each test.
 */
#include "ClientFixture.h"
#include "TestPalettes.h"
#include "app/QRBStatusWindow.h"
#include "app/QRBTrayState.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "server/QRBRestClient.h"
#include "windows/QRBContrast.h"
#include "windows/QRBMatchFoundController.h"
#include "windows/QRBMatchRequestController.h"
#include "windows/QRBPreferencesController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <functional>
#include <memory>

// Every text of every window against what it is drawn on, in the application's palette, a
// dark one and a high-contrast one: at least 4.5:1, as WCAG asks of readable text.
class tst_QRBContrast : public QObject, protected ClientFixture
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void ratio_data();
    void ratio();
    void derivedColours_data();
    void derivedColours();
    void everyText_data();
    void everyText();

private:
    // One text's result; what is the widget's object name, with a suffix where the kind of text or
    // the way of measuring needs telling apart.
    struct Measured
    {
        QString what;
        double ratio;
    };
    /// Each text of \a window that is shown, with its contrast.
    static QList<Measured> measure(QWidget *window);
    static double renderedRatio(QWidget *widget);

    // The palette from before any test changed it; also the starting point for the list from
    // TestPalettes::all().
    QPalette m_application;
};

void tst_QRBContrast::initTestCase()
{
    m_application = QApplication::palette();
}

void tst_QRBContrast::init()
{
    makeFixture();
    QApplication::setPalette(m_application);
}

// Qt Test calls this after a failed row as well, so a dark palette cannot leak into the next one.
void tst_QRBContrast::cleanup()
{
    QApplication::setPalette(m_application);
}

// The ratio is (L1 + 0.05) / (L2 + 0.05) with the lighter luminance on top: white and black give
// 1.05 / 0.05 = 21, in either order, and equal colours give 1.
void tst_QRBContrast::ratio_data()
{
    QTest::addColumn<QColor>("foreground");
    QTest::addColumn<QColor>("background");
    QTest::addColumn<double>("expected");

    QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
    QTest::newRow("white on black, the same") << QColor(Qt::white) << QColor(Qt::black) << 21.0;
    QTest::newRow("one colour") << QColor(QRgb(0x336699)) << QColor(QRgb(0x336699)) << 1.0;
    QTest::newRow("#777 on white, just below AA")
        << QColor(QRgb(0x777777)) << QColor(Qt::white) << 4.48;
    QTest::newRow("the old disabled grey on Fusion's window")
        << QColor(QRgb(0xbebebe)) << QColor(QRgb(0xefefef)) << 1.61;
    QTest::newRow("white on the accept button")
        << QColor(Qt::white) << QColor(QRgb(0x2e7d32)) << 5.13;
    QTest::newRow("white on the reject button")
        << QColor(Qt::white) << QColor(QRgb(0xc62828)) << 5.62;
    // The foreground must be blended with the background before measuring: alpha 128 over white
    // gives a grey of about 127, luminance 0.212, and 1.05 / 0.262 is about 4.0. Ignoring alpha
    // would give 21.
    QTest::newRow("half-transparent black on white is a mid grey")
        << QColor(0, 0, 0, 128) << QColor(Qt::white) << 4.0;
}

void tst_QRBContrast::ratio()
{
    QFETCH(QColor, foreground);
    QFETCH(QColor, background);
    QFETCH(double, expected);
    // The expected values are rounded to two decimals, so an exact comparison would fail; #777 on
    // white is nearer 4.478.
    QVERIFY2(qAbs(QRBContrast::ratio(foreground, background) - expected) < 0.01,
             qPrintable(QString::number(QRBContrast::ratio(foreground, background))));
}

void tst_QRBContrast::derivedColours_data()
{
    QTest::addColumn<QColor>("text");
    QTest::addColumn<QColor>("background");

    for (const TestPalettes::Named &named : TestPalettes::all(m_application)) {
        const QPalette &p = named.palette;
        QTest::addRow("%s window", qPrintable(named.name))
            << p.color(QPalette::WindowText) << p.color(QPalette::Window);
        QTest::addRow("%s base", qPrintable(named.name))
            << p.color(QPalette::Text) << p.color(QPalette::Base);
    }
    // A palette that has no contrast to spare gets its text back unchanged.
    QTest::newRow("grey on grey") << QColor(QRgb(0x808080)) << QColor(QRgb(0x909090));
    // Red on black has a ratio of about 5.25: enough for the minimum, but too little to demand a
    // visibly muted colour. The alert colour reaches only about 3.7 on black, so this row also
    // makes readable() adjust it.
    QTest::newRow("red text on black") << QColor(QRgb(0xff0000)) << QColor(Qt::black);
}

// Muting gives less emphasis than the text has, but never below the minimum; an alert colour
// becomes readable by moving toward the text, and keeps its hue where it can.
void tst_QRBContrast::derivedColours()
{
    QFETCH(QColor, text);
    QFETCH(QColor, background);
    // The text's own contrast is the most that muting may keep, and decides which of the checks
    // below apply.
    const double full = QRBContrast::ratio(text, background);

    const QColor muted = QRBContrast::muted(text, background);
    if (full >= QRBContrast::minimumRatio) {
        QVERIFY(QRBContrast::ratio(muted, background) >= QRBContrast::minimumRatio);
        QVERIFY(QRBContrast::ratio(muted, background) <= full);
    } else {
        QCOMPARE(muted, text);
    }
    // Close to the minimum there may be no room to mute, so a different colour is demanded only
    // when at least 1 is to spare.
    if (full >= QRBContrast::minimumRatio + 1)
        QVERIFY(muted != text);

    const QColor alert = QRBContrast::readable(QColor(QRgb(0xc62828)), text, background);
    if (full >= QRBContrast::minimumRatio)
        QVERIFY(QRBContrast::ratio(alert, background) >= QRBContrast::minimumRatio);
    // An alert colour that already passes must come back untouched. If neither it nor the text
    // reaches the minimum, nothing is checked, since moving toward such a text could not be relied
    // on to help.
    if (QRBContrast::ratio(QColor(QRgb(0xc62828)), background) >= QRBContrast::minimumRatio)
        QCOMPARE(alert, QColor(QRgb(0xc62828)));
    else if (full >= QRBContrast::minimumRatio)
        QVERIFY(alert.red() > alert.green()); // still a red
}

void tst_QRBContrast::everyText_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<bool>("switchedLater"); // the palette comes after the windows are made

    // Two rows for each palette: in the first the windows are created under it, in the second they
    // must follow a change, including colours that were worked out from the old palette.
    for (const TestPalettes::Named &named : TestPalettes::all(m_application)) {
        QTest::addRow("%s", qPrintable(named.name)) << named.palette << false;
        QTest::addRow("%s, chosen while QRB runs", qPrintable(named.name)) << named.palette << true;
    }
}

void tst_QRBContrast::everyText()
{
    QFETCH(QPalette, palette);
    QFETCH(bool, switchedLater);
    if (!switchedLater)
        QApplication::setPalette(palette);

    // Every window, with every text that it can show filled in.
    QRBMatchFoundController found(*m_match);
    // The match gets its data before setWindowFields() so that the labels have text; measure()
    // skips empty ones.
    m_match->setAssignedTable(QStringLiteral("Foosball"));
    m_match->setTeams(QJsonArray{QJsonObject{{"names", "Jack & Jill"}, {"confirmed", "accepted"}},
                                 QJsonObject{{"names", "Ann & Bob"}, {"confirmed", "waiting"}}});
    m_match->setTimeRemaining(24);
    found.window();
    found.setWindowFields();

    QRBMatchRequest request(*m_settings, *m_client, *m_match);
    QRBMatchRequestController requestWindow(request);
    requestWindow.window();
    requestWindow.requestTTL()->setText(QStringLiteral("600"));
    requestWindow.createMatch(); // without names: the error message shows

    QRBPreferencesController preferences(*m_client);
    preferences.window();

    // A waiting request, so that the info line shows too.
    request.setRequestTTL(3);
    request.setMatchRequestDate(QDateTime::currentDateTimeUtc());
    request.setPendingMatch(true);
    // Built once the match and the request both hold their sample state, which the status window
    // shows.
    QRBTrayState state(*m_match, request);
    QRBStatusWindow status(state);
    status.window();

    if (switchedLater) {
        QApplication::setPalette(palette);
        QCoreApplication::processEvents(); // the widgets take it from a posted event
        // Proves that the new palette has arrived. Without this, the old colours could be measured
        // and pass under the new palette's name.
        QCOMPARE(found.window()->palette().color(QPalette::Window),
                 palette.color(QPalette::Window));
    }

    const QString paletteName = QTest::currentDataTag();
    const QList<std::pair<QString, QWidget *>> windows{
        {QStringLiteral("match"), found.window()},
        {QStringLiteral("request"), requestWindow.window()},
        {QStringLiteral("preferences"), preferences.window()},
        {QStringLiteral("status"), status.window()}};
    // Collected instead of failing at the first bad text, so that the log lists the ratios of all
    // windows before the test fails.
    bool everyOneReadable = true;
    for (const auto &[windowName, window] : windows) {
        const QList<Measured> texts = measure(window);
        // An empty list would otherwise pass without anything having been measured.
        QVERIFY2(!texts.isEmpty(), qPrintable(windowName));
        for (const Measured &text : texts) {
            const bool readable = text.ratio >= QRBContrast::minimumRatio;
            everyOneReadable = everyOneReadable && readable;
            qInfo("%-12s %-34s %-34s %6.2f:1%s", qPrintable(windowName), qPrintable(text.what),
                  qPrintable(paletteName), text.ratio, readable ? "" : "  TOO LOW");
        }
    }
    QVERIFY(everyOneReadable);
    // "versus" is muted by its colour, not greyed out as if it could not be used.
    QVERIFY(found.window()->findChild<QLabel *>(QStringLiteral("versusLabel"))->isEnabled());
}

// Goes through labels, line edits and buttons in turn, since each kind takes its text and
// background from different palette roles. Palettes and style sheets may be applied only on
// polishing, hence the ensurePolished() calls before colours are read.
QList<tst_QRBContrast::Measured> tst_QRBContrast::measure(QWidget *window)
{
    window->ensurePolished();
    QList<Measured> measured;
    const QColor windowColour = window->palette().color(QPalette::Window);
    for (QLabel *label : window->findChildren<QLabel *>()) {
        label->ensurePolished();
        // isVisibleTo() asks whether the label would show if the window did, so the window need
        // not be on screen.
        if (label->text().isEmpty() || !label->isVisibleTo(window))
            continue;
        // Names the group outright, so the result does not depend on whether the window is active.
        // A disabled label is still measured, in its greyed colour, because it is there to be
        // read.
        const QPalette::ColorGroup group =
            label->isEnabled() ? QPalette::Active : QPalette::Disabled;
        measured.append({label->objectName(),
                         QRBContrast::ratio(label->palette().color(group, label->foregroundRole()),
                                            windowColour)});
    }
    // Fields count even when empty or hidden, as their colours hold for whatever is typed later.
    for (QLineEdit *field : window->findChildren<QLineEdit *>()) {
        const QPalette &p = field->palette();
        measured.append({field->objectName() + u" (text)",
                         QRBContrast::ratio(p.color(QPalette::Text), p.color(QPalette::Base))});
        // Placeholder colours are often half-transparent text, so this relies on ratio() blending
        // them with the base.
        if (!field->placeholderText().isEmpty())
            measured.append(
                {field->objectName() + u" (placeholder)",
                 QRBContrast::ratio(p.color(QPalette::PlaceholderText), p.color(QPalette::Base))});
    }
    // A control that cannot be used now needs no contrast (WCAG exempts it).
    for (QAbstractButton *button : window->findChildren<QAbstractButton *>()) {
        button->ensurePolished();
        if (button->text().isEmpty() || !button->isEnabled() || !button->isVisibleTo(window))
            continue;
        const QPalette &p = button->palette();
        if (!button->styleSheet().isEmpty()) {
            // Its own colours: measured as drawn.
            measured.append({button->objectName() + u" (as drawn)", renderedRatio(button)});
        } else if (qobject_cast<QPushButton *>(button)) {
            measured.append({button->objectName(), QRBContrast::ratio(p.color(QPalette::ButtonText),
                                                                      p.color(QPalette::Button))});
        } else {
            // Buttons other than push buttons, such as check boxes and radio buttons, have their
            // text directly on the window.
            measured.append({button->objectName(),
                             QRBContrast::ratio(p.color(QPalette::WindowText), windowColour)});
        }
    }
    return measured;
}

// The most common colour of the drawn widget is its background; its text is the colour that
// stands out most from it (the glyphs' inner pixels, free of antialiasing).
double tst_QRBContrast::renderedRatio(QWidget *widget)
{
    // RGB32 makes all pixels opaque, so equal colours have equal values and are counted together.
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    }
    QRgb background = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        // The strict comparison keeps the first of equally common colours, and the hash has no
        // fixed order, so the result is dependable only when one colour clearly fills the widget.
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    // 1 is the lowest possible ratio, so a button drawn without visible text reports 1 and fails.
    // On the accept button, blended edge pixels score below the pure white, which gives about
    // 5.13.
    double best = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        best = std::max(best, QRBContrast::ratio(QColor(it.key()), QColor(background)));
    return best;
}

// Widgets and palettes need a full QApplication, unlike the autostart tests.
QTEST_MAIN(tst_QRBContrast)
#include "tst_QRBContrast.moc"
