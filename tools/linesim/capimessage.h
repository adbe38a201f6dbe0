#pragma once
#include "linesim/framing.h"

#include <capi20.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace linesim {

constexpr std::uint16_t commandWord(std::uint8_t command, std::uint8_t subcommand) {
    return static_cast<std::uint16_t>((command << 8) | subcommand);
}

// One CAPI message from a frame, decoded by libcapi20's own capi_message2cmsg. That decoder trusts every
// length octet it meets, so the message is first walked here along the same parameter layout over a copy
// with zero padding behind it; only a message whose walk stays inside that copy reaches the decoder. The
// struct pointers in `cmsg` point into `buffer`, so the object is neither copied nor moved.
struct DecodedMessage {
    enum class Status {
        Ok,
        BadLength,      // Length field below 12 or beyond the frame
        UnknownCommand, // command or subcommand this box does not know
        BadParameters,  // the parameters run past the message
    };

    DecodedMessage() = default;
    DecodedMessage(const DecodedMessage&) = delete;
    DecodedMessage& operator=(const DecodedMessage&) = delete;

    Status status = Status::BadLength;
    std::uint16_t command = 0;       // command word from the header (0 when the frame is shorter than 6)
    std::uint16_t messageNumber = 0; // from the header (0 when absent)
    std::uint32_t address = 0;       // the first parameter as raw octets 8..11 (0 when absent)
    std::uint16_t length = 0;        // the header's Length field
    _cmsg cmsg{};                    // valid when status is Ok
    Bytes buffer;                    // padded copy of the message the decoder ran on
    Bytes trailing;                  // what follows the message in the frame (the block of a DATA_B3_REQ)
};

std::unique_ptr<DecodedMessage> decodeMessage(const Bytes& payload);

// The parameter layout this box walks for a command word ('b','w','d','q' integers, 's' struct,
// 'B' B protocol and 'A' additional info compound structs); nullptr for command words it does not know.
const char* parameterLayout(std::uint16_t command);

// Where the parameters of a complete message end when walked along its layout (what libcapi20's decoder
// would consume); empty for unknown command words or parameters that run past the message.
std::optional<std::size_t> parameterEnd(const Bytes& message);

// A fresh message header (all parameters default/empty) for building with capi_cmsg2message.
void initMessage(_cmsg& m, std::uint16_t applId, std::uint16_t command, std::uint16_t messageNumber,
                 std::uint32_t address);
// The message bytes capi_cmsg2message builds from `m`.
Bytes encodeMessage(_cmsg& m);
// A DATA_B3_IND in the 22-octet CAPI 2.0 layout with the block behind it (libcapi20 on 64-bit machines
// rewrites it into its own 30-octet form on arrival).
Bytes encodeDataB3Ind(std::uint16_t applId, std::uint16_t messageNumber, std::uint32_t ncci,
                      std::uint16_t dataHandle, const std::uint8_t* block, std::size_t blockSize);

// `value` as the trace writes it: "0x" and `digits` upper-case hex digits.
std::string hexText(std::uint32_t value, int digits);
// "CONNECT_IND" and so on; "0xCCSS" for command words libcapi20 has no name for.
std::string commandName(std::uint16_t command);
// The main parameters as "Name=value" pairs, separated by single spaces.
std::string describeParameters(const _cmsg& m);
// The content octets of a CAPI struct (without its length prefix); empty for a null or empty struct.
std::string structContent(const unsigned char* s);
// A CAPI struct holding `content`.
Bytes makeStruct(const std::string& content);

} // namespace linesim
