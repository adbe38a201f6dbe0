#pragma once
// Phone book entries made from contacts (a vCard import, an address book on a CardDAV server). No Qt.
//
// Every number of every contact becomes one entry "C","A","N","Name": the number split into country, area
// and subscriber number (contacts::SplitNumber), the contact's name in the phone book's code page
// (Windows-1252; characters it cannot hold become "?") with double quotes as &#34;.
#include "contacts/vcard.h"
#include "server/linelist.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ringcast::server {

// Settings of the contacts: the home country for national numbers, and the CardDAV address book.
inline constexpr const char* PhoneBookSection = "telefonbuch";
inline constexpr const char* HomeCountryKey = "land";
inline constexpr const char* ContactsSection = "kontakte";
inline constexpr const char* CardDavKey = "carddav";
inline constexpr const char* CardDavUserKey = "benutzer";
inline constexpr const char* CardDavIntervalKey = "intervall";
inline constexpr const char* CardDavCaKey = "ca";
inline constexpr int DefaultSyncMinutes = 15;

// The entries synced from the address book, in the phone book's format, beside the phone book.
std::string ContactsFilePath();
// The CardDAV password, one line, mode 0600.
std::string CardDavPasswordPath();

// The numbers a phone book holds, whatever way their area and subscriber parts were split.
class KnownNumbers {
public:
    void add(std::string_view country, std::string_view area, std::string_view subscriber);
    void addLines(const LineList& phoneBookLines);
    // Adds the number; false when it was known already.
    bool insert(std::string_view country, std::string_view area, std::string_view subscriber);

private:
    static std::string key(std::string_view country, std::string_view area, std::string_view subscriber);
    std::unordered_set<std::string> m_keys;
};

struct ContactCounts {
    std::size_t added = 0;       // entries made
    std::size_t present = 0;     // numbers the phone book (or an earlier contact) holds already
    std::size_t unreadable = 0;  // numbers that are no telephone number
    std::size_t nameless = 0;    // numbers of contacts without any name
    std::size_t renamed = 0;     // names the phone book's code page could not hold as they were
    std::size_t brokenCards = 0; // cards the vCard reader skipped
};

struct ContactEntries {
    std::vector<std::string> lines;
    ContactCounts counts;
};

// The entries for the contacts, without the numbers in known (which learns every number it adds).
ContactEntries EntriesFromContacts(const std::vector<contacts::Contact>& contacts, int homeCountry,
                                   KnownNumbers& known);

// The lines the index is built from: the phone book's first, then the synced entries, so a name typed by
// hand wins.
LineList WithSyncedEntries(const LineList& phoneBook, const LineList& synced);

// " 120 Einträge hinzugefügt, 3 schon vorhanden, 2 Nummern nicht lesbar." (UTF-8): the parts after the
// first only when they are not zero.
std::string ImportStatusText(const ContactCounts& counts);

} // namespace ringcast::server
