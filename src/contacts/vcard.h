#pragma once
// A small, strict reader of vCard files (versions 2.1, 3.0 and 4.0) that keeps only what the phone book
// needs: the contact's name and its telephone numbers. Everything it returns is UTF-8.
//
// Read: folded lines (a line starting with a blank or tab continues the one before), the escapes of text
// values, QUOTED-PRINTABLE with its soft line breaks and CHARSET (2.1), "tel:" URIs (4.0), groups
// ("item1.TEL"), parameters in quotes, and any number of contacts in one file. A card that breaks the
// rules (a line that is no property, no END, an unknown VERSION, a line or card beyond the limits) is
// skipped as a whole and counted; text outside BEGIN:VCARD ... END:VCARD is not looked at.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace contacts {

struct Contact {
    // FN, else N (prefix, given, additional, family, suffix), else ORG; one line, blanks collapsed,
    // at most MaxNameCharacters characters; "" when the card has none of them.
    std::string name;
    // The TEL values as written, a "tel:" URI without its scheme and parameters; empty values left out.
    std::vector<std::string> numbers;
};

struct VCardLimits {
    std::size_t maxBytes = 64u << 20;       // a larger input is read up to here
    std::size_t maxLineBytes = 256u << 10;  // one property after unfolding
    std::size_t maxContacts = 1000000;      // cards after this one are not read
    std::size_t maxNumbersPerContact = 100; // a card with more is broken
    std::size_t maxNesting = 4;             // cards inside cards (2.1's AGENT)
};

inline constexpr std::size_t MaxNameCharacters = 200;

struct VCardFile {
    std::vector<Contact> contacts;
    std::size_t brokenCards = 0; // cards skipped because they break the rules or the limits
    bool truncated = false;      // the input or the number of cards was larger than the limits
};

VCardFile ReadVCards(std::string_view text, const VCardLimits& limits = {});

} // namespace contacts
