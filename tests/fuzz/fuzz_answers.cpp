// Feeds arbitrary bytes, read as an HTTP status and a body, through everything that judges and
// applies a server's answer: the response, both models, and the match found window.
// Built with libFuzzer under clang (./dev fuzz); otherwise a runner that replays the corpus.
#include "FuzzReplay.h"
#include "matchmaking/QRBMatch.h"
#include "matchmaking/QRBMatchRequest.h"
#include "server/QRBResponse.h"
#include "server/QRBRestClient.h"
#include "windows/QRBMatchFoundController.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdint>

namespace {
struct Fixture
{
    Fixture()
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "fuzz_answers";
        static char *argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
        settings = std::make_unique<QSettings>(dir.filePath(QStringLiteral("qrb.ini")),
                                               QSettings::IniFormat);
        client = std::make_unique<QRBRestClient>(*settings); // no address: nothing leaves
        match = std::make_unique<QRBMatch>(*client);
        request = std::make_unique<QRBMatchRequest>(*settings, *client, *match);
        window = std::make_unique<QRBMatchFoundController>(*match);
    }

    QTemporaryDir dir;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<QRBRestClient> client;
    std::unique_ptr<QRBMatch> match;
    std::unique_ptr<QRBMatchRequest> request;
    std::unique_ptr<QRBMatchFoundController> window;
};

void runOne(const std::uint8_t *data, std::size_t size)
{
    // Never destroyed: a QApplication must not be torn down among the process's exit handlers.
    static Fixture &fixture = *new Fixture;
    if (size < 2)
        return;
    const int status = (data[0] << 8 | data[1]) % 600;
    const QByteArray body(reinterpret_cast<const char *>(data + 2),
                          static_cast<qsizetype>(size - 2));
    const QRBResponse response(status == 0 ? std::nullopt : std::optional<int>(status), body,
                               status == 0 ? std::optional<QString>(QStringLiteral("failed"))
                                           : std::nullopt);
    (void)response.success();
    (void)response.statusCode();
    (void)response.json();

    fixture.request->applyCreation(response, [](bool) {});
    fixture.request->setPendingMatch(true);
    fixture.request->setPollingGuid(QStringLiteral("r1"));
    fixture.request->applyPoll(response);
    fixture.match->applyAnswer(response); // the first answer of a proposal shows the window
    fixture.window->setWindowFields();
    (void)fixture.request->timeLeftInRequest();
    QCoreApplication::processEvents();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    runOne(data, size);
    return 0;
}

#ifndef QRB_LIBFUZZER
int main(int argc, char *argv[])
{
    return replayCorpus(argc, argv, runOne);
}
#endif
