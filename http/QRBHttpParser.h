#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

#include <optional>

/// \brief The framing of HTTP/1.1 messages (RFC 9112), given bytes as they come, with no socket.
///
/// One parser reads one direction of a connection: requests for a server, answers for a
/// client. It hands out events, one per call of next(): the head, pieces of the body, the
/// message's end, or an error. Every limit counts the bytes of the message, so where TCP splits
/// them changes no outcome. It holds the head's lines, in a buffer that each message reuses, so
/// that a connection's requests cost no allocation; body bytes are handed out as views into the
/// caller's input, never copied.
class QRBHttpParser final
{
public:
    enum class Kind { Request, Response };
    enum class Event {
        NeedMore, // the input is used up
        Head,     // head() holds the start line and the fields
        Body,     // body() holds the next piece of the body
        Done,     // the message ended; the input holds what came after it
        Error,    // error() says why; the connection can carry nothing more
    };
    enum class Error {
        None,
        Malformed,     // not HTTP/1, or framed so that two readers could disagree
        HeadTooLarge,  // the head (or the trailers) over its bytes or fields
        BodyTooLarge,  // the body over its limit, known at the head when it has a length
        UnknownCoding, // a transfer coding other than chunked
        Incomplete,    // the connection ended before the message did
        // Requests only:
        UnsupportedVersion, // an HTTP version other than 1.0 and 1.1
        LengthRequired,     // a chunked body, with Limits::lengthOnly
    };
    struct Limits
    {
        qsizetype maxHeaderBytes = qsizetype{64} * 1024; // start line, fields, trailers
        qsizetype maxHeaderFields = 100;
        qint64 maxBodyBytes = qint64{8} * 1024 * 1024;
        qsizetype maxChunkLine = 1024; // a chunk's size with its extensions
        // Requests: bodies framed by Content-Length alone, as a server that takes no chunks
        // wants them (RFC 9112 6.3): a chunked body is LengthRequired, one with a length as well
        // Malformed.
        bool lengthOnly = false;
    };
    struct Field
    {
        QByteArrayView name;  // lowered
        QByteArrayView value; // trimmed
    };
    /// Its views point into the parser's own buffer, valid until reset() or the next message.
    struct Head
    {
        QByteArrayView method; // requests only
        QByteArrayView target; // requests only
        int status = 0;        // answers only
        bool http11 = false;
        QList<Field> fields;
        std::optional<qint64> length; // Content-Length
        bool chunked = false;

        /// The value of the first field of that name (lower case), or null.
        QByteArrayView field(QByteArrayView name) const;
    };

    QRBHttpParser(Kind kind, const Limits &limits);

    /// For an answer: the request was a HEAD, so the answer has no body (RFC 9110 9.3.2).
    void setNoBody(bool noBody) { m_noBody = noBody; }

    /// Takes bytes from the front of \a input until it has an event; \a input is moved past
    /// what was taken.
    Event next(QByteArrayView &input);
    /// The peer closed its side: ends a body that runs until the close, or fails the message.
    /// Between messages the close is no error: NeedMore.
    Event close();
    /// Starts on the next message, after Done.
    void reset();

    const Head &head() const { return m_head; }
    QByteArrayView body() const { return m_piece; }
    Error error() const { return m_error; }
    /// No byte of a message has come since the start or the last reset().
    bool idle() const { return m_state == State::Start && m_text.isEmpty() && m_headBytes == 0; }
    /// After the head: whether the connection may carry another message (RFC 9112 9.3, 6.3).
    bool keepAlive() const { return m_keepAlive; }

private:
    enum class State {
        Start,      // the start line
        Fields,     // the header fields
        Body,       // a body of known length
        ChunkSize,  // a chunk's size line
        ChunkData,  // a chunk's bytes
        ChunkEnd,   // the line end after a chunk
        Trailer,    // trailer fields
        UntilClose, // an answer's body that the close ends
        Done,
        Error,
    };

    // Where a line of the head lies in m_text.
    struct Span
    {
        qsizetype start = 0;
        qsizetype size = 0;
    };

    Event fail(Error error);
    // The next line, without its end, in m_text for the head and in m_line otherwise; null
    // while incomplete (or after an error).
    std::optional<QByteArrayView> nextLine(QByteArrayView &input, qsizetype limit, bool head);
    Event startLine(QByteArrayView line);
    Event fieldLine(QByteArrayView line, bool trailer);
    Event endOfHead();
    Event codings(QByteArrayView value);
    Event chunkSize(QByteArrayView line);
    Event bodyPiece(QByteArrayView &input, qint64 most);

    Kind m_kind;
    Limits m_limits;
    bool m_noBody = false;
    State m_state = State::Start;
    Error m_error = Error::None;
    Head m_head;
    // The head's lines, their ends left out; the head's views are made once it is complete, as
    // the buffer may move while it grows.
    QByteArray m_text;
    qsizetype m_lineStart = -1; // in m_text, of a line not yet complete
    Span m_method;
    Span m_target;
    QList<QPair<Span, Span>> m_fieldSpans;
    QByteArray m_line;         // an incomplete line of a chunk's size or of the trailers
    qsizetype m_headBytes = 0; // of the head or the trailers, line ends included
    qsizetype m_fields = 0;
    qint64 m_remaining = 0; // of the body or the chunk
    qint64 m_bodyBytes = 0;
    bool m_keepAlive = false;
    bool m_closeOption = false;
    bool m_keepAliveOption = false;
    bool m_encoded = false;
    Error m_codingError = Error::None; // of the transfer codings, with Limits::lengthOnly
    QByteArrayView m_piece;
};
