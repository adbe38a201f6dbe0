#pragma once
// The import of a vCard file into the phone book (Telefonbuch/"Kontakte importieren…") on a thread of its
// own: reading a large file, the vCard reader and the splitting of every number take seconds, and calls must
// be announced meanwhile. The thread also builds the index for the phone book with the new entries, under the
// index's write lock as the contact sync does; the main thread only takes the rows and the index over. No Qt.
#include "server/contactbook.h"
#include "server/linelist.h"
#include "server/phonebook.h"
#include "stage/mainthread.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace ringcast::server {

struct ContactImportJob {
    std::string vcardPath;
    std::string phoneBookPath;
    std::string contactsPath; // the synced entries, which the index holds after the phone book's
    std::string indexPath;
    std::shared_ptr<IndexWrites> indexWrites; // none: no index is built
    int homeCountry = 49;
};

struct ContactImportResult {
    enum class Status { Done, Unreadable, NoContacts, PhoneBookUnreadable };
    Status status = Status::Unreadable;
    std::string error; // Unreadable, PhoneBookUnreadable: the sentence for the log
    LineList rows;     // Done: the phone book as read, then the new entries
    ContactCounts counts;
    // Done with new entries: the index built for rows and the synced entries, and the rebuild count it
    // belongs to (none when it could not be written: indexError says why).
    std::shared_ptr<PhoneBookIndex> index;
    std::uint64_t generation = 0;
    std::string indexError;
};

// The import itself, on the caller's thread.
ContactImportResult RunContactImport(const ContactImportJob& job);

class ContactImport {
public:
    // handler runs on the main thread, through poster, once per import.
    ContactImport(std::shared_ptr<stage::MainThreadPoster> poster,
                  std::function<void(ContactImportResult)> handler);
    ~ContactImport(); // waits for an import under way (the vCard reader's limits bound it); drops its result
    ContactImport(const ContactImport&) = delete;
    ContactImport& operator=(const ContactImport&) = delete;

    // Main thread. Starts the import; false (and nothing happens) while one is under way.
    bool Start(ContactImportJob job);
    // Main thread. From Start until the handler has begun.
    bool Running() const { return m_running; }

private:
    struct Shared {
        bool wanted = true; // main thread only
    };
    std::shared_ptr<stage::MainThreadPoster> m_poster;
    std::function<void(ContactImportResult)> m_handler;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::thread m_thread;
    bool m_running = false;
};

} // namespace ringcast::server
