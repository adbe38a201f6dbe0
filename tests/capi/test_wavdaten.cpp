#include "capi/WavDaten.h"

#include "capi_fakes.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace capi;
using capitest::Bytes;
using capitest::DwordOf;
using capitest::RecordedBoxes;
using capitest::WordOf;
using testsupport::ReadWholeFile;
using testsupport::TempDir;

namespace {

Bytes FileBytes(const std::string& path) {
    const std::string s = ReadWholeFile(path);
    return Bytes(s.begin(), s.end());
}

// A RIFF/WAVE file with an extra chunk before the data, so the reader has to walk the chunks.
std::string MakeWave(const TempDir& dir, const Bytes& samples) {
    std::string out = "RIFF";
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>(v >> (8 * i)));
    };
    u32(static_cast<std::uint32_t>(4 + 24 + 14 + 8 + samples.size()));
    out += "WAVEfmt ";
    u32(16);
    out += std::string("\x01\x00\x01\x00\x40\x1F\x00\x00\x80\x3E\x00\x00\x02\x00\x10\x00", 16);
    out += "LIST";
    u32(5);
    out += std::string("abcde\0", 6); // odd size, padded
    out += "data";
    u32(static_cast<std::uint32_t>(samples.size()));
    out.append(samples.begin(), samples.end());
    const std::string path = dir.file("play.wav");
    testsupport::WriteWholeFile(path, out);
    return path;
}

} // namespace

TEST(TWavFiles, RecordingFileHasACanonicalHeaderAndItsSizesAtClose) {
    TempDir dir;
    const std::string path = dir.file("rec.wav");
    TWavFiles files;
    TWavFile* f = files.CreateRecordFile(path);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->Writing);
    EXPECT_EQ(f->DataSize, 0);
    Bytes chunk(4000, 0x5A);
    for (int i = 0; i < 4; ++i) {
        std::int32_t written = 0;
        files.WriteSamples(f, chunk.data(), written, 4000);
        EXPECT_EQ(written, 4000);
    }
    EXPECT_EQ(f->DataSize, 16000);
    files.CloseFile(f);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(files.Count(), 0);

    const Bytes b = FileBytes(path);
    ASSERT_EQ(b.size(), 44u + 16000u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(DwordOf(b, 4), 16036u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(DwordOf(b, 16), 16u);
    EXPECT_EQ(WordOf(b, 20), 1);      // PCM
    EXPECT_EQ(WordOf(b, 22), 1);      // mono
    EXPECT_EQ(DwordOf(b, 24), 8000u); // samples per second
    EXPECT_EQ(DwordOf(b, 28), 16000u);
    EXPECT_EQ(WordOf(b, 32), 2);
    EXPECT_EQ(WordOf(b, 34), 16);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(DwordOf(b, 40), 16000u);
}

TEST(TWavFiles, PlaybackStartsAtTheSamplesAndReportsTheEndWithinTheRead) {
    TempDir dir;
    Bytes samples(3000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::uint8_t>(i);
    TWavFiles files;
    TWavFile* f = files.OpenPlayFile(MakeWave(dir, samples));
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->Writing);

    int ends = 0;
    std::int32_t countAtEnd = -1;
    std::int32_t count = 2048;
    files.OnEnd = [&](TWavFile* file) {
        ++ends;
        countAtEnd = count; // still the asked-for count: the callback runs before the read returns
        files.CloseFile(file);
    };
    Bytes buffer(2048);
    files.ReadSamples(f, buffer.data(), count);
    EXPECT_EQ(count, 2048);
    EXPECT_EQ(ends, 0);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[2047], static_cast<std::uint8_t>(2047));
    count = 2048;
    files.ReadSamples(f, buffer.data(), count);
    EXPECT_EQ(count, 952);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(countAtEnd, 2048);
    EXPECT_EQ(buffer[0], static_cast<std::uint8_t>(2048));
    EXPECT_EQ(files.Count(), 0); // the callback closed it
}

TEST(TWavFiles, ReadAndWriteOnTheWrongKindOfFileOrNone) {
    TempDir dir;
    RecordedBoxes boxes;
    TWavFiles files;
    TWavFile* rec = files.CreateRecordFile(dir.file("r.wav"));
    TWavFile* play = files.OpenPlayFile(MakeWave(dir, Bytes(10, 1)));
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(play, nullptr);
    std::uint8_t buffer[16] = {};
    std::int32_t count = 16;
    files.ReadSamples(nullptr, buffer, count);
    EXPECT_EQ(count, 16);
    files.ReadSamples(rec, buffer, count);
    EXPECT_EQ(count, 0);

    std::int32_t written = -1;
    files.WriteSamples(play, buffer, written, 16);
    EXPECT_EQ(written, -1); // a playback file is not written
    files.WriteSamples(nullptr, buffer, written, 16);
    EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{"TWave:WRITE NA"}));
    EXPECT_EQ(files.Count(), 2);
}

TEST(TWavFiles, AFailedWriteClosesTheRecordingWithItsSizes) {
    TempDir dir;
    const std::string path = dir.file("full.wav");
    TWavFiles files;
    TWavFile* f = files.CreateRecordFile(path);
    ASSERT_NE(f, nullptr);
    // Let the file grow to 100 octets only; writing past that fails instead of raising SIGXFSZ.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    sigaction(SIGXFSZ, &ignore, &before);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &small);
    Bytes chunk(200, 0x11);
    std::int32_t written = 0;
    files.WriteSamples(f, chunk.data(), written, 200);
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &before, nullptr);

    EXPECT_EQ(written, 56);
    EXPECT_FALSE(files.Contains(f));  // closed and freed
    EXPECT_EQ(files.LastIOError, 0u); // the close itself went well
    const Bytes b = FileBytes(path);
    ASSERT_EQ(b.size(), 100u);
    EXPECT_EQ(DwordOf(b, 4), 56u + 36u);
    EXPECT_EQ(DwordOf(b, 40), 56u);
}

TEST(TWavFiles, HeaderThatCannotBeWrittenShowsFinishFailedAndStillCloses) {
    TempDir dir;
    RecordedBoxes boxes;
    const std::string path = dir.file("pipe");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    TWavFiles files;
    files.ShowIOErrors = true;
    TWavFile* f = files.CreateRecordFile(path); // a pipe cannot seek back to its header
    ASSERT_NE(f, nullptr);
    files.CloseFile(f);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(files.Count(), 0);
    const auto texts = boxes.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "IO - Error in component TWavFiles\rError Code " + std::to_string(ESPIPE));
    EXPECT_EQ(texts[1], "Finish failed");
    ::close(reader);
}

TEST(TWavFiles, CheckIOKeepsTheCodeAndShowsItOnlyWhenAsked) {
    TempDir dir;
    RecordedBoxes boxes;
    TWavFiles files;
    EXPECT_EQ(files.OpenPlayFile(dir.file("missing.wav")), nullptr);
    EXPECT_EQ(files.LastIOError, static_cast<std::uint32_t>(ENOENT));
    EXPECT_TRUE(boxes.Texts().empty());
    EXPECT_TRUE(files.CheckIO()); // reading the result cleared it
    EXPECT_EQ(files.LastIOError, 0u);

    testsupport::WriteWholeFile(dir.file("plain.txt"), "not a wave file");
    files.ShowIOErrors = true;
    EXPECT_EQ(files.OpenPlayFile(dir.file("plain.txt")), nullptr);
    EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{"IO - Error in component TWavFiles\rError Code " +
                                                       std::to_string(EINVAL)}));
}

TEST(TWavFiles, DestructorFinishesOpenRecordings) {
    TempDir dir;
    const std::string path = dir.file("open.wav");
    {
        TWavFiles files;
        TWavFile* f = files.CreateRecordFile(path);
        ASSERT_NE(f, nullptr);
        Bytes chunk(320, 0x22);
        std::int32_t written = 0;
        files.WriteSamples(f, chunk.data(), written, 320);
    }
    const Bytes b = FileBytes(path);
    EXPECT_EQ(DwordOf(b, 4), 356u);
    EXPECT_EQ(DwordOf(b, 40), 320u);
}
