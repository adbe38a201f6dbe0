// Builds the datagrams of the client flood benchmark (bench/road_flood.sh) with the stage library, so that
// the valid ones are exactly what Ringcast_Server sends: the token carries the time of building, and the
// client accepts it for a quarter of an hour.
//
//   ringcast-flood-datagrams hostile <count> <out file> <image file>
//       <count> datagrams with a valid token and hostile fields, cycling through the kinds below
//   ringcast-flood-datagrams mutated <count> <out file> <seed>
//       real datagrams with flipped bytes, cut off or doubled: a few keep their token, most do not
//   ringcast-flood-datagrams normal <name> <out file>
//       one ordinary datagram whose name is <name>
//
// The out file holds records of a 4-byte big-endian length followed by that many bytes.
#include "stage/clock.h"
#include "stage/datagram.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

// The largest UDP payload over IPv4.
constexpr std::size_t MaxPayload = 65507;

struct Fields {
    std::string msn, caller, callType, name;
};

std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

// Fills text up to exactly size bytes with copies of unit.
std::string filled(const std::string& unit, std::size_t size) {
    std::string out = repeat(unit, size / unit.size() + 1);
    out.resize(size);
    return out;
}

// Red markup that is plainly visible if anything renders it as rich text: a red picture, red letters and a
// red table.
std::string redMarkup(const std::string& image) {
    return "<font color=\"#ff0000\" size=\"7\">ROT ROT ROT</font><img src=\"" + image +
           "\" width=\"300\" height=\"100\"><table bgcolor=\"#ff0000\" "
           "width=\"300\"><tr><td>rot</td></tr></table>";
}

// The hostile kinds, chosen by index % KindCount; k counts datagrams of the same kind.
constexpr std::size_t KindCount = 8;

Fields hostileFields(std::size_t kind, std::size_t k, const std::string& image) {
    Fields f;
    switch (kind) {
    case 0: // markup in every field
        f.msn = "<b>4711</b><img src=\"" + image + "\">";
        f.caller = "<a href=\"http://example.invalid/\">0301234567</a><img src=\"" + image + "\">";
        f.callType = "<img src=\"" + image + "\" width=\"200\" height=\"60\">";
        f.name = redMarkup(image) + "\\n<b>fett</b> <i>kursiv</i> <script>alert(1)</script>" +
                 "<style>*{color:red}</style>&lt;&amp;&#0;&#x202e;<!-- x -->\\n" + redMarkup(image);
        break;
    case 1: // an 8 KiB name in one line
        f.msn = "4711";
        f.caller = "0301234567";
        f.callType = "Sprache";
        f.name = filled("<b>Erika</b> &amp; " + redMarkup(image) + " ", 8192);
        break;
    case 2: // NUL bytes everywhere
        f.msn = std::string("\0", 1);
        f.caller = std::string("030\0\0"
                               "1234",
                               9);
        f.callType = std::string("\0<b>\0</b>\0", 10);
        f.name = std::string("\0\0Erika\0Mustermann\0", 19) + std::string(1000, '\0') + "\\n" +
                 std::string("\0\\n\0", 4);
        break;
    case 3: // a flood of line breaks, as the phone book writes them ("\n") and as raw bytes
        f.msn = "4711";
        f.caller = "0301234567";
        f.callType = "Sprache";
        // Every 100th one is as long as a datagram allows; the others hold 200 breaks.
        f.name = k % 100 == 0 ? repeat("\\n", 10000) + std::string(1000, '\n') : repeat("\\n", 200);
        f.name += std::string(200, '\n') + repeat("\r\n", 100);
        break;
    case 4: // control bytes: fake log lines, terminal escapes, C1 codes
        f.msn = "4711\r\n[01.01.2026 00:00] ! ANRUF ! ANRUF ! ANRUF !";
        f.caller = "\x1b]0;owned\x07\x1b[2J\x1b[31m0301234567";
        f.callType = "\x7f\x80\x81\x8d\x8f\x90\x9d\x9f\xff";
        f.name = "Erika\r\n[01.01.2026 00:00] ! ANRUF ! ANRUF ! ANRUF "
                 "!\n\x1b[1;31mrot\x1b[0m\x08\x08\x08\x07\t\v\f" +
                 std::string("\x85\xa0\xad\xff", 4);
        break;
    case 5: { // the biggest datagram there can be, full of markup and line breaks
        f.msn = "4711";
        f.caller = "0301234567";
        f.callType = "Sprache";
        std::size_t frame = stage::BuildDatagram(f.msn, f.caller, f.callType, "").size();
        // The token's random part is 0 to 5 characters, 9 bytes each in the datagram: room for the longest.
        // A line break every 230 characters or so: kind 3 already brings the floods of them.
        f.name = filled(repeat("<i>x</i><u>&amp;</u>;", 10) + "\\n", (MaxPayload - frame - 45) / 3);
        break;
    }
    case 6: // separators and escapes at the edges
        f.msn = "";
        f.caller = "";
        f.callType = "";
        f.name = repeat(";", 500) + "\\" + repeat("\\\\n", 100) + "\\n\\n\\";
        break;
    default: // long texts in the fields shown in labels (8 KiB in one, all three would not fit)
        f.msn = filled("<b>4711</b>", 4096);
        f.caller = filled("<img src=\"" + image + "\">", 8192);
        f.callType = filled("<font color=\"red\">Sprache</font>", 4096);
        f.name = "Lange Felder";
        break;
    }
    return f;
}

void writeRecord(std::ofstream& out, const std::string& bytes) {
    if (bytes.size() > MaxPayload) {
        std::cerr << "datagram of " << bytes.size() << " bytes is too big for UDP\n";
        std::exit(1);
    }
    const auto n = static_cast<std::uint32_t>(bytes.size());
    const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    out.write(length, 4);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Scrambles like the server, but also bytes below 32, which its groups cannot hold as they are: the receiver
// keeps only the low 8 bits of each decoded code, so code + 256 arrives as the byte itself. Hostile senders
// can therefore put NUL, CR, LF and escape bytes into any field.
std::string scrambleAnyByte(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (std::size_t i = 1; i <= text.size(); ++i) {
        int code = static_cast<unsigned char>(text[i - 1]);
        if (code < stage::ScrambleOffset)
            code += 256;
        const int value = static_cast<int>(i % stage::ScrambleModulus) + code - stage::ScrambleOffset;
        char group[4];
        std::snprintf(group, sizeof group, "%03d", value);
        out.append(group, 3);
    }
    return out;
}

// A datagram with a token of now, as the server builds it, with fields that may hold any byte. It is read
// back with the receiver's own reading, so a datagram the client would not accept as meant is never sent.
std::string hostileDatagram(const Fields& f) {
    const std::string payload = f.msn + ";" + f.caller + ";" + f.callType + ";" + f.name;
    const std::string bytes =
        scrambleAnyByte(stage::MakeToken() + ";" + stage::DateTimeText(stage::Now()) + ";" + payload);
    const stage::DatagramReading back = stage::ReadDatagram(bytes);
    if (!back.accepted ||
        back.msn + ";" + back.callerNumber + ";" + back.callType + ";" + back.name != payload) {
        std::cerr << "a hostile datagram does not read back as built\n";
        std::exit(1);
    }
    return bytes;
}

std::size_t countArgument(const char* text) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0') {
        std::cerr << "not a count: " << text << "\n";
        std::exit(2);
    }
    return static_cast<std::size_t>(value);
}

std::string mutate(std::string bytes, std::mt19937& random) {
    std::uniform_int_distribution<int> how(0, 3);
    std::uniform_int_distribution<std::size_t> at(0, bytes.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    switch (how(random)) {
    case 0: // a few bytes changed anywhere
        for (int i = 0; i < 4; ++i)
            bytes[at(random)] = static_cast<char>(byte(random));
        break;
    case 1: // cut off anywhere
        bytes.resize(at(random));
        break;
    case 2: // a digit group changed behind the token, so the token survives
        bytes[bytes.size() - 1 - at(random) % (bytes.size() / 2)] =
            static_cast<char>('0' + byte(random) % 10);
        break;
    default: // the datagram twice (a second token where the name should be)
        bytes += bytes;
        break;
    }
    return bytes;
}

int usage() {
    std::cerr << "usage: ringcast-flood-datagrams hostile <count> <out> <image>\n"
                 "       ringcast-flood-datagrams mutated <count> <out> <seed>\n"
                 "       ringcast-flood-datagrams normal <name> <out>\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return usage();
    const std::string mode = argv[1];
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "cannot write " << argv[3] << "\n";
        return 1;
    }
    if (mode == "hostile" && argc == 5) {
        const std::size_t count = countArgument(argv[2]);
        std::vector<std::size_t> ofKind(KindCount, 0);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t kind = i % KindCount;
            Fields f = hostileFields(kind, ofKind[kind]++, argv[4]);
            writeRecord(out, hostileDatagram(f));
        }
    } else if (mode == "mutated" && argc == 5) {
        const std::size_t count = countArgument(argv[2]);
        std::mt19937 random(static_cast<std::mt19937::result_type>(countArgument(argv[4])));
        for (std::size_t i = 0; i < count; ++i) {
            std::string name = "Erika Mustermann " + std::to_string(i) + "\\nFirma";
            writeRecord(out, mutate(stage::BuildDatagram("4711", "0301234567", "Sprache", name), random));
        }
    } else if (mode == "normal" && argc == 4) {
        writeRecord(out, stage::BuildDatagram("4711", "0307777777", "Sprache", argv[2]));
    } else {
        return usage();
    }
    out.close();
    if (!out) {
        std::cerr << "cannot write " << argv[3] << "\n";
        return 1;
    }
    return 0;
}
