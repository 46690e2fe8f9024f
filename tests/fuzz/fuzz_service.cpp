// Feeds arbitrary bytes, read as the requests of one connection, to the matchmaker's endpoints
// on a memory store, as the server hands them over: framed by the shared HTTP/1.1 parser under
// the server's limits. "@0" to "@9" in a target or a body stand for the strings of the answers
// so far, newest first, so that requests can name the ids that the store made up. Built with
// libFuzzer under clang (./dev fuzz); otherwise a runner that replays the corpus.
#include "FuzzReplay.h"
#include "QRBHttpParser.h"
#include "QRBHttpServer.h"
#include "QRBMatchmaker.h"
#include "QRBMatchmakerService.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdlib>

namespace {
void collectStrings(const QJsonValue &value, QList<QByteArray> &strings)
{
    if (value.isString()) {
        strings.prepend(value.toString().toUtf8());
        if (strings.size() > 10)
            strings.removeLast();
    } else if (value.isObject()) {
        for (const QJsonValue &member : value.toObject())
            collectStrings(member, strings);
    } else if (value.isArray()) {
        for (const QJsonValue &element : value.toArray())
            collectStrings(element, strings);
    }
}

QByteArray substituted(QByteArray text, const QList<QByteArray> &strings)
{
    for (qsizetype at = 0; (at = text.indexOf('@', at)) >= 0 && at + 1 < text.size();) {
        const char digit = text[at + 1];
        const qsizetype index = digit - '0';
        if (index >= 0 && index <= 9 && index < strings.size()) {
            text.replace(at, 2, strings[index]);
            at += strings[index].size();
        } else {
            ++at;
        }
    }
    return text;
}

void runOne(const std::uint8_t *data, std::size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_service";
    static char *argv[] = {name, nullptr};
    // Never destroyed, as the program's own.
    static QCoreApplication &application = *new QCoreApplication(argc, argv);
    (void)application;

    QRBMatchmaker::Settings settings;
    settings.tables = {QStringLiteral("Table 1"), QStringLiteral("Table 2")};
    settings.maxWaiting = 64;
    settings.maxStored = 256;
    std::chrono::milliseconds now{5'000'000};
    QRBMatchmaker store(settings, [&now] { return now; });
    QRBMatchmakerService service(store);

    // The server's own limits.
    const QRBHttpServer::Limits serverLimits;
    QRBHttpParser::Limits limits;
    limits.maxHeaderBytes = serverLimits.maxHeaderBytes;
    limits.maxBodyBytes = serverLimits.maxBodyBytes;
    QRBHttpParser parser(QRBHttpParser::Kind::Request, limits);

    QList<QByteArray> strings;
    QByteArray body;
    QByteArrayView input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    for (int requests = 0; requests < 64;) {
        const QRBHttpParser::Event event = parser.next(input);
        if (event == QRBHttpParser::Event::NeedMore || event == QRBHttpParser::Event::Error)
            break;
        if (event == QRBHttpParser::Event::Body)
            body += parser.body().toByteArray();
        if (event != QRBHttpParser::Event::Done)
            continue;
        QByteArray target = parser.head().target.toByteArray();
        if (const qsizetype query = target.indexOf('?'); query >= 0)
            target.truncate(query);
        const QRBHttpServer::Request request{
            parser.head().method.toByteArray(), substituted(target, strings),
            substituted(body, strings), parser.head().field("if-none-match").toByteArray()};
        int answers = 0;
        service.handle(request, [&](const QRBHttpServer::Response &response) {
            ++answers;
            if (response.status < 200 || response.status > 599 || response.status == 500)
                std::abort();
            // Every answer with a body is a JSON object, but those that name another type (the
            // lobby's page) and a 304, which has none.
            if (response.status != 204 && response.status != 304 &&
                response.contentType.isEmpty()) {
                QJsonParseError error;
                const QJsonDocument document = QJsonDocument::fromJson(response.body, &error);
                if (error.error != QJsonParseError::NoError || !document.isObject())
                    std::abort();
                collectStrings(document.object(), strings);
            }
        });
        QCoreApplication::processEvents();
        if (answers != 1)
            std::abort(); // a memory store answers every request, once
        // Time passes between requests: countdowns run out, settled matches go.
        now += std::chrono::seconds(7);
        body.clear();
        parser.reset();
        ++requests;
    }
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
    return replayCorpus(argc, argv, LLVMFuzzerTestOneInput);
}
#endif
