#include "contacts/vcard.h"

#include "stage/codepage.h"
#include "stage/text.h"

#include <array>
#include <cerrno>
#include <iconv.h>
#include <utility>

namespace contacts {
namespace {

char upperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upperAscii(a[i]) != upperAscii(b[i]))
            return false;
    return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = upperAscii(c);
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Physical lines: CR LF, LF and a lone CR each end one.
class PhysicalLines {
public:
    explicit PhysicalLines(std::string_view text) : m_text(text) {}
    bool atEnd() const { return m_pos >= m_text.size(); }
    std::string_view peek() const { return lineAt(m_pos, nullptr); }
    std::string_view next() {
        std::size_t after = 0;
        std::string_view line = lineAt(m_pos, &after);
        m_pos = after;
        return line;
    }

private:
    std::string_view lineAt(std::size_t pos, std::size_t* after) const {
        std::size_t end = m_text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos)
            end = m_text.size();
        if (after) {
            std::size_t a = end;
            if (a < m_text.size() && m_text[a] == '\r')
                ++a;
            if (a < m_text.size() && m_text[a] == '\n' && (a == end || m_text[a - 1] == '\r'))
                ++a;
            else if (a == end && a < m_text.size())
                ++a;
            *after = a;
        }
        return m_text.substr(pos, end - pos);
    }
    std::string_view m_text;
    std::size_t m_pos = 0;
};

struct Param {
    std::string name; // upper case; a bare 2.1 parameter ("HOME", "QUOTED-PRINTABLE") has it as its name
    std::string_view value;
};

struct Property {
    std::string name; // upper case, without its group
    std::vector<Param> params;
    std::string_view value;

    std::string_view param(std::string_view wanted) const {
        for (const Param& p : params)
            if (p.name == wanted)
                return p.value;
        return {};
    }
    bool hasBare(std::string_view wanted) const {
        for (const Param& p : params)
            if (p.name == wanted && p.value.empty())
                return true;
        return false;
    }
    bool quotedPrintable() const {
        return equalsIgnoringCase(param("ENCODING"), "QUOTED-PRINTABLE") || hasBare("QUOTED-PRINTABLE");
    }
    bool base64() const {
        std::string_view e = param("ENCODING");
        return equalsIgnoringCase(e, "BASE64") || equalsIgnoringCase(e, "B") || hasBare("BASE64");
    }
};

bool isNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// group.NAME;param=value;param="quoted";BARE:value. False when the line is no property.
bool parseProperty(std::string_view line, Property& p) {
    std::size_t i = 0;
    const std::size_t n = line.size();
    std::size_t nameStart = 0;
    while (i < n && (isNameChar(line[i]) || line[i] == '.')) {
        if (line[i] == '.')
            nameStart = i + 1;
        ++i;
    }
    if (nameStart >= i)
        return false;
    p.name = upper(line.substr(nameStart, i - nameStart));
    p.params.clear();
    while (i < n && line[i] == ';') {
        ++i;
        std::size_t start = i;
        while (i < n && line[i] != '=' && line[i] != ';' && line[i] != ':')
            ++i;
        Param param{upper(trimmed(line.substr(start, i - start))), {}};
        if (i < n && line[i] == '=') {
            ++i;
            if (i < n && line[i] == '"') {
                std::size_t close = line.find('"', i + 1);
                if (close == std::string_view::npos)
                    return false;
                param.value = line.substr(i + 1, close - i - 1);
                i = close + 1;
            } else {
                start = i;
                while (i < n && line[i] != ';' && line[i] != ':')
                    ++i;
                param.value = trimmed(line.substr(start, i - start));
            }
        }
        if (param.name.empty())
            return false;
        p.params.push_back(std::move(param));
    }
    if (i >= n || line[i] != ':')
        return false;
    p.value = line.substr(i + 1);
    return true;
}

// Whether the part before the value names QUOTED-PRINTABLE (its soft line breaks join lines).
bool headNamesQuotedPrintable(std::string_view line) {
    bool quoted = false;
    std::size_t end = 0;
    for (; end < line.size(); ++end) {
        if (line[end] == '"')
            quoted = !quoted;
        else if (line[end] == ':' && !quoted)
            break;
    }
    std::string head = upper(line.substr(0, end));
    return head.find("QUOTED-PRINTABLE") != std::string::npos;
}

std::string decodeQuotedPrintable(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '=' && i + 2 < value.size() && stage::HexDigitValue(value[i + 1]) >= 0 &&
            stage::HexDigitValue(value[i + 2]) >= 0) {
            out += static_cast<char>(stage::HexDigitValue(value[i + 1]) * 16 +
                                     stage::HexDigitValue(value[i + 2]));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

bool isUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr std::array<std::uint32_t, 5> least = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Text without a declared code page is taken as UTF-8 when it is valid UTF-8, else as Windows-1252 (what
// older programs wrote without saying so).
std::string guessToUtf8(std::string_view bytes) {
    return isUtf8(bytes) ? std::string(bytes) : stage::Cp1252ToUtf8(bytes);
}

bool plausibleCharsetName(std::string_view name) {
    if (name.empty() || name.size() > 40)
        return false;
    for (char c : name)
        if (!isNameChar(c) && c != '.' && c != ':')
            return false;
    return true;
}

std::string toUtf8(std::string_view bytes, std::string_view charset) {
    if (charset.empty() || equalsIgnoringCase(charset, "UTF-8") || equalsIgnoringCase(charset, "US-ASCII") ||
        !plausibleCharsetName(charset))
        return guessToUtf8(bytes);
    // Latin-1 as declared by such programs means Windows-1252 in practice (it differs only in C1 controls).
    if (equalsIgnoringCase(charset, "ISO-8859-1") || equalsIgnoringCase(charset, "LATIN1") ||
        equalsIgnoringCase(charset, "WINDOWS-1252") || equalsIgnoringCase(charset, "CP1252"))
        return stage::Cp1252ToUtf8(bytes);
    iconv_t cd = ::iconv_open("UTF-8", std::string(charset).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return guessToUtf8(bytes);
    std::string in(bytes);
    std::string out(in.size() * 4 + 16, '\0');
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    std::size_t r = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    ::iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || inLeft != 0)
        return guessToUtf8(bytes);
    out.resize(out.size() - outLeft);
    return isUtf8(out) ? out : guessToUtf8(bytes);
}

// The value's bytes as UTF-8, after its transfer encoding and code page. Binary (base64) text is none.
bool decodedValue(const Property& p, std::string& out) {
    if (p.base64())
        return false;
    std::string bytes = p.quotedPrintable() ? decodeQuotedPrintable(p.value) : std::string(p.value);
    out = toUtf8(bytes, p.param("CHARSET"));
    return true;
}

// Splits a text value into its components (";"), each with its escapes undone; commaAsBlank turns the
// commas between a component's several values into blanks.
std::vector<std::string> components(std::string_view value, bool split, bool commaAsBlank) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            char e = value[++i];
            if (e == 'n' || e == 'N')
                parts.back() += '\n';
            else if (e == '\\' || e == ',' || e == ';' || e == ':')
                parts.back() += e;
            else {
                parts.back() += '\\';
                parts.back() += e;
            }
        } else if (c == ';' && split) {
            parts.emplace_back();
        } else if (c == ',' && commaAsBlank) {
            parts.back() += ' ';
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// One line: controls become blanks, runs of blanks one, none at the ends, at most MaxNameCharacters
// characters (the text is valid UTF-8, so a cut falls between characters).
std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool blank = c < 0x20 || c == 0x7F || c == ' ';
        if (blank) {
            if (!out.empty() && out.back() != ' ') {
                if (characters == MaxNameCharacters)
                    break;
                ++characters;
                out += ' ';
            }
            continue;
        }
        if ((c & 0xC0) != 0x80) {
            if (characters == MaxNameCharacters)
                break;
            ++characters;
        }
        out += static_cast<char>(c);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string joinNonEmpty(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        std::string clean = oneLine(part);
        if (clean.empty())
            continue;
        if (!out.empty())
            out += separator;
        out += clean;
    }
    return out;
}

std::string telNumber(const Property& p) {
    std::string value;
    if (!decodedValue(p, value))
        return {};
    std::string number = components(value, false, false).front();
    std::string_view v = trimmed(number);
    if (startsWithIgnoringCase(v, "tel:")) {
        v.remove_prefix(4);
        v = v.substr(0, v.find(';'));
    }
    return oneLine(trimmed(v));
}

struct CardBuilder {
    std::string fn, n, org;
    Contact contact;
    bool broken = false;
    bool agentPending = false; // 2.1: AGENT without a value, its card follows
    bool base64Data = false;   // 2.1: lines of base64 data without ":" follow until a blank line
    std::size_t nested = 0;

    void property(const Property& p, const VCardLimits& limits) {
        agentPending = false;
        base64Data = p.base64();
        std::string value;
        if (p.name == "VERSION") {
            std::string_view v = trimmed(p.value);
            if (v != "2.1" && v != "3.0" && v != "4.0")
                broken = true;
        } else if (p.name == "FN") {
            if (fn.empty() && decodedValue(p, value))
                fn = oneLine(components(value, false, false).front());
        } else if (p.name == "N") {
            if (n.empty() && decodedValue(p, value)) {
                std::vector<std::string> c = components(value, true, true);
                c.resize(5);
                n = joinNonEmpty({c[3], c[1], c[2], c[0], c[4]}, " ");
            }
        } else if (p.name == "ORG") {
            if (org.empty() && decodedValue(p, value))
                org = joinNonEmpty(components(value, true, false), ", ");
        } else if (p.name == "TEL") {
            std::string number = telNumber(p);
            if (!number.empty()) {
                if (contact.numbers.size() == limits.maxNumbersPerContact)
                    broken = true;
                else
                    contact.numbers.push_back(std::move(number));
            }
        } else if (p.name == "AGENT") {
            agentPending = trimmed(p.value).empty();
        }
    }

    Contact finish() {
        // The parts of N and ORG are each one line already; joined, they must keep to the limit as well.
        contact.name = oneLine(!fn.empty() ? fn : !n.empty() ? n : org);
        return std::move(contact);
    }
};

} // namespace

VCardFile ReadVCards(std::string_view text, const VCardLimits& limits) {
    VCardFile out;
    if (text.size() > limits.maxBytes) {
        text = text.substr(0, limits.maxBytes);
        out.truncated = true;
    }
    PhysicalLines lines(text);
    std::string logical;
    Property p;
    bool inCard = false;
    CardBuilder card;

    while (!lines.atEnd()) {
        // One property: its folded continuation lines, and for QUOTED-PRINTABLE the lines its soft breaks
        // (a "=" at the end) join.
        logical.assign(lines.next());
        bool tooLong = logical.size() > limits.maxLineBytes;
        for (;;) {
            while (!lines.atEnd()) {
                std::string_view cont = lines.peek();
                if (cont.empty() || (cont.front() != ' ' && cont.front() != '\t'))
                    break;
                lines.next();
                if (!tooLong && logical.size() + cont.size() - 1 <= limits.maxLineBytes)
                    logical.append(cont.substr(1));
                else
                    tooLong = true;
            }
            if (tooLong || lines.atEnd() || logical.empty() || logical.back() != '=' ||
                !headNamesQuotedPrintable(logical))
                break;
            std::string_view cont = lines.next();
            logical.pop_back();
            if (logical.size() + cont.size() > limits.maxLineBytes)
                tooLong = true;
            else
                logical.append(cont);
        }

        if (trimmed(logical).empty()) {
            card.base64Data = false;
            continue;
        }
        bool parsed = !tooLong && parseProperty(logical, p);
        bool begin = parsed && p.name == "BEGIN" && equalsIgnoringCase(trimmed(p.value), "VCARD");
        bool end = parsed && p.name == "END" && equalsIgnoringCase(trimmed(p.value), "VCARD");

        if (!inCard) {
            if (!begin)
                continue; // text between cards is not ours to judge
            if (out.contacts.size() == limits.maxContacts) {
                out.truncated = true;
                break;
            }
            card = CardBuilder{};
            inCard = true;
            continue;
        }
        if (card.nested > 0) {
            // A card inside this one (2.1's AGENT): not a contact of the file, only its end matters.
            if (begin && ++card.nested > limits.maxNesting)
                card.broken = true;
            else if (end)
                --card.nested;
            continue;
        }
        if (begin) {
            if (card.agentPending) {
                card.nested = 1;
                if (card.nested > limits.maxNesting)
                    card.broken = true;
                continue;
            }
            // The card before had no END: it is lost, this one starts afresh.
            ++out.brokenCards;
            if (out.contacts.size() == limits.maxContacts) {
                out.truncated = true;
                inCard = false;
                break;
            }
            card = CardBuilder{};
            continue;
        }
        if (end) {
            if (card.broken)
                ++out.brokenCards;
            else
                out.contacts.push_back(card.finish());
            inCard = false;
            continue;
        }
        if (!parsed) {
            if (!tooLong && card.base64Data)
                continue; // a line of an unfolded 2.1 picture
            card.broken = true;
            continue;
        }
        if (!card.broken)
            card.property(p, limits);
    }
    if (inCard)
        ++out.brokenCards; // no END
    return out;
}

} // namespace contacts
