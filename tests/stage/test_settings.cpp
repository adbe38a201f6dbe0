#include "stage/settings.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace stage;
using testsupport::ReadWholeFile;
using testsupport::TempDir;
using testsupport::WriteWholeFile;

class SettingsFileTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string ini = dir.file("Ringcast_Server.ini");
};

TEST_F(SettingsFileTest, FirstWriteCreatesTwoLines) {
    EXPECT_TRUE(WriteSetting(ini, "optionen", "debug", "1"));
    EXPECT_EQ(ReadWholeFile(ini), "[optionen]\r\ndebug=1\r\n");
    EXPECT_EQ(ReadSetting(ini, "optionen", "debug"), "1");
    EXPECT_FALSE(std::filesystem::exists(ini + "-"));
}

struct WriteCase {
    const char* what;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

class WriteSettingTest : public SettingsFileTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteSettingTest, NormalisesTheWholeFile) {
    const WriteCase& c = GetParam();
    WriteWholeFile(ini, c.before);
    EXPECT_TRUE(WriteSetting(ini, c.section, c.key, c.value)) << c.what;
    EXPECT_EQ(ReadWholeFile(ini), c.after) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteSettingTest,
    ::testing::Values(
        WriteCase{"replace in place", "[optionen]\r\ndebug=0\r\nport=2727\r\n", "optionen", "debug", "1",
                  "[optionen]\r\ndebug=1\r\nport=2727\r\n"},
        WriteCase{"new key before the next section",
                  "[optionen]\r\nhost=a\r\n\r\n[Window->Form1]\r\nCoordX=5\r\n", "optionen", "port", "2727",
                  "[optionen]\r\nhost=a\r\nport=2727\r\n\r\n[Window->Form1]\r\nCoordX=5\r\n"},
        WriteCase{"missing section appended without empty line", "[optionen]\r\ndebug=1\r\n", "Window->Form1",
                  "CoordX", "10", "[optionen]\r\ndebug=1\r\n[Window->Form1]\r\nCoordX=10\r\n"},
        WriteCase{"next write inserts the empty line",
                  "[optionen]\r\ndebug=1\r\n[Window->Form1]\r\nCoordX=10\r\n", "Window->Form1", "CoordY",
                  "20", "[optionen]\r\ndebug=1\r\n\r\n[Window->Form1]\r\nCoordX=10\r\nCoordY=20\r\n"},
        WriteCase{"trims lines, drops empty ones, one empty line before later headers",
                  "\r\n  [a]  \r\n   x=1   \r\n\r\n\r\n\r\n[b]\r\n\r\n y=2\r\n", "b", "y", "3",
                  "[a]\r\nx=1\r\n\r\n[b]\r\ny=3\r\n"},
        WriteCase{"section twice: every occurrence replaced", "[s]\r\nk=1\r\n[t]\r\nz=0\r\n[s]\r\nk=2\r\n",
                  "s", "k", "9", "[s]\r\nk=9\r\n\r\n[t]\r\nz=0\r\n\r\n[s]\r\nk=9\r\n"},
        WriteCase{"section twice, first lacks the key: written at its end",
                  "[s]\r\na=1\r\n[t]\r\n[s]\r\nk=2\r\n", "s", "k", "9",
                  "[s]\r\na=1\r\nk=9\r\n\r\n[t]\r\n\r\n[s]\r\nk=9\r\n"},
        WriteCase{"lines without usable = are kept", "[s]\r\n=x\r\njunk\r\n", "s", "k", "v",
                  "[s]\r\n=x\r\njunk\r\nk=v\r\n"},
        WriteCase{"key with blank before = is another key", "[s]\r\nk =1\r\n", "s", "k", "2",
                  "[s]\r\nk =1\r\nk=2\r\n"},
        WriteCase{"lines before the first header stay", "orphan=1\r\n[s]\r\n", "s", "k", "v",
                  "orphan=1\r\n[s]\r\nk=v\r\n"},
        WriteCase{"LF endings are read and written as CR LF", "[s]\nk=1\nm=2\n", "s", "m", "3",
                  "[s]\r\nk=1\r\nm=3\r\n"},
        WriteCase{"section, key and value are trimmed", "", " s ", " k ", " v ", "[s]\r\nk=v\r\n"}));

struct ReadCase {
    const char* what;
    std::string content;
    const char* section;
    const char* key;
    std::string value;
};

class ReadSettingTest : public SettingsFileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadSettingTest, FindsTheFirstMatchingLine) {
    const ReadCase& c = GetParam();
    WriteWholeFile(ini, c.content);
    EXPECT_EQ(ReadSetting(ini, c.section, c.key), c.value) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSettingTest,
    ::testing::Values(ReadCase{"plain", "[optionen]\r\nport=2727\r\n", "optionen", "port", "2727"},
                      ReadCase{"value keeps further =", "[optionen]\r\nport=2727=x\r\n", "optionen", "port",
                               "2727=x"},
                      ReadCase{"letter case matters", "[optionen]\r\nDebug=1\r\n", "optionen", "debug", ""},
                      ReadCase{"first occurrence wins", "[s]\r\nk=1\r\n[s]\r\nk=2\r\n", "s", "k", "1"},
                      ReadCase{"other section", "[a]\r\nk=1\r\n", "b", "k", ""},
                      ReadCase{"closing bracket not tested", "[optionen>\r\nk=1\r\n", "optionen", "k", "1"},
                      ReadCase{"indented and LF only", "  [s]  \n   k=v  \n", "s", "k", "v"},
                      ReadCase{"lone CR ends lines", "[s]\rk=v\r", "s", "k", "v"},
                      ReadCase{"blank inside key", "[s]\r\nk =1\r\n", "s", "k", ""},
                      ReadCase{"NUL bytes are ordinary characters", std::string("[s]\r\nk=a\0b\r\n", 12), "s",
                               "k", std::string("a\0b", 3)},
                      ReadCase{"missing key", "[s]\r\n", "s", "k", ""}));

TEST_F(SettingsFileTest, MissingFileReadsEmpty) {
    EXPECT_EQ(ReadSetting(dir.file("none.ini"), "s", "k"), "");
}

TEST_F(SettingsFileTest, JunkAndLongLinesDoNotBreakReadingOrWriting) {
    std::string junk;
    for (int i = 0; i < 20000; ++i)
        junk += static_cast<char>((i * 7919) % 256);
    junk += "\r\n" + std::string(1 << 20, 'x') + "\r\n[s]\r\nk=v\r\n";
    WriteWholeFile(ini, junk);
    EXPECT_EQ(ReadSetting(ini, "s", "k"), "v");
    EXPECT_TRUE(WriteSetting(ini, "s", "k", "w"));
    EXPECT_EQ(ReadSetting(ini, "s", "k"), "w");
}

TEST_F(SettingsFileTest, UnreadableFileRaisesAndWriteLeavesItAlone) {
    if (::geteuid() == 0) {
        // root reads every file; a folder in the file's place cannot be read as a file by anyone.
        std::filesystem::create_directory(ini);
    } else {
        WriteWholeFile(ini, "[s]\r\nk=1\r\n");
        ::chmod(ini.c_str(), 0);
    }
    EXPECT_THROW(ReadSetting(ini, "s", "k"), FileIoError);
    EXPECT_FALSE(WriteSetting(ini, "s", "k", "2"));
}

TEST_F(SettingsFileTest, ReplacesAStaleTemporaryAndNeverLeavesOne) {
    WriteWholeFile(ini, "[s]\r\nk=1\r\n");
    WriteWholeFile(ini + "-", "left over from a crash");
    EXPECT_TRUE(WriteSetting(ini, "s", "k", "2"));
    EXPECT_EQ(ReadWholeFile(ini), "[s]\r\nk=2\r\n");
    EXPECT_FALSE(std::filesystem::exists(ini + "-"));
}

TEST_F(SettingsFileTest, TemporaryThatCannotBeCreatedLeavesTheFileUnchanged) {
    WriteWholeFile(ini, "[s]\r\nk=1\r\n");
    std::filesystem::create_directory(ini + "-"); // blocks creating the temporary file
    EXPECT_FALSE(WriteSetting(ini, "s", "k", "2"));
    EXPECT_EQ(ReadWholeFile(ini), "[s]\r\nk=1\r\n");
}

TEST_F(SettingsFileTest, WriteFileAtomicallyReplacesContent) {
    WriteWholeFile(ini, "old");
    EXPECT_TRUE(WriteFileAtomically(ini, "new content"));
    EXPECT_EQ(ReadWholeFile(ini), "new content");
    EXPECT_FALSE(std::filesystem::exists(ini + "-"));
}

struct PathCase {
    const char* program;
    bool writable;
    const char* base;
};

class BasePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(BasePathTest, CutsAtTheLastDotOfTheFileName) {
    const PathCase& c = GetParam();
    EXPECT_EQ(BasePathFor(c.program, c.writable, "/home/u/.config/ringcast"), c.base);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BasePathTest,
    ::testing::Values(PathCase{"/opt/rc/Ringcast_Server", true, "/opt/rc/Ringcast_Server."},
                      PathCase{"/opt/rc/Ringcast_Server.exe", true, "/opt/rc/Ringcast_Server."},
                      PathCase{"/opt/rc.d/Ringcast_Client", true, "/opt/rc.d/Ringcast_Client."},
                      PathCase{"/opt/rc/a.b.c", true, "/opt/rc/a.b."},
                      PathCase{"/usr/bin/Ringcast_Server", false,
                               "/home/u/.config/ringcast/Ringcast_Server."},
                      PathCase{"Ringcast_Client", true, "Ringcast_Client."}));

TEST(ProgramPathTest, SettingsFileFollowsTheBasePath) {
    SetProgramBasePath("/tmp/x/Ringcast_Client.");
    EXPECT_EQ(ProgramBasePath(), "/tmp/x/Ringcast_Client.");
    EXPECT_EQ(SettingsFilePath(), "/tmp/x/Ringcast_Client.ini");
}

struct CoordCase {
    const char* stored;
    int current;
    int result;
};

class WindowCoordTest : public ::testing::TestWithParam<CoordCase> {};

TEST_P(WindowCoordTest, OnlyValidNonZeroValuesMoveTheWindow) {
    EXPECT_EQ(StoredOrCurrent(GetParam().stored, GetParam().current), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Rules, WindowCoordTest,
                         ::testing::Values(CoordCase{"0", 100, 100}, CoordCase{"", 100, 100},
                                           CoordCase{"12a", 100, 100}, CoordCase{"-8", 100, -8},
                                           CoordCase{"640", 100, 640}, CoordCase{"$10", 100, 16}));

TEST(WindowCoordTest, SectionName) {
    EXPECT_EQ(WindowSection("Form3"), "Window->Form3");
}
