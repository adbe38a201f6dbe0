// The broker's address as the user types it, and the password file beside the program.
#include "mqtt/settings.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace mqtt;
using testsupport::TempDir;

// Accepted ports run from 1 to 65535, so "host:1" and "[fe80::1%eth0]:65535" pass while "host:0"
// and "host:65536" fail. Brackets are taken off the host, and only an IPv6 address may stand in
// them: "[host]:1883" is refused. Without brackets, several colons mean the whole text is the
// host, so "2001:db8::1" yields no port.
TEST(BrokerAddress, Table) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        // Zero stands for an address typed without a port; "host:0" is refused, so the two can't
        // be confused. In rows with ok false, host and port are not compared.
        std::uint16_t port;
    } cases[] = {
        {"broker", true, "broker", 0},
        {"broker.example.org:1884", true, "broker.example.org", 1884},
        {"192.168.1.5:8883", true, "192.168.1.5", 8883},
        {"[::1]", true, "::1", 0},
        {"[::1]:1883", true, "::1", 1883},
        {"[fe80::1%eth0]:65535", true, "fe80::1%eth0", 65535},
        {"2001:db8::1", true, "2001:db8::1", 0},
        {"host:1", true, "host", 1},
        {"", false, "", 0},
        {":1883", false, "", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:99999999999", false, "", 0},
        {"host:-1", false, "", 0},
        {"host:18a3", false, "", 0},
        {"host: 1883", false, "", 0},
        {"my host", false, "", 0},
        {"host\n", false, "", 0},
        {"[::1", false, "", 0},
        {"[::1]x", false, "", 0},
        {"[::1]:", false, "", 0},
        {"[]:1883", false, "", 0},
        {"[host]:1883", false, "", 0},
        {"a]b:1", false, "", 0},
    };
    for (const Case& c : cases) {
        const std::optional<BrokerAddress> parsed = ParseBrokerAddress(c.text);
        // Must be an ASSERT: going on after a mismatch could dereference an empty optional below.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(parsed->host, c.host) << c.text;
            EXPECT_EQ(parsed->port, c.port) << c.text;
        }
    }
}

// The steps change one settings object in turn. While port is still 0 the TLS flag picks 1883 or
// 8883; once 1884 is set, switching TLS off again no longer matters.
TEST(BrokerAddress, DefaultPortDependsOnTls) {
    BrokerSettings s;
    EXPECT_EQ(EffectivePort(s), 1883);
    s.tls = true;
    EXPECT_EQ(EffectivePort(s), 8883);
    s.port = 1884;
    EXPECT_EQ(EffectivePort(s), 1884);
    s.tls = false;
    EXPECT_EQ(EffectivePort(s), 1884);
}

namespace {

// Also serves as the needle when error texts are searched for a leaked password, so it must not
// turn up in a path or message by chance.
const std::string Secret = "geheim-Passw0rt";

// The explicit chmod makes the mode exact whatever the process umask is. A failing ASSERT here
// leaves only this helper, not the test that called it.
void WriteWithMode(const std::string& path, const std::string& content, mode_t mode) {
    testsupport::WriteWholeFile(path, content);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

} // namespace

// One line ending, "\n" or "\r\n", is cut off, while blanks at either end belong to the password.
// Any permission bit for group or others makes the file Bad, yet a read-only 0400 is fine. The
// longest content accepted here is 65535 bytes; one more is "zu lang".
TEST(PasswordFile, Table) {
    TempDir dir;
    const std::string path = dir.file("mqttpasswort");
    struct Case {
        std::string content;
        mode_t mode;
        PasswordFile::Status status;
        std::string password;
        std::string errorPart;
    } cases[] = {
        {Secret + "\n", 0600, PasswordFile::Status::Loaded, Secret, ""},
        {Secret, 0600, PasswordFile::Status::Loaded, Secret, ""},
        {Secret + "\r\n", 0400, PasswordFile::Status::Loaded, Secret, ""},
        {" mit Leerzeichen ", 0600, PasswordFile::Status::Loaded, " mit Leerzeichen ", ""},
        {"Pässwort\n", 0600, PasswordFile::Status::Loaded, "Pässwort", ""},
        {Secret + "\n", 0640, PasswordFile::Status::Bad, "", "Rechte 0640"},
        {Secret + "\n", 0604, PasswordFile::Status::Bad, "", "Rechte 0604"},
        {Secret + "\n", 0666, PasswordFile::Status::Bad, "", "nur 0600"},
        {"", 0600, PasswordFile::Status::Bad, "", "ist leer"},
        {"\n", 0600, PasswordFile::Status::Bad, "", "ist leer"},
        {Secret + "\n" + Secret + "\n", 0600, PasswordFile::Status::Bad, "", "mehr als eine Zeile"},
        {Secret + "\r" + Secret, 0600, PasswordFile::Status::Bad, "", "mehr als eine Zeile"},
        {Secret + "\t" + Secret, 0600, PasswordFile::Status::Bad, "", "Steuerzeichen"},
        {std::string(65536, 'x'), 0600, PasswordFile::Status::Bad, "", "zu lang"},
        {std::string(65535, 'x'), 0600, PasswordFile::Status::Loaded, std::string(65535, 'x'), ""},
    };
    for (const Case& c : cases) {
        // Each row starts without a file, because the unlink at the end removes the previous one;
        // the 0400 row would otherwise leave one its owner may not open for writing.
        WriteWithMode(path, c.content, c.mode);
        const PasswordFile file = ReadPasswordFile(path);
        // Keeps a failure message short for the rows with 65535 or more characters.
        const std::string shown = c.content.substr(0, 40);
        EXPECT_EQ(file.status, c.status) << shown;
        EXPECT_EQ(file.password, c.password) << shown;
        if (c.status == PasswordFile::Status::Bad) {
            EXPECT_NE(file.error.find(c.errorPart), std::string::npos) << file.error;
            EXPECT_NE(file.error.find(path), std::string::npos) << file.error;
            // The error may name the path but must never quote the content.
            EXPECT_EQ(file.error.find(Secret), std::string::npos) << file.error;
        }
        ::unlink(path.c_str());
    }
}

TEST(PasswordFile, MissingFolderAndLink) {
    TempDir dir;
    EXPECT_EQ(ReadPasswordFile(dir.file("nichtda")).status, PasswordFile::Status::Missing);
    const PasswordFile folder = ReadPasswordFile(dir.path().string());
    EXPECT_EQ(folder.status, PasswordFile::Status::Bad);
    EXPECT_FALSE(folder.error.empty());
    // A link to a good file is read through; a dangling one was meant to give a password and cannot.
    WriteWithMode(dir.file("ziel"), Secret + "\n", 0600);
    ASSERT_EQ(::symlink(dir.file("ziel").c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(ReadPasswordFile(dir.file("link")).password, Secret);
    // "weg" is never created. Opening such a link fails just as for an absent file, yet the result
    // must be Bad and not Missing, and the error must name the link.
    ASSERT_EQ(::symlink(dir.file("weg").c_str(), dir.file("kaputt").c_str()), 0);
    const PasswordFile dangling = ReadPasswordFile(dir.file("kaputt"));
    EXPECT_EQ(dangling.status, PasswordFile::Status::Bad);
    EXPECT_NE(dangling.error.find(dir.file("kaputt")), std::string::npos) << dangling.error;
}

TEST(PasswordFile, WrittenPrivateAndReadBack) {
    TempDir dir;
    const std::string path = dir.file("mqttpasswort");
    // An older file that others could read is replaced by a private one.
    WriteWithMode(path, "alt\n", 0644);
    // With an empty umask nothing is masked out of the mode, so 0600 has to come from the writer
    // itself. The old mask is put back before the first ASSERT, so a failure can't leave it
    // changed for later tests.
    const mode_t oldMask = ::umask(0);
    const stage::FileResult written = WritePasswordFile(path, Secret);
    ::umask(oldMask);
    ASSERT_TRUE(written.ok) << written.error;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, which must be clear
    // as well.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(testsupport::ReadWholeFile(path), Secret + "\n");
    EXPECT_EQ(ReadPasswordFile(path).password, Secret);

    // Each of these would not survive being read back: empty and two-line files are Bad, and a
    // final "\r" followed by the added "\n" would be stripped as a line ending.
    for (const std::string& refused : {std::string(""), Secret + "\nzweite", Secret + "\r"}) {
        const stage::FileResult r = WritePasswordFile(path, refused);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.find(Secret), std::string::npos) << r.error;
        EXPECT_EQ(ReadPasswordFile(path).password, Secret); // the old file stays
    }
}
