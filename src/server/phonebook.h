#pragma once
// The phone book and its index, without any widgets. Texts are Windows-1252 bytes.
//
// Phone book file ("tel"): one entry per line, "C","A","N","Name" (each field in double quotes, separated
// by commas); a double quote inside the name is stored as &#34;. Index file ("lst"): for each entry, in
// file order, nine lines "<number form>=<name>", so that looking a caller up is a plain text comparison.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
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
std::vector<std::string> SplitTextLines(std::string_view content);
// Each line followed by CR LF.
std::string JoinCrLf(const std::vector<std::string>& lines);

// Reading a file of lines (phone book, MSN list): Missing when it does not exist, Unreadable when it
// exists but cannot be opened or read.
struct LinesFile {
    enum class Status { Loaded, Missing, Unreadable };
    Status status = Status::Missing;
    std::vector<std::string> lines;
};
LinesFile ReadLinesFile(const std::string& path);

// Replaces the file with the lines (CR LF each) through a temporary file and an atomic rename, or
// deletes it when there are no lines and deleteWhenEmpty is set. Raises stage::FileIoError.
void WriteLinesFile(const std::string& path, const std::vector<std::string>& lines, bool deleteWhenEmpty);

// The index file and the lookup in it. Lookups answer from an in-memory table of the index file as it
// was last read or written; the table is rebuilt whenever the file on disk is another one (device, inode,
// size or modification time differ), so a lookup always sees the index as last rebuilt.
class PhoneBookIndex {
public:
    explicit PhoneBookIndex(std::string indexPath) : m_path(std::move(indexPath)) {}

    const std::string& path() const { return m_path; }

    // Writes the nine index lines of every phone book line, atomically. Raises stage::FileIoError.
    void rebuild(const std::vector<std::string>& phoneBookLines);
    // The name for the caller's number exactly as delivered ("" when no index line matches or the
    // index cannot be read), with &#34; turned back into double quotes. The first match in file
    // order wins.
    std::string anrufer_suchen(std::string_view caller);

    // The index file's content for the given phone book lines.
    static std::string IndexContent(const std::vector<std::string>& phoneBookLines);

private:
    struct FileStamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        std::int64_t mtimeNs = 0;
        bool operator==(const FileStamp&) const = default;
    };
    struct Key {
        std::size_t hash;
        std::size_t lineStart; // offset of the line in m_content; file order for equal hashes
        bool operator<(const Key& other) const {
            return hash != other.hash ? hash < other.hash : lineStart < other.lineStart;
        }
    };

    bool currentStamp(FileStamp& stamp) const;
    void adopt(std::string content, const FileStamp& stamp);
    void forget();

    std::string m_path;
    bool m_loaded = false;
    FileStamp m_stamp;
    std::string m_content;
    std::vector<Key> m_keys;
};

} // namespace ringcast::server
