// Reads fuzzed vCard files the way the contact import does and splits every number it finds.
//
// Checked: the reader ends; every name is one line of valid UTF-8 of at most MaxNameCharacters
// characters; no number holds a line end; every split number's parts are digits.
#include "contacts/numbers.h"
#include "contacts/vcard.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

bool validUtf8(std::string_view s, std::size_t& characters) {
    characters = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size())
            return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += len;
        ++characters;
    }
    return true;
}

bool digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    contacts::VCardFile file = contacts::ReadVCards(text);
    for (const contacts::Contact& c : file.contacts) {
        std::size_t characters = 0;
        check(validUtf8(c.name, characters));
        check(characters <= contacts::MaxNameCharacters);
        check(c.name.find_first_of("\r\n") == std::string::npos);
        for (const std::string& number : c.numbers) {
            check(number.find_first_of("\r\n") == std::string::npos);
            if (auto parts = contacts::SplitNumber(number, contacts::DefaultHomeCountry)) {
                check(!parts->country.empty() && digits(parts->country));
                check(digits(parts->area));
                check(!parts->subscriber.empty() && digits(parts->subscriber));
            }
        }
    }
    return 0;
}
