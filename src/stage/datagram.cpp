#include "stage/datagram.h"

#include "stage/clock.h"
#include "stage/text.h"

#include <algorithm>
#include <random>

namespace stage {
namespace {

// The text before the first ";" of rest, and rest moves behind it; without a ";" the field is empty and
// rest stays as it is.
std::string takeField(std::string_view& rest) {
    std::size_t sep = rest.find(';');
    if (sep == std::string_view::npos)
        return {};
    std::string field(rest.substr(0, sep));
    rest.remove_prefix(sep + 1);
    return field;
}

std::mt19937& randomGenerator() {
    static std::mt19937 generator = [] {
        std::random_device entropy;
        std::seed_seq seed{entropy(), entropy(), entropy(), entropy(),
                           entropy(), entropy(), entropy(), entropy()};
        return std::mt19937(seed);
    }();
    return generator;
}

bool isAlphanumeric(int c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

} // namespace

std::string ScrambleText(std::string_view text) {
    // Written digit by digit: ZeroPad3 per character allocated a string each time, and this runs for every
    // datagram twice. The groups are the same: "007", "123"; "0-5" below -9 < value < 0; "-21" below.
    std::string out(text.size() * 3, '0');
    char* group = out.data();
    for (std::size_t i = 1; i <= text.size(); ++i, group += 3) {
        int code = static_cast<unsigned char>(text[i - 1]);
        int value = static_cast<int>(i % ScrambleModulus) + code - ScrambleOffset;
        if (value >= 0) {
            group[0] = static_cast<char>('0' + value / 100);
            group[1] = static_cast<char>('0' + value / 10 % 10);
            group[2] = static_cast<char>('0' + value % 10);
        } else if (value > -10) {
            group[1] = '-';
            group[2] = static_cast<char>('0' - value);
        } else {
            group[0] = '-';
            group[1] = static_cast<char>('0' - value / 10);
            group[2] = static_cast<char>('0' - value % 10);
        }
    }
    return out;
}

std::string UnscrambleText(std::string_view scrambled) {
    std::size_t groups = scrambled.size() / 3;
    std::string out;
    out.reserve(groups);
    for (std::size_t i = 1; i <= groups; ++i) {
        int value = TextToInt(scrambled.substr(3 * i - 3, 3)).value;
        int code = value - static_cast<int>(i % ScrambleModulus) + ScrambleOffset;
        out += static_cast<char>(static_cast<unsigned char>(code & 0xFF));
    }
    return out;
}

std::string RandomText() {
    std::mt19937& generator = randomGenerator();
    std::uniform_int_distribution<int> codeDraw(0, 254);
    std::uniform_int_distribution<std::size_t> stopDraw(0, 5);
    std::string text;
    for (;;) {
        int r = codeDraw(generator);
        if (isAlphanumeric(r))
            text += static_cast<char>(r);
        if (text.size() >= stopDraw(generator))
            break;
    }
    return text;
}

std::string TokenText(std::string_view randomPart, LocalTime t) {
    return std::string(randomPart) + " " + DateText(t) + " " + TimeText(t);
}

std::string MakeToken() {
    LocalTime now = Now();
    return ScrambleText(TokenText(RandomText(), now));
}

TokenContent SplitToken(std::string_view tokenField) {
    TokenContent content;
    content.dateTime = UnscrambleText(tokenField);
    std::size_t blank = content.dateTime.find(' ');
    if (blank != std::string::npos) {
        content.randomPart = content.dateTime.substr(0, blank);
        content.dateTime.erase(0, blank + 1);
    }
    return content;
}

bool CheckToken(std::string_view tokenField) {
    std::string t = SplitToken(tokenField).dateTime;
    std::replace(t.begin(), t.end(), '.', '-');

    LocalTime now = Now();
    std::string low = DateTimeText(now - std::chrono::milliseconds(TokenToleranceMs));
    std::string high = DateTimeText(now + std::chrono::milliseconds(TokenToleranceMs));
    // Byte-wise comparison: std::string compares as unsigned char through char_traits<char>.
    return low <= t && t <= high;
}

std::string DatagramPayload(LocalTime t, std::string_view msn, std::string_view callerNumber,
                            std::string_view callType, std::string_view name) {
    std::string payload = DateTimeText(t);
    payload.append(";")
        .append(msn)
        .append(";")
        .append(callerNumber)
        .append(";")
        .append(callType)
        .append(";")
        .append(name);
    return payload;
}

std::string AssembleDatagram(std::string_view tokenText, std::string_view payload) {
    return ScrambleText(ScrambleText(tokenText) + ";" + std::string(payload));
}

std::string BuildDatagram(std::string_view msn, std::string_view callerNumber, std::string_view callType,
                          std::string_view name) {
    std::string token = MakeToken();
    return ScrambleText(token + ";" + DatagramPayload(Now(), msn, callerNumber, callType, name));
}

DatagramReading ReadDatagram(std::string_view bytes) {
    DatagramReading reading;
    std::string plain = UnscrambleText(bytes);
    std::size_t sep = plain.find(';');
    reading.token = sep == std::string::npos ? std::string() : plain.substr(0, sep);
    reading.accepted = CheckToken(reading.token);
    if (!reading.accepted)
        return reading;

    std::string_view rest = std::string_view(plain).substr(sep + 1);
    reading.timestamp = takeField(rest);
    reading.msn = takeField(rest);
    reading.callerNumber = takeField(rest);
    reading.callType = takeField(rest);
    reading.name = std::string(rest);
    return reading;
}

} // namespace stage
