#include "QRBHttpParser.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace {
char lowered(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool equalsLowered(QByteArrayView text, QByteArrayView lowerCase)
{
    return text.size() == lowerCase.size() &&
           std::equal(text.begin(), text.end(), lowerCase.begin(),
                      [](char a, char b) { return lowered(a) == b; });
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A token (RFC 9110 5.6.2): a field name, a method, a coding.
bool isToken(QByteArrayView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Without the optional whitespace around it (RFC 9110 5.6.3): spaces and tabs, nothing else.
QByteArrayView trimmedOws(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

// Calls \a each with the elements of a comma-separated list (RFC 9110 5.6.1), empty ones left
// out, until it returns false; false then.
template <typename Each> bool forEachElement(QByteArrayView value, Each each)
{
    while (!value.isEmpty()) {
        const qsizetype comma = value.indexOf(',');
        const QByteArrayView element = trimmedOws(comma < 0 ? value : value.first(comma));
        if (!element.isEmpty() && !each(element))
            return false;
        value = comma < 0 ? QByteArrayView() : value.sliced(comma + 1);
    }
    return true;
}

// 1*DIGIT and nothing else, no sign, no exponent (RFC 9110 8.6); null when it does not fit.
std::optional<qint64> plainDecimal(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), isDigit))
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text)
        value = value * 10 + (c - '0');
    return value;
}

// "HTTP/1.x"; the minor version, or null (RFC 9112 2.3).
std::optional<int> http1Minor(QByteArrayView version)
{
    if (version.size() != 8 || !version.startsWith("HTTP/1.") || !isDigit(version[7]))
        return std::nullopt;
    return version[7] - '0';
}

// A connection's head buffer that grew for a large head is not kept for its later messages.
constexpr qsizetype keptTextCapacity = 4096;
} // namespace

QByteArrayView QRBHttpParser::Head::field(QByteArrayView name) const
{
    for (const Field &field : fields) {
        if (field.name == name)
            return field.value;
    }
    return {};
}

QRBHttpParser::QRBHttpParser(Kind kind, const Limits &limits)
    : m_kind(kind)
    , m_limits(limits)
{}

void QRBHttpParser::reset()
{
    m_state = State::Start;
    m_error = Error::None;
    // The buffers keep their capacity: the next message costs no allocation.
    m_head.method = {};
    m_head.target = {};
    m_head.status = 0;
    m_head.http11 = false;
    m_head.fields.clear();
    m_head.length.reset();
    m_head.chunked = false;
    if (m_text.capacity() > keptTextCapacity)
        m_text = QByteArray();
    else
        m_text.resize(0);
    m_line.resize(0);
    m_lineStart = -1;
    m_method = {};
    m_target = {};
    m_fieldSpans.clear();
    m_headBytes = 0;
    m_fields = 0;
    m_remaining = 0;
    m_bodyBytes = 0;
    m_keepAlive = false;
    m_closeOption = false;
    m_keepAliveOption = false;
    m_encoded = false;
    m_codingError = Error::None;
    m_piece = {};
}

QRBHttpParser::Event QRBHttpParser::fail(Error error)
{
    m_state = State::Error;
    m_error = error;
    m_keepAlive = false;
    m_line = QByteArray();
    m_text = QByteArray();
    m_head.fields.clear();
    m_head.method = m_head.target = {};
    return Event::Error;
}

QRBHttpParser::Event QRBHttpParser::next(QByteArrayView &input)
{
    m_piece = {};
    for (;;) {
        std::optional<QByteArrayView> line;
        switch (m_state) {
        case State::Done:
            return Event::Done;
        case State::Error:
            return Event::Error;
        case State::Body:
            if (m_remaining == 0) {
                m_state = State::Done;
                return Event::Done;
            }
            [[fallthrough]];
        case State::ChunkData:
            return input.isEmpty() ? Event::NeedMore : bodyPiece(input, m_remaining);
        case State::UntilClose:
            return input.isEmpty() ? Event::NeedMore : bodyPiece(input, input.size());
        case State::Start:
        case State::Fields:
        case State::Trailer:
            line = nextLine(input, m_limits.maxHeaderBytes, true);
            break;
        case State::ChunkSize:
        case State::ChunkEnd:
            line = nextLine(input, m_limits.maxChunkLine, false);
            break;
        }
        if (!line)
            return m_state == State::Error ? Event::Error : Event::NeedMore;

        Event event = Event::NeedMore; // NeedMore here: go on with the next line
        switch (m_state) {
        case State::Start:
            event = startLine(*line);
            break;
        case State::Fields:
            event = line->isEmpty() ? endOfHead() : fieldLine(*line, false);
            break;
        case State::Trailer:
            if (line->isEmpty()) {
                m_state = State::Done;
                return Event::Done;
            }
            event = fieldLine(*line, true);
            break;
        case State::ChunkSize:
            event = chunkSize(*line);
            break;
        case State::ChunkEnd:
            // A chunk's data ends with a line end, and nothing before it (RFC 9112 7.1).
            if (!line->isEmpty())
                return fail(Error::Malformed);
            m_state = State::ChunkSize;
            break;
        default:
            break;
        }
        if (event != Event::NeedMore)
            return event;
    }
}

QRBHttpParser::Event QRBHttpParser::close()
{
    switch (m_state) {
    case State::UntilClose:
        m_state = State::Done;
        return Event::Done;
    case State::Done:
        return Event::Done;
    case State::Error:
        return Event::Error;
    case State::Start:
        if (idle())
            return Event::NeedMore;
        break;
    default:
        break;
    }
    // RFC 9112 8: a message cut short is incomplete, never taken as complete.
    return fail(Error::Incomplete);
}

std::optional<QByteArrayView> QRBHttpParser::nextLine(QByteArrayView &input, qsizetype limit,
                                                      bool header)
{
    // The head's lines stay in m_text, for the head's views; other lines go once read.
    const bool kept = m_state == State::Start || m_state == State::Fields;
    QByteArray &text = kept ? m_text : m_line;
    if (m_lineStart < 0) {
        if (!kept)
            m_line.resize(0);
        m_lineStart = text.size();
    }
    // Counted over the whole head, whatever the pieces it came in: one limit for every split.
    const qsizetype end = input.indexOf('\n');
    const qsizetype taken = end < 0 ? input.size() : end + 1;
    const qsizetype total = text.size() - m_lineStart + taken;
    // A chunk's line may end in CR beyond its limit.
    if (header ? m_headBytes + total > limit : total - (end < 0 ? 0 : 1) > limit + 1) {
        fail(header ? Error::HeadTooLarge : Error::Malformed);
        return std::nullopt;
    }
    text.append(input.first(end < 0 ? taken : end));
    input = input.sliced(taken);
    if (end < 0)
        return std::nullopt;
    if (header)
        m_headBytes += total;
    const qsizetype start = std::exchange(m_lineStart, -1);
    // A line ends with CRLF or LF alone (RFC 9112 2.2); a CR anywhere else, or a NUL, is no
    // part of HTTP (RFC 9112 2.2, RFC 9110 5.5).
    if (text.size() > start && text.back() == '\r')
        text.chop(1);
    const QByteArrayView line = QByteArrayView(text).sliced(start);
    if (line.contains('\r') || line.contains('\0')) {
        fail(Error::Malformed);
        return std::nullopt;
    }
    return line;
}

QRBHttpParser::Event QRBHttpParser::startLine(QByteArrayView line)
{
    if (m_kind == Kind::Request) {
        // A server ignores empty lines before a request line (RFC 9112 2.2); they count
        // against the head's bytes all the same.
        if (line.isEmpty())
            return Event::NeedMore;
        // method SP request-target SP HTTP-version (RFC 9112 3)
        const qsizetype space1 = line.indexOf(' ');
        const qsizetype space2 = space1 < 0 ? -1 : line.indexOf(' ', space1 + 1);
        if (space2 < 0 || line.indexOf(' ', space2 + 1) >= 0)
            return fail(Error::Malformed);
        const QByteArrayView method = line.first(space1);
        const QByteArrayView target = line.sliced(space1 + 1, space2 - space1 - 1);
        const QByteArrayView version = line.sliced(space2 + 1);
        // A server answers the versions it speaks, and refuses the others as such (RFC 9110
        // 15.6.6): "HTTP/1.9" is no HTTP/1.1 that it could read.
        if (version != "HTTP/1.1" && version != "HTTP/1.0")
            return fail(version.startsWith("HTTP/") ? Error::UnsupportedVersion : Error::Malformed);
        if (!isToken(method) || target.isEmpty())
            return fail(Error::Malformed);
        const qsizetype offset = line.data() - m_text.constData();
        m_method = {offset, method.size()};
        m_target = {offset + space1 + 1, target.size()};
        m_head.http11 = version == "HTTP/1.1";
    } else {
        // HTTP-version SP 3DIGIT SP [reason-phrase] (RFC 9112 4)
        const qsizetype space = line.indexOf(' ');
        const std::optional<int> minor =
            space == 8 ? http1Minor(line.first(8)) : std::optional<int>();
        const QByteArrayView rest = space < 0 ? QByteArrayView() : line.sliced(space + 1);
        const bool threeDigits = rest.size() >= 3 && isDigit(rest[0]) && isDigit(rest[1]) &&
                                 isDigit(rest[2]) && (rest.size() == 3 || rest[3] == ' ');
        if (!minor || !threeDigits || rest[0] == '0')
            return fail(Error::Malformed);
        m_head.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
        m_head.http11 = *minor >= 1;
    }
    m_state = State::Fields;
    return Event::NeedMore;
}

QRBHttpParser::Event QRBHttpParser::fieldLine(QByteArrayView line, bool trailer)
{
    if (++m_fields > m_limits.maxHeaderFields)
        return fail(Error::HeadTooLarge);
    // A folded line (RFC 9112 5.2) or whitespace before the colon (5.1): a party that reads
    // them otherwise would frame the message otherwise, so they end it.
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0 || !isToken(line.first(colon)))
        return fail(Error::Malformed);
    if (trailer)
        return Event::NeedMore; // read and bounded, never taken for framing
    // Lowered where it lies, in the head's own buffer.
    const qsizetype offset = line.data() - m_text.constData();
    char *name = m_text.data() + offset;
    std::transform(name, name + colon, name, [](char c) { return lowered(c); });
    const QByteArrayView lowerName(name, colon);
    const QByteArrayView value = trimmedOws(line.sliced(colon + 1));
    if (lowerName == "content-length") {
        // A list of equal lengths is one length; any other list, or two lengths that differ,
        // leaves the body's end unknown (RFC 9112 6.3, RFC 9110 8.6).
        const std::optional<qint64> length = plainDecimal(value);
        if (!length || (m_head.length && *m_head.length != *length))
            return fail(Error::Malformed);
        m_head.length = length;
    } else if (lowerName == "transfer-encoding") {
        m_encoded = true;
        if (const Event event = codings(value); event != Event::NeedMore)
            return event;
    } else if (lowerName == "connection") {
        forEachElement(value, [this](QByteArrayView option) {
            m_closeOption = m_closeOption || equalsLowered(option, "close");
            m_keepAliveOption = m_keepAliveOption || equalsLowered(option, "keep-alive");
            return true;
        });
    }
    m_fieldSpans.emplaceBack(Span{offset, colon},
                             Span{value.data() - m_text.constData(), value.size()});
    return Event::NeedMore;
}

QRBHttpParser::Event QRBHttpParser::codings(QByteArrayView value)
{
    Error error = Error::None;
    bool any = false;
    forEachElement(value, [&](QByteArrayView coding) {
        any = true;
        if (m_head.chunked) // chunked once, and last (RFC 9112 6.1, 7)
            error = Error::Malformed;
        else if (!equalsLowered(coding, "chunked"))
            error = isToken(coding) ? Error::UnknownCoding : Error::Malformed;
        m_head.chunked = true;
        return error == Error::None;
    });
    if (!any)
        error = Error::Malformed;
    if (error == Error::None)
        return Event::NeedMore;
    // Without chunks, the whole head is read first: with a length as well, the framing is
    // refused as such, whatever the codings (RFC 9112 6.1).
    if (m_limits.lengthOnly && m_kind == Kind::Request) {
        if (m_codingError == Error::None)
            m_codingError = error;
        return Event::NeedMore;
    }
    return fail(error);
}

QRBHttpParser::Event QRBHttpParser::endOfHead()
{
    if (m_kind == Kind::Response && m_head.status < 200) {
        // We never ask to switch protocols (RFC 9110 15.2.2): what follows a 101 is not ours.
        if (m_head.status == 101)
            return fail(Error::Malformed);
        // An interim answer: the final one follows, with budgets of its own (RFC 9110 15.2).
        reset();
        return Event::NeedMore;
    }
    // The head is complete: its buffer stays as it is until the next message.
    const QByteArrayView text(m_text);
    m_head.method = text.sliced(m_method.start, m_method.size);
    m_head.target = text.sliced(m_target.start, m_target.size);
    m_head.fields.clear();
    for (const auto &[name, value] : std::as_const(m_fieldSpans))
        m_head.fields.append(
            {text.sliced(name.start, name.size), text.sliced(value.start, value.size)});
    // RFC 9112 9.3: HTTP/1.1 keeps the connection unless told otherwise; 1.0 only when asked.
    m_keepAlive = !m_closeOption && (m_head.http11 || m_keepAliveOption);
    if (m_encoded && m_limits.lengthOnly && m_kind == Kind::Request) {
        // A server that takes no chunks closes after refusing any coding (RFC 9112 6.1, 6.3):
        // with a length as well the framing is in doubt; chunks alone want a length.
        if (m_head.length)
            return fail(Error::Malformed);
        return fail(m_codingError != Error::None ? m_codingError : Error::LengthRequired);
    }
    if (m_encoded) {
        // HTTP/1.0 has no transfer codings: such a message's framing cannot be trusted
        // (RFC 9112 6.1).
        if (!m_head.http11)
            return fail(Error::Malformed);
        // With a length as well, the chunks frame the message; yet a party could have read the
        // length, so the connection carries nothing more (RFC 9112 6.1, 6.3).
        if (m_head.length)
            m_keepAlive = false;
        m_head.length.reset();
    }
    // No body: an answer to a HEAD, a 204 or a 304; a request with neither a length nor chunks
    // (RFC 9112 6.3).
    const bool noBody = m_kind == Kind::Response
                            ? m_noBody || m_head.status == 204 || m_head.status == 304
                            : !m_head.chunked && !m_head.length;
    if (noBody) {
        m_state = State::Body;
        m_remaining = 0;
    } else if (m_head.chunked) {
        m_state = State::ChunkSize;
    } else if (m_head.length) {
        if (*m_head.length > m_limits.maxBodyBytes)
            return fail(Error::BodyTooLarge);
        m_state = State::Body;
        m_remaining = *m_head.length;
    } else {
        m_state = State::UntilClose; // the close ends it, so nothing can follow
        m_keepAlive = false;
    }
    return Event::Head;
}

QRBHttpParser::Event QRBHttpParser::chunkSize(QByteArrayView line)
{
    // chunk-size [ BWS ";" extensions ]: the extensions are bounded by the line and ignored.
    const qsizetype semicolon = line.indexOf(';');
    const QByteArrayView digits = trimmedOws(semicolon < 0 ? line : line.first(semicolon));
    const bool hex = !digits.isEmpty() && digits.size() <= 15 &&
                     std::all_of(digits.begin(), digits.end(), [](char c) {
                         return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
    if (!hex)
        return fail(Error::Malformed);
    qint64 size = 0;
    for (const char c : digits)
        size = size * 16 + (isDigit(c) ? c - '0' : lowered(c) - 'a' + 10);
    if (size == 0) {
        m_state = State::Trailer;
        m_headBytes = 0;
        m_fields = 0;
        return Event::NeedMore;
    }
    if (m_bodyBytes + size > m_limits.maxBodyBytes)
        return fail(Error::BodyTooLarge);
    m_remaining = size;
    m_state = State::ChunkData;
    return Event::NeedMore;
}

QRBHttpParser::Event QRBHttpParser::bodyPiece(QByteArrayView &input, qint64 most)
{
    const qsizetype take = qsizetype(std::min<qint64>(most, input.size()));
    if (m_bodyBytes + take > m_limits.maxBodyBytes)
        return fail(Error::BodyTooLarge);
    m_piece = input.first(take);
    input = input.sliced(take);
    m_bodyBytes += take;
    if (m_state != State::UntilClose) {
        m_remaining -= take;
        if (m_remaining == 0 && m_state == State::ChunkData)
            m_state = State::ChunkEnd;
    }
    return Event::Body;
}
