#pragma once
// Whole files in and out: the one place that knows how the programs read a file, replace one of their own
// files and save a file the user chose. Failures come back as a result with a German sentence for the user
// that names the file the user knows, followed by the system's reason; nothing here raises.
#include <string>
#include <string_view>
#include <vector>

namespace stage {

// Outcome of a file operation. error is UTF-8 text meant for the user (empty on success).
struct [[nodiscard]] FileResult {
    bool ok = true;
    std::string error;

    explicit operator bool() const { return ok; }
    static FileResult Success() { return {}; }
    static FileResult Failure(std::string error) { return {false, std::move(error)}; }
};

// A whole file read into memory.
struct FileContent {
    enum class Status { Loaded, Missing, Unreadable };
    Status status = Status::Missing;
    std::string content; // Loaded: the file's bytes
    std::string error;   // Unreadable: why, as a sentence for the user
};

// Reads a regular file. Missing when nothing is at path (a dangling link included); Unreadable when it
// cannot be opened or read, is bigger than any file of ours could be (1 GiB), or is not a regular file (a
// folder, a device such as /dev/zero, a FIFO: none of them is ever opened, read or waited on).
FileContent ReadFileContent(const std::string& path);

// Reads a secret kept in a file of its own, like ReadFileContent, but only when nobody but the owner may read
// or write it (mode 0600 or stricter): a secret that others can read is no longer one. Otherwise Unreadable
// with a sentence that begins with fileWords ("Die Schlüsseldatei \"<path>\"") and never shows the content.
// Unlike ReadFileContent, a link whose target is missing is Unreadable, not Missing.
FileContent ReadPrivateFile(const std::string& path, const std::string& fileWords);

// The text without one line end (CR LF or LF) at its end.
std::string_view WithoutLineEnd(std::string_view text);

// Who may read a file the program writes:
// - Keep: a new file gets the usual permissions (the umask applies), a replacement those of the old file
//   (settings, MSN list).
// - Private: 0600 in both cases, and the temporary is created 0600, so the content is never readable by
//   others, not even for a moment (keys, passwords).
// - Personal: a new file is the owner's alone (0600, whatever the umask), a replacement keeps the
//   permissions of the old file, so a file its owner shared on purpose stays shared. For the files that
//   tell who called whom (journal, phone book, index, synced contacts, exports).
enum class FileAccess { Keep, Private, Personal };

// Replaces one of the program's own files (settings, phone book, index, MSN list) as a whole: the content
// goes to the temporary file path + "-" and is renamed over path, so a reader sees the old or the new file.
// A symlinked path is followed and its target replaced (the link stays); the temporary is created
// exclusively and never through a link. A regular file of this user at path + "-" is taken for the
// leftover of an interrupted write and replaced; anything else there is reported, not followed. Something
// at path that is not a regular file (a folder, a device, a FIFO) is reported and left alone. The file
// keeps its owner (where allowed) and permissions. On failure the temporary is removed and the original
// untouched. Failures name path, never the temporary.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter(); // an unfinished write leaves nothing behind

    FileResult open(const std::string& path, FileAccess access = FileAccess::Keep);
    // Buffered; a failure shows at commit().
    void write(std::string_view data);
    // Writes what is buffered, makes it durable and renames it over the file.
    FileResult commit();

private:
    void discard();
    FileResult fail(int error);
    bool flush();

    std::string m_path;   // as the caller knows it
    std::string m_target; // with links followed
    std::string m_temporary;
    std::string m_buffer;
    int m_fd = -1;
    int m_writeError = 0;
};

FileResult WriteFileAtomically(const std::string& path, std::string_view content,
                               FileAccess access = FileAccess::Keep);

// Saves a file the user chose (log, phone book export, call list export): written to a uniquely named
// temporary file in the same folder and renamed over the chosen file, so that no other file is touched and
// a failed write leaves the old file as it was (and no temporary). A symlink is followed; something that is
// not a regular file is never replaced. When the folder does not allow a new file but the chosen file is
// writable, the file is written in place. Everything the programs save this way tells who called whom, so
// the file is Personal: a new one is 0600, a replaced one keeps its owner (where allowed) and permissions.
FileResult WriteChosenFile(const std::string& path, std::string_view content);

// Creates an empty file with the permissions access gives a new file, when nothing is at path yet (at the
// target of a dangling link, as a write would); whatever is there is left as it is. For a store that
// another library opens and fills, such as SQLite's database, whose -wal and -shm files then take the
// database's permissions. Fails (with the reason) when the file cannot be created.
FileResult CreateFileIfMissing(const std::string& path, FileAccess access);

// Creates the folder and each missing folder above it, 0700 (the owner's alone, whatever the umask), for
// the files that tell who called whom. A folder that exists is left as it is: one the user made keeps the
// permissions the user gave it. Fails (with the reason) when a folder cannot be made.
FileResult CreatePrivateFolders(const std::string& path);

// Removes one of the program's own files; a file that is not there counts as removed. A symlinked file is
// removed at its target and the link stays; something that is not a regular file is left alone.
FileResult RemoveFile(const std::string& path);

// Calls onLine with each line of a text, in order: CR LF, LF and a lone CR each end a line; a last line
// without an end counts. The one reading of line ends for every file the programs read.
template <typename OnLine> void ForEachLine(std::string_view content, OnLine&& onLine) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const char c = content[i];
        if (c != '\r' && c != '\n')
            continue;
        onLine(content.substr(start, i - start));
        if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < content.size())
        onLine(content.substr(start));
}

// The lines of a text as ForEachLine reads them.
std::vector<std::string_view> SplitLines(std::string_view content);

// The user's sentences for a failure on path (UTF-8), with the system's reason for errnoValue.
std::string CannotReadText(const std::string& path, int errnoValue);
std::string CannotSaveText(const std::string& path, int errnoValue);

} // namespace stage
