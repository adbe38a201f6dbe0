/*
 * Builds and reads the octets of control frames. A payload that passes isControlFrame is split by
 * parseControlRequest, a registration is then read by parseRegistration and judged by
 * checkRegistration, and the answer builders turn the results into payloads. All functions are
 * stateless and work on byte vectors. Data words and dwords go low octet first, but the command
 * word goes high octet first.
 */
#include "linesim/controlframes.h"

#include <algorithm>

namespace linesim {

namespace {

void putWord(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putDword(Bytes& out, std::uint32_t value) {
    putWord(out, static_cast<std::uint16_t>(value & 0xFFFF));
    putWord(out, static_cast<std::uint16_t>(value >> 16));
}

// Reads low octet first, so 00 04 gives 0x0400 = 1024. There is no bounds check: the caller must
// ensure that offset + 1 lies inside the vector.
std::uint16_t wordAt(const Bytes& in, std::size_t offset) {
    return static_cast<std::uint16_t>(in[offset] | (in[offset + 1] << 8));
}

// Gives the 8 octets in front of every answer's data. For 0xF3FF, octet 4 is F3 and octet 5 is FF,
// the reverse of what putWord would write.
Bytes answerHeader(std::uint16_t answerCommand) {
    Bytes out{0,
              0,
              0,
              0,
              static_cast<std::uint8_t>(answerCommand >> 8),
              static_cast<std::uint8_t>(answerCommand & 0xFF),
              0,
              0};
    return out;
}

// Appends exactly size octets whatever the text length: longer text is cut to size - 1, shorter
// text is filled with zeros. size must be at least 1, or size - 1 wraps around.
void putText(Bytes& out, const std::string& text, std::size_t size) {
    // Always leave room for a terminating zero: the library hands these buffers to C string functions.
    const std::size_t used = std::min(text.size(), size - 1);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(used));
    out.insert(out.end(), size - used, 0);
}

} // namespace

bool isControlFrame(const Bytes& payload) {
    return payload.size() >= 2 && payload[0] == 0 && payload[1] == 0;
}

std::optional<ControlRequest> parseControlRequest(const Bytes& payload) {
    if (payload.size() < control::kHeaderSize)
        return std::nullopt;
    ControlRequest request;
    // The command is high octet first, so F2 FF reads as 0xF2FF; the controller below is low octet
    // first.
    request.command = static_cast<std::uint16_t>((payload[4] << 8) | payload[5]);
    request.controller =
        static_cast<std::uint32_t>(payload[8]) | (static_cast<std::uint32_t>(payload[9]) << 8) |
        (static_cast<std::uint32_t>(payload[10]) << 16) | (static_cast<std::uint32_t>(payload[11]) << 24);
    request.parameters.assign(payload.begin() + control::kHeaderSize, payload.end());
    return request;
}

std::optional<Registration> parseRegistration(const ControlRequest& request) {
    // Eight octets cover the four words read below; anything after them is ignored.
    if (request.command != control::kRegister || request.parameters.size() < 8)
        return std::nullopt;
    Registration r;
    r.messageBufferSize = wordAt(request.parameters, 0);
    r.maxLogicalConnection = wordAt(request.parameters, 2);
    r.maxBDataBlocks = wordAt(request.parameters, 4);
    r.maxBDataLen = wordAt(request.parameters, 6);
    return r;
}

// The checks run in order, so a registration with several bad values gets the error of the first
// one only. A block length of exactly 128 and a buffer of exactly 1024 pass.
std::uint16_t checkRegistration(const Registration& registration) {
    if (registration.maxBDataLen < 128)
        return 0x1002; // logical block size too small
    if (registration.messageBufferSize < 1024)
        return 0x1004; // message buffer size too small
    if (registration.maxLogicalConnection == 0)
        return 0x1005; // number of logical connections not supported
    return 0;
}

Bytes registrationAnswer(std::uint16_t info) {
    Bytes out = answerHeader(control::kRegisterAnswer);
    putWord(out, info);
    return out;
}

Bytes manufacturerAnswer(const std::string& text) {
    Bytes out = answerHeader(control::kManufacturerAnswer);
    out.push_back(0);
    putText(out, text, 64);
    return out;
}

Bytes versionAnswer(std::uint32_t capiMajor, std::uint32_t capiMinor, std::uint32_t manufacturerMajor,
                    std::uint32_t manufacturerMinor) {
    Bytes out = answerHeader(control::kVersionAnswer);
    out.push_back(0);
    putDword(out, capiMajor);
    putDword(out, capiMinor);
    putDword(out, manufacturerMajor);
    putDword(out, manufacturerMinor);
    return out;
}

// The field is 8 octets with its terminating zero, so at most 7 characters of the serial number
// are sent.
Bytes serialNumberAnswer(const std::string& serial) {
    Bytes out = answerHeader(control::kSerialNumberAnswer);
    out.push_back(0);
    putText(out, serial, 8);
    return out;
}

Bytes profileAnswer(std::uint32_t controller, unsigned controllers, unsigned bChannels) {
    Bytes out = answerHeader(control::kProfileAnswer);
    if (controller == 0) {
        putWord(out, 0);
        putWord(out, static_cast<std::uint16_t>(controllers));
        return out;
    }
    // Controller 0 has returned above, so known means 1..controllers.
    const bool known = controller <= controllers;
    putWord(out, known ? 0 : 0x2002);
    Bytes profile;
    putWord(profile, static_cast<std::uint16_t>(controllers));
    putWord(profile, static_cast<std::uint16_t>(known ? bChannels : 0));
    putDword(profile, known ? 0x00000009u : 0u); // internal controller, DTMF
    putDword(profile, known ? 0x00000003u : 0u); // B1: 64 kbit/s HDLC and transparent
    putDword(profile, known ? 0x00000003u : 0u); // B2: X.75 and transparent
    putDword(profile, known ? 0x00000001u : 0u); // B3: transparent
    // The fields above take 20 octets; the zeros bring the profile to its fixed 64, making the
    // whole answer 8 + 2 + 64 = 74 octets.
    profile.resize(64, 0);
    out.insert(out.end(), profile.begin(), profile.end());
    return out;
}

} // namespace linesim
