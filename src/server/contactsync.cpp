#include "server/contactsync.h"

#include "server/contactbook.h"
#include "stage/reconnect.h"
#include "stage/settings.h"

#include <algorithm>

namespace ringcast::server {

ContactSync::ContactSync(std::shared_ptr<stage::MainThreadPoster> poster,
                         std::function<void(ContactSyncResult)> handler)
    : m_poster(std::move(poster)), m_handler(std::move(handler)) {}

ContactSync::~ContactSync() {
    Stop();
}

void ContactSync::Start(ContactSyncConfig config) {
    Stop();
    m_shared = std::make_shared<Shared>();
    m_thread = std::thread([this, shared = m_shared, config = std::move(config)]() mutable {
        run(std::move(shared), std::move(config));
    });
}

void ContactSync::SyncNow() {
    if (!m_shared)
        return;
    std::lock_guard lock(m_shared->mutex);
    m_shared->now = true;
    m_shared->wake.notify_all();
}

void ContactSync::Stop() {
    if (!m_shared)
        return;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stop = true;
        m_shared->cancel = true; // ends a transfer under way
        m_shared->wake.notify_all();
    }
    m_shared->wanted = false;
    if (m_thread.joinable())
        m_thread.join();
    m_poster->DropPending();
    m_shared.reset();
}

void ContactSync::buildIndex(const ContactSyncConfig& config, ContactSyncResult& result) {
    try {
        WriteLinesFile(config.contactsPath, result.lines, false, stage::FileAccess::Personal);
        result.written = true;
        auto index = std::make_shared<PhoneBookIndex>(config.indexPath);
        // The phone book is read under the lock: one saved meanwhile is in the index it gets, or its own
        // rebuild comes after this one.
        std::lock_guard lock(config.indexWrites->mutex);
        LinesFile book = ReadLinesFile(config.phoneBookPath);
        if (book.status == LinesFile::Status::Unreadable)
            return; // the main thread keeps the index it has, with the phone book's names in it
        index->rebuild(WithSyncedEntries(book.lines, LineList(result.lines)));
        result.generation = ++config.indexWrites->generation;
        result.index = std::move(index);
    } catch (const stage::FileIoError& e) {
        result.written = false;
        result.index.reset();
        result.fileError = e.what();
    }
}

void ContactSync::run(std::shared_ptr<Shared> shared, ContactSyncConfig config) {
    contacts::CardDavClient client(config.server);
    std::fill(config.server.password.begin(), config.server.password.end(), '\0');
    contacts::AddressBookCopy copy;
    stage::ReconnectPolicy policy;
    bool failing = false;
    std::size_t entries = 0;
    for (;;) {
        {
            std::lock_guard lock(shared->mutex);
            if (shared->stop)
                return;
            shared->now = false;
        }
        contacts::SyncOutcome outcome = client.sync(copy, &shared->cancel);
        ContactSyncResult result;
        result.ok = outcome.ok;
        result.authenticationFailed = outcome.authenticationFailed;
        result.error = outcome.error;
        result.requests = outcome.requests;
        if (outcome.ok && outcome.changed) {
            // Each number once; the phone book's own entries come first in the index anyway.
            KnownNumbers known;
            ContactEntries made = EntriesFromContacts(copy.allContacts(), config.homeCountry, known);
            entries = made.lines.size();
            result.lines = std::move(made.lines);
            result.changed = true;
            if (config.indexWrites)
                buildIndex(config, result);
        }
        result.entries = entries;

        std::chrono::milliseconds wait = config.interval;
        if (outcome.ok) {
            failing = false;
            policy.Reset();
        } else if (!outcome.authenticationFailed) {
            // A server that is away comes back soon, or not: try again with the usual waits, but never
            // less often than the interval. A refused password does not mend by asking again soon.
            auto next = failing ? policy.Failed() : policy.Lost(stage::ReconnectPolicy::Clock::now());
            failing = true;
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(next));
        }
        {
            std::lock_guard lock(shared->mutex);
            if (shared->stop)
                return;
        }
        m_poster->Post([shared, handler = m_handler, result = std::move(result)]() mutable {
            if (shared->wanted)
                handler(std::move(result));
        });
        std::unique_lock lock(shared->mutex);
        shared->wake.wait_for(lock, wait, [&] { return shared->stop || shared->now; });
    }
}

} // namespace ringcast::server
