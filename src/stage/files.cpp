#include "stage/files.h"

#include <cerrno>
#include <climits>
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

std::string inQuotes(const std::string& path) {
    return "\"" + path + "\"";
}

std::string cannotRead(const std::string& path, const std::string& reason) {
    return "Die Datei " + inQuotes(path) + " konnte nicht gelesen werden: " + reason;
}

std::string cannotSave(const std::string& path, const std::string& reason) {
    return "Die Datei " + inQuotes(path) + " konnte nicht gespeichert werden: " + reason;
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

// The file that a write to path really changes: a symlink is followed to its target (also a dangling one,
// whose target is then created), so a shared target is updated instead of the link being replaced.
std::string realTarget(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return path;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? path : resolved.string();
}

// Makes a finished rename durable: the folder's entry is what a crash must not lose.
void syncFolderOf(const std::string& path) {
    std::string folder = fs::path(path).parent_path().string();
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Permissions for a file that replaces target: the old file's, or the usual ones for a new file.
mode_t modeFor(const std::string& target) {
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return info.st_mode & 07777;
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Creates path exclusively, never through a link.
int createExclusive(const std::string& path, mode_t mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

} // namespace

std::string CannotReadText(const std::string& path, int errnoValue) {
    return cannotRead(path, std::strerror(errnoValue));
}

std::string CannotSaveText(const std::string& path, int errnoValue) {
    return cannotSave(path, std::strerror(errnoValue));
}

FileContent ReadFileContent(const std::string& path) {
    FileContent result;
    // Non-blocking open so that a FIFO in the file's place cannot hang the program before it is recognised.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            result.status = FileContent::Status::Missing;
        } else {
            result.status = FileContent::Status::Unreadable;
            result.error = CannotReadText(path, errno);
        }
        return result;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        int error = errno;
        ::close(fd);
        result.status = FileContent::Status::Unreadable;
        if (S_ISDIR(info.st_mode))
            result.error = CannotReadText(path, EISDIR);
        else if (info.st_mode != 0)
            result.error = cannotRead(path, "keine gewöhnliche Datei");
        else
            result.error = CannotReadText(path, error);
        return result;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (info.st_size > 0)
        result.content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            ::close(fd);
            result = {};
            result.status = FileContent::Status::Unreadable;
            result.error = CannotReadText(path, error);
            return result;
        }
        if (n == 0)
            break;
        result.content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    result.status = FileContent::Status::Loaded;
    return result;
}

AtomicFileWriter::~AtomicFileWriter() {
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_temporary.c_str());
    }
}

FileResult AtomicFileWriter::fail(int error) {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        ::unlink(m_temporary.c_str());
    }
    return FileResult::Failure(CannotSaveText(m_path, error));
}

FileResult AtomicFileWriter::open(const std::string& path) {
    m_path = path;
    m_target = realTarget(path);
    m_temporary = m_target + "-";
    m_buffer.clear();
    m_writeError = 0;
    const mode_t mode = modeFor(m_target);
    m_fd = createExclusive(m_temporary, mode);
    if (m_fd < 0 && errno == EEXIST) {
        // A temporary left by an interrupted write is ours to replace; anything else in its place (a link,
        // a folder, another user's file) is not touched.
        struct stat info {};
        if (::lstat(m_temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            ::unlink(m_temporary.c_str()) == 0) {
            m_fd = createExclusive(m_temporary, mode);
        } else {
            return FileResult::Failure(
                cannotSave(path, inQuotes(m_temporary) + " ist im Weg und keine Datei dieses Programms"));
        }
    }
    if (m_fd < 0)
        return FileResult::Failure(CannotSaveText(path, errno));
    // Created with the old file's permissions, but the umask may have taken some away.
    ::fchmod(m_fd, mode);
    return FileResult::Success();
}

bool AtomicFileWriter::flush() {
    if (m_writeError == 0 && !m_buffer.empty() && !writeAll(m_fd, m_buffer))
        m_writeError = errno;
    m_buffer.clear();
    return m_writeError == 0;
}

void AtomicFileWriter::write(std::string_view data) {
    if (m_fd < 0)
        return;
    m_buffer += data;
    if (m_buffer.size() >= WriteChunk)
        flush();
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

FileResult WriteFileAtomically(const std::string& path, std::string_view content) {
    AtomicFileWriter writer;
    if (FileResult opened = writer.open(path); !opened)
        return opened;
    writer.write(content);
    return writer.commit();
}

FileResult WriteChosenFile(const std::string& path, std::string_view content) {
    const std::string target = realTarget(path);
    const mode_t mode = modeFor(target);
    fs::path targetPath(target);
    std::string pattern =
        (targetPath.parent_path() / ("." + targetPath.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        // A folder that takes no new files may still hold a file the user may write: write it in place.
        struct stat info {};
        if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(target.c_str(), W_OK) == 0) {
            int inPlace = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (inPlace < 0)
                return FileResult::Failure(CannotSaveText(path, errno));
            if (!writeAll(inPlace, content) || ::fsync(inPlace) != 0) {
                int writeError = errno;
                ::close(inPlace);
                return FileResult::Failure(CannotSaveText(path, writeError));
            }
            if (::close(inPlace) != 0)
                return FileResult::Failure(CannotSaveText(path, errno));
            return FileResult::Success();
        }
        return FileResult::Failure(CannotSaveText(path, error));
    }
    const std::string temporary(name.data());
    auto failed = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return FileResult::Failure(CannotSaveText(path, error));
    };
    if (::fchmod(fd, mode) != 0 || !writeAll(fd, content) || ::fsync(fd) != 0)
        return failed(errno);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return FileResult::Failure(CannotSaveText(path, error));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return FileResult::Failure(CannotSaveText(path, error));
    }
    syncFolderOf(target);
    return FileResult::Success();
}

FileResult RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return FileResult::Failure("Die Datei " + inQuotes(path) +
                                   " konnte nicht gelöscht werden: " + std::strerror(errno));
    return FileResult::Success();
}

std::vector<std::string_view> SplitLines(std::string_view content) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < content.size()) {
        char c = content[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(content.substr(start, i - start));
            if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
        ++i;
    }
    if (start < content.size())
        lines.push_back(content.substr(start));
    return lines;
}

} // namespace stage
