#include "server/callfields.h"

#include <algorithm>
#include <cstddef>

namespace ringcast::server {
namespace {

constexpr std::size_t MaxNumberLength = 32;
constexpr std::size_t MaxGroupNameLength = 80; // as long as a telephone system's display names may be

bool IsControl(char c) {
    const auto code = static_cast<unsigned char>(c);
    return code < 0x20 || code == 0x7f;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsDialCharacter(char c) {
    return IsDigit(c) || c == '*' || c == '#' || c == '+';
}

bool IsNumber(std::string_view text) {
    const std::string_view dialled = !text.empty() && text.front() == '+' ? text.substr(1) : text;
    return text.size() <= MaxNumberLength && std::any_of(dialled.begin(), dialled.end(), IsDigit) &&
           std::all_of(dialled.begin(), dialled.end(),
                       [](char c) { return IsDigit(c) || c == '*' || c == '#'; });
}

std::string WithBlanksFor(std::string_view text, bool (*replaced)(char)) {
    std::string out(text);
    std::replace_if(out.begin(), out.end(), replaced, ' ');
    return out;
}

} // namespace

std::string NumberField(std::string_view text) {
    return IsNumber(text) ? std::string(text) : std::string();
}

std::string CalledField(std::string_view text) {
    if (IsNumber(text))
        return std::string(text);
    // Dial characters only, yet no number: longer than any number, and no name either.
    if (std::all_of(text.begin(), text.end(), IsDialCharacter))
        return {};
    const bool plain =
        text.size() <= MaxGroupNameLength &&
        std::none_of(text.begin(), text.end(), [](char c) { return c == ';' || IsControl(c); });
    return plain ? std::string(text) : std::string();
}

std::string TypeField(std::string_view text) {
    return WithBlanksFor(text, [](char c) { return c == ';' || IsControl(c); });
}

std::string NameField(std::string_view text) {
    return WithBlanksFor(text, IsControl);
}

IncomingCall FieldsOf(IncomingCall call) {
    call.msn = CalledField(call.msn);
    call.caller = NumberField(call.caller);
    call.type = TypeField(call.type);
    call.fallbackName = NameField(call.fallbackName);
    return call;
}

CallEnd FieldsOf(CallEnd end) {
    end.msn = CalledField(end.msn);
    end.caller = NumberField(end.caller);
    end.fallbackName = NameField(end.fallbackName);
    return end;
}

} // namespace ringcast::server
