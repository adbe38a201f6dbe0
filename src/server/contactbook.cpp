#include "server/contactbook.h"

#include "contacts/numbers.h"
#include "server/phonebook.h"
#include "stage/codepage.h"
#include "stage/settings.h"

namespace ringcast::server {

std::string ContactsFilePath() {
    return stage::ProgramBasePath() + "kontakte";
}

std::string CardDavPasswordPath() {
    return stage::ProgramBasePath() + "carddavpw";
}

std::string KnownNumbers::key(std::string_view country, std::string_view area, std::string_view subscriber) {
    // Area and subscriber number joined: an entry typed as 30 / 1234567 and one split as 301 / 234567
    // are the same number.
    std::string k;
    k.reserve(country.size() + area.size() + subscriber.size() + 1);
    k += country;
    k += '|';
    k += area;
    k += subscriber;
    return k;
}

void KnownNumbers::add(std::string_view country, std::string_view area, std::string_view subscriber) {
    m_keys.insert(key(country, area, subscriber));
}

void KnownNumbers::addLines(const LineList& phoneBookLines) {
    for (std::string_view line : phoneBookLines) {
        EntryFields f = SplitEntryLine(line);
        add(f.land, f.vorwahl, f.rufnummer);
    }
}

bool KnownNumbers::insert(std::string_view country, std::string_view area, std::string_view subscriber) {
    return m_keys.insert(key(country, area, subscriber)).second;
}

ContactEntries EntriesFromContacts(const std::vector<contacts::Contact>& contacts, int homeCountry,
                                   KnownNumbers& known) {
    ContactEntries out;
    for (const contacts::Contact& contact : contacts) {
        if (contact.numbers.empty())
            continue;
        if (contact.name.empty()) {
            out.counts.nameless += contact.numbers.size();
            continue;
        }
        bool lossy = false;
        const std::string name = EncodeQuotes(stage::Utf8ToCp1252(contact.name, &lossy));
        bool used = false;
        for (const std::string& number : contact.numbers) {
            std::optional<contacts::NumberParts> parts = contacts::SplitNumber(number, homeCountry);
            if (!parts) {
                ++out.counts.unreadable;
                continue;
            }
            if (!known.insert(parts->country, parts->area, parts->subscriber)) {
                ++out.counts.present;
                continue;
            }
            out.lines.push_back(EntryLine({parts->country, parts->area, parts->subscriber, name}));
            ++out.counts.added;
            used = true;
        }
        if (used && lossy)
            ++out.counts.renamed;
    }
    return out;
}

LineList WithSyncedEntries(const LineList& phoneBook, const LineList& synced) {
    LineList all;
    std::size_t bytes = 0;
    for (std::string_view line : phoneBook)
        bytes += line.size();
    for (std::string_view line : synced)
        bytes += line.size();
    all.reserve(phoneBook.size() + synced.size(), bytes);
    for (std::string_view line : phoneBook)
        all.push_back(line);
    for (std::string_view line : synced)
        all.push_back(line);
    return all;
}

namespace {
void part(std::string& text, std::size_t count, const char* one, const char* many) {
    if (count == 0)
        return;
    text += ", ";
    text += std::to_string(count);
    text += count == 1 ? one : many;
}
} // namespace

std::string ImportStatusText(const ContactCounts& c) {
    std::string text =
        " " + std::to_string(c.added) + (c.added == 1 ? " Eintrag" : " Einträge") + " hinzugefügt";
    part(text, c.present, " schon vorhanden", " schon vorhanden");
    part(text, c.unreadable, " Nummer nicht lesbar", " Nummern nicht lesbar");
    part(text, c.nameless, " Nummer ohne Namen", " Nummern ohne Namen");
    part(text, c.brokenCards, " Kontakt nicht lesbar", " Kontakte nicht lesbar");
    part(text, c.renamed, " Name angepasst", " Namen angepasst");
    text += '.';
    return text;
}

} // namespace ringcast::server
