#pragma once
#include "linesim/framing.h"

#include <cstdint>
#include <optional>
#include <string>

namespace linesim {

// Control frames of libcapi20's remote link: a payload that starts with a zero word (an ordinary CAPI
// message starts with its nonzero length). The header is two zero words, the command as a big-endian word,
// a zero word and the controller as a little-endian dword; the answer carries the answer command at octets
// 4-5 of its payload and its own data from octet 8 on.
namespace control {
constexpr std::uint16_t kRegister = 0xF2FF;
constexpr std::uint16_t kRegisterAnswer = 0xF3FF;
constexpr std::uint16_t kManufacturer = 0xFAFF;
constexpr std::uint16_t kManufacturerAnswer = 0xFBFF;
constexpr std::uint16_t kVersion = 0xFCFF;
constexpr std::uint16_t kVersionAnswer = 0xFDFF;
constexpr std::uint16_t kSerialNumber = 0xFEFF;
constexpr std::uint16_t kSerialNumberAnswer = 0xFFFF;
constexpr std::uint16_t kProfile = 0xE0FF;
constexpr std::uint16_t kProfileAnswer = 0xE1FF;
constexpr std::size_t kHeaderSize = 12;
} // namespace control

struct ControlRequest {
    std::uint16_t command = 0;
    std::uint32_t controller = 0;
    Bytes parameters; // what follows the 12-octet header
};

bool isControlFrame(const Bytes& payload);
// Empty when the payload is too short to hold the header.
std::optional<ControlRequest> parseControlRequest(const Bytes& payload);

struct Registration {
    unsigned messageBufferSize = 0;
    unsigned maxLogicalConnection = 0;
    unsigned maxBDataBlocks = 0;
    unsigned maxBDataLen = 0;
};

// The registration parameters; empty when the frame is too short to hold the four words that matter (the
// library cuts the version word, so it is not required).
std::optional<Registration> parseRegistration(const ControlRequest& request);
// 0 when the box accepts the registration, else the CAPI 2.0 registration error.
std::uint16_t checkRegistration(const Registration& registration);

Bytes registrationAnswer(std::uint16_t info);
Bytes manufacturerAnswer(const std::string& text);
Bytes versionAnswer(std::uint32_t capiMajor, std::uint32_t capiMinor, std::uint32_t manufacturerMajor,
                    std::uint32_t manufacturerMinor);
Bytes serialNumberAnswer(const std::string& serial);
// Controller 0 asks for the number of controllers; 1..controllers for the 64-octet CAPI profile of one;
// any other controller gets Info 0x2002 and an empty profile.
Bytes profileAnswer(std::uint32_t controller, unsigned controllers, unsigned bChannels);

} // namespace linesim
