/*
 * Builds D-Bus method calls, and checks and reads the messages that come back. methodCall writes
 * little-endian bytes through Writer and fills in two lengths afterwards. For input, frameSize
 * works out from the fixed header how many bytes a message takes, and parse walks the header
 * fields and then the whole body with Reader before it keeps a copy. errorMessage and
 * variantDouble read that copy again with a new Reader. Alignment counts from the start of the
 * message in both directions, so positions are offsets into the message, not into its body.
 */
#include "BusMessage.h"

#include <bit>
#include <cstring>

namespace {

// Header field codes as they stand on the wire. parse also uses them as indexes into its `types`
// table, so the two must stay in step.
enum Field : std::uint8_t {
    PathField = 1,
    InterfaceField = 2,
    MemberField = 3,
    ErrorNameField = 4,
    ReplySerialField = 5,
    DestinationField = 6,
    SenderField = 7,
    SignatureField = 8,
    UnixFdsField = 9,
};

// The wire format's own limits: arrays up to 2^26 bytes, 32 levels of arrays and 32 of structs
// (variants count towards the sum of 64), signatures up to 255 characters.
constexpr std::uint32_t maximumArrayLength = 1u << 26;
constexpr int maximumDepth = 32;
constexpr int maximumTotalDepth = 64;
constexpr std::size_t npos = std::string_view::npos;

// The alignment of a value, by the first character of its type. 'y', 'g' and 'v' fall to the
// default of 1: a variant begins with the one-byte length of its signature. skip needs this to
// find an array's first element.
constexpr std::size_t alignment(char type)
{
    switch (type) {
    case 'n':
    case 'q':
        return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
        return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
        return 8;
    default:
        return 1;
    }
}

constexpr bool isBasic(char type)
{
    return std::string_view("ybnqiuxtdhsog").find(type) != npos;
}

// The end of the one complete type at `at` of `signature`, or npos when there is none.
std::size_t completeTypeEnd(std::string_view signature, std::size_t at, int arrays = 0, int structs = 0)
{
    if (at >= signature.size())
        return npos;
    const char type = signature[at];
    if (isBasic(type) || type == 'v')
        return at + 1;
    if (type == 'a') {
        if (arrays >= maximumDepth)
            return npos;
        if (at + 1 < signature.size() && signature[at + 1] == '{') {
            if (at + 2 >= signature.size() || !isBasic(signature[at + 2]))
                return npos;
            // For "a{sv}" at 0 the key is at 2, the value runs from 3 to 4, where '}' must stand,
            // and 5 is returned. In "a{svs}" an 's' stands at 4, so it is refused.
            const std::size_t value = completeTypeEnd(signature, at + 3, arrays + 1, structs + 1);
            if (value == npos || value >= signature.size() || signature[value] != '}')
                return npos;
            return value + 1;
        }
        return completeTypeEnd(signature, at + 1, arrays + 1, structs);
    }
    if (type == '(') {
        if (structs >= maximumDepth)
            return npos;
        std::size_t next = at + 1;
        if (next < signature.size() && signature[next] == ')')
            return npos;
        while (next < signature.size() && signature[next] != ')') {
            next = completeTypeEnd(signature, next, arrays, structs + 1);
            if (next == npos)
                return npos;
        }
        return next < signature.size() ? next + 1 : npos;
    }
    // A '{' that does not directly follow an 'a' ends up here too: a dict entry is no type outside
    // an array.
    return npos;
}

bool validSignature(std::string_view signature)
{
    if (signature.size() > 255)
        return false;
    // Each top-level type starts with fresh depth counts. An empty signature passes, as it
    // describes an empty body.
    for (std::size_t at = 0; at < signature.size();) {
        at = completeTypeEnd(signature, at);
        if (at == npos)
            return false;
    }
    return true;
}

bool singleCompleteType(std::string_view signature)
{
    return !signature.empty() && validSignature(signature) && completeTypeEnd(signature, 0) == signature.size();
}

// Reads values at positions counted from the message's start, never past `end`; a failed read
// leaves the reader failed for good.
class Reader {
public:
    // `position` and `end` are offsets into `bytes`, not lengths. The bytes are borrowed: they
    // must outlive the reader and the views that text hands out.
    Reader(const std::uint8_t* bytes, std::size_t position, std::size_t end, bool bigEndian)
        : m_bytes(bytes), m_position(position), m_end(end), m_bigEndian(bigEndian)
    {
    }

    std::size_t position() const { return m_position; }
    bool atEnd() const { return m_position == m_end; }

    // Padding must be zero bytes.
    bool align(std::size_t to)
    {
        // Rounds up to a multiple of `to`: position 5 with 8 gives 12 / 8 * 8 = 8, and 8 stays 8.
        // Refusing to pass m_end keeps m_position at or below it, which the unsigned subtractions
        // in number and text depend on.
        const std::size_t aligned = (m_position + to - 1) / to * to;
        if (aligned > m_end)
            return false;
        for (; m_position < aligned; ++m_position)
            if (m_bytes[m_position] != 0)
                return false;
        return true;
    }
    bool byte(std::uint8_t& value)
    {
        if (m_position >= m_end)
            return false;
        value = m_bytes[m_position++];
        return true;
    }
    template <typename T>
    bool number(T& value)
    {
        if (!align(sizeof(T)) || m_end - m_position < sizeof(T))
            return false;
        // Putting the bytes together by shifts makes the result independent of the host's byte
        // order. For big-endian 00 00 01 02 the shifts are 24, 16, 8 and 0, which gives 258.
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const std::size_t shift = 8 * (m_bigEndian ? sizeof(T) - 1 - i : i);
            bits |= std::uint64_t { m_bytes[m_position + i] } << shift;
        }
        m_position += sizeof(T);
        // A double must keep its bit pattern; a static_cast would convert the integer's value
        // instead.
        if constexpr (sizeof(T) == 8)
            value = std::bit_cast<T>(bits);
        else
            value = static_cast<T>(bits);
        return true;
    }
    // A string or object path (a 32-bit length) or a signature (an 8-bit one), with its zero.
    bool text(std::string_view& value, bool signature = false)
    {
        std::uint32_t length = 0;
        if (signature) {
            std::uint8_t shortLength = 0;
            if (!byte(shortLength))
                return false;
            length = shortLength;
        } else if (!number(length)) {
            return false;
        }
        // The closing zero is not counted in the length, hence the + 1: "abc" has length 3 and
        // takes 4 bytes here.
        if (m_end - m_position < std::size_t { length } + 1 || m_bytes[m_position + length] != 0)
            return false;
        value = std::string_view(reinterpret_cast<const char*>(m_bytes + m_position), length);
        if (value.find('\0') != npos)
            return false;
        m_position += std::size_t { length } + 1;
        return !signature || validSignature(value);
    }

    // Steps over one value of the complete type at `at` of `signature`; the end of that type in
    // the signature, or npos when the bytes do not hold such a value.
    std::size_t skip(std::string_view signature, std::size_t at, int depth = 0)
    {
        // The depth is carried into variants, whose signatures are each checked with counts that
        // start at 0. Without this limit, variants nested in variants could recurse as deep as the
        // message's size allows.
        if (at >= signature.size() || depth > maximumTotalDepth)
            return npos;
        const char type = signature[at];
        std::string_view text;
        switch (type) {
        case 'y': {
            std::uint8_t v = 0;
            return byte(v) ? at + 1 : npos;
        }
        case 'b': {
            std::uint32_t v = 0;
            return number(v) && v <= 1 ? at + 1 : npos;
        }
        case 'n':
        case 'q': {
            std::uint16_t v = 0;
            return number(v) ? at + 1 : npos;
        }
        case 'i':
        case 'u':
        case 'h': {
            std::uint32_t v = 0;
            return number(v) ? at + 1 : npos;
        }
        case 'x':
        case 't':
        case 'd': {
            std::uint64_t v = 0;
            return number(v) ? at + 1 : npos;
        }
        case 's':
        case 'o':
            return this->text(text) ? at + 1 : npos;
        case 'g':
            return this->text(text, true) ? at + 1 : npos;
        case 'v': {
            // The value's type comes from the message itself, so it must prove to be exactly one
            // complete type before skip follows it.
            if (!this->text(text, true) || !singleCompleteType(text) || skip(text, 0, depth + 1) == npos)
                return npos;
            return at + 1;
        }
        case 'a': {
            // Taken from the signature, because an empty array has no element whose skip could
            // find the end. Success also proves that signature[at + 1] exists.
            const std::size_t arrayTypeEnd = completeTypeEnd(signature, at);
            std::uint32_t length = 0;
            if (arrayTypeEnd == npos || !number(length) || length > maximumArrayLength
                || !align(alignment(signature[at + 1])) || m_end - m_position < length)
                return npos;
            // The length leaves out the padding before the first element, so the end is computed
            // after align. For "ax" with its length at 16 and one element, the position goes to
            // 20, then 24, and the end is 24 + 8 = 32.
            const std::size_t arrayEnd = m_position + length;
            while (m_position < arrayEnd) {
                if (skip(signature, at + 1, depth + 1) == npos)
                    return npos;
            }
            // An element can read past arrayEnd, since the reader's own limit is m_end; the
            // positions then differ and the array is refused.
            return m_position == arrayEnd ? arrayTypeEnd : npos;
        }
        case '(':
        case '{': {
            const char close = type == '(' ? ')' : '}';
            if (!align(8))
                return npos;
            std::size_t next = at + 1;
            while (next < signature.size() && signature[next] != close) {
                next = skip(signature, next, depth + 1);
                if (next == npos)
                    return npos;
            }
            return next < signature.size() ? next + 1 : npos;
        }
        default:
            return npos;
        }
    }

private:
    const std::uint8_t* m_bytes;
    std::size_t m_position;
    std::size_t m_end;
    bool m_bigEndian;
};

// Callers pass 4, 8 or 12 after checking that the fixed header is there. These offsets need no
// padding, so the read cannot fail and its result is ignored.
std::uint32_t fixedField(const std::uint8_t* bytes, std::size_t at, bool bigEndian)
{
    std::uint32_t value = 0;
    Reader(bytes, at, at + 4, bigEndian).number(value);
    return value;
}

// Appends little-endian values with the wire format's alignment, counted from the start.
class Writer {
public:
    std::vector<std::uint8_t> bytes;

    void align(std::size_t to)
    {
        while (bytes.size() % to != 0)
            bytes.push_back(0);
    }
    void byte(std::uint8_t value) { bytes.push_back(value); }
    void u32(std::uint32_t value)
    {
        align(4);
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    // Overwrites four bytes that are already there, for a length known only later; it neither
    // appends nor aligns.
    void u32At(std::size_t at, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    void f64(double value)
    {
        align(8);
        const auto bits = std::bit_cast<std::uint64_t>(value);
        for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    void string(std::string_view text)
    {
        u32(static_cast<std::uint32_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    void signature(std::string_view text)
    {
        byte(static_cast<std::uint8_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
    }
    // A header field is a struct of a code and a variant, so it starts at a multiple of 8 and
    // carries a one-character signature before its value. The value is written as text, which
    // suits the types 's', 'o' and 'g'.
    void field(Field code, char type, std::string_view value)
    {
        align(8);
        byte(code);
        signature(std::string_view(&type, 1));
        if (type == 'g')
            signature(value);
        else
            string(value);
    }
};

} // namespace

std::vector<std::uint8_t> BusMessage::methodCall(std::uint32_t serial, std::string_view destination,
    std::string_view path, std::string_view interface, std::string_view member, const std::vector<Argument>& arguments,
    std::uint8_t flags)
{
    // The header states the body's signature, so it is gathered before any argument is written; a
    // string and a number give "sv".
    std::string signature;
    for (const Argument& a : arguments)
        signature += a.kind == Argument::String ? "s" : "v";

    Writer w;
    w.byte('l');
    w.byte(MethodCall);
    w.byte(flags);
    w.byte(1);
    w.u32(0); // the body's length, filled in below
    w.u32(serial);
    w.u32(0); // the header fields' length, filled in below
    const std::size_t fieldsStart = w.bytes.size();
    w.field(PathField, 'o', path);
    if (!destination.empty())
        w.field(DestinationField, 's', destination);
    w.field(InterfaceField, 's', interface);
    w.field(MemberField, 's', member);
    if (!signature.empty())
        w.field(SignatureField, 'g', signature);
    // Measured before align(8): the padding up to the body does not count as part of the fields,
    // and frameSize and parse allow for it by rounding up.
    w.u32At(12, static_cast<std::uint32_t>(w.bytes.size() - fieldsStart));
    w.align(8);
    const std::size_t bodyStart = w.bytes.size();
    for (const Argument& a : arguments) {
        if (a.kind == Argument::String) {
            w.string(a.text);
        } else {
            // The body starts at a multiple of 8, so a number as the first argument takes 3 bytes
            // of signature, 5 of padding and 8 of value, 16 in all.
            w.signature("d");
            w.f64(a.number);
        }
    }
    w.u32At(4, static_cast<std::uint32_t>(w.bytes.size() - bodyStart));
    // w.bytes is a member, not a local variable of its own, so without the move it would be
    // copied.
    return std::move(w.bytes);
}

// Complete means that the size is known, not that all the bytes have arrived: `length` may still
// be smaller than `size`, and the caller has to compare them before it calls parse.
BusMessage::Frame BusMessage::frameSize(const std::uint8_t* bytes, std::size_t length)
{
    if (length < fixedHeaderSize)
        return { Frame::Incomplete };
    if ((bytes[0] != 'l' && bytes[0] != 'B') || bytes[3] != 1)
        return { Frame::Malformed };
    const bool bigEndian = bytes[0] == 'B';
    const std::uint32_t bodyLength = fixedField(bytes, 4, bigEndian);
    const std::uint32_t fieldsLength = fixedField(bytes, 12, bigEndian);
    // Each length is limited before the two are added, so huge values cannot wrap the sum round to
    // a small size.
    if (fieldsLength > maximumArrayLength || bodyLength > maximumSize)
        return { Frame::Malformed };
    // With 16 fixed bytes, 109 bytes of fields end at 125, which is rounded up to 128 for the
    // body; a body of 8 makes 136.
    const std::size_t size = (fixedHeaderSize + fieldsLength + 7) / 8 * 8 + bodyLength;
    if (size > maximumSize)
        return { Frame::Malformed };
    return { Frame::Complete, size };
}

std::optional<BusMessage> BusMessage::parse(const std::uint8_t* bytes, std::size_t length)
{
    const Frame frame = frameSize(bytes, length);
    if (frame.state != Frame::Complete || frame.size != length)
        return std::nullopt;
    BusMessage m;
    m.m_bigEndian = bytes[0] == 'B';
    // The format declares type 0 invalid. Types that the checks below do not name are let through,
    // so that a caller can pass over them.
    if (bytes[1] == 0)
        return std::nullopt;
    m.m_type = static_cast<Type>(bytes[1]);
    m.m_serial = fixedField(bytes, 8, m.m_bigEndian);
    if (m.m_serial == 0)
        return std::nullopt;
    const std::size_t fieldsEnd = fixedHeaderSize + fixedField(bytes, 12, m.m_bigEndian);
    m.m_bodyOffset = (fieldsEnd + 7) / 8 * 8;

    bool path = false, interface = false, member = false, errorName = false, replySerial = false;
    Reader fields(bytes, fixedHeaderSize, fieldsEnd, m.m_bigEndian);
    while (!fields.atEnd()) {
        std::uint8_t code = 0;
        std::string_view type;
        if (!fields.align(8) || !fields.byte(code) || !fields.text(type, true) || !singleCompleteType(type))
            return std::nullopt;
        // The type each known field must have; unknown fields are stepped over, as the format asks.
        constexpr std::string_view types[] = { "", "o", "s", "s", "s", "u", "s", "s", "g", "u" };
        // With the type settled here, the switch can read by code alone: code 5 with type "s" is
        // refused, while code 10 goes to the default whatever its type.
        if (code == 0 || (code < std::size(types) && type != types[code]))
            return std::nullopt;
        std::string_view text;
        std::uint32_t number = 0;
        switch (code) {
        case PathField:
        case InterfaceField:
        case MemberField:
        case ErrorNameField:
        case DestinationField:
        case SenderField:
            if (!fields.text(text))
                return std::nullopt;
            path = path || code == PathField;
            interface = interface || code == InterfaceField;
            member = member || code == MemberField;
            if (code == ErrorNameField) {
                // An empty name counts as none, so an error message that carries one is refused
                // below.
                errorName = !text.empty();
                m.m_errorName = text;
            }
            break;
        case SignatureField:
            if (!fields.text(text, true))
                return std::nullopt;
            m.m_signature = text;
            break;
        case ReplySerialField:
        case UnixFdsField:
            if (!fields.number(number))
                return std::nullopt;
            // No file descriptors were negotiated, so none can have come with a message.
            if (code == UnixFdsField && number != 0)
                return std::nullopt;
            if (code == ReplySerialField) {
                replySerial = number != 0;
                m.m_replySerial = number;
            }
            break;
        default:
            if (fields.skip(type, 0) == npos)
                return std::nullopt;
        }
    }
    // These bytes lie between the ranges of the `fields` and `body` readers, so their zeros are
    // checked separately.
    Reader padding(bytes, fieldsEnd, m.m_bodyOffset, m.m_bigEndian);
    if (!padding.align(8))
        return std::nullopt;
    // A method call may leave out its interface, a signal may not. Replies need a serial other
    // than 0, since no message has that one.
    const bool complete = m.m_type == MethodCall ? path && member
        : m.m_type == MethodReturn               ? replySerial
        : m.m_type == Error                      ? replySerial && errorName
        : m.m_type == Signal                     ? path && interface && member
                                                 : true;
    if (!complete)
        return std::nullopt;

    // The body must match its signature to the last byte, and without a signature it must be
    // empty. Bytes left over fail at atEnd.
    Reader body(bytes, m.m_bodyOffset, length, m.m_bigEndian);
    for (std::size_t at = 0; at < m.m_signature.size();) {
        at = body.skip(m.m_signature, at);
        if (at == npos)
            return std::nullopt;
    }
    if (!body.atEnd())
        return std::nullopt;
    // The copy is made last, once everything has passed, and includes the header: m_bodyOffset and
    // the alignment of later reads count from the message's start.
    m.m_bytes.assign(bytes, bytes + length);
    return m;
}

std::string BusMessage::errorMessage() const
{
    // The text of an error is by convention its first argument, so "s" and "su" both serve;
    // another first type gives an empty string.
    if (!m_signature.starts_with('s'))
        return {};
    Reader body(m_bytes.data(), m_bodyOffset, m_bytes.size(), m_bigEndian);
    std::string_view text;
    return body.text(text) ? std::string(text) : std::string();
}

std::optional<double> BusMessage::variantDouble() const
{
    if (m_signature != "v")
        return std::nullopt;
    Reader body(m_bytes.data(), m_bodyOffset, m_bytes.size(), m_bigEndian);
    std::string_view type;
    double value = 0.0;
    // The inner signature "d" takes 3 bytes; number then steps over 5 of padding and reads 8. A
    // variant of another type, such as "i", gives nothing rather than a converted value.
    if (!body.text(type, true) || type != "d" || !body.number(value))
        return std::nullopt;
    return value;
}
