#include "callmonitor/line.h"

#include <algorithm>
#include <vector>

namespace callmonitor {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// "DD.MM.YY HH:MM:SS", digits in every place. A line whose first field is something else is not a call
// monitor line at all (another service on the port, or a stream that lost its place), so it is not trusted.
bool IsRouterTime(std::string_view text) {
    static constexpr std::string_view pattern = "00.00.00 00:00:00";
    if (text.size() != pattern.size())
        return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '0' ? !IsDigit(text[i]) : text[i] != pattern[i])
            return false;
    }
    return true;
}

int TwoDigits(std::string_view text, std::size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// A time of the form above that names a real moment: the router's clock never says "99.99.99 99:99:99", so
// such a line is noise, not a call. The year is two digits of 2000 to 2099, where every fourth one is a leap
// year (2000 included).
bool IsPossibleRouterTime(std::string_view text) {
    const int day = TwoDigits(text, 0);
    const int month = TwoDigits(text, 3);
    const int year = TwoDigits(text, 6);
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1)
        return false;
    const int inMonth = month == 2 && year % 4 == 0 ? 29 : days[month - 1];
    return day <= inMonth && TwoDigits(text, 9) <= 23 && TwoDigits(text, 12) <= 59 &&
           TwoDigits(text, 15) <= 59;
}

bool HasControlCharacter(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. What passes can be shown in the
// window and written to the log as it is.
bool IsUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned min = 0;
        unsigned code = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            min = 0x80;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            min = 0x800;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            min = 0x10000;
            code = c & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
    // Each field ends with ";"; the last one may come without it.
    if (!line.empty() && line.back() == ';')
        line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (;;) {
        const auto end = line.find(';');
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos)
            break;
        line.remove_prefix(end + 1);
    }
    return fields;
}

ParsedLine Ignored(std::string reason) {
    return ParsedLine{std::nullopt, std::move(reason)};
}

} // namespace

ParsedLine ParseLine(std::string_view line) {
    if (line.empty())
        return Ignored("leere Zeile");
    if (line.size() > LineAssembler::MaxLineLength)
        return Ignored("Zeile länger als 4096 Bytes");
    if (HasControlCharacter(line))
        return Ignored("Steuerzeichen in der Zeile");
    if (!IsUtf8(line))
        return Ignored("Zeile ist kein gültiger UTF-8-Text");

    const auto fields = SplitFields(line);
    if (!IsRouterTime(fields[0]))
        return Ignored("Datum und Uhrzeit fehlen oder haben nicht die Form TT.MM.JJ hh:mm:ss");
    if (!IsPossibleRouterTime(fields[0]))
        return Ignored("Datum oder Uhrzeit gibt es nicht");
    if (fields.size() < 2 || fields[1].empty())
        return Ignored("Ereignis fehlt");

    struct Known {
        std::string_view word;
        EventKind kind;
        std::size_t fields; // including time and word
    };
    static constexpr Known known[] = {
        {"RING", EventKind::Ring, 6},
        {"CALL", EventKind::Call, 7},
        {"CONNECT", EventKind::Connect, 5},
        {"DISCONNECT", EventKind::Disconnect, 4},
    };
    const Known* which = nullptr;
    for (const auto& k : known) {
        if (fields[1] == k.word)
            which = &k;
    }
    if (!which)
        return Ignored("unbekanntes Ereignis");
    if (fields.size() < which->fields)
        return Ignored("zu wenige Felder für " + std::string(which->word));
    if (fields[2].empty())
        return Ignored("Verbindungsnummer fehlt");

    CallEvent event{};
    event.kind = which->kind;
    event.time = fields[0];
    event.connectionId = fields[2];
    switch (which->kind) {
    case EventKind::Ring:
        event.caller = fields[3];
        event.msn = fields[4];
        event.line = fields[5];
        break;
    case EventKind::Call:
        event.extension = fields[3];
        event.msn = fields[4];
        event.number = fields[5];
        event.line = fields[6];
        break;
    case EventKind::Connect:
        event.extension = fields[3];
        event.number = fields[4];
        break;
    case EventKind::Disconnect:
        event.duration = fields[3];
        break;
    }
    return ParsedLine{std::move(event), {}};
}

std::string QuoteForLog(std::string_view line, std::size_t maxChars) {
    std::string out;
    out.reserve(std::min(line.size(), maxChars) + 3);
    for (std::size_t i = 0; i < line.size() && i < maxChars; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    if (line.size() > maxChars)
        out += "…";
    return out;
}

bool RingingCalls::Admit(const CallEvent& event) {
    const auto known = std::find(m_ids.begin(), m_ids.end(), event.connectionId);
    switch (event.kind) {
    case EventKind::Ring:
        if (known != m_ids.end())
            return false;
        if (m_ids.size() == MaxCalls)
            m_ids.pop_front();
        m_ids.push_back(event.connectionId);
        return true;
    case EventKind::Disconnect:
        if (known != m_ids.end())
            m_ids.erase(known);
        return true;
    case EventKind::Call:
    case EventKind::Connect:
        return true;
    }
    return true;
}

void RingingCalls::Reset() {
    m_ids.clear();
}

std::optional<CallOutcomes::Ended> CallOutcomes::Track(const CallEvent& event, Clock::time_point now) {
    const auto known = std::find_if(m_calls.begin(), m_calls.end(),
                                    [&](const Ringing& r) { return r.id == event.connectionId; });
    switch (event.kind) {
    case EventKind::Ring:
        // A RING again for an id that still rings is the same call (see RingingCalls); it keeps its start.
        if (known != m_calls.end())
            return std::nullopt;
        if (m_calls.size() == MaxCalls)
            m_calls.pop_front();
        m_calls.push_back({event.connectionId, event.caller, event.msn, now});
        return std::nullopt;
    case EventKind::Call:
        // The id is now an outgoing call's; whatever rang under it before was never seen to end.
        if (known != m_calls.end())
            m_calls.erase(known);
        return std::nullopt;
    case EventKind::Connect:
    case EventKind::Disconnect:
        break;
    }
    if (known == m_calls.end())
        return std::nullopt;
    Ended ended{event.kind == EventKind::Connect, known->caller, known->msn,
                std::chrono::duration_cast<std::chrono::milliseconds>(now - known->since)};
    m_calls.erase(known);
    return ended;
}

void CallOutcomes::Reset() {
    m_calls.clear();
}

void LineAssembler::Reset() {
    m_pending.clear();
    m_skipping = false;
}

void LineAssembler::Feed(std::string_view bytes, const std::function<void(std::string_view)>& onLine,
                         const std::function<void()>& onOverlong) {
    while (!bytes.empty()) {
        const auto lf = bytes.find('\n');
        const auto piece = bytes.substr(0, lf);
        if (lf == std::string_view::npos)
            bytes = {};
        else
            bytes.remove_prefix(lf + 1);

        if (!m_skipping) {
            // Never hold more than a line plus its CR: the router's stream may be a flood without LF.
            const std::size_t room = MaxLineLength + 1 - m_pending.size();
            if (piece.size() > room) {
                m_pending.clear();
                m_skipping = true;
                onOverlong();
            } else {
                m_pending.append(piece);
            }
        }
        if (lf == std::string_view::npos)
            return;

        if (m_skipping) {
            m_skipping = false;
            continue;
        }
        std::string_view line = m_pending;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > MaxLineLength) {
            m_pending.clear();
            onOverlong();
            continue;
        }
        // The handler may feed more or reset; hand it a line of its own.
        const std::string complete(line);
        m_pending.clear();
        onLine(complete);
    }
}

} // namespace callmonitor
