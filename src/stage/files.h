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

// Reads a regular file. Missing when nothing is at path; Unreadable when it cannot be opened or read, or is
// not a regular file (a folder, a device such as /dev/zero, a FIFO: none of them is ever read or waited on).
FileContent ReadFileContent(const std::string& path);

// Replaces one of the program's own files (settings, phone book, index, MSN list) as a whole: the content
// goes to the temporary file path + "-" and is renamed over path, so a reader sees the old or the new file.
// A symlinked path is followed and its target replaced; the temporary is created exclusively and never
// through a link, and an entry at path + "-" that is not a regular file of this user is reported, not
// followed. The file keeps its permissions. On failure the temporary is removed and the original untouched.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter(); // an unfinished write leaves nothing behind

    FileResult open(const std::string& path);
    // Buffered; a failure shows at commit().
    void write(std::string_view data);
    // Writes what is buffered, makes it durable and renames it over the file.
    FileResult commit();

private:
    FileResult fail(int error);
    bool flush();

    std::string m_path;   // as the caller knows it
    std::string m_target; // with links followed
    std::string m_temporary;
    std::string m_buffer;
    int m_fd = -1;
    int m_writeError = 0;
};

FileResult WriteFileAtomically(const std::string& path, std::string_view content);

// Saves a file the user chose (log, phone book export): written to a uniquely named temporary file in the
// same folder and renamed over the chosen file, so that no other file is touched and a failed write leaves
// the old file as it was. When the folder does not allow a new file but the chosen file is writable, the
// file is written in place.
FileResult WriteChosenFile(const std::string& path, std::string_view content);

// Removes a file; a file that is not there counts as removed.
FileResult RemoveFile(const std::string& path);

// Lines of a text: CR LF, LF and a lone CR each end a line; a last line without an end counts.
std::vector<std::string_view> SplitLines(std::string_view content);

// The user's sentences for a failure on path (UTF-8), with the system's reason for errnoValue.
std::string CannotReadText(const std::string& path, int errnoValue);
std::string CannotSaveText(const std::string& path, int errnoValue);

} // namespace stage
