// The phone book file format, the nine index forms and the lookup with its cache.
#include "server/phonebook.h"
#include "stage/childprocess.h"
#include "stage/settings.h"
#include "support/tempdir.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace ringcast::server;
using testsupport::ReadWholeFile;
using testsupport::TempDir;
using testsupport::WriteWholeFile;

namespace {

TEST(PhoneBookLine, EntryLineAndBothSplits) {
    std::string line = EntryLine({"49", "177", "1234567", "Hans &#34;Hansi&#34; M\xFCller"});
    EXPECT_EQ(line, "\"49\",\"177\",\"1234567\",\"Hans &#34;Hansi&#34; M\xFCller\"");
    EntryFields f = SplitEntryLine(line);
    EXPECT_EQ(f.land, "49");
    EXPECT_EQ(f.vorwahl, "177");
    EXPECT_EQ(f.rufnummer, "1234567");
    EXPECT_EQ(f.anrufer, "Hans &#34;Hansi&#34; M\xFCller");
    EXPECT_EQ(SplitEntryLineForEditor(line).anrufer, f.anrufer);

    // The index stops the name at the next double quote; the editor only drops the last character.
    EXPECT_EQ(SplitEntryLine("\"1\",\"2\",\"3\",\"a\"b\"").anrufer, "a");
    EXPECT_EQ(SplitEntryLineForEditor("\"1\",\"2\",\"3\",\"a\"b\"").anrufer, "a\"b");
}

TEST(PhoneBookLine, LinesWithoutSeparatorsGivePartialFields) {
    EntryFields f = SplitEntryLine("\"49\",\"177");
    EXPECT_EQ(f.land, "49");
    EXPECT_EQ(f.vorwahl, "177");
    EXPECT_EQ(f.rufnummer, "");
    EXPECT_EQ(f.anrufer, "");
    f = SplitEntryLine("");
    EXPECT_EQ(f.land + f.vorwahl + f.rufnummer + f.anrufer, "");
}

TEST(PhoneBookLine, RowFieldsForDrawing) {
    struct Case {
        std::string row;
        std::vector<std::string> fields;
    };
    for (const Case& c :
         {Case{"\"49\",\"177\",\"1234567\",\"Hans, M.\"", {"49", "177", "1234567", "Hans, M."}},
          Case{"\"1\",\"2\"", {"1", "2"}}, Case{"a,b,,c", {"a", "b", "", "c"}},
          Case{"\"1\",\"2\",\"3\",\"4\",\"5\"", {"1", "2", "3", "4", "5"}}, Case{"\"x\"\"y\"", {"x\"y"}},
          Case{"", {}}}) {
        EXPECT_EQ(SplitRowFields(c.row), c.fields) << c.row;
    }
}

TEST(PhoneBookLine, QuotesAndLines) {
    EXPECT_EQ(EncodeQuotes("a\"b\"\""), "a&#34;b&#34;&#34;");
    EXPECT_EQ(DecodeQuotes("a&#34;b&#34&#34;"), "a\"b&#34\"");
    EXPECT_EQ(SplitTextLines("a\r\nb\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(SplitTextLines("a\r\n\r\n"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(JoinCrLf({"a", "b"}), "a\r\nb\r\n");
}

TEST(PhoneBookIndexContent, NineFormsInOrder) {
    EXPECT_EQ(PhoneBookIndex::IndexContent({"\"49\",\"201\",\"12345\",\"Anna\""}), "4920112345=Anna\r\n"
                                                                                   "+4920112345=Anna\r\n"
                                                                                   "+49020112345=Anna\r\n"
                                                                                   "+004920112345=Anna\r\n"
                                                                                   "+0049020112345=Anna\r\n"
                                                                                   "004920112345=Anna\r\n"
                                                                                   "0049020112345=Anna\r\n"
                                                                                   "020112345=Anna\r\n"
                                                                                   "12345=Anna\r\n");
}

class IndexTest : public ::testing::Test {
protected:
    std::string lst() const { return dir.file("Ringcast_Server.lst"); }
    TempDir dir;
    PhoneBookIndex index{dir.file("Ringcast_Server.lst")};
};

TEST_F(IndexTest, EveryFormFindsTheCallerAndNothingElseDoes) {
    index.rebuild({"\"49\",\"177\",\"1234567\",\"Hans &#34;Hansi&#34;\""});
    for (const char* caller :
         {"491771234567", "+491771234567", "+4901771234567", "+00491771234567", "+004901771234567",
          "00491771234567", "004901771234567", "01771234567", "1234567"})
        EXPECT_EQ(index.anrufer_suchen(caller), "Hans \"Hansi\"") << caller;
    for (const char* caller : {"1771234567", "0177 1234567", "0177-1234567", "", "123456", "+49 1771234567"})
        EXPECT_EQ(index.anrufer_suchen(caller), "") << caller;
}

TEST_F(IndexTest, FirstEntryInFileOrderWins) {
    index.rebuild({"\"49\",\"30\",\"555\",\"Berlin\"", "\"49\",\"40\",\"555\",\"Hamburg\""});
    EXPECT_EQ(index.anrufer_suchen("555"), "Berlin");
    EXPECT_EQ(index.anrufer_suchen("040555"), "Hamburg");
}

TEST_F(IndexTest, LookupFollowsTheFileOnDisk) {
    index.rebuild({"\"49\",\"30\",\"555\",\"Alt\""});
    EXPECT_EQ(index.anrufer_suchen("555"), "Alt");
    EXPECT_TRUE(index.lastLookupFromTable());
    // Replaced behind our back, with the same size: still seen (another file).
    WriteWholeFile(index.path(), "555=Neu\r\n");
    EXPECT_EQ(index.anrufer_suchen("555"), "Neu");
    EXPECT_FALSE(index.lastLookupFromTable());
    // A name may hold "=": everything after the first one is the name.
    WriteWholeFile(index.path(), "x\r\n555=a=b\r\n");
    EXPECT_EQ(index.anrufer_suchen("555"), "a=b");
    std::filesystem::remove(index.path());
    EXPECT_EQ(index.anrufer_suchen("555"), "");
}

TEST_F(IndexTest, TableAndFileScanAgree) {
    // Odd books included: empty lines, missing separators, "=" inside fields, repeated numbers.
    std::vector<std::string> book = {"\"49\",\"30\",\"555\",\"A=B\"",
                                     "",
                                     "\"49\",\"40\"",
                                     "\"1\",\"2\",\"555\",\"C\"",
                                     "\"49\",\"30\",\"555\",\"Zweiter\"",
                                     "\"7\",\"8\",\"9\",\"x\"y\""};
    std::vector<std::string> callers = {"555",    "4930555", "+4930555", "+49030555", "030555", "12555",
                                        "+1555",  "",        "+",        "0",         "+00",    "0040",
                                        "494040", "9",       "+7089",    "0089",      "x"};
    for (bool withEquals : {false, true}) {
        if (withEquals)
            book.push_back("\"4=9\",\"1\",\"2\",\"Gleich\""); // the table cannot answer for this book
        index.rebuild(book);
        std::vector<std::string> fromIndex;
        for (const std::string& c : callers)
            fromIndex.push_back(index.anrufer_suchen(c));
        EXPECT_EQ(index.lastLookupFromTable(), !withEquals);
        // The same file read by a fresh lookup that has no table.
        PhoneBookIndex scanner(index.path());
        for (std::size_t i = 0; i < callers.size(); ++i) {
            EXPECT_EQ(scanner.anrufer_suchen(callers[i]), fromIndex[i]) << callers[i];
            EXPECT_FALSE(scanner.lastLookupFromTable());
        }
    }
    EXPECT_EQ(index.anrufer_suchen("555"), "A=B");
    // The key ends at the first "=", the rest of the line is the name.
    EXPECT_EQ(index.anrufer_suchen("+4=912"), "");
    EXPECT_EQ(index.anrufer_suchen("+4"), "912=Gleich");
}

TEST_F(IndexTest, IndexFileIsWhatTheRebuildWrote) {
    std::vector<std::string> book = {"\"49\",\"201\",\"12345\",\"Anna\"", "\"1\",\"2\",\"3\",\"B\""};
    index.rebuild(book);
    EXPECT_EQ(ReadWholeFile(index.path()), PhoneBookIndex::IndexContent(book));
}

TEST_F(IndexTest, HundredThousandEntriesStayFast) {
    std::vector<std::string> book;
    book.reserve(100000);
    for (int i = 0; i < 100000; ++i)
        book.push_back(EntryLine({"49", std::to_string(200 + i % 700), std::to_string(1000000 + i),
                                  "Teilnehmer Nummer " + std::to_string(i)}));
    auto start = std::chrono::steady_clock::now();
    index.rebuild(book);
    auto rebuilt = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        int n = (i * 97) % 100000;
        ASSERT_EQ(index.anrufer_suchen("+49" + std::to_string(200 + n % 700) + std::to_string(1000000 + n)),
                  "Teilnehmer Nummer " + std::to_string(n));
    }
    auto looked = std::chrono::steady_clock::now();
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "rebuild " << ms(rebuilt - start) << " ms, 1000 lookups " << ms(looked - rebuilt) << " ms\n";
    // Generous bounds: the sanitizer build runs several times slower than a normal one.
    EXPECT_LT(ms(rebuilt - start), 5000);
    EXPECT_LT(ms(looked - rebuilt), 2000);
}

TEST(LinesFile, ReadWriteAndDelete) {
    TempDir dir;
    std::string path = dir.file("Ringcast_Server.tel");
    EXPECT_EQ(ReadLinesFile(path).status, LinesFile::Status::Missing);
    WriteLinesFile(path, {"a", "b"}, true);
    EXPECT_EQ(ReadWholeFile(path), "a\r\nb\r\n");
    LinesFile file = ReadLinesFile(path);
    EXPECT_EQ(file.status, LinesFile::Status::Loaded);
    EXPECT_EQ(file.lines, (std::vector<std::string>{"a", "b"}));
    WriteLinesFile(path, std::vector<std::string>{}, false);
    EXPECT_EQ(ReadWholeFile(path), "");
    WriteLinesFile(path, std::vector<std::string>{}, true);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + "-"));
    EXPECT_EQ(ReadLinesFile(dir.path().string()).status, LinesFile::Status::Unreadable);
}

} // namespace

namespace {

// --- the phone book's files on the file module ----------------------------------------------------------

class PhoneBookFilesTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string tel = dir.file("Ringcast_Server.tel");
    std::string lst = dir.file("Ringcast_Server.lst");
};

TEST_F(PhoneBookFilesTest, FilesThatAreNotFilesCannotBeReadAndSayWhy) {
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    for (const std::string& target : {std::string("/dev/zero"), dir.file("fifo")}) {
        std::filesystem::remove(tel);
        std::filesystem::create_symlink(target, tel);
        // With a time limit: /dev/zero used to be read until the memory ran out, a FIFO waited for a
        // writer for ever.
        auto run = testsupport::RunInChild([&] {
            LinesFile file = ReadLinesFile(tel);
            return std::string(file.status == LinesFile::Status::Unreadable ? "Unreadable|" : "other|") +
                   file.error;
        });
        ASSERT_TRUE(run.finished) << target << ": the read hung or crashed";
        EXPECT_EQ(run.output,
                  "Unreadable|Die Datei \"" + tel + "\" konnte nicht gelesen werden: keine gewöhnliche Datei")
            << target;
    }
}

// The ways the phone book's own files are written.
struct BookWrite {
    const char* what;
    const char* file;
    std::function<void(const std::string& path)> write;
};

void PrintTo(const BookWrite& c, std::ostream* os) {
    *os << c.what;
}

class BookWriteTest : public PhoneBookFilesTest, public ::testing::WithParamInterface<BookWrite> {};

TEST_P(BookWriteTest, ForeignEntryAtTheTemporaryIsLeftAloneAndTheErrorNamesTheFile) {
    const BookWrite& c = GetParam();
    const std::string path = dir.file(c.file);
    const std::string victim = dir.file("victim");
    WriteWholeFile(path, "old\r\n");
    WriteWholeFile(victim, "someone else's");
    std::filesystem::create_symlink(victim, path + "-");
    try {
        c.write(path);
        ADD_FAILURE() << c.what << ": no error";
    } catch (const stage::FileIoError& e) {
        EXPECT_EQ(
            std::string(e.what()).rfind("Die Datei \"" + path + "\" konnte nicht gespeichert werden: ", 0),
            0u)
            << e.what();
        EXPECT_EQ(std::string(e.what()).find(path + "-"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadWholeFile(victim), "someone else's") << c.what;
    EXPECT_EQ(ReadWholeFile(path), "old\r\n") << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Writes, BookWriteTest,
    ::testing::Values(
        BookWrite{"phone book", "Ringcast_Server.tel",
                  [](const std::string& p) { WriteLinesFile(p, {"\"49\",\"30\",\"1\",\"A\""}, true); }},
        BookWrite{"MSN list", "Ringcast_Server.msn",
                  [](const std::string& p) { WriteLinesFile(p, {"4711"}, true); }},
        BookWrite{"index rebuild", "Ringcast_Server.lst",
                  [](const std::string& p) { PhoneBookIndex(p).rebuild({"\"49\",\"30\",\"1\",\"A\""}); }}),
    [](const ::testing::TestParamInfo<BookWrite>& p) { return std::string(p.param.file).substr(16); });

TEST_F(PhoneBookFilesTest, RemovingTheBookSaysWhyInGerman) {
    std::filesystem::create_directory(tel);
    try {
        WriteLinesFile(tel, std::vector<std::string>{}, true);
        ADD_FAILURE() << "a folder was removed";
    } catch (const stage::FileIoError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Die Datei \"" + tel + "\" konnte nicht gelöscht werden: " + std::strerror(EISDIR));
    }
    EXPECT_TRUE(std::filesystem::is_directory(tel));
}

TEST_F(PhoneBookFilesTest, ChosenFileLeavesItsNeighboursAlone) {
    const std::string chosen = dir.file("export.tel");
    WriteWholeFile(chosen + "-", "the user's own file");
    WriteChosenLinesFile(chosen, std::vector<std::string>{"\"49\",\"30\",\"1\",\"A\""});
    EXPECT_EQ(ReadWholeFile(chosen), "\"49\",\"30\",\"1\",\"A\"\r\n");
    EXPECT_EQ(ReadWholeFile(chosen + "-"), "the user's own file");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

} // namespace

namespace {

// --- an index that cannot be read -----------------------------------------------------------------------

class UnreadableIndexTest : public IndexTest {
protected:
    void SetUp() override {
        // Lookups in a child that runs as "nobody" must reach the index.
        ::chmod(dir.path().c_str(), 0755);
        index.rebuild({"\"49\",\"30\",\"555\",\"Berlin\""});
        ASSERT_EQ(index.anrufer_suchen("555"), "Berlin");
        ASSERT_TRUE(index.lastLookupFromTable());
    }
    // The lookup as an ordinary user would make it (root reads files of mode 000), in a child that has
    // this index object with its table, as the server has.
    std::string lookupAsNobody(const std::string& caller) {
        auto run =
            testsupport::RunInChild([&] { return "name=" + index.anrufer_suchen(caller); }, 5000, true);
        if (!run.droppedUser)
            return "cannot run as nobody";
        EXPECT_TRUE(run.finished) << "the lookup hung or failed";
        return run.output;
    }
};

TEST_F(UnreadableIndexTest, PermissionsTakenAwayGiveNoName) {
    // chmod changes neither device, inode, size nor modification time.
    ::chmod(lst().c_str(), 0);
    std::string answer = lookupAsNobody("555");
    if (answer == "cannot run as nobody")
        GTEST_SKIP() << "cannot run a child as uid 65534 here";
    EXPECT_EQ(answer, "name=");
    ::chmod(lst().c_str(), 0644);
    EXPECT_EQ(lookupAsNobody("555"), "name=Berlin");
}

TEST_F(UnreadableIndexTest, ChangeWithTheOldSizeAndModificationTimeIsSeen) {
    // The same bytes count, written into the same file, and the modification time put back: only the
    // change time tells.
    struct stat before {};
    ASSERT_EQ(::stat(lst().c_str(), &before), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // past the file system's clock tick
    std::string content = ReadWholeFile(lst());
    for (std::size_t at = content.find("Berlin"); at != std::string::npos; at = content.find("Berlin", at))
        content.replace(at, 6, "Bremen");
    WriteWholeFile(lst(), content);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, lst().c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(lst().c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(index.anrufer_suchen("555"), "Bremen");
    EXPECT_FALSE(index.lastLookupFromTable());
}

struct NotAnIndex {
    const char* what;
    std::function<void(const std::string& lst)> make;
};

void PrintTo(const NotAnIndex& c, std::ostream* os) {
    *os << c.what;
}

class NotAnIndexTest : public UnreadableIndexTest, public ::testing::WithParamInterface<NotAnIndex> {};

TEST_P(NotAnIndexTest, GivesNoNameAtOnce) {
    std::filesystem::remove(lst());
    GetParam().make(lst());
    // In a child with a time limit: a FIFO used to be waited on, /dev/zero read until the memory ran out.
    auto run = testsupport::RunInChild([&] { return "name=" + index.anrufer_suchen("555"); }, 5000);
    ASSERT_TRUE(run.finished) << GetParam().what << ": the lookup hung, failed or crashed";
    EXPECT_EQ(run.output, "name=") << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, NotAnIndexTest,
    ::testing::Values(
        NotAnIndex{"missing", [](const std::string&) {}},
        NotAnIndex{"folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
        NotAnIndex{"FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
        NotAnIndex{"link to /dev/zero",
                   [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }}),
    [](const ::testing::TestParamInfo<NotAnIndex>& p) { return std::string(p.param.what).substr(0, 4); });

TEST_F(IndexTest, ReadErrorAfterOpeningIsAFailureNotAnEmptyName) {
    // /proc/self/mem is a regular file that opens, and whose first read at offset 0 (never mapped)
    // fails with EIO: a real read error from the kernel, at the point where the scan reads its next piece.
    std::filesystem::create_symlink("/proc/self/mem", index.path());
    try {
        std::string name = index.anrufer_suchen("555");
        ADD_FAILURE() << "a read error answered \"" << name << "\"";
    } catch (const stage::FileIoError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Die Datei \"" + index.path() + "\" konnte nicht gelesen werden: " + std::strerror(EIO));
    }
}

} // namespace
