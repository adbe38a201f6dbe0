#pragma once
// Telephone numbers as people write them ("030 / 123 45-67", "+49 (0)30 1234567", "tel:+49-30-1234567")
// split into the phone book's three parts: country code, area code (national destination code) and
// subscriber number, all as digits. The index derives the forms a network reports from these parts, so a
// contact's number matches however the call arrives.
#include <optional>
#include <string>
#include <string_view>

namespace contacts {

struct NumberParts {
    std::string country;    // "49"
    std::string area;       // "30"; "" when the number has no area code of its own
    std::string subscriber; // "1234567"
    bool operator==(const NumberParts&) const = default;
};

// The home country's calling code (49) reads national numbers ("030 1234567"); an international one
// ("+1 ...", "0044 ...") carries its own. Nothing when the text is no possible telephone number (too short,
// too long, letters that are no vanity number, an unknown country): such a number is never stored in part.
// An extension is left out. Safe to call from any thread.
std::optional<NumberParts> SplitNumber(std::string_view text, int homeCountryCode);

// A number as received (digits, perhaps after a "+") grouped for reading: one of the home country in its
// national form ("030 1234567"), any other in its international form ("+44 20 7946 0000"). Anything that is
// no valid number of a known plan (an extension, a short number, text around the digits) comes back as it
// is, so the reader never sees a number other than the one that came. Safe to call from any thread.
std::string ReadableNumber(std::string_view received, int homeCountryCode);

// The home country for national numbers when the settings name none, or none that is a calling code.
inline constexpr int DefaultHomeCountry = 49;
// "49" -> 49; anything that is no known country calling code -> DefaultHomeCountry.
int HomeCountryFromSetting(std::string_view text);

} // namespace contacts
