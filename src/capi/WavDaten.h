#pragma once
// Voice files of the call monitor: RIFF/WAVE files with 16-bit linear samples, played into a call or
// recorded from it. TWavFiles owns every open file; the call records only point at them.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace capi {

// One open voice file.
class TWavFile {
public:
    TWavFile(int fd, bool writing, std::int64_t endOfData) : Fd(fd), Writing(writing), EndOfData(endOfData) {}
    TWavFile(const TWavFile&) = delete;
    TWavFile& operator=(const TWavFile&) = delete;

    int Fd = -1;
    bool Writing = false;       // true for a recording file
    std::int32_t DataSize = 0;  // sample bytes written so far (recording files)
    std::int64_t EndOfData = 0; // playback files: offset just behind the last sample byte
};

class TWavFiles {
public:
    // Size of the canonical RIFF/WAVE header that recording files get; the RIFF chunk size lies at offset
    // 4 and the data chunk size at offset 40.
    static constexpr int HeaderSize = 44;

    TWavFiles() = default;
    ~TWavFiles();
    TWavFiles(const TWavFiles&) = delete;
    TWavFiles& operator=(const TWavFiles&) = delete;

    // Called within a read that reaches the end of a playback file. The callee may close the file.
    std::function<void(TWavFile* file)> OnEnd;
    bool ShowIOErrors = false;
    std::uint32_t LastIOError = 0;

    // Takes the result of the last file operation (clearing it) into LastIOError; true when it was 0.
    bool CheckIO();

    // Reads up to count bytes; count becomes the number read (0 for a recording file, unchanged for none).
    void ReadSamples(TWavFile* file, void* buffer, std::int32_t& count);
    // Appends count bytes to a recording file; a failed write closes the file.
    void WriteSamples(TWavFile* file, const void* buffer, std::int32_t& written, std::uint16_t count);
    // Writes the RIFF and data chunk sizes into the header: 0, or 101 (seek failed) / 102 (write failed).
    std::uint32_t WriteSizes(TWavFile* file);
    // Finishes (recording files) and closes the file and clears the reference.
    void CloseFile(TWavFile*& file);

    // Opens a RIFF/WAVE file for playback, positioned at its first sample byte; none on failure
    // (LastIOError then says why).
    TWavFile* OpenPlayFile(const std::string& path);
    // Creates a recording file with a 44-octet header (mono, 16 bit, 8000 Hz, sizes 0), positioned behind
    // it; none on failure.
    TWavFile* CreateRecordFile(const std::string& path);

    bool Contains(const TWavFile* file) const;
    int Count() const { return static_cast<int>(m_files.size()); }

private:
    void Fail(int error) { m_ioResult = error; }

    std::vector<TWavFile*> m_files;
    int m_ioResult = 0;
};

} // namespace capi
