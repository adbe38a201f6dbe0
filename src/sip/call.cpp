/*
 * Turns the address, name and Reason texts of SIP messages into plain values. Caller and called
 * parts both go through NumberOf, which cuts parameters, undoes escapes and accepts only telephone
 * numbers. They differ when it finds none: the caller becomes empty, the called part is kept as
 * text cleaned by PlainDisplayName. The Reason check stands apart and does its own splitting.
 * Nothing here keeps state, and the strings returned are copies that outlive the views passed in.
 */
#include "sip/call.h"

#include "stage/text.h"

#include <algorithm>
#include <cctype>

namespace sip {
namespace {

// Counted after the separators are gone, but with a leading "+" and with "*" and "#".
constexpr std::size_t MaxNumberLength = 32;

char LowerChar(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return LowerChar(x) == LowerChar(y); });
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// The number with separators removed, or nothing when the text is not a telephone number.
std::optional<std::string> NumberOf(std::string_view user) {
    // Parameters are cut before the escapes are undone, so an escaped semicolon (%3B) is not taken
    // for the start of parameters; it stays in the text and makes it no number.
    const std::string unescaped = Unescape(user.substr(0, user.find(';')));
    std::string number;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        if (c == '-' || c == '.' || c == '(' || c == ')' || c == ' ')
            continue;
        // A plus counts only while nothing has been collected: "+49 (30) 12-34" gives "+49301234",
        // and so does "(+49) 30 1234", but "49+30" falls through to the refusal below.
        if (c == '+' && number.empty()) {
            number += c;
            continue;
        }
        if ((c >= '0' && c <= '9') || c == '*' || c == '#') {
            number += c;
            continue;
        }
        return std::nullopt;
    }
    // Catches what the loop lets through without a digit: empty text, separators alone, "+" or
    // "*#".
    if (std::none_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Longer than any dialable number: not one.
    if (number.size() > MaxNumberLength)
        return std::nullopt;
    return number;
}

} // namespace

const char* OutcomeName(Outcome outcome) {
    return outcome == Outcome::AnsweredElsewhere ? "answered_elsewhere" : "missed";
}

std::string Unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must still lie inside the text, so a "%4" at the end is copied as it is.
        // "%2B" gives 2 * 16 + 11 = 43, a plus sign. The result is not looked at again: "%2541"
        // becomes "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = stage::HexDigitValue(text[i + 1]);
            const int low = stage::HexDigitValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string CallerNumber(std::string_view user) {
    const std::string_view bare = Trim(user.substr(0, user.find(';')));
    if (EqualsNoCase(bare, "anonymous") || EqualsNoCase(bare, "unknown"))
        return {};
    return NumberOf(bare).value_or(std::string());
}

std::string CalledNumber(std::string_view user) {
    const std::string_view bare = user.substr(0, user.find(';'));
    if (auto number = NumberOf(bare))
        return *number;
    // Group names end up here, and so do digits beyond MaxNumberLength. Undoing escapes can
    // produce control characters or broken UTF-8, hence the pass through PlainDisplayName, which
    // also limits the length.
    return PlainDisplayName(Unescape(bare));
}

std::string PlainDisplayName(std::string_view raw) {
    std::string_view text = Trim(raw);
    std::string unquoted;
    // The length test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
        for (std::size_t i = 0; i < text.size(); ++i) {
            // The character after a backslash is taken literally; a backslash at the very end has
            // nothing to escape and is kept.
            if (text[i] == '\\' && i + 1 < text.size())
                ++i;
            unquoted += text[i];
        }
    } else {
        unquoted = std::string(text);
    }
    // Valid UTF-8 only; control characters become blanks, so a name can never start a new log line.
    std::string out;
    // Counts code points, not bytes, so 80 characters can take up to 320 bytes and a sequence is
    // never cut in the middle.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < unquoted.size() && characters < 80;) {
        const auto c = static_cast<unsigned char>(unquoted[i]);
        std::size_t length = 0;
        if (c < 0x80)
            length = 1;
        else if ((c & 0xe0) == 0xc0 && c >= 0xc2)
            length = 2;
        else if ((c & 0xf0) == 0xe0)
            length = 3;
        else if ((c & 0xf8) == 0xf0 && c <= 0xf4)
            length = 4;
        bool valid = length > 0 && i + length <= unquoted.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(unquoted[i + k]) & 0xc0) == 0x80;
        // The second byte decides here: after E0, values below A0 would be overlong forms, and
        // after ED, values from A0 up would be surrogates.
        if (valid && length == 3) {
            const auto c1 = static_cast<unsigned char>(unquoted[i + 1]);
            valid = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
        }
        // Likewise, F0 followed by less than 90 is overlong, and F4 followed by 90 or more lies
        // beyond U+10FFFF.
        if (valid && length == 4) {
            const auto c1 = static_cast<unsigned char>(unquoted[i + 1]);
            valid = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
        }
        // Only one byte is skipped, so reading resumes at the next possible start: E2 82 41 gives
        // two replacement characters and then "A", which is not swallowed.
        if (!valid) {
            out += "\xef\xbf\xbd"; // U+FFFD
            ++i;
        } else if (length == 1 && (c < 0x20 || c == 0x7f)) {
            out += ' ';
            ++i;
        } else {
            out.append(unquoted, i, length);
            i += length;
        }
        ++characters;
    }
    return std::string(Trim(out));
}

// For Q.850;cause=16,SIP;cause=200 the first value fails on its protocol name and the second one
// matches.
bool ReasonSaysAnsweredElsewhere(std::string_view reason) {
    std::size_t start = 0;
    while (start <= reason.size()) {
        // A comma inside a quoted text does not end the value.
        std::size_t end = start;
        bool quoted = false;
        while (end < reason.size() && (quoted || reason[end] != ',')) {
            if (reason[end] == '"')
                quoted = !quoted;
            else if (reason[end] == '\\' && quoted && end + 1 < reason.size())
                ++end;
            ++end;
        }
        const std::string_view value = Trim(reason.substr(start, end - start));
        const auto semicolon = value.find(';');
        // The npos test matters: npos + 1 wraps to 0, and a bare "SIP" would then be scanned as
        // its own parameter list.
        if (EqualsNoCase(Trim(value.substr(0, semicolon)), "SIP") && semicolon != std::string_view::npos) {
            std::string_view params = value.substr(semicolon + 1);
            while (!params.empty()) {
                const auto next = params.find(';');
                const std::string_view param = Trim(params.substr(0, next));
                const auto equals = param.find('=');
                if (equals != std::string_view::npos &&
                    EqualsNoCase(Trim(param.substr(0, equals)), "cause") &&
                    Trim(param.substr(equals + 1)) == "200")
                    return true;
                if (next == std::string_view::npos)
                    break;
                params.remove_prefix(next + 1);
            }
        }
        // Steps over the comma. At the end of the text, end equals the size, so start passes it
        // and the outer loop stops.
        start = end + 1;
    }
    return false;
}

} // namespace sip
