#pragma once

// The few pieces of the D-Bus wire format solvanectl needs: method calls written little-endian,
// and any message a bus may send read and checked. Never trusts the peer's bytes: every length,
// offset, alignment and signature is checked before use, and anything that does not hold is
// refused as malformed, never read past.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class BusMessage {
public:
    enum Type : std::uint8_t { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };
    // The header's flags byte.
    static constexpr std::uint8_t NoAutoStart = 0x2;
    // The largest message the bus allows (2^27 bytes); anything longer is malformed.
    static constexpr std::size_t maximumSize = std::size_t { 1 } << 27;
    // The fixed part of every header: what frameSize needs to see.
    static constexpr std::size_t fixedHeaderSize = 16;

    // One argument of a method call: a string, or a double in a variant.
    struct Argument {
        enum Kind { String, VariantDouble } kind;
        std::string_view text;
        double number = 0.0;
    };

    // The bytes of a method call with `serial` (not 0) to `member` of `interface` on `path` of
    // `destination` (no destination: the bus itself), with `flags` and the arguments in order.
    // Names are written as given; they must be valid bus names.
    static std::vector<std::uint8_t> methodCall(std::uint32_t serial, std::string_view destination,
        std::string_view path, std::string_view interface, std::string_view member,
        const std::vector<Argument>& arguments = {}, std::uint8_t flags = 0);

    // The whole length of the message that starts `bytes`: Incomplete while fewer than
    // fixedHeaderSize bytes are there, Malformed for a start no valid message has (endianness,
    // version, a length beyond maximumSize).
    struct Frame {
        enum { Incomplete, Malformed, Complete } state;
        std::size_t size = 0;
    };
    static Frame frameSize(const std::uint8_t* bytes, std::size_t length);

    // Reads exactly one whole message (frameSize's length); nothing when it is malformed: bad
    // header fields, padding that is not zero, lengths past the end, a body that does not match
    // its signature, a field a message of its type must have missing.
    static std::optional<BusMessage> parse(const std::uint8_t* bytes, std::size_t length);

    Type type() const { return m_type; }
    std::uint32_t serial() const { return m_serial; }
    // 0 when the message answers none.
    std::uint32_t replySerial() const { return m_replySerial; }
    const std::string& errorName() const { return m_errorName; }
    const std::string& signature() const { return m_signature; }
    // An error's text: its first argument when that is a string, else empty.
    std::string errorMessage() const;
    // The value of a body that is one variant holding a double; nothing for any other body.
    std::optional<double> variantDouble() const;

private:
    Type m_type = MethodCall;
    bool m_bigEndian = false;
    std::uint32_t m_serial = 0;
    std::uint32_t m_replySerial = 0;
    std::string m_errorName;
    std::string m_signature;
    // The whole message, so that the body's alignment counts from its start.
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_bodyOffset = 0;
};
