#include "stage/files.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace stage {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t WriteChunk = 1 << 16;
// As many links as the kernel follows in one path before it gives up.
constexpr int MaxLinks = 40;
// None of the program's files comes near this; a path that leads to something bigger (a mistaken link to
// a disk image, /proc/kcore) must not fill the memory.
constexpr std::size_t MaxFileSize = std::size_t{1} << 30;

std::string inQuotes(const std::string& path) {
    return "\"" + path + "\"";
}

std::string cannotRead(const std::string& path, const std::string& reason) {
    return "Die Datei " + inQuotes(path) + " konnte nicht gelesen werden: " + reason;
}

std::string cannotSave(const std::string& path, const std::string& reason) {
    return "Die Datei " + inQuotes(path) + " konnte nicht gespeichert werden: " + reason;
}

std::string cannotRemove(const std::string& path, const std::string& reason) {
    return "Die Datei " + inQuotes(path) + " konnte nicht gelöscht werden: " + reason;
}

// Why an entry that is not a regular file is neither read nor replaced.
std::string notAFileReason(mode_t mode) {
    if (S_ISDIR(mode))
        return std::strerror(EISDIR);
    return "keine gewöhnliche Datei";
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The file that a write to path really changes: the links of path itself are followed one by one (the
// folders on the way are the system's business), so a shared target is updated instead of the link being
// replaced. A dangling link gives its target, which the write then creates. False (with the error) for
// links that go round in a circle.
bool followLinks(const std::string& path, std::string& target, int& error) {
    std::string current = path;
    for (int i = 0; i < MaxLinks; ++i) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            target = current;
            return true;
        }
        char buffer[PATH_MAX];
        ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
            error = n < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        fs::path link(std::string(buffer, static_cast<std::size_t>(n)));
        current = link.is_absolute() ? link.string() : (fs::path(current).parent_path() / link).string();
    }
    error = ELOOP;
    return false;
}

// Makes a finished rename or removal durable: the folder's entry is what a crash must not lose.
void syncFolderOf(const std::string& path) {
    std::string folder = fs::path(path).parent_path().string();
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A file that replaces another gets its owner (where the system lets us) and its permissions, so a file
// kept private (0600) stays private and one the user shared stays shared.
void keepOwnerAndMode(int fd, const struct stat& old, bool keepMode = true) {
    // Only root may give a file away; for anyone else the new file stays their own, so a refusal is fine.
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        errno = 0;
    // After the owner: a change of owner drops the set-user-ID and set-group-ID bits.
    if (keepMode)
        ::fchmod(fd, old.st_mode & 07777);
}

// Creates path exclusively, never through a link.
int createExclusive(const std::string& path, mode_t mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Whether the entry at temporary is a temporary file left by an interrupted write of ours: a regular file
// of this user. A link, a folder or another user's file is not ours to remove.
bool isOurLeftover(const std::string& temporary) {
    struct stat info {};
    return ::lstat(temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

FileContent unreadable(const std::string& error) {
    FileContent result;
    result.status = FileContent::Status::Unreadable;
    result.error = error;
    return result;
}

// Writes a file the user chose in place, for a folder that takes no new file.
FileResult writeInPlace(const std::string& path, const std::string& target, std::string_view content) {
    int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return FileResult::Failure(CannotSaveText(path, errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return FileResult::Failure(cannotSave(path, notAFileReason(info.st_mode)));
    }
    // Overwritten first and cut to size afterwards: the blocks the old file had need no new space, so
    // a full disk cuts the write short less often than truncating first would.
    if (!writeAll(fd, content) || ::ftruncate(fd, static_cast<off_t>(content.size())) != 0 ||
        ::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        return FileResult::Failure(CannotSaveText(path, error));
    }
    if (::close(fd) != 0)
        return FileResult::Failure(CannotSaveText(path, errno));
    return FileResult::Success();
}

} // namespace

std::string CannotReadText(const std::string& path, int errnoValue) {
    return cannotRead(path, std::strerror(errnoValue));
}

std::string CannotSaveText(const std::string& path, int errnoValue) {
    return cannotSave(path, std::strerror(errnoValue));
}

FileContent ReadPrivateFile(const std::string& path, const std::string& fileWords) {
    FileContent refused;
    refused.status = FileContent::Status::Unreadable;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        // A link whose target is gone was put there by someone who meant a secret to be read: taking it
        // for "no secret" would switch protection off without a word.
        if (error == ENOENT && ::lstat(path.c_str(), &info) != 0)
            return {};
        refused.error = CannotReadText(path, error);
        return refused;
    }
    // Something that is no regular file gets ReadFileContent's sentence, without being opened.
    if (S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        refused.error = fileWords + " ist auch für andere Benutzer zugänglich (Rechte " + mode +
                        "); erlaubt ist nur 0600, nur für den Besitzer.";
        return refused;
    }
    return ReadFileContent(path);
}

std::string_view WithoutLineEnd(std::string_view text) {
    if (text.ends_with("\r\n"))
        text.remove_suffix(2);
    else if (text.ends_with('\n'))
        text.remove_suffix(1);
    return text;
}

FileContent ReadFileContent(const std::string& path) {
    FileContent result;
    // Looked at before it is opened: opening a device can do things of its own (a watchdog starts, a tape
    // rewinds), and opening a FIFO waits for a writer.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return result; // Missing, a dangling link included
        return unreadable(CannotReadText(path, errno));
    }
    if (!S_ISREG(info.st_mode))
        return unreadable(cannotRead(path, notAFileReason(info.st_mode)));
    // Non-blocking, because the entry may have been swapped for a FIFO since the look above.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return result;
        return unreadable(CannotReadText(path, errno));
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        int error = errno;
        ::close(fd);
        return unreadable(info.st_mode != 0 ? cannotRead(path, notAFileReason(info.st_mode))
                                            : CannotReadText(path, error));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const std::string tooBig = cannotRead(path, "die Datei ist zu groß");
    if (static_cast<std::uintmax_t>(info.st_size) > MaxFileSize) {
        ::close(fd);
        return unreadable(tooBig);
    }
    result.content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            ::close(fd);
            return unreadable(CannotReadText(path, error));
        }
        if (n == 0)
            break;
        // Files under /proc and /sys report no size, and some of them never end.
        if (result.content.size() + static_cast<std::size_t>(n) > MaxFileSize) {
            ::close(fd);
            return unreadable(tooBig);
        }
        result.content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    result.status = FileContent::Status::Loaded;
    return result;
}

AtomicFileWriter::~AtomicFileWriter() {
    discard();
}

void AtomicFileWriter::discard() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        ::unlink(m_temporary.c_str());
    }
}

FileResult AtomicFileWriter::fail(int error) {
    discard();
    return FileResult::Failure(CannotSaveText(m_path, error));
}

FileResult AtomicFileWriter::open(const std::string& path, FileAccess access) {
    discard();
    m_path = path;
    m_buffer.clear();
    m_writeError = 0;
    int error = 0;
    if (!followLinks(path, m_target, error))
        return FileResult::Failure(CannotSaveText(path, error));
    struct stat old {};
    const bool exists = ::stat(m_target.c_str(), &old) == 0;
    // A folder, a device or a FIFO in the file's place is not the file it should be; it is left alone
    // (renaming over /dev/zero as root would replace the device).
    if (exists && !S_ISREG(old.st_mode))
        return FileResult::Failure(cannotSave(path, notAFileReason(old.st_mode)));
    m_temporary = m_target + "-";
    // A replacement starts private and gets the old file's owner and permissions below; a new file gets
    // the usual permissions (the umask applies) or, when it is not to be shared, is the owner's alone.
    const bool isPrivate = access == FileAccess::Private;
    const bool ownerOnly = isPrivate || (access == FileAccess::Personal && !exists);
    const mode_t createMode = exists || ownerOnly ? 0600 : 0666;
    m_fd = createExclusive(m_temporary, createMode);
    if (m_fd < 0 && errno == EEXIST) {
        // A temporary left by an interrupted write is ours to replace; anything else in its place (a link,
        // a folder, another user's file) is not touched.
        if (!isOurLeftover(m_temporary) || ::unlink(m_temporary.c_str()) != 0)
            return FileResult::Failure(
                cannotSave(path, "der Platz für die Zwischenkopie ist von einer fremden Datei belegt"));
        m_fd = createExclusive(m_temporary, createMode);
    }
    if (m_fd < 0)
        return FileResult::Failure(CannotSaveText(path, errno));
    // A private file never takes the old file's looser mode, not even for a moment: whoever opened the
    // temporary meanwhile would keep reading through that descriptor.
    if (exists)
        keepOwnerAndMode(m_fd, old, !isPrivate);
    // Set outright as well: a umask such as 0200 would leave the owner unable to read the file again.
    if (ownerOnly && ::fchmod(m_fd, 0600) != 0)
        return fail(errno);
    return FileResult::Success();
}

bool AtomicFileWriter::flush() {
    if (m_writeError == 0 && !m_buffer.empty() && !writeAll(m_fd, m_buffer))
        m_writeError = errno;
    m_buffer.clear();
    return m_writeError == 0;
}

void AtomicFileWriter::write(std::string_view data) {
    if (m_fd < 0 || m_writeError != 0)
        return;
    if (m_buffer.size() + data.size() < WriteChunk) {
        m_buffer += data;
        return;
    }
    // A big piece goes out as it is instead of being copied into the buffer first.
    if (flush() && !writeAll(m_fd, data))
        m_writeError = errno;
}

FileResult AtomicFileWriter::commit() {
    if (m_fd < 0)
        return FileResult::Failure(CannotSaveText(m_path, EBADF));
    if (!flush())
        return fail(m_writeError);
    if (::fsync(m_fd) != 0)
        return fail(errno);
    int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(m_temporary.c_str());
        return FileResult::Failure(CannotSaveText(m_path, error));
    }
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        int error = errno;
        ::unlink(m_temporary.c_str());
        return FileResult::Failure(CannotSaveText(m_path, error));
    }
    syncFolderOf(m_target);
    return FileResult::Success();
}

FileResult WriteFileAtomically(const std::string& path, std::string_view content, FileAccess access) {
    AtomicFileWriter writer;
    if (FileResult opened = writer.open(path, access); !opened)
        return opened;
    writer.write(content);
    return writer.commit();
}

FileResult WriteChosenFile(const std::string& path, std::string_view content) {
    std::string target;
    int error = 0;
    if (!followLinks(path, target, error))
        return FileResult::Failure(CannotSaveText(path, error));
    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    // Never replace what is not a file: a device chosen in the dialog (as root even /dev/null) would be
    // swapped for a regular file.
    if (exists && !S_ISREG(old.st_mode))
        return FileResult::Failure(cannotSave(path, notAFileReason(old.st_mode)));
    fs::path targetPath(target);
    std::string pattern =
        (targetPath.parent_path() / ("." + targetPath.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        // A folder that takes no new files may still hold a file the user may write: write it in place.
        if (exists && (error == EACCES || error == EPERM) &&
            ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0)
            return writeInPlace(path, target, content);
        return FileResult::Failure(CannotSaveText(path, error));
    }
    const std::string& temporary = pattern;
    auto failed = [&](int reason) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.c_str());
        return FileResult::Failure(CannotSaveText(path, reason));
    };
    // A log or an export tells who called whom: a new one is the user's alone (mkostemp already made it
    // 0600 less the umask; set outright, so a umask such as 0200 cannot lock the user out of it).
    if (exists)
        keepOwnerAndMode(fd, old);
    else if (::fchmod(fd, 0600) != 0)
        return failed(errno);
    if (!writeAll(fd, content) || ::fsync(fd) != 0)
        return failed(errno);
    int closing = fd;
    fd = -1;
    if (::close(closing) != 0)
        return failed(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return failed(errno);
    syncFolderOf(target);
    return FileResult::Success();
}

FileResult CreateFileIfMissing(const std::string& path, FileAccess access) {
    std::string target;
    int error = 0;
    if (!followLinks(path, target, error))
        return FileResult::Failure(CannotSaveText(path, error));
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0)
        return FileResult::Success(); // whatever is there is the business of whoever opens it
    const bool ownerOnly = access != FileAccess::Keep;
    int fd = createExclusive(target, ownerOnly ? 0600 : 0666);
    if (fd < 0) {
        error = errno;
        // Made by someone else in the meantime: then it is theirs, as above.
        if (error == EEXIST)
            return FileResult::Success();
        return FileResult::Failure(CannotSaveText(path, error));
    }
    if (ownerOnly && ::fchmod(fd, 0600) != 0) {
        error = errno;
        ::close(fd);
        ::unlink(target.c_str());
        return FileResult::Failure(CannotSaveText(path, error));
    }
    ::close(fd);
    syncFolderOf(target);
    return FileResult::Success();
}

FileResult CreatePrivateFolders(const std::string& path) {
    // The folders that are missing, from the innermost out; one that exists (a link to one included) ends
    // the walk, and so does the top of a relative path.
    fs::path folder = fs::path(path).lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path())
        folder = folder.parent_path(); // "a/b/" is the folder "a/b"
    std::vector<fs::path> missing;
    while (!folder.empty()) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) == 0)
            break;
        missing.push_back(folder);
        fs::path parent = folder.parent_path();
        if (parent == folder)
            break;
        folder = std::move(parent);
    }
    for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
        if (::mkdir(made->c_str(), 0700) != 0) {
            const int error = errno;
            if (error == EEXIST)
                continue; // made meanwhile by someone else: theirs, and left as it is
            return FileResult::Failure("Der Ordner " + inQuotes(made->string()) +
                                       " konnte nicht angelegt werden: " + std::strerror(error));
        }
        // Set outright: a umask such as 0200 would leave the owner unable to put a file in it. Through a
        // descriptor of the folder just made, never through a link put in its place.
        int fd = ::open(made->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            ::fchmod(fd, 0700);
            ::close(fd);
        }
    }
    return FileResult::Success();
}

FileResult RemoveFile(const std::string& path) {
    // A symlinked file is removed at its target and the link stays, as writes go through it: the next
    // save then creates the target again instead of replacing the link by a file of its own.
    std::string target;
    int error = 0;
    if (!followLinks(path, target, error))
        return FileResult::Failure(cannotRemove(path, std::strerror(error)));
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) {
        error = errno;
        if (error == ENOENT)
            return FileResult::Success();
        return FileResult::Failure(cannotRemove(path, std::strerror(error)));
    }
    if (!S_ISREG(info.st_mode))
        return FileResult::Failure(cannotRemove(path, notAFileReason(info.st_mode)));
    if (::unlink(target.c_str()) != 0) {
        error = errno;
        if (error != ENOENT)
            return FileResult::Failure(cannotRemove(path, std::strerror(error)));
    }
    syncFolderOf(target);
    return FileResult::Success();
}

std::vector<std::string_view> SplitLines(std::string_view content) {
    std::vector<std::string_view> lines;
    ForEachLine(content, [&lines](std::string_view line) { lines.push_back(line); });
    return lines;
}

} // namespace stage
