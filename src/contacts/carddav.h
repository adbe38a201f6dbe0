#pragma once
// A CardDAV client that keeps a copy of one address book up to date (libcurl for HTTP, libxml2 for WebDAV's
// XML). Blocking; one sync at a time on the caller's thread. No Qt.
//
// The address book is found from its own URL, or from the server's address through /.well-known/carddav,
// the user's principal and its address-book home. A sync fetches only what changed: a sync-collection
// REPORT with the token of the last sync (a sync with nothing changed is that one request); a server without
// it is asked for the ETags of all cards and only new or changed ones are fetched (addressbook-multiget).
// TLS verifies the server's certificate (against the system's CAs or the file given).
#include "contacts/vcard.h"

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace contacts {

struct CardDavSettings {
    std::string url; // the address book, or the server ("https://dav.example.org/")
    std::string user;
    std::string password;
    std::string caFile;                // "" for the system's CAs
    long connectTimeoutSeconds = 10;   // to get a connection
    long stallTimeoutSeconds = 300;    // a server that sends nothing for this long has failed (a large
                                       // book keeps a slow server busy before its first byte)
    long requestTimeoutSeconds = 1800; // one request, however slowly a server keeps it going, ends here
    bool useSyncCollection = true;     // false: always compare ETags (servers whose sync report is broken)
    std::size_t maxResponseBytes = 256u << 20; // a longer answer is refused
};

// What a client keeps between syncs of one address book.
struct AddressBookCopy {
    struct Card {
        std::string etag;
        std::vector<Contact> contacts;
    };
    std::string addressBook;           // the address book's URL once found
    std::string syncToken;             // of the last sync; "" when none
    bool complete = false;             // cards holds the whole address book as of the last sync
    std::map<std::string, Card> cards; // by the card's path on the server

    std::vector<Contact> allContacts() const;
};

struct SyncOutcome {
    bool ok = false;
    bool changed = false;              // cards were added, changed or removed
    bool authenticationFailed = false; // the server refused the user name or password
    std::string error;                 // when not ok: why, for the user (the URL and the reason)
    std::size_t requests = 0;          // HTTP requests made
};

class CardDavClient {
public:
    explicit CardDavClient(CardDavSettings settings);
    ~CardDavClient();
    CardDavClient(const CardDavClient&) = delete;
    CardDavClient& operator=(const CardDavClient&) = delete;

    // Brings copy up to date. On failure copy keeps what it had. cancel (may be null), when it becomes true,
    // ends a transfer under way at once.
    SyncOutcome sync(AddressBookCopy& copy, const std::atomic<bool>* cancel = nullptr);

private:
    struct Impl;
    Impl* m_impl;
};

// Cards in one address book at most; a server that lists more is refused.
inline constexpr std::size_t MaxCards = 200000;

} // namespace contacts
