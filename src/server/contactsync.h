#pragma once
// Keeps the synced contacts up to date: a thread of its own syncs the CardDAV address book at the start and
// then every interval (sooner after a failure, with the one reconnect rule, but never later than the
// interval), turns the contacts into phone book entries and hands each outcome to the main thread. No Qt.
#include "contacts/carddav.h"
#include "server/phonebook.h"
#include "stage/mainthread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ringcast::server {

struct ContactSyncConfig {
    contacts::CardDavSettings server;
    std::chrono::milliseconds interval{std::chrono::minutes(15)};
    int homeCountry = 49;
    // When indexWrites is set, a sync that changed something writes the synced entries to contactsPath and
    // builds the index at indexPath (the phone book at phoneBookPath first) on the sync's own thread, so the
    // main thread only swaps it in; the phone book file itself is only read.
    std::string contactsPath;
    std::string phoneBookPath;
    std::string indexPath;
    std::shared_ptr<IndexWrites> indexWrites;
};

struct ContactSyncResult {
    bool ok = false;
    bool changed = false; // lines holds the new entries
    bool authenticationFailed = false;
    std::string error;              // when not ok
    std::vector<std::string> lines; // when changed: every synced entry in the phone book's format
    std::size_t entries = 0;        // when ok: the number of synced entries
    std::size_t requests = 0;
    // With indexWrites in the settings, when changed:
    bool written = false; // the synced entries are in their file
    std::shared_ptr<PhoneBookIndex>
        index;                    // the index built with them (none when the phone book was unreadable)
    std::uint64_t generation = 0; // the rebuild count that index belongs to
    std::string fileError;        // a file that could not be written (then neither of the above)
};

class ContactSync {
public:
    // handler runs on the main thread, through poster, once per sync.
    ContactSync(std::shared_ptr<stage::MainThreadPoster> poster,
                std::function<void(ContactSyncResult)> handler);
    ~ContactSync(); // stops
    ContactSync(const ContactSync&) = delete;
    ContactSync& operator=(const ContactSync&) = delete;

    // Main thread. (Re)starts with the settings; the first sync begins at once.
    void Start(ContactSyncConfig config);
    // Main thread. A sync now (when one is under way, another right after it).
    void SyncNow();
    // Main thread. Ends a sync under way at once; results not yet handled are dropped.
    void Stop();
    bool Running() const { return m_thread.joinable(); }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        bool stop = false;
        bool now = false;
        std::atomic<bool> cancel{false};
        bool wanted = true; // main thread only: results are still handled
    };
    void run(std::shared_ptr<Shared> shared, ContactSyncConfig config);
    static void buildIndex(const ContactSyncConfig& config, ContactSyncResult& result);

    std::shared_ptr<stage::MainThreadPoster> m_poster;
    std::function<void(ContactSyncResult)> m_handler;
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

} // namespace ringcast::server
