#pragma once

#include "QRBHttpParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

/// Reads \a data as one direction of a connection, whole and again in pieces whose sizes come
/// from the bytes themselves, and stops the process when the two readings differ or a limit did
/// not hold: where TCP splits the bytes must change nothing.
inline void driveFraming(QRBHttpParser::Kind kind, const std::uint8_t *data, std::size_t size)
{
    // Small, so that the fuzzer reaches every limit.
    QRBHttpParser::Limits limits;
    limits.maxHeaderBytes = 512;
    limits.maxHeaderFields = 16;
    limits.maxBodyBytes = 256;
    limits.maxChunkLine = 64;
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    const auto read = [&](bool inPieces, bool noBody) {
        QRBHttpParser parser(kind, limits);
        parser.setNoBody(noBody);
        QByteArray trace;
        QByteArray body; // of the message being read
        std::uint32_t state = std::uint32_t(size) * 2654435761u;
        qsizetype at = 0;
        bool ended = false;
        const auto onEvent = [&](QRBHttpParser::Event event, QByteArrayView &rest) {
            switch (event) {
            case QRBHttpParser::Event::Head: {
                const QRBHttpParser::Head &head = parser.head();
                if (head.fields.size() > limits.maxHeaderFields)
                    std::abort();
                trace += "H" + head.method.toByteArray() + ' ' + head.target + ' ' +
                         QByteArray::number(head.status) + (parser.keepAlive() ? "k" : "c") +
                         QByteArray::number(head.fields.size()) + ';';
                break;
            }
            case QRBHttpParser::Event::Body:
                if (parser.body().isEmpty())
                    std::abort(); // a piece of nothing: the caller would spin
                body += parser.body().toByteArray();
                if (body.size() > limits.maxBodyBytes)
                    std::abort();
                break;
            case QRBHttpParser::Event::Done:
                trace += "B" + body + ";D;";
                body.clear();
                // A server reads the next request on the same connection; so does this.
                parser.reset();
                break;
            case QRBHttpParser::Event::Error:
                trace += "E" + QByteArray::number(int(parser.error())) + ';';
                ended = true;
                break;
            case QRBHttpParser::Event::NeedMore:
                break;
            }
            (void)rest;
        };
        while (at < bytes.size() && !ended) {
            qsizetype length = bytes.size() - at;
            if (inPieces) {
                state = state * 1103515245u + 12345u;
                length = std::min<qsizetype>(length, 1 + (state >> 16) % 61);
            }
            QByteArrayView rest(bytes.constData() + at, length);
            for (QRBHttpParser::Event event;
                 !ended && (event = parser.next(rest)) != QRBHttpParser::Event::NeedMore;) {
                onEvent(event, rest);
                if (event == QRBHttpParser::Event::Done && rest.isEmpty())
                    break;
            }
            at += length - rest.size();
            if (!ended && !rest.isEmpty())
                std::abort(); // NeedMore with input left
        }
        if (!ended) {
            QByteArrayView none;
            const QRBHttpParser::Event event = parser.close();
            if (event != QRBHttpParser::Event::NeedMore)
                onEvent(event, none);
        }
        return trace;
    };
    if (read(false, false) != read(true, false))
        std::abort();
    if (kind == QRBHttpParser::Kind::Response && read(false, true) != read(true, true))
        std::abort();
}
