/*
 * Plays and records WAV files over POSIX descriptors. Opened and created files are kept in
 * m_files, which owns them until CloseFile removes and deletes them. Errors are handed to Fail,
 * and CheckIO then fetches, clears and reports the pending result, so it has to follow each
 * operation before the next one starts. A recording begins with a header for zero samples, grows
 * through WriteSamples and gets its real sizes when it is closed.
 */
#include "capi/WavDaten.h"

#include "capi/capimessagebox.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace capi {

namespace {

// WAV numbers are little-endian; storing them octet by octet gives the same file on any host.
void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint32_t GetU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads exactly count bytes unless the file ends; -1 on an error (errno set).
ssize_t ReadFully(int fd, void* buffer, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        // read may deliver less than asked, so the loop continues behind what has already arrived.
        ssize_t r = ::read(fd, static_cast<std::uint8_t*>(buffer) + got, count - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Writes count bytes; returns the number written and sets error on a failure.
std::size_t WriteFully(int fd, const void* buffer, std::size_t count, int& error) {
    std::size_t done = 0;
    error = 0;
    while (done < count) {
        ssize_t r = ::write(fd, static_cast<const std::uint8_t*>(buffer) + done, count - done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        // Treated as an error, since a write that makes no progress would keep the loop running
        // forever.
        if (r == 0) {
            error = EIO;
            break;
        }
        done += static_cast<std::size_t>(r);
    }
    return done;
}

} // namespace

TWavFiles::~TWavFiles() {
    while (!m_files.empty()) {
        // CloseFile takes a reference, erases the list entry and then deletes through that
        // reference. Passing the list element itself would let it change or dangle in between,
        // hence the local copy.
        TWavFile* first = m_files.front();
        CloseFile(first);
    }
}

bool TWavFiles::CheckIO() {
    const int result = m_ioResult;
    // Cleared before the box is shown, so that an old error is not charged to the next operation.
    // LastIOError is overwritten by a success too.
    m_ioResult = 0;
    LastIOError = static_cast<std::uint32_t>(result);
    if (ShowIOErrors && result != 0)
        ShowCapiMessageBox(CapiBoxIcon::Error,
                           "IO - Error in component TWavFiles\rError Code " + std::to_string(result));
    return result == 0;
}

// On entry count is the number of bytes wanted, on return the number delivered. It becomes 0 for a
// recording or a failed read and is left alone for a null file.
void TWavFiles::ReadSamples(TWavFile* file, void* buffer, std::int32_t& count) {
    if (file == nullptr)
        return;
    if (file->Writing) {
        count = 0;
        return;
    }
    std::int32_t got = 0;
    const off_t position = ::lseek(file->Fd, 0, SEEK_CUR);
    if (position < 0) {
        Fail(errno);
    } else {
        // Only the sample data is read; chunks behind it are not voice.
        const std::int64_t left = std::max<std::int64_t>(0, file->EndOfData - position);
        // With EndOfData 1044 and the position at 1000, a request for 320 bytes reads 44. A
        // negative count reads nothing.
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(std::max(count, 0), left));
        const ssize_t r = ReadFully(file->Fd, buffer, wanted);
        if (r < 0)
            Fail(errno);
        else
            got = static_cast<std::int32_t>(r);
    }
    if (CheckIO()) {
        // The end is signalled in the same call that delivers the last bytes, and again on later
        // reads at the end. The callback runs before count is updated.
        const off_t now = ::lseek(file->Fd, 0, SEEK_CUR);
        // The end callback may close and free the file; nothing below touches it.
        if (now >= file->EndOfData && OnEnd)
            OnEnd(file);
    }
    count = got;
}

// count is in bytes. For a null file or one opened for playing, written keeps its old value. After
// a failed write the file is closed and deleted, but only the local pointer is cleared, so the
// caller must not use its own pointer again.
void TWavFiles::WriteSamples(TWavFile* file, const void* buffer, std::int32_t& written, std::uint16_t count) {
    if (file == nullptr) {
        ShowCapiMessageBox(CapiBoxIcon::Information, "TWave:WRITE NA");
        return;
    }
    if (!file->Writing)
        return;
    int error = 0;
    written = static_cast<std::int32_t>(WriteFully(file->Fd, buffer, count, error));
    // A partial write counts as well, so the sizes in the header match what reached the file.
    file->DataSize += written;
    Fail(error);
    if (!CheckIO())
        CloseFile(file);
}

// Returns 0, 101 for a failed seek or 102 for a failed write. It leaves the file position at 44,
// inside the samples, so no more samples may be written afterwards.
std::uint32_t TWavFiles::WriteSizes(TWavFile* file) {
    std::uint8_t word[4];
    int error = 0;
    if (::lseek(file->Fd, 4, SEEK_SET) < 0)
        Fail(errno);
    if (!CheckIO())
        return 101;
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the data. For 16000 bytes
    // of samples, 16036 goes to offset 4 and 16000 to offset 40.
    PutU32(word, static_cast<std::uint32_t>(file->DataSize + 36));
    if (WriteFully(file->Fd, word, 4, error) != 4)
        Fail(error);
    if (!CheckIO())
        return 102;
    if (::lseek(file->Fd, 40, SEEK_SET) < 0)
        Fail(errno);
    // This one result is taken without reporting it.
    const int seekResult = m_ioResult;
    m_ioResult = 0;
    if (seekResult != 0)
        return 101;
    PutU32(word, static_cast<std::uint32_t>(file->DataSize));
    if (WriteFully(file->Fd, word, 4, error) != 4)
        Fail(error);
    if (!CheckIO())
        return 102;
    return 0;
}

void TWavFiles::CloseFile(TWavFile*& file) {
    if (file == nullptr)
        return;
    // The sizes need the descriptor, so they are written before it is closed. A failure here is
    // shown but does not stop the closing.
    if (file->Writing && WriteSizes(file) > 0)
        ShowCapiMessageBox(CapiBoxIcon::Information, "Finish failed");
    auto it = std::find(m_files.begin(), m_files.end(), file);
    if (it != m_files.end()) {
        if (::close(file->Fd) != 0)
            Fail(errno);
        CheckIO();
        m_files.erase(it);
        // Only files in the list are ours; a reference to anything else is just cleared.
        delete file;
    }
    file = nullptr;
}

bool TWavFiles::Contains(const TWavFile* file) const {
    return file != nullptr && std::find(m_files.begin(), m_files.end(), file) != m_files.end();
}

TWavFile* TWavFiles::OpenPlayFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail(errno);
        CheckIO();
        return nullptr;
    }
    // Walk the chunks of the RIFF/WAVE file to its data chunk.
    std::uint8_t head[12];
    // On a mismatch the chunk loop is skipped, dataStart stays -1 and the common failure path
    // below closes the descriptor.
    bool ok = ReadFully(fd, head, 12) == 12 && std::memcmp(head, "RIFF", 4) == 0 &&
              std::memcmp(head + 8, "WAVE", 4) == 0;
    std::int64_t dataStart = -1;
    std::int64_t dataEnd = -1;
    std::int64_t position = 12;
    while (ok) {
        std::uint8_t chunk[8];
        if (ReadFully(fd, chunk, 8) != 8)
            break;
        position += 8;
        const std::uint32_t size = GetU32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            struct stat st {};
            const std::int64_t fileSize = ::fstat(fd, &st) == 0 ? st.st_size : position + size;
            dataStart = position;
            // The chunk may announce more than the file holds. Taking the smaller end lets
            // playback reach EndOfData, which is what triggers OnEnd.
            dataEnd = std::min<std::int64_t>(position + size, fileSize);
            break;
        }
        // Chunks ahead of the data are skipped unread. A size of 5 advances by 6; a 16-byte fmt
        // chunk at offset 12 leads to samples at 44.
        position += size + (size & 1u); // chunks are padded to even sizes
        if (::lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0)
            break;
    }
    if (dataStart < 0 || ::lseek(fd, static_cast<off_t>(dataStart), SEEK_SET) < 0) {
        ::close(fd);
        Fail(EINVAL);
        CheckIO();
        return nullptr;
    }
    auto* file = new TWavFile(fd, false, dataEnd);
    m_files.push_back(file);
    return file;
}

TWavFile* TWavFiles::CreateRecordFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        Fail(errno);
        CheckIO();
        return nullptr;
    }
    std::uint8_t header[HeaderSize] = {};
    std::memcpy(header, "RIFF", 4);
    // Together with the data size 0 this describes an empty recording, until WriteSizes replaces
    // both values.
    PutU32(header + 4, 36);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    PutU32(header + 16, 16);       // fmt chunk size
    PutU16(header + 20, 1);        // PCM
    PutU16(header + 22, 1);        // mono
    PutU32(header + 24, 8000);     // the B channel's sample rate
    PutU32(header + 28, 8000 * 2); // bytes per second
    PutU16(header + 32, 2);        // block align
    PutU16(header + 34, 16);       // bits per sample
    std::memcpy(header + 36, "data", 4);
    PutU32(header + 40, 0);
    int error = 0;
    // The file joins m_files only after a complete header, so on failure the descriptor is closed
    // right here.
    if (WriteFully(fd, header, HeaderSize, error) != HeaderSize) {
        ::close(fd);
        Fail(error);
        CheckIO();
        return nullptr;
    }
    auto* file = new TWavFile(fd, true, 0);
    m_files.push_back(file);
    return file;
}

} // namespace capi
