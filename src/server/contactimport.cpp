#include "server/contactimport.h"

#include "contacts/vcard.h"
#include "stage/files.h"
#include "stage/settings.h"

#include <cerrno>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ringcast::server {

ContactImportResult RunContactImport(const ContactImportJob& job) {
    ContactImportResult result;
    contacts::VCardFile cards;
    {
        // A folder, FIFO or device in the file's place is refused here, never waited on.
        stage::FileContent file = stage::ReadFileContent(job.vcardPath);
        if (file.status != stage::FileContent::Status::Loaded) {
            result.status = ContactImportResult::Status::Unreadable;
            result.error = file.status == stage::FileContent::Status::Missing
                               ? stage::CannotReadText(job.vcardPath, ENOENT)
                               : file.error;
            return result;
        }
        cards = contacts::ReadVCards(file.content);
    }
    if (cards.contacts.empty() && cards.brokenCards == 0) {
        result.status = ContactImportResult::Status::NoContacts;
        return result;
    }
    // The phone book as saved: one that cannot be read now must not be replaced by the contacts alone.
    LinesFile book = ReadLinesFile(job.phoneBookPath);
    if (book.status == LinesFile::Status::Unreadable) {
        result.status = ContactImportResult::Status::PhoneBookUnreadable;
        result.error = book.error;
        return result;
    }
    KnownNumbers known;
    known.addLines(book.lines);
    ContactEntries entries = EntriesFromContacts(cards.contacts, job.homeCountry, known);
    entries.counts.brokenCards = cards.brokenCards;
    cards = {};
    result.status = ContactImportResult::Status::Done;
    result.counts = entries.counts;
    result.rows = std::move(book.lines);
    for (const std::string& line : entries.lines)
        result.rows.push_back(line);
    if (entries.lines.empty() || !job.indexWrites)
        return result;
    try {
        auto index = std::make_shared<PhoneBookIndex>(job.indexPath);
        std::lock_guard lock(job.indexWrites->mutex);
        // Read under the lock: a sync that writes them meanwhile builds its own index after this one.
        LinesFile synced = ReadLinesFile(job.contactsPath);
        if (synced.lines.empty())
            index->rebuild(result.rows);
        else
            index->rebuild(WithSyncedEntries(result.rows, synced.lines));
        result.generation = ++job.indexWrites->generation;
        result.index = std::move(index);
    } catch (const stage::FileIoError& e) {
        result.indexError = e.what();
    }
    return result;
}

ContactImport::ContactImport(std::shared_ptr<stage::MainThreadPoster> poster,
                             std::function<void(ContactImportResult)> handler)
    : m_poster(std::move(poster)), m_handler(std::move(handler)) {}

ContactImport::~ContactImport() {
    m_shared->wanted = false;
    if (m_thread.joinable())
        m_thread.join();
}

bool ContactImport::Start(ContactImportJob job) {
    if (m_running)
        return false;
    if (m_thread.joinable())
        m_thread.join(); // the last import's thread, done since its result was handed over
    m_running = true;
    m_thread = std::thread([this, shared = m_shared, job = std::move(job)] {
        ContactImportResult result = RunContactImport(job);
#if defined(__GLIBC__)
        // The file's text and the cards read from it are freed by now; glibc would keep that much memory in
        // the process for good unless asked.
        ::malloc_trim(0);
#endif
        m_poster->Post([this, shared, result = std::move(result)]() mutable {
            if (!shared->wanted)
                return;
            m_running = false;
            m_handler(std::move(result));
        });
    });
    return true;
}

} // namespace ringcast::server
