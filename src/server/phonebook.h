#pragma once
// The phone book and its index, without any widgets. Texts are Windows-1252 bytes.
//
// Phone book file ("tel"): one entry per line, "C","A","N","Name" (each field in double quotes, separated
// by commas); a double quote inside the name is stored as &#34;. Index file ("lst"): for each entry, in
// file order, nine lines "<number form>=<name>", so that looking a caller up is a plain text comparison.
#include "server/linelist.h"
#include "stage/files.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace ringcast::server {

inline constexpr std::string_view QuoteEntity = "&#34;";

struct EntryFields {
    std::string land;      // country code
    std::string vorwahl;   // area code
    std::string rufnummer; // subscriber number
    std::string anrufer;   // caller name, quotes as &#34;
};

// The same four fields as views (into a line or a table).
struct EntryFieldsView {
    std::string_view land, vorwahl, rufnummer, anrufer;
};

// "C","A","N","Name" for the four fields as given.
std::string EntryLine(const EntryFields& fields);
// The index's reading of a line: country from the second character to the first "," separator (with its
// quotes), area and number between the separators, the name after the third separator up to the next
// double quote. A missing separator leaves the rest of the line in the current field and the later
// fields empty.
EntryFields SplitEntryLine(std::string_view line);
// The editor's reading of a line: as above, but the name is everything after the third separator
// without its last character.
EntryFields SplitEntryLineForEditor(std::string_view line);
// The list's reading of a row for drawing: comma-separated fields, each optionally in double quotes.
std::vector<std::string> SplitRowFields(std::string_view row);

// The nine number forms of an entry, in index order.
std::array<std::string, 9> NumberForms(const EntryFields& fields);

std::string EncodeQuotes(std::string_view name); // " -> &#34;
std::string DecodeQuotes(std::string_view name); // &#34; -> "

// Lines of a text file: CR LF, LF and a lone CR end a line; a last line without an end counts.
LineList SplitTextLines(std::string_view content);
// Each line followed by CR LF.
std::string JoinCrLf(const std::vector<std::string>& lines);
std::string JoinCrLf(const LineList& lines);

// Reading a file of lines (phone book, MSN list): Missing when it does not exist, Unreadable when it
// exists but cannot be opened or read, or is no regular file (a FIFO, /dev/zero); error then says why.
struct LinesFile {
    enum class Status { Loaded, Missing, Unreadable };
    Status status = Status::Missing;
    LineList lines;
    std::string error; // Unreadable: the sentence for the user (UTF-8)
};
LinesFile ReadLinesFile(const std::string& path);

// Replaces one of the program's own files (phone book, synced contacts, MSN list) with the lines (CR LF
// each) through "path-" and an atomic rename (stage::WriteFileAtomically, so a symlinked file is updated
// at its target), or removes it when there are no lines and deleteWhenEmpty is set. access says who may
// read a new file (stage::FileAccess::Personal for those that tell who called whom). Raises
// stage::FileIoError with the sentence for the user.
void WriteLinesFile(const std::string& path, const std::vector<std::string>& lines, bool deleteWhenEmpty,
                    stage::FileAccess access = stage::FileAccess::Keep);
void WriteLinesFile(const std::string& path, const LineList& lines, bool deleteWhenEmpty,
                    stage::FileAccess access = stage::FileAccess::Keep);
// Saves the lines to a file the user chose (export, saved log) with stage::WriteChosenFile, which
// touches no other file in that folder. Raises stage::FileIoError.
void WriteChosenLinesFile(const std::string& path, const std::vector<std::string>& lines);
void WriteChosenLinesFile(const std::string& path, const LineList& lines);

// Whoever rebuilds the index file holds the mutex (the main thread's rebuilds and the contact sync's, which
// builds an index on its own thread and hands it over); each rebuild counts one up, so a built index that
// arrives after a newer rebuild is known to be stale.
struct IndexWrites {
    std::mutex mutex;
    std::uint64_t generation = 0;
};

// The index file and the lookup in it. rebuild() streams the index file to disk and keeps a compact table
// of the entries it wrote (keyed by subscriber number), so that lookups need not read the file again.
// Every lookup opens the file on disk first (an index that cannot be opened gives no name) and compares
// it with the one written (device, inode, size, modification and change time); when it is another file
// or was changed, the lookup scans it line by line instead. Either way the answer is the one a scan of
// the index file as it is on disk gives.
class PhoneBookIndex {
public:
    explicit PhoneBookIndex(std::string indexPath) : m_path(std::move(indexPath)) {}

    const std::string& path() const { return m_path; }

    // Writes the nine index lines of every phone book line through stage::AtomicFileWriter, streamed in
    // pieces; a new index is the user's alone (it names every caller). Raises stage::FileIoError with the
    // sentence for the user.
    void rebuild(const std::vector<std::string>& phoneBookLines);
    void rebuild(const LineList& phoneBookLines);
    // The name for the caller's number exactly as delivered ("" when no index line matches or the
    // index cannot be opened), with &#34; turned back into double quotes. The first match in file
    // order wins. A read error after the index was opened raises stage::FileIoError: the lines not read
    // might have held the caller.
    std::string anrufer_suchen(std::string_view caller);

    // The index file's content for the given phone book lines.
    static std::string IndexContent(const std::vector<std::string>& phoneBookLines);
    // Whether the last lookup was answered from the table kept by rebuild() (for tests).
    bool lastLookupFromTable() const { return m_lastFromTable; }

private:
    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        std::int64_t mtimeNs = 0;
        std::int64_t ctimeNs = 0;
        bool operator==(const FileStamp&) const = default;
    };
    // An entry's fields as positions in m_blob.
    struct Entry {
        std::uint32_t start;
        std::uint32_t land, vorwahl, rufnummer, anrufer; // lengths, one after the other from start
    };
    struct NumberKey {
        std::size_t hash; // of the subscriber number
        std::uint32_t entry;
        bool operator<(const NumberKey& o) const { return hash != o.hash ? hash < o.hash : entry < o.entry; }
    };

    template <typename Lines> void rebuildFrom(const Lines& phoneBookLines);
    static FileStamp stampOf(const struct stat& st);
    // The index opened for reading, and its stamp; -1 when it cannot be opened or is no regular file.
    int openIndex(FileStamp& stamp) const;
    void forget();
    std::string lookupInTable(std::string_view caller) const;
    // Reads the open index line by line; raises stage::FileIoError on a read error.
    std::string scanFile(int fd, std::string_view caller) const;
    EntryFieldsView fieldsOf(std::uint32_t entry) const;

    std::string m_path;
    bool m_tableValid = false;
    bool m_lastFromTable = false;
    FileStamp m_stamp;
    std::string m_blob;
    std::vector<Entry> m_entries;
    std::vector<NumberKey> m_byNumber;
};

} // namespace ringcast::server
