// Feeds arbitrary octets to the datagram reader, and builds datagrams from fuzzed fields with a token valid
// for the fixed clock, so the field split behind the token check is reached as well.
//
// Checked: the reader never throws; a rejected datagram carries no fields besides its token; an accepted
// one has a token that passes the check and fields free of ";" (only the name may hold one); a datagram
// built from fields of codes 32..255 reads back to exactly those fields.
#include "stage/clock.h"
#include "stage/datagram.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

const stage::LocalTime kNow = stage::MakeLocalTime(2024, 3, 9, 18, 45, 12, 345);

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

stage::DatagramReading readOrTrap(std::string_view bytes) {
    try {
        return stage::ReadDatagram(bytes);
    } catch (...) {
        __builtin_trap(); // the reader must take any bytes
    }
}

void checkReading(const stage::DatagramReading& r) {
    if (!r.accepted) {
        check(r.timestamp.empty() && r.msn.empty() && r.callerNumber.empty() && r.callType.empty() &&
              r.name.empty());
        return;
    }
    check(stage::CheckToken(r.token)); // the token field itself is scrambled once more
    for (const std::string* field : {&r.token, &r.timestamp, &r.msn, &r.callerNumber, &r.callType})
        check(field->find(';') == std::string::npos);
}

// Splits the input at the first three 0x00 octets into msn, caller, call type and name.
void splitFields(std::string_view in, std::string_view (&fields)[4]) {
    for (int i = 0; i < 3; ++i) {
        std::size_t cut = in.find('\0');
        if (cut == std::string_view::npos) {
            fields[i] = in;
            in = {};
            continue;
        }
        fields[i] = in.substr(0, cut);
        in.remove_prefix(cut + 1);
    }
    fields[3] = in;
}

bool printable(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 32)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool clockFixed = [] {
        stage::SetClock([] { return kNow; });
        return true;
    }();
    (void)clockFixed;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Any octets as they might arrive on the port.
    checkReading(readOrTrap(input));

    // Fuzzed fields behind a valid token.
    std::string_view fields[4];
    splitFields(input, fields);
    const std::string wire = stage::BuildDatagram(fields[0], fields[1], fields[2], fields[3]);
    const stage::DatagramReading built = readOrTrap(wire);
    checkReading(built);
    check(built.accepted);
    bool plainFields = fields[0].find(';') == std::string_view::npos &&
                       fields[1].find(';') == std::string_view::npos &&
                       fields[2].find(';') == std::string_view::npos;
    if (plainFields && printable(fields[0]) && printable(fields[1]) && printable(fields[2]) &&
        printable(fields[3])) {
        check(built.msn == fields[0] && built.callerNumber == fields[1] && built.callType == fields[2] &&
              built.name == fields[3]);
        check(built.timestamp == stage::DateTimeText(kNow));
    }
    return 0;
}
