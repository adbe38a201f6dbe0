// Reading, replacing and saving whole files when the path is not an ordinary file: links, leftovers of
// interrupted writes, foreign entries next to the file, folders, FIFOs and devices, full disks, folders
// without write permission.
#include "stage/childprocess.h"
#include "stage/files.h"
#include "stage/settings.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace stage;
using testsupport::ReadWholeFile;
using testsupport::RunInChild;
using testsupport::TempDir;
using testsupport::WriteWholeFile;
namespace fs = std::filesystem;

namespace {

bool isLink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

ino_t inodeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// The names in a folder, sorted.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Temporary files in a folder: ours end in "-", the chosen file's start with ".".
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    for (const std::string& name : entries(folder))
        if (name.back() == '-' || name.front() == '.')
            found.push_back(name);
    return found;
}

// The sentence a failed save must be: it names the file the user knows and says why.
void expectSaveSentence(const std::string& error, const std::string& path) {
    const std::string start = "Die Datei \"" + path + "\" konnte nicht gespeichert werden: ";
    EXPECT_EQ(error.rfind(start, 0), 0u) << error;
    EXPECT_GT(error.size(), start.size()) << "no reason: " << error;
    EXPECT_EQ(error.find(path + "-"), std::string::npos) << "names the temporary: " << error;
    EXPECT_EQ(error.find("/." + fs::path(path).filename().string() + "."), std::string::npos)
        << "names the temporary: " << error;
}

// The ways the program replaces one of its own files, and the way it saves a file the user chose.
struct Writer {
    const char* name;
    std::function<FileResult(const std::string&, const std::string&)> write;
};

void PrintTo(const Writer* writer, std::ostream* os) {
    *os << writer->name;
}

// A test name from a case's description.
std::string nameOf(std::string text) {
    for (char& ch : text)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return text;
}

template <typename Case>
std::string pairName(const ::testing::TestParamInfo<std::tuple<Case, const Writer*>>& info) {
    return nameOf(std::string(std::get<0>(info.param).what) + " " + std::get<1>(info.param)->name);
}

const Writer AtomicWhole{"WriteFileAtomically", [](const std::string& p, const std::string& c) {
                             return WriteFileAtomically(p, c);
                         }};
const Writer AtomicStreamed{"AtomicFileWriter in pieces", [](const std::string& p, const std::string& c) {
                                AtomicFileWriter writer;
                                if (FileResult opened = writer.open(p); !opened)
                                    return opened;
                                for (std::size_t at = 0; at < c.size(); at += 1000)
                                    writer.write(std::string_view(c).substr(at, 1000));
                                return writer.commit();
                            }};
const Writer Chosen{"WriteChosenFile",
                    [](const std::string& p, const std::string& c) { return WriteChosenFile(p, c); }};
const Writer Setting{"WriteSetting", [](const std::string& p, const std::string&) {
                         return WriteSetting(p, "optionen", "debug", "1");
                     }};

class FilesTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string file = dir.file("Ringcast_Server.ini");
};

// --- symlinked files -------------------------------------------------------------------------------------

struct LinkCase {
    const char* what;
    // Makes path a link (or a chain) to a target in the folder "shared"; returns the target.
    std::function<std::string(const TempDir&, const std::string& path)> link;
    bool targetExists;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.what;
}

class LinkedFileTest : public FilesTest,
                       public ::testing::WithParamInterface<std::tuple<LinkCase, const Writer*>> {};

TEST_P(LinkedFileTest, WriteGoesThroughTheLinkToTheSharedTarget) {
    const auto& [c, writer] = GetParam();
    fs::create_directory(dir.path() / "shared");
    const std::string target = c.link(dir, file);
    if (c.targetExists)
        WriteWholeFile(target, "[optionen]\r\nalt=1\r\n");
    const std::string linkText = fs::read_symlink(file).string();

    FileResult written = writer->write(file, "[optionen]\r\ndebug=1\r\n");
    ASSERT_TRUE(written) << c.what << " / " << writer->name << ": " << written.error;
    EXPECT_TRUE(isLink(file)) << c.what << ": the link was replaced by a file";
    EXPECT_EQ(fs::read_symlink(file).string(), linkText) << c.what;
    const std::string expected =
        std::string(writer == &Setting && c.targetExists ? "[optionen]\r\nalt=1\r\n" : "[optionen]\r\n") +
        "debug=1\r\n";
    EXPECT_EQ(ReadWholeFile(target), expected) << c.what << " / " << writer->name;
    // Nothing left over, neither beside the link nor beside the target.
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(leftovers(dir.path() / "shared"), std::vector<std::string>{}) << c.what;
}

const LinkCase LinkCases[] = {
    {"absolute link",
     [](const TempDir& d, const std::string& path) {
         std::string target = d.file("shared/common.ini");
         fs::create_symlink(target, path);
         return target;
     },
     true},
    {"relative link",
     [](const TempDir& d, const std::string& path) {
         fs::create_symlink("shared/common.ini", path);
         return d.file("shared/common.ini");
     },
     true},
    {"chain of two links, the second relative to its own folder",
     [](const TempDir& d, const std::string& path) {
         fs::create_symlink("common.ini", d.file("shared/step"));
         fs::create_symlink(d.file("shared/step"), path);
         return d.file("shared/common.ini");
     },
     true},
    {"dangling link: the target is created",
     [](const TempDir& d, const std::string& path) {
         fs::create_symlink("shared/common.ini", path);
         return d.file("shared/common.ini");
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Links, LinkedFileTest,
                         ::testing::Combine(::testing::ValuesIn(LinkCases),
                                            ::testing::Values(&AtomicWhole, &AtomicStreamed, &Chosen,
                                                              &Setting)),
                         pairName<LinkCase>);

TEST_F(FilesTest, LinksInACircleAreReportedAndLeftAlone) {
    fs::create_symlink("b", dir.file("a"));
    fs::create_symlink("a", dir.file("b"));
    for (const Writer* writer : {&AtomicWhole, &Chosen}) {
        FileResult written = writer->write(dir.file("a"), "x");
        EXPECT_FALSE(written) << writer->name;
        expectSaveSentence(written.error, dir.file("a"));
        EXPECT_TRUE(isLink(dir.file("a"))) << writer->name;
    }
}

// --- what lies at "<file>-" ----------------------------------------------------------------------------

struct InTheWayCase {
    const char* what;
    // Puts something at temporary; victim is a file elsewhere that must not change.
    std::function<void(const std::string& temporary, const std::string& victim)> plant;
};

void PrintTo(const InTheWayCase& c, std::ostream* os) {
    *os << c.what;
}

class TemporaryInTheWayTest : public FilesTest,
                              public ::testing::WithParamInterface<std::tuple<InTheWayCase, const Writer*>> {
};

TEST_P(TemporaryInTheWayTest, IsNotFollowedAndTheWriteFailsWithAReason) {
    const auto& [c, writer] = GetParam();
    fs::create_directory(dir.path() / "elsewhere");
    const std::string victim = dir.file("elsewhere/victim");
    WriteWholeFile(victim, "not yours");
    WriteWholeFile(file, "[optionen]\r\ndebug=0\r\n");
    c.plant(file + "-", victim);

    FileResult written = writer->write(file, "[optionen]\r\ndebug=1\r\n");
    EXPECT_FALSE(written) << c.what;
    expectSaveSentence(written.error, file);
    EXPECT_EQ(ReadWholeFile(file), "[optionen]\r\ndebug=0\r\n") << c.what;
    EXPECT_EQ(ReadWholeFile(victim), "not yours") << c.what;
    EXPECT_EQ(entries(dir.path() / "elsewhere"), std::vector<std::string>{"victim"}) << c.what;
    EXPECT_TRUE(fs::exists(fs::symlink_status(file + "-"))) << c.what << ": someone else's entry was removed";
}

INSTANTIATE_TEST_SUITE_P(
    Planted, TemporaryInTheWayTest,
    ::testing::Combine(
        ::testing::Values(InTheWayCase{"link to another file",
                                       [](const std::string& temporary, const std::string& victim) {
                                           fs::create_symlink(victim, temporary);
                                       }},
                          InTheWayCase{"dangling link into another folder",
                                       [](const std::string& temporary, const std::string& victim) {
                                           fs::create_symlink(victim + "-new", temporary);
                                       }},
                          InTheWayCase{"folder", [](const std::string& temporary,
                                                    const std::string&) { fs::create_directory(temporary); }},
                          InTheWayCase{
                              "FIFO",
                              [](const std::string& temporary,
                                 const std::string&) { ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0); }}),
        ::testing::Values(&AtomicWhole, &AtomicStreamed, &Setting)),
    pairName<InTheWayCase>);

TEST_F(FilesTest, LeftoverOfAnInterruptedWriteIsReplaced) {
    WriteWholeFile(file, "[optionen]\r\ndebug=0\r\n");
    // Left by a write that was killed: read-only, and a hard link to another file as well; only the
    // name is removed, the other file keeps its content.
    WriteWholeFile(file + "-", "half a fi");
    ::chmod((file + "-").c_str(), 0400);
    fs::create_hard_link(file + "-", dir.file("other"));
    FileResult written = WriteFileAtomically(file, "[optionen]\r\ndebug=1\r\n");
    ASSERT_TRUE(written) << written.error;
    EXPECT_EQ(ReadWholeFile(file), "[optionen]\r\ndebug=1\r\n");
    EXPECT_FALSE(fs::exists(file + "-"));
    EXPECT_EQ(ReadWholeFile(dir.file("other")), "half a fi");
}

TEST_F(FilesTest, ChosenFileLeavesAnUnrelatedDashFileAlone) {
    const std::string chosen = dir.file("export.tel");
    WriteWholeFile(chosen, "old");
    WriteWholeFile(chosen + "-", "the user's own file");
    FileResult written = WriteChosenFile(chosen, "new");
    ASSERT_TRUE(written) << written.error;
    EXPECT_EQ(ReadWholeFile(chosen), "new");
    EXPECT_EQ(ReadWholeFile(chosen + "-"), "the user's own file");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"export.tel", "export.tel-"}));
}

// --- things at the path that are not files --------------------------------------------------------------

struct NotAFileCase {
    const char* what;
    std::function<std::string(const TempDir&)> make; // returns the path to read
};

void PrintTo(const NotAFileCase& c, std::ostream* os) {
    *os << c.what;
}

class NotAFileTest : public ::testing::TestWithParam<NotAFileCase> {
protected:
    TempDir dir;
};

TEST_P(NotAFileTest, ReadsAsUnreadableAtOnce) {
    const NotAFileCase& c = GetParam();
    const std::string path = c.make(dir);
    // In a child with a time limit: a read that waits for a FIFO's writer or reads /dev/zero for ever
    // fails here instead of hanging the test run.
    auto start = std::chrono::steady_clock::now();
    auto run = RunInChild(
        [&] {
            FileContent read = ReadFileContent(path);
            const char* status = read.status == FileContent::Status::Unreadable ? "Unreadable"
                                 : read.status == FileContent::Status::Missing  ? "Missing"
                                                                                : "Loaded";
            return std::string(status) + "|" + read.error + "|" + std::to_string(read.content.size());
        },
        5000);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(run.finished) << c.what << ": the read hung or crashed";
    EXPECT_LT(took, std::chrono::seconds(2)) << c.what;
    const std::string sentence = "Die Datei \"" + path + "\" konnte nicht gelesen werden: ";
    EXPECT_EQ(run.output.rfind("Unreadable|" + sentence, 0), 0u) << c.what << ": " << run.output;
    EXPECT_GT(run.output.size(), ("Unreadable|" + sentence + "|0").size()) << "no reason: " << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NotAFileTest,
    ::testing::Values(NotAFileCase{"folder",
                                   [](const TempDir& d) {
                                       fs::create_directory(d.file("x.ini"));
                                       return d.file("x.ini");
                                   }},
                      NotAFileCase{"FIFO without a writer",
                                   [](const TempDir& d) {
                                       ::mkfifo(d.file("x.ini").c_str(), 0600);
                                       return d.file("x.ini");
                                   }},
                      NotAFileCase{"link to a FIFO",
                                   [](const TempDir& d) {
                                       ::mkfifo(d.file("fifo").c_str(), 0600);
                                       fs::create_symlink(d.file("fifo"), d.file("x.tel"));
                                       return d.file("x.tel");
                                   }},
                      NotAFileCase{"/dev/zero", [](const TempDir&) { return std::string("/dev/zero"); }},
                      NotAFileCase{"link to /dev/zero",
                                   [](const TempDir& d) {
                                       fs::create_symlink("/dev/zero", d.file("x.tel"));
                                       return d.file("x.tel");
                                   }},
                      NotAFileCase{"sparse file of 2 GiB",
                                   [](const TempDir& d) {
                                       std::string p = d.file("big.tel");
                                       WriteWholeFile(p, "");
                                       fs::resize_file(p, std::uintmax_t{2} << 30);
                                       return p;
                                   }}),
    [](const ::testing::TestParamInfo<NotAFileCase>& p) { return nameOf(p.param.what); });

TEST_F(FilesTest, DanglingLinkReadsAsMissing) {
    fs::create_symlink("gone.ini", file);
    EXPECT_EQ(ReadFileContent(file).status, FileContent::Status::Missing);
}

TEST_F(FilesTest, WhatIsNotAFileIsNeverReplaced) {
    // Renaming over a device or FIFO would swap it for a regular file (as root even /dev/null); a FIFO in
    // the folder stands in for the device.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, file);
    for (const std::string& path : {fifo, file}) {
        for (const Writer* writer : {&AtomicWhole, &Chosen}) {
            FileResult written = writer->write(path, "x");
            EXPECT_FALSE(written) << path << " / " << writer->name;
            expectSaveSentence(written.error, path);
        }
        FileResult removed = RemoveFile(path);
        EXPECT_FALSE(removed) << path;
        EXPECT_EQ(removed.error.rfind("Die Datei \"" + path + "\" konnte nicht gelöscht werden: ", 0), 0u)
            << removed.error;
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(isLink(file));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"Ringcast_Server.ini", "fifo"}));
}

TEST_F(FilesTest, RemovingALinkedFileRemovesTheTargetAndKeepsTheLink) {
    const std::string target = dir.file("shared.tel");
    WriteWholeFile(target, "x");
    fs::create_symlink("shared.tel", file);
    FileResult removed = RemoveFile(file);
    ASSERT_TRUE(removed) << removed.error;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(isLink(file));
    // The next save goes through the link again.
    ASSERT_TRUE(WriteFileAtomically(file, "y"));
    EXPECT_EQ(ReadWholeFile(target), "y");
    EXPECT_TRUE(isLink(file));
    EXPECT_TRUE(RemoveFile(dir.file("never-there")));
}

// --- failures after the temporary exists ----------------------------------------------------------------

class FailedWriteTest : public FilesTest, public ::testing::WithParamInterface<const Writer*> {};

TEST_P(FailedWriteTest, LeavesTheOldFileAndNoTemporary) {
    const Writer* writer = GetParam();
    WriteWholeFile(file, "old content");
    // A file size limit makes the kernel refuse the write half-way (EFBIG), as a full disk would; it
    // binds root too. Set in a child, so this test program keeps its own limits.
    auto run = RunInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return std::string("setrlimit failed");
        FileResult written = writer->write(file, std::string(100000, 'x'));
        return std::string(written.ok ? "ok" : "failed") + "|" + written.error;
    });
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.output.rfind("failed|", 0), 0u) << run.output;
    expectSaveSentence(run.output.substr(7), file);
    EXPECT_NE(run.output.find(std::strerror(EFBIG)), std::string::npos) << run.output;
    EXPECT_EQ(ReadWholeFile(file), "old content");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"Ringcast_Server.ini"});
}

INSTANTIATE_TEST_SUITE_P(Writers, FailedWriteTest, ::testing::Values(&AtomicWhole, &AtomicStreamed, &Chosen),
                         [](const ::testing::TestParamInfo<const Writer*>& p) {
                             return nameOf(p.param->name);
                         });

// --- permissions ----------------------------------------------------------------------------------------

// What a new file becomes depends on who may read it (FileAccess); a replaced file keeps its permissions
// whichever it is.
struct ModeCase {
    mode_t umask;
    int before;      // -1: no file yet
    mode_t after;    // the settings, the MSN list
    mode_t personal; // the files that tell who called whom, and what the user saves
};

struct ModeWriter {
    const char* name;
    std::function<FileResult(const std::string&, const std::string&)> write;
    bool personal;
};

void PrintTo(const ModeWriter* writer, std::ostream* os) {
    *os << writer->name;
}

const ModeWriter KeepWhole{"WriteFileAtomically", AtomicWhole.write, false};
const ModeWriter PersonalWhole{"WriteFileAtomically Personal",
                               [](const std::string& p, const std::string& c) {
                                   return WriteFileAtomically(p, c, FileAccess::Personal);
                               },
                               true};
const ModeWriter PersonalStreamed{"AtomicFileWriter Personal",
                                  [](const std::string& p, const std::string& c) {
                                      AtomicFileWriter writer;
                                      if (FileResult opened = writer.open(p, FileAccess::Personal); !opened)
                                          return opened;
                                      writer.write(c);
                                      return writer.commit();
                                  },
                                  true};
const ModeWriter ChosenFile{"WriteChosenFile", Chosen.write, true};

class ModeTest : public FilesTest,
                 public ::testing::WithParamInterface<std::tuple<ModeCase, const ModeWriter*>> {};

TEST_P(ModeTest, ReplacedFileKeepsItsPermissionsAndANewOneFollowsItsAccess) {
    const auto& [c, writer] = GetParam();
    if (c.before >= 0) {
        WriteWholeFile(file, "old");
        ::chmod(file.c_str(), static_cast<mode_t>(c.before));
    }
    mode_t previous = ::umask(c.umask);
    FileResult written = writer->write(file, "new");
    ::umask(previous);
    ASSERT_TRUE(written) << written.error;
    EXPECT_EQ(modeOf(file), writer->personal ? c.personal : c.after)
        << writer->name << " umask " << std::oct << c.umask << " before " << c.before;
    EXPECT_EQ(ReadWholeFile(file), "new");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Combine(::testing::Values(ModeCase{022, 0600, 0600, 0600}, ModeCase{077, 0664, 0664, 0664},
                                         ModeCase{022, 0640, 0640, 0640}, ModeCase{022, -1, 0644, 0600},
                                         ModeCase{027, -1, 0640, 0600}, ModeCase{0, -1, 0666, 0600},
                                         ModeCase{0277, -1, 0400, 0600}),
                       ::testing::Values(&KeepWhole, &PersonalWhole, &PersonalStreamed, &ChosenFile)));

// A store that another library fills (the journal in SQLite) is made beforehand with the permissions of its
// kind; whatever is at its place already is left exactly as it is.
TEST_F(FilesTest, CreateFileIfMissingMakesANewFileOnlyAndFollowsADanglingLink) {
    const mode_t previous = ::umask(022);
    const std::string fresh = dir.file("fresh.db");
    FileResult made = CreateFileIfMissing(fresh, FileAccess::Personal);
    EXPECT_TRUE(made) << made.error;
    EXPECT_EQ(modeOf(fresh), 0600u);
    EXPECT_EQ(ReadWholeFile(fresh), "");

    const std::string shared = dir.file("shared.ini");
    made = CreateFileIfMissing(shared, FileAccess::Keep);
    EXPECT_TRUE(made) << made.error;
    EXPECT_EQ(modeOf(shared), 0644u);

    const std::string old = dir.file("old.db");
    WriteWholeFile(old, "calls");
    ::chmod(old.c_str(), 0640);
    made = CreateFileIfMissing(old, FileAccess::Personal);
    EXPECT_TRUE(made) << made.error;
    EXPECT_EQ(modeOf(old), 0640u);
    EXPECT_EQ(ReadWholeFile(old), "calls");

    // A folder in the file's place stays a folder; whoever opens the path says what is wrong with it.
    const std::string folder = dir.file("folder.db");
    fs::create_directory(folder);
    made = CreateFileIfMissing(folder, FileAccess::Personal);
    EXPECT_TRUE(fs::is_directory(folder));

    const std::string link = dir.file("link.db");
    fs::create_directory(dir.file("elsewhere"));
    fs::create_symlink(dir.file("elsewhere/target.db"), link);
    made = CreateFileIfMissing(link, FileAccess::Personal);
    EXPECT_TRUE(made) << made.error;
    EXPECT_TRUE(isLink(link));
    EXPECT_EQ(modeOf(dir.file("elsewhere/target.db")), 0600u);

    made = CreateFileIfMissing(dir.file("gone/x.db"), FileAccess::Personal);
    EXPECT_FALSE(made);
    expectSaveSentence(made.error, dir.file("gone/x.db"));
    ::umask(previous);
}

// The folder for the user's files: every folder made on the way is the owner's alone, whatever the umask;
// one that exists keeps the permissions its owner gave it.
TEST_F(FilesTest, CreatePrivateFoldersMakesOwnerOnlyFoldersAndLeavesExistingOnes) {
    struct Case {
        const char* what;
        mode_t umask;
        const char* existing; // made 0755 beforehand, "" for none
        const char* path;
        std::vector<std::pair<const char*, mode_t>> modes;
    };
    const Case cases[] = {
        {"two missing levels",
         022,
         "",
         "a/.config/ringcast",
         {{"a", 0700}, {"a/.config", 0700}, {"a/.config/ringcast", 0700}}},
        {"under a shared folder", 022, "b", "b/ringcast/", {{"b", 0755}, {"b/ringcast", 0700}}},
        {"a umask that takes the owner's rights",
         0277,
         "",
         "c/ringcast",
         {{"c", 0700}, {"c/ringcast", 0700}}},
        {"a folder the user made", 022, "d/ringcast", "d/ringcast", {{"d/ringcast", 0755}}},
    };
    for (const Case& c : cases) {
        if (*c.existing) {
            fs::create_directories(dir.file(c.existing));
            ::chmod(dir.file(c.existing).c_str(), 0755);
        }
        const mode_t previous = ::umask(c.umask);
        FileResult made = CreatePrivateFolders(dir.file(c.path));
        ::umask(previous);
        EXPECT_TRUE(made) << c.what << ": " << made.error;
        for (const auto& [folder, mode] : c.modes) {
            EXPECT_TRUE(fs::is_directory(dir.file(folder))) << c.what << ": " << folder;
            EXPECT_EQ(modeOf(dir.file(folder)), mode) << c.what << ": " << folder;
        }
    }
    // A file where a folder belongs: said, and the file is left alone.
    WriteWholeFile(dir.file("plain"), "x");
    FileResult made = CreatePrivateFolders(dir.file("plain/ringcast"));
    EXPECT_FALSE(made);
    EXPECT_EQ(made.error.rfind(
                  "Der Ordner \"" + dir.file("plain/ringcast") + "\" konnte nicht angelegt werden: ", 0),
              0u)
        << made.error;
    EXPECT_EQ(ReadWholeFile(dir.file("plain")), "x");
}

// A private file (a key) is 0600 whatever the umask and the old file allowed, and so is its temporary from
// the moment it exists: a reader that opens it meanwhile keeps its descriptor after any later chmod.
struct PrivateModeCase {
    const char* what;
    mode_t umask;
    int before; // -1: no file yet
};

void PrintTo(const PrivateModeCase& c, std::ostream* os) {
    *os << c.what;
}

class PrivateModeTest : public FilesTest, public ::testing::WithParamInterface<PrivateModeCase> {};

TEST_P(PrivateModeTest, FileAndTemporaryAreOwnerOnly) {
    const PrivateModeCase& c = GetParam();
    if (c.before >= 0) {
        WriteWholeFile(file, "old");
        ::chmod(file.c_str(), static_cast<mode_t>(c.before));
    }
    mode_t previous = ::umask(c.umask);
    AtomicFileWriter writer;
    FileResult opened = writer.open(file, FileAccess::Private);
    ::umask(previous);
    ASSERT_TRUE(opened) << opened.error;
    EXPECT_EQ(modeOf(file + "-"), 0600u) << "temporary";
    writer.write("secret");
    FileResult committed = writer.commit();
    ASSERT_TRUE(committed) << committed.error;
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(ReadWholeFile(file), "secret");

    // The same through the one-call form.
    ::chmod(file.c_str(), 0644);
    FileResult written = WriteFileAtomically(file, "again", FileAccess::Private);
    ASSERT_TRUE(written) << written.error;
    EXPECT_EQ(modeOf(file), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PrivateModeTest,
                         ::testing::Values(PrivateModeCase{"new file umask 022", 022, -1},
                                           PrivateModeCase{"new file umask 0", 0, -1},
                                           PrivateModeCase{"new file umask 0277", 0277, -1},
                                           PrivateModeCase{"replaces 0644", 022, 0644},
                                           PrivateModeCase{"replaces 0666", 0, 0666},
                                           PrivateModeCase{"replaces 0400", 022, 0400}),
                         [](const ::testing::TestParamInfo<PrivateModeCase>& p) {
                             return nameOf(p.param.what);
                         });

// --- a folder that takes no new file --------------------------------------------------------------------

TEST_F(FilesTest, ChosenFileInAFolderWithoutWritePermissionIsWrittenInPlace) {
    // As root the folder's permission would not stop anything, so the save runs as "nobody" then: the
    // folder belongs to root, the file to nobody. As an ordinary user, the user's own folder is made
    // read-only.
    const bool root = ::geteuid() == 0;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path folder = dir.path() / "readonly";
    fs::create_directory(folder);
    const std::string chosen = (folder / "export.log").string();
    WriteWholeFile(chosen, "an old and longer content");
    if (root) {
        ASSERT_EQ(::chown(chosen.c_str(), testsupport::NobodyId, testsupport::NobodyId), 0);
    }
    ::chmod(folder.c_str(), root ? 0755 : 0555);
    const ino_t inode = inodeOf(chosen);

    auto run = RunInChild(
        [&] {
            FileResult written = WriteChosenFile(chosen, "new");
            return std::string(written.ok ? "ok" : "failed") + "|" + written.error;
        },
        5000, true);
    ::chmod(folder.c_str(), 0755);
    if (!run.droppedUser)
        GTEST_SKIP() << "cannot run a child as uid 65534 here";
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.output, "ok|");
    EXPECT_EQ(ReadWholeFile(chosen), "new");
    EXPECT_EQ(inodeOf(chosen), inode);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"export.log"});
}

TEST(SplitLinesTest, EveryLineEndCounts) {
    struct Case {
        std::string text;
        std::vector<std::string_view> lines;
    };
    for (const Case& c : {Case{"a\r\nb\nc\rd", {"a", "b", "c", "d"}}, Case{"a\r\n\r\n", {"a", ""}},
                          Case{"", {}}, Case{"\n", {""}}, Case{"x", {"x"}}, Case{"a\r", {"a"}}})
        EXPECT_EQ(SplitLines(c.text), c.lines) << c.text;
}

} // namespace
