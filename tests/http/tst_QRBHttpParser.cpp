/*
 * Checks how QRBHttpParser frames HTTP/1.1 requests and answers, mostly by comparing short text
 * traces. The helper trace() feeds a parser piece by piece and writes its events as one line, such
 * as "head PUT /m keep; body {}; done", so that a table row needs only an input and the line
 * expected of it. Table tests run the same input split in different ways and want the same line
 * each time, since TCP may cut a message anywhere. The other tests drive the parser by hand, for
 * what a trace cannot show: where its views point, and what reset() clears between two messages.
 */
#include "FuzzSeed.h"
#include "QRBHttpParser.h"

#include <QTest>

using Kind = QRBHttpParser::Kind;
using Event = QRBHttpParser::Event;
// Kind is a column of the framing table, and Qt Test carries column values by their meta type.
Q_DECLARE_METATYPE(QRBHttpParser::Kind)

namespace {
// Small, so that each limit's row reads at a glance.
QRBHttpParser::Limits smallLimits()
{
    QRBHttpParser::Limits limits;
    limits.maxHeaderBytes = 128;
    limits.maxHeaderFields = 4;
    limits.maxBodyBytes = 16;
    limits.maxChunkLine = 16;
    return limits;
}

// These words are part of the traces that the rows expect, so rewording one means changing the
// rows that name it.
QByteArray errorName(QRBHttpParser::Error error)
{
    // Without a default label, the compiler can warn when an enumerator is added and not named
    // here.
    switch (error) {
    case QRBHttpParser::Error::None:
        return "none";
    case QRBHttpParser::Error::Malformed:
        return "malformed";
    case QRBHttpParser::Error::HeadTooLarge:
        return "head too large";
    case QRBHttpParser::Error::BodyTooLarge:
        return "body too large";
    case QRBHttpParser::Error::UnknownCoding:
        return "unknown coding";
    case QRBHttpParser::Error::Incomplete:
        return "incomplete";
    case QRBHttpParser::Error::UnsupportedVersion:
        return "unsupported version";
    case QRBHttpParser::Error::LengthRequired:
        return "length required";
    }
    return "?";
}

// What the parser makes of \a pieces, one after the other, then of the close when \a closed:
// its events in order, the body's pieces joined, and how many bytes follow a message's end.
QByteArray trace(Kind kind, const QList<QByteArray> &pieces, bool closed, bool noBody = false,
                 const QRBHttpParser::Limits &limits = smallLimits())
{
    QRBHttpParser parser(kind, limits);
    parser.setNoBody(noBody);
    QByteArray out;
    QByteArray body;
    // Joins the body's pieces into one entry, so that "{" and "}" read from two chunks or two
    // reads both give "body {}; ". The exchange empties the buffer, so a second flush adds
    // nothing, and an empty body leaves no entry at all.
    const auto flushBody = [&] {
        if (!body.isEmpty())
            out += "body " + std::exchange(body, QByteArray()) + "; ";
    };
    // Counts the bytes that the finished message did not take: the rest of the piece in which it
    // ended, and each later piece whole.
    qsizetype after = 0;
    bool ended = false;
    bool done = false;
    for (const QByteArray &piece : pieces) {
        if (ended) {
            after += piece.size();
            continue;
        }
        QByteArrayView input(piece);
        // ended is tested first, so next() is not called again after Done or Error. Each call
        // moves input past the bytes it took, and NeedMore leaves the loop for the next piece.
        for (Event event; !ended && (event = parser.next(input)) != Event::NeedMore;) {
            if (event == Event::Head) {
                // Whether the connection is kept is asked right at the Head event, before any of
                // the body is read, so the trace shows what the head alone decided.
                const QRBHttpParser::Head &head = parser.head();
                out += "head " +
                       (kind == Kind::Request ? head.method.toByteArray() + ' ' + head.target
                                              : QByteArray::number(head.status)) +
                       (parser.keepAlive() ? " keep" : " close") + "; ";
            } else if (event == Event::Body) {
                // The view points into the current piece, so its bytes are copied out to be joined
                // with those of later pieces.
                body += parser.body().toByteArray();
            } else {
                // What came of a body before an error depends on the pieces: nobody uses it.
                if (event == Event::Done)
                    flushBody();
                out += event == Event::Done ? QByteArray("done")
                                            : "error " + errorName(parser.error());
                ended = true;
                done = event == Event::Done;
            }
        }
        // After NeedMore this must add 0. Bytes left over are not offered to the parser again, and
        // would show up as a wrong "+n" once the message is done.
        after += input.size();
    }
    // The close matters only to a message that has not ended. It completes a body that runs until
    // the close, breaks off any other message, and between two messages is no error.
    if (!ended && closed) {
        const Event event = parser.close();
        if (event == Event::Done)
            flushBody();
        out += event == Event::Done    ? QByteArray("done")
               : event == Event::Error ? "error " + errorName(parser.error())
                                       : QByteArray("closed between messages");
    } else if (!ended) {
        // An input that stops short without a close ends in "more", with the body so far, so a row
        // that expects an end fails with a readable difference.
        flushBody();
        out += "more";
    }
    // After an error the count is left out, since what follows a broken message cannot be read as
    // another one.
    if (done && after > 0)
        out += " +" + QByteArray::number(after);
    return out;
}
} // namespace

// Qt Test runs the private slots as tests, and calls a slot ending in _data first to fill the
// table for the slot that it is named after.
class tst_QRBHttpParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void framing_data();
    void framing();
    void interimAnswersHaveBudgetsOfTheirOwn();
    void bodyPiecesAreViewsIntoTheInput();
    void nextMessageAfterReset();
    void lengthsOnly_data();
    void lengthsOnly();
    void nextHeadReusesTheBuffer();
};

void tst_QRBHttpParser::framing_data()
{
    // The names and types of these columns must match the QFETCH lines in framing(), or the fetch
    // fails at run time.
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("closed"); // the peer closes after the input
    QTest::addColumn<QByteArray>("trace");

    // Each row's name starts with the rule that it applies: RFC 9112's section, RFC 9110's, or
    // our own limit (head 128 bytes, 4 fields, body 16 bytes, chunk line 16 bytes).
    const auto request = [](const char *name, const QByteArray &input, bool closed,
                            const QByteArray &trace) {
        // The prefix tells the two kinds apart where the same rule is tested for both, as with
        // "9112 2.2: lines ended by LF alone".
        QTest::newRow(QByteArray("request, " + QByteArray(name)).constData())
            << Kind::Request << input << closed << trace;
    };
    const auto answer = [](const char *name, const QByteArray &input, bool closed,
                           const QByteArray &trace) {
        QTest::newRow(QByteArray("answer, " + QByteArray(name)).constData())
            << Kind::Response << input << closed << trace;
    };
    // These heads are left open: a row adds its own fields and then the empty line. Their Host
    // counts as one of the 4 fields allowed, and their lengths, 29 bytes for get and 17 for ok,
    // enter the "+n" of some rows.
    const QByteArray get = "GET /info HTTP/1.1\r\nHost: h\r\n";
    const QByteArray put = "PUT /m HTTP/1.1\r\nHost: h\r\n";
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    // The first CRLF ends the field before it and the second ends the head. Then come two chunks
    // of one byte, which join to "{}", the last chunk of size 0, and an empty trailer section.
    const QByteArray chunks = "\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n"; // after a field

    request("9112 3: a GET without a body", get + "\r\n", false, "head GET /info keep; done");
    request("9112 6.3: a body of its length", put + "Content-Length: 2\r\n\r\n{}", false,
            "head PUT /m keep; body {}; done");
    // The second request is left in the input: 29 bytes of get and 2 of the empty line make the
    // 31.
    request("9112 6.3: no length, no body; what follows is the next request",
            get + "\r\n" + get + "\r\n", false, "head GET /info keep; done +31");
    request("9112 7.1: chunked with an extension and a trailer",
            put + "Transfer-Encoding: chunked\r\n\r\n1;x=y\r\n{\r\n1 ; z\r\n}\r\n0\r\nT: 1\r\n\r\n",
            false, "head PUT /m keep; body {}; done");
    // There is no Host here, and the head is still accepted: the parser does not ask for that
    // field.
    request("9112 2.2: lines ended by LF alone", "PUT /m HTTP/1.1\nContent-Length: 2\n\n{}", false,
            "head PUT /m keep; body {}; done");
    request("9112 2.2: empty lines before the request line", "\r\n\r\n" + get + "\r\n", false,
            "head GET /info keep; done");
    request("9112 2.2: a bare CR", "GET /info HTTP/1.1\rHost: h\r\n\r\n", false, "error malformed");
    // The NUL is added as a QByteArray of its own, because one inside the literal would end the
    // string there.
    request("9110 5.5: a NUL in a value", get + "X: a" + QByteArray(1, '\0') + "b\r\n\r\n", false,
            "error malformed");
    request("9112 3: no version", "GET /info\r\n\r\n", false, "error malformed");
    request("9112 3: two spaces", "GET  /info HTTP/1.1\r\n\r\n", false, "error malformed");
    request("9110 15.6.6: HTTP/2, refused as a version", "GET /info HTTP/2.0\r\n\r\n", false,
            "error unsupported version");
    request("9110 15.6.6: HTTP/1.9, no version of ours", "GET /info HTTP/1.9\r\n\r\n", false,
            "error unsupported version");
    // The minor version must not be read as 1 with a stray 0 behind it, which would pass for
    // HTTP/1.1.
    request("9110 15.6.6: HTTP/1.10", "GET /info HTTP/1.10\r\n\r\n", false,
            "error unsupported version");
    request("9112 2.3: no HTTP at all", "GET /info HTTPS/1.1\r\n\r\n", false, "error malformed");
    request("9112 3.1: a method that is no token", "G(T /info HTTP/1.1\r\n\r\n", false,
            "error malformed");
    request("9112 9.3: HTTP/1.0 keeps no connection", "GET /info HTTP/1.0\r\n\r\n", false,
            "head GET /info close; done");
    request("9112 9.3: HTTP/1.0 with keep-alive",
            "GET /info HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
            "head GET /info keep; done");
    // The option is found anywhere in the list and in any case, but only as a whole word, as the
    // next row shows.
    request("9112 9.6: Connection: close among others", get + "Connection: te, Close\r\n\r\n",
            false, "head GET /info close; done");
    request("9112 9.6: a close that is part of a word", get + "Connection: closed\r\n\r\n", false,
            "head GET /info keep; done");
    request("9112 5.2: a folded line", get + "X: a\r\n b\r\n\r\n", false, "error malformed");
    request("9112 5.1: whitespace before the colon", put + "Content-Length : 2\r\n\r\n{}", false,
            "error malformed");
    request("9112 2.2: whitespace before the first field", "GET / HTTP/1.1\r\n Host: h\r\n\r\n",
            false, "error malformed");
    request("9112 5: a field without a colon", get + "Nothing\r\n\r\n", false, "error malformed");
    // A length is digits only. A lenient number reader would take both "+2" and the "2e0" of the
    // next row for 2.
    request("9110 8.6: a length with a sign", put + "Content-Length: +2\r\n\r\n{}", false,
            "error malformed");
    request("9110 8.6: a length with an exponent", put + "Content-Length: 2e0\r\n\r\n{}", false,
            "error malformed");
    // Repeated fields with the same value count as one, while a list inside a single field, "2, 2"
    // below, is refused.
    request("9110 8.6: two equal lengths are one",
            put + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", false,
            "head PUT /m keep; body {}; done");
    request("9112 6.3: two lengths that differ",
            put + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", false, "error malformed");
    request("9112 6.3: a list of lengths", put + "Content-Length: 2, 2\r\n\r\n{}", false,
            "error malformed");
    // The length is wrong on purpose, to show which framing wins: by length, the body would be the
    // three bytes "1", CR and LF. The connection is not kept, although the message itself ends
    // well.
    request("9112 6.3: length and chunked, read as chunked, then closed",
            put + "Content-Length: 3\r\nTransfer-Encoding: chunked" + chunks, false,
            "head PUT /m close; body {}; done");
    // The codings are judged before the Head event, so the trace holds the error alone.
    request("9112 6.1: a coding we cannot decode",
            put + "Transfer-Encoding: gzip, chunked" + chunks, false, "error unknown coding");
    request("9112 6.1: xchunked is no chunked", put + "Transfer-Encoding: xchunked" + chunks, false,
            "error unknown coding");
    request("9112 6.1: chunked twice, over two fields",
            put + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked" + chunks, false,
            "error malformed");
    request("9112 6.1: chunked in HTTP/1.0",
            "PUT /m HTTP/1.0\r\nTransfer-Encoding: chunked" + chunks, false, "error malformed");
    request("9112 6.1: an empty coding", put + "Transfer-Encoding: ,\r\n\r\n", false,
            "error malformed");
    // Chunk lines are read after the head has been reported, so from here on an error can follow a
    // "head" entry.
    request("9112 7.1: chunk size not hexadecimal",
            put + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", false,
            "head PUT /m keep; error malformed");
    request("9112 7.1: chunk size of 2^64",
            put + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", false,
            "head PUT /m keep; error malformed");
    // After the one byte "{" a line end must come, and "}" stands in its place. The "{" is missing
    // from the trace because an error drops the body.
    request("9112 7.1: chunk data longer than its size",
            put + "Transfer-Encoding: chunked\r\n\r\n1\r\n{}\r\n0\r\n\r\n", false,
            "head PUT /m keep; error malformed");
    request("9112 8: closed before the length", put + "Content-Length: 9\r\n\r\n{}", true,
            "head PUT /m keep; error incomplete");
    request("9112 8: closed in the head", get, true, "error incomplete");
    // With no input at all, the run by single bytes has no pieces, so close() reaches a parser
    // that was never fed.
    request("9112 8: closed between requests", "", true, "closed between messages");
    request("9112 8: closed in the trailers",
            put + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n", true,
            "head PUT /m keep; error incomplete");
    // The input holds no byte of the body: the announced length is enough to refuse it, before a
    // Head event.
    request("ours: a body over 16 bytes, refused at its length", put + "Content-Length: 17\r\n\r\n",
            false, "error body too large");
    // The limit holds for the sum of the chunks. 8 + 9 = 17 is over 16, and the error comes at the
    // second size line, before its data.
    request("ours: chunks over 16 bytes",
            put + "Transfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n", false,
            "head PUT /m keep; error body too large");
    // "1;" and 15 more make 17 characters. The next row has 2 + 14 = 16 and passes, so the line
    // end is not counted.
    request("ours: a chunk line over 16 bytes",
            put + "Transfer-Encoding: chunked\r\n\r\n1;" + QByteArray(15, 'x') + "\r\n", false,
            "head PUT /m keep; error malformed");
    request("ours: a chunk line of 16 bytes",
            put + "Transfer-Encoding: chunked\r\n\r\n1;" + QByteArray(14, 'x') +
                "\r\n{\r\n0\r\n\r\n",
            false, "head PUT /m keep; body {; done");
    // Host and three more make 4; the next row's D is the fifth.
    request("9110 5.4, ours: 4 fields", get + "A: 1\r\nB: 1\r\nC: 1\r\n\r\n", false,
            "head GET /info keep; done");
    request("9110 5.4, ours: 5 fields", get + "A: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\n\r\n", false,
            "error head too large");
    request(
        "9110 5.4, ours: 5 trailer fields",
        put + "Transfer-Encoding: chunked\r\n\r\n0\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\n\r\n",
        false, "head PUT /m keep; error head too large");
    // 128 bytes in all, line ends included: served however TCP splits it.
    const QByteArray filler = get + "X: " + QByteArray(128 - get.size() - 7, 'a') + "\r\n";
    // The 7 bytes taken off are "X: " and two line ends, so there are 92 letters: 29 + 3 + 92 + 2
    // + 2 = 128. The next row has 93, and is one byte over.
    request("9110 5.4, ours: a head of exactly 128 bytes", filler + "\r\n", false,
            "head GET /info keep; done");
    request("9110 5.4, ours: a head of 129 bytes",
            get + "X: " + QByteArray(128 - get.size() - 6, 'a') + "\r\n\r\n", false,
            "error head too large");
    // Empty lines are skipped but still count towards the head's 128 bytes, so they cannot go on
    // for ever.
    request("9110 5.4, ours: endless empty lines before the request line", QByteArray(200, '\n'),
            false, "error head too large");

    answer("9112 6.3: length, connection kept open", ok + "Content-Length: 2\r\n\r\n{}", false,
           "head 200 keep; body {}; done");
    answer("9112 6.3: more bytes than the length", ok + "Content-Length: 2\r\n\r\n{}" + ok, false,
           "head 200 keep; body {}; done +17");
    answer("9112 7.1: chunked, with an extension and a trailer",
           ok + "Transfer-Encoding: chunked\r\n\r\n1;x=y\r\n{\r\n1\r\n}\r\n0\r\nX-T: 1\r\n\r\n",
           false, "head 200 keep; body {}; done");
    answer("9112 6.3: more bytes than the chunks",
           ok + "Transfer-Encoding: chunked" + chunks + "{}", false,
           "head 200 keep; body {}; done +2");
    answer("9112 2.2: lines ended by LF alone", "HTTP/1.1 200 OK\nContent-Length: 2\n\n{}", false,
           "head 200 keep; body {}; done");
    // The interim head gives no event, so a caller sees only the final answer.
    answer("9110 15.2: interim 100 first",
           "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\n{}", false,
           "head 200 keep; body {}; done");
    answer("9110 15.2.2: a 101 we never asked for", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
           false, "error malformed");
    answer("9112 6.3: 204 without a body", "HTTP/1.1 204 No Content\r\n\r\n", false,
           "head 204 keep; done");
    // The status alone rules out a body, so "{}" is left over as 2 bytes. In the same way the 304
    // below is done at once and does not wait for the 5 bytes of its length.
    answer("9112 6.3: a body after a 204", "HTTP/1.1 204 No Content\r\n\r\n{}", false,
           "head 204 keep; done +2");
    answer("9112 6.3: 304 with a length has no body",
           "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false, "head 304 keep; done");
    // With neither a length nor chunks, only the close can end an answer's body, so the connection
    // counts as not kept from the head on. A request in the same state has no body.
    answer("9112 6.3: body until the close", ok + "\r\n{}", true, "head 200 close; body {}; done");
    answer("9112 6.3: until the close is bounded too", ok + "\r\n" + QByteArray(17, 'a'), false,
           "head 200 close; error body too large");
    answer("9112 9.3: HTTP/1.0 keeps no connection",
           "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", false,
           "head 200 close; body {}; done");
    answer("9112 9.6: Connection: close", ok + "Connection: close\r\nContent-Length: 2\r\n\r\n{}",
           false, "head 200 close; body {}; done");
    answer("9112 6.3: length and chunked, read as chunked, then closed",
           ok + "Transfer-Encoding: chunked\r\nContent-Length: 3" + chunks, false,
           "head 200 close; body {}; done");
    answer("9112 6.1: a coding we never asked for",
           ok + "Transfer-Encoding: gzip, chunked" + chunks, false, "error unknown coding");
    // Chunked has to be the last coding. After another one, as in the row above, the error is the
    // unknown coding; before another one, the message is malformed.
    answer("9112 6.1: chunked, then another coding",
           ok + "Transfer-Encoding: chunked, gzip" + chunks, false, "error malformed");
    answer("9112 6.1: chunked in HTTP/1.0",
           "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked" + chunks, false, "error malformed");
    answer("9112 5.2: a folded line", ok + "X-A: b\r\n Content-Length: 2\r\n\r\n{}", false,
           "error malformed");
    answer("9112 5.1: whitespace before the colon", ok + "Content-Length : 2\r\n\r\n{}", false,
           "error malformed");
    answer("9112 8: closed mid-chunk", ok + "Transfer-Encoding: chunked\r\n\r\n9\r\n{}", true,
           "head 200 keep; error incomplete");
    answer("9112 2.3: not HTTP/1", "HTTP/2 200\r\nContent-Length: 2\r\n\r\n{}", false,
           "error malformed");
    answer("9112 4: no status code", "HTTP/1.1 OK\r\n\r\n{}", false, "error malformed");
    answer("9112 4: a status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", false, "error malformed");
    // The reason phrase may be missing together with the space before it, but the status must be
    // exactly three digits.
    answer("9112 4: no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false,
           "head 200 keep; done");
    // Only requests may have empty lines in front; an answer has to begin with its status line.
    answer("9112 4: an empty line before the status line", "\r\n" + ok + "\r\n", false,
           "error malformed");
    answer("ours: a length over 16 bytes", ok + "Content-Length: 17\r\n\r\n", false,
           "error body too large");
}

// Runs each row under many splits, so state that the parser fails to carry from one call to the
// next shows up as a different trace.
void tst_QRBHttpParser::framing()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, input);
    QFETCH(bool, closed);
    // This local hides the helper of the same name, hence the :: in the calls below.
    QFETCH(QByteArray, trace);

    // Each input also goes to writeFuzzSeed(), under the name of the fuzz target for its kind, and
    // the row fails if that returns false.
    QVERIFY(writeFuzzSeed(kind == Kind::Request ? "fuzz_requests" : "fuzz_responses", input));

    // Whole, a byte at a time, and cut in two at every place: one outcome.
    QCOMPARE(::trace(kind, {input}, closed), trace);
    QList<QByteArray> bytes;
    for (const char c : input)
        bytes.append(QByteArray(1, c));
    QCOMPARE(::trace(kind, bytes, closed), trace);
    // Cuts run from 1 to size - 1, so neither half is empty: the head of 128 bytes is cut in 127
    // places. The comparison is made by hand so that a failure names the cut.
    for (qsizetype cut = 1; cut < input.size(); ++cut) {
        const QByteArray got = ::trace(kind, {input.left(cut), input.mid(cut)}, closed);
        if (got != trace)
            QFAIL(
                qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(QString::fromLatin1(got))));
    }
}

void tst_QRBHttpParser::interimAnswersHaveBudgetsOfTheirOwn()
{
    // Each interim head is within the limits; together they are not, and need not be.
    QByteArray input;
    // Each of these heads has 49 bytes and 4 fields. Ten of them make 490 bytes and 40 fields, far
    // over the limits of 128 and 4 if the counts were not started afresh for each head.
    for (int i = 0; i < 10; ++i)
        input += "HTTP/1.1 100 Continue\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n";
    input += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    QCOMPARE(trace(Kind::Response, {input}, false), QByteArray("head 200 keep; done"));
}

void tst_QRBHttpParser::bodyPiecesAreViewsIntoTheInput()
{
    // The body is never copied: a flood of it costs the caller's buffer, nothing more.
    const QByteArray input = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd";
    QRBHttpParser parser(Kind::Response, smallLimits());
    QByteArrayView rest(input);
    QCOMPARE(parser.next(rest), Event::Head);
    QCOMPARE(parser.next(rest), Event::Body);
    // Compares addresses, not contents: a copy with the same four bytes would fail. It follows
    // that a body view is good only as long as the caller's input lives.
    QCOMPARE(parser.body().constData(), input.constData() + input.size() - 4);
    // Done is an event of its own after the last Body, so a caller has to call next() once more
    // even though no bytes follow.
    QCOMPARE(parser.next(rest), Event::Done);
    QVERIFY(rest.isEmpty());
}

void tst_QRBHttpParser::nextMessageAfterReset()
{
    // The second request starts right behind the one-byte body "x", in the same buffer, so one
    // byte too many or too few would spoil its method.
    const QByteArray input = "PUT /a HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET /b HTTP/1.1\r\n\r\n";
    QRBHttpParser parser(Kind::Request, smallLimits());
    QByteArrayView rest(input);
    QCOMPARE(parser.next(rest), Event::Head);
    QCOMPARE(parser.next(rest), Event::Body);
    QCOMPARE(parser.next(rest), Event::Done);
    // A finished message still counts as begun until reset() is called, which has to come before
    // the next head is read.
    QVERIFY(!parser.idle());
    parser.reset();
    QVERIFY(parser.idle());
    QCOMPARE(parser.next(rest), Event::Head);
    QCOMPARE(parser.head().target, QByteArray("/b"));
    // The first request's length of 1 must not survive the reset, or the parser would wait here
    // for a body that never comes.
    QCOMPARE(parser.head().length, std::nullopt);
    QCOMPARE(parser.next(rest), Event::Done);
}

void tst_QRBHttpParser::lengthsOnly_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("trace");

    // A server that takes bodies by their length alone; the whole head is read before the
    // codings are judged, so that the order of the fields changes nothing.
    const QByteArray put = "PUT /m HTTP/1.1\r\n";
    QTest::newRow("9112 6.3: a length")
        << put + "Content-Length: 2\r\n\r\n{}" << QByteArray("head PUT /m keep; body {}; done");
    // A chunked body gets an error of its own here, so that a server can ask for a length instead
    // of calling the request malformed.
    QTest::newRow("9112 6.3: chunks want a length")
        << put + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"
        << QByteArray("error length required");
    // The same head without lengthOnly is malformed in the framing table; here the missing length
    // is reported first.
    QTest::newRow("9112 6.3: chunks want a length, in HTTP/1.0 too")
        << QByteArray("PUT /m HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n")
        << QByteArray("error length required");
    QTest::newRow("9112 6.1: another coding") << put + "Transfer-Encoding: gzip\r\n\r\n"
                                              << QByteArray("error unknown coding");
    // Here a length beside any coding is an error, in either order, whereas the framing table
    // reads such a message as chunked and closes.
    QTest::newRow("9112 6.1: a length with chunks")
        << put + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}"
        << QByteArray("error malformed");
    QTest::newRow("9112 6.1: a length after another coding")
        << put + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}"
        << QByteArray("error malformed");
    QTest::newRow("9112 6.1: a length before another coding")
        << put + "Content-Length: 2\r\nTransfer-Encoding: gzip\r\n\r\n{}"
        << QByteArray("error malformed");
}

void tst_QRBHttpParser::lengthsOnly()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, trace);
    QRBHttpParser::Limits limits = smallLimits();
    limits.lengthOnly = true;
    QCOMPARE(::trace(Kind::Request, {input}, false, false, limits), trace);
    // Where TCP splits the head changes nothing.
    QCOMPARE(::trace(Kind::Request, {input.first(20), input.sliced(20)}, false, false, limits),
             trace);
}

void tst_QRBHttpParser::nextHeadReusesTheBuffer()
{
    // A kept-alive connection's requests cost no allocation: the second head lies where the
    // first did, and its fields are views into it.
    const QByteArray input = "GET /a HTTP/1.1\r\nIf-None-Match: \"1\"\r\n\r\n"
                             "GET /b HTTP/1.1\r\nIF-NONE-MATCH: \"2\"\r\n\r\n";
    QRBHttpParser parser(Kind::Request, smallLimits());
    QByteArrayView rest(input);
    QCOMPARE(parser.next(rest), Event::Head);
    // Kept only to compare addresses. The next head overwrites this memory, so views taken from
    // the first head must not be read after that.
    const char *first = parser.head().method.data();
    // The name is asked for in lower case, while the two heads write it in mixed and in upper
    // case.
    QCOMPARE(parser.head().field("if-none-match"), QByteArrayView("\"1\""));
    QCOMPARE(parser.next(rest), Event::Done);
    parser.reset();
    QCOMPARE(parser.next(rest), Event::Head);
    // The same address shows that the second head was neither appended behind the first nor put in
    // a new buffer.
    QCOMPARE(parser.head().method.data(), first);
    QCOMPARE(parser.head().target, QByteArrayView("/b"));
    QCOMPARE(parser.head().field("if-none-match"), QByteArrayView("\"2\""));
}

// Supplies a main() with a QCoreApplication, so the tests need no display. The moc file is
// included because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_QRBHttpParser)
#include "tst_QRBHttpParser.moc"
