/*
 * Writes, reads and removes key files on the real file system and checks the resulting status,
 * key, file mode and German error sentence. The fixture gives a test its own temporary folder, a
 * path in it and a newly generated key, so tests share no state. Most of the reading rules sit in
 * one table that rewrites the file for each row; links, folders and unreadable files have tests of
 * their own. Error texts from refused reads and failed writes are also searched for pieces of the
 * key.
 */
#include "signing/base32.h"
#include "signing/key.h"
#include "stage/childprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace signing;
using testsupport::ReadWholeFile;
using testsupport::TempDir;
using testsupport::WriteWholeFile;

namespace {

// The mask drops the file type bits but keeps setuid, setgid and sticky, so a comparison with 0600
// fails if one of those is set. When stat fails, the zeroed struct makes the result 0.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// AnUnreadableFileIsBadWithTheReason compares against the word "Bad" from here, so these names are
// more than message decoration.
const char* statusName(KeyFile::Status s) {
    return s == KeyFile::Status::Missing ? "Missing" : s == KeyFile::Status::Loaded ? "Loaded" : "Bad";
}

// Neither the key's text (in any of the forms a person would see) nor its octets in an error.
void expectNoKeyIn(const std::string& error, const Key& key) {
    // The text has 52 characters, so substr(44) below is its last 8. Searching for both ends also
    // catches an error that quotes just the start or the tail of the key.
    const std::string text = Base32(key);
    EXPECT_EQ(error.find(text.substr(0, 8)), std::string::npos) << error;
    EXPECT_EQ(error.find(text.substr(44)), std::string::npos) << error;
    EXPECT_EQ(error.find(GroupedKeyText(key).substr(0, 9)), std::string::npos) << error;
    // Building the string from an iterator range keeps octets of value 0, where a C string would
    // stop.
    EXPECT_EQ(error.find(std::string(key.begin(), key.begin() + 8)), std::string::npos) << error;
}

class KeyFileTest : public ::testing::Test {
protected:
    TempDir dir;
    // Initialised from dir, so dir has to stay declared above it.
    std::string path = dir.file("Ringcast_Server.key");
    Key key = GenerateKey();
};

} // namespace

TEST_F(KeyFileTest, WrittenKeyReadsBackFromAPrivateFile) {
    const stage::FileResult written = WriteKeyFile(path, key);
    ASSERT_TRUE(written) << written.error;
    EXPECT_EQ(modeOf(path), 0600u);
    // On disk the key is the plain ungrouped text with a single LF, although the reader takes
    // other forms too.
    EXPECT_EQ(ReadWholeFile(path), Base32(key) + "\n");
    const KeyFile read = ReadKeyFile(path);
    EXPECT_EQ(read.status, KeyFile::Status::Loaded) << read.error;
    EXPECT_EQ(read.key, key);
    EXPECT_EQ(read.error, "");
}

// The file already exists with mode 0644 here, so a mode passed when creating a file would not be
// enough to make it private.
TEST_F(KeyFileTest, ReplacingAFileThatOthersCouldReadLeavesItPrivate) {
    WriteWholeFile(path, "old content");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const stage::FileResult written = WriteKeyFile(path, key);
    ASSERT_TRUE(written) << written.error;
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(ReadKeyFile(path).key, key);
}

TEST_F(KeyFileTest, ANewFileIsPrivateWhateverTheUmask) {
    // With umask 0 nothing is masked out, so 0600 can come only from the writer. The umask belongs
    // to the whole process and is put back before the first ASSERT, which could leave the function
    // early.
    const mode_t previous = ::umask(0);
    const stage::FileResult written = WriteKeyFile(path, key);
    ::umask(previous);
    ASSERT_TRUE(written) << written.error;
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(KeyFileTest, RemovedFileIsMissingAndRemovingAgainIsFine) {
    ASSERT_TRUE(WriteKeyFile(path, key));
    const stage::FileResult removed = RemoveKeyFile(path);
    ASSERT_TRUE(removed) << removed.error;
    EXPECT_EQ(ReadKeyFile(path).status, KeyFile::Status::Missing);
    // Removing what is already gone counts as success.
    EXPECT_TRUE(RemoveKeyFile(path));
}

TEST_F(KeyFileTest, ReadingTable) {
    const std::string text = Base32(key);
    std::string lowered = GroupedKeyText(key);
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The same key with one fill bit set in the last character (52 characters carry 4 beyond 256 bits).
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string fillBit = text;
    // The last character holds 1 key bit and 4 fill bits, so with empty fill bits it is 'A' (index
    // 0) or 'Q' (index 16); setting the lowest bit turns it into 'B' or 'R'.
    fillBit[51] = alphabet[alphabet.find(fillBit[51]) | 1];

    struct Case {
        const char* what;
        std::optional<std::string> content; // nullopt: no file
        mode_t mode;
        KeyFile::Status status;
        const char* errorPart; // for Bad: a piece of the sentence
    };
    const std::string own = "Die Schlüsseldatei \"" + path + "\"";
    // The rows with a wrong mode hold a valid key, so the mode alone must cause the refusal.
    // errorPart is looked at only for Bad.
    const Case cases[] = {
        {"no file", std::nullopt, 0600, KeyFile::Status::Missing, ""},
        {"with LF", text + "\n", 0600, KeyFile::Status::Loaded, ""},
        {"with CR LF", text + "\r\n", 0600, KeyFile::Status::Loaded, ""},
        {"without a line end", text, 0600, KeyFile::Status::Loaded, ""},
        {"grouped", GroupedKeyText(key) + "\n", 0600, KeyFile::Status::Loaded, ""},
        {"grouped, lower case, tabs and dashes", "\t" + lowered + " -\r\n", 0600, KeyFile::Status::Loaded,
         ""},
        {"stricter than 0600", text, 0400, KeyFile::Status::Loaded, ""},
        {"empty", "", 0600, KeyFile::Status::Bad, " ist leer."},
        {"only a line end", "\r\n", 0600, KeyFile::Status::Bad, " ist leer."},
        {"51 characters", text.substr(0, 51) + "\n", 0600, KeyFile::Status::Bad, "gefunden wurden 51."},
        {"53 characters", text + "A\n", 0600, KeyFile::Status::Bad, "gefunden wurden 53."},
        {"a 1 in it", "1" + text.substr(1), 0600, KeyFile::Status::Bad, "ungültige Zeichen"},
        {"padding", text + "====", 0600, KeyFile::Status::Bad, "ungültige Zeichen"},
        {"two lines", text + "\n" + text + "\n", 0600, KeyFile::Status::Bad, "ungültige Zeichen"},
        {"fill bit set", fillBit, 0600, KeyFile::Status::Bad, "keinen gültigen Schlüssel"},
        {"mode 0640", text, 0640, KeyFile::Status::Bad,
         " ist auch für andere Benutzer zugänglich (Rechte 0640)"},
        {"mode 0604", text, 0604, KeyFile::Status::Bad, "(Rechte 0604); erlaubt ist nur 0600"},
        {"mode 0620", text, 0620, KeyFile::Status::Bad, "(Rechte 0620)"},
    };
    for (const Case& c : cases) {
        // A 0400 file left by an earlier row could not be overwritten by an ordinary user.
        // Removing a path that does not exist is no error, so the first row passes through here as
        // well.
        std::filesystem::remove(path);
        if (c.content) {
            WriteWholeFile(path, *c.content);
            // Set explicitly so that the umask has no influence on the mode under test.
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        const KeyFile read = ReadKeyFile(path);
        EXPECT_EQ(read.status, c.status) << c.what << ": " << statusName(read.status) << " " << read.error;
        if (c.status == KeyFile::Status::Loaded)
            EXPECT_EQ(read.key, key) << c.what;
        else
            EXPECT_EQ(read.key, Key{}) << c.what;
        if (c.status == KeyFile::Status::Bad) {
            // rfind with position 0 can match only at the start, so this checks that the sentence
            // begins with the file's name.
            EXPECT_EQ(read.error.rfind(own, 0), 0u) << c.what << ": " << read.error;
            EXPECT_NE(read.error.find(c.errorPart), std::string::npos) << c.what << ": " << read.error;
        } else {
            EXPECT_EQ(read.error, "") << c.what;
        }
        expectNoKeyIn(read.error, key);
    }
}

TEST_F(KeyFileTest, ALinkCountsByWhatItPointsTo) {
    // A link to a key file elsewhere is read through; a link whose target is gone is a key that was meant to
    // be there and cannot be read, never "no key".
    ASSERT_TRUE(WriteKeyFile(dir.file("shared.key"), key));
    // A relative target is resolved from the folder of the link, so this names the file written
    // just above.
    ASSERT_EQ(::symlink("shared.key", path.c_str()), 0);
    EXPECT_EQ(ReadKeyFile(path).status, KeyFile::Status::Loaded);
    ASSERT_EQ(::unlink(dir.file("shared.key").c_str()), 0);
    // Following a dangling link fails with ENOENT, the same as a path with nothing there, so that
    // error alone cannot decide between Missing and Bad.
    const KeyFile dangling = ReadKeyFile(path);
    EXPECT_EQ(dangling.status, KeyFile::Status::Bad);
    EXPECT_NE(dangling.error.find(path), std::string::npos) << dangling.error;
}

TEST_F(KeyFileTest, AFolderIsNoKeyFile) {
    std::filesystem::create_directory(path);
    const KeyFile read = ReadKeyFile(path);
    EXPECT_EQ(read.status, KeyFile::Status::Bad);
    EXPECT_EQ(read.error.rfind("Die Datei \"" + path + "\" konnte nicht gelesen werden: ", 0), 0u)
        << read.error;
}

TEST_F(KeyFileTest, AnUnreadableFileIsBadWithTheReason) {
    ASSERT_TRUE(WriteKeyFile(path, key));
    // Root reads anything, so then the reading runs as "nobody"; for anyone else mode 000 is enough.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    // The other user must be able to search the folder; otherwise the folder would cause the
    // failure and not the mode of the file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    auto run = testsupport::RunInChild(
        [&] {
            const KeyFile read = ReadKeyFile(path);
            // Status and error are joined into one string because the child's variables are not
            // visible to the parent.
            return std::string(statusName(read.status)) + "|" + read.error;
        },
        5000, true);
    if (!run.droppedUser)
        GTEST_SKIP() << "cannot run a child as uid 65534 here";
    ASSERT_TRUE(run.finished);
    const std::string start = "Bad|Die Datei \"" + path + "\" konnte nicht gelesen werden: ";
    EXPECT_EQ(run.output.rfind(start, 0), 0u) << run.output;
    // The reason comes after the colon. Only its presence is checked, not its wording.
    EXPECT_GT(run.output.size(), start.size()) << "no reason: " << run.output;
    expectNoKeyIn(run.output, key);
}

TEST_F(KeyFileTest, AFailedWriteNamesTheFileButNotTheKey) {
    // The parent folder does not exist and the writer is expected to fail rather than create it.
    const std::string inMissingFolder = dir.file("no-such-folder/Ringcast_Server.key");
    const stage::FileResult written = WriteKeyFile(inMissingFolder, key);
    ASSERT_FALSE(written);
    EXPECT_EQ(
        written.error.rfind("Die Datei \"" + inMissingFolder + "\" konnte nicht gespeichert werden: ", 0), 0u)
        << written.error;
    expectNoKeyIn(written.error, key);
}
