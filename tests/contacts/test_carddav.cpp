// The CardDAV client against a real Radicale, started by the test on loopback with a password and a TLS
// certificate of the test's making.
#include "contacts/carddav.h"
#include "radicaleserver.h"
#include "support/loopback.h"
#include "support/tempdir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using contacts::AddressBookCopy;
using contacts::CardDavClient;
using contacts::CardDavSettings;
using contacts::SyncOutcome;
using contactstest::Card;
using contactstest::RadicaleServer;

// "name: number number" per contact, sorted, for comparing a copy with what the server holds.
std::vector<std::string> Names(const AddressBookCopy& copy) {
    std::vector<std::string> out;
    for (const contacts::Contact& c : copy.allContacts()) {
        std::string line = c.name + ":";
        for (const std::string& n : c.numbers)
            line += " " + n;
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class CardDavTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Start());
        ASSERT_EQ(server.MakeAddressBook(), 201) << server.Log();
    }
    CardDavSettings settings(const std::string& url) const {
        CardDavSettings s;
        s.url = url;
        s.user = RadicaleServer::User;
        s.password = RadicaleServer::Password;
        s.caFile = server.CaFile();
        return s;
    }
    testsupport::TempDir dir;
    RadicaleServer server{dir};
};

// Cards as address books hold them: every vCard version, folded lines, QUOTED-PRINTABLE, several numbers,
// no FN.
void SeedOddCards(RadicaleServer& server) {
    ASSERT_EQ(server.PutCard("a", Card("a", "Erika Muster", {"030 / 123 45-67", "+49 177 1234567"})), 201);
    ASSERT_EQ(
        server.PutCard("b", "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:b\r\nFN:Hans-Joachim Maximilian von und zu\r\n"
                            "  Hohenzollern\r\nTEL;VALUE=uri:tel:+49-89-7654321\r\nEND:VCARD\r\n"),
        201);
    // Radicale takes no card without FN; an empty one says nothing either.
    ASSERT_EQ(server.PutCard("c", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c\r\nFN:\r\nN:Schmidt;Anna;;Dr.;\r\n"
                                  "TEL;TYPE=WORK:0201 123456\r\nEND:VCARD\r\n"),
              201);
    ASSERT_EQ(server.PutCard("d", "BEGIN:VCARD\r\nVERSION:2.1\r\nUID:d\r\nN:M\xC3\xBCller;J\xC3\xBCrgen\r\n"
                                  "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=BCrgen M=C3=BCller\r\n"
                                  "TEL;HOME:0221 555\r\nEND:VCARD\r\n"),
              201);
}

TEST_F(CardDavTest, FindsTheAddressBookFromTheServersAddressAndSyncsIt) {
    SeedOddCards(server);
    for (const std::string& url : {server.Origin(), server.Origin() + "/", server.BookUrl()}) {
        SCOPED_TRACE(url);
        CardDavClient client(settings(url));
        AddressBookCopy copy;
        SyncOutcome first = client.sync(copy);
        ASSERT_TRUE(first.ok) << first.error << "\n" << server.Log();
        EXPECT_TRUE(first.changed);
        EXPECT_EQ(copy.addressBook, server.BookUrl());
        EXPECT_EQ(Names(copy), (std::vector<std::string>{"Dr. Anna Schmidt: 0201 123456",
                                                         "Erika Muster: 030 / 123 45-67 +49 177 1234567",
                                                         "Hans-Joachim Maximilian von und zu Hohenzollern: "
                                                         "+49-89-7654321",
                                                         "J\xC3\xBCrgen M\xC3\xBC"
                                                         "ller: 0221 555"}));
        // Nothing changed: one request, and it says so.
        SyncOutcome again = client.sync(copy);
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_FALSE(again.changed);
        EXPECT_EQ(again.requests, 1u);
    }
}

// Adding, changing and deleting on the server: the next sync follows exactly, with the sync report and with
// the ETags of a server without it.
TEST_F(CardDavTest, FollowsAddChangeAndDelete) {
    SeedOddCards(server);
    for (bool syncReport : {true, false}) {
        SCOPED_TRACE(syncReport ? "sync-collection" : "ETags and addressbook-multiget");
        CardDavSettings s = settings(server.BookUrl());
        s.useSyncCollection = syncReport;
        CardDavClient client(s);
        AddressBookCopy copy;
        ASSERT_TRUE(client.sync(copy).ok);
        EXPECT_EQ(copy.syncToken.empty(), !syncReport);
        const std::size_t before = Names(copy).size();

        ASSERT_EQ(server.PutCard("neu", Card("neu", "Neu Hinzu", {"040 999"})), 201);
        ASSERT_EQ(server.PutCard("a", Card("a", "Erika Geändert", {"030 7654321"})), 201);
        ASSERT_EQ(server.DeleteCard("c"), 200);
        SyncOutcome step = client.sync(copy);
        ASSERT_TRUE(step.ok) << step.error;
        EXPECT_TRUE(step.changed);
        std::vector<std::string> names = Names(copy);
        EXPECT_EQ(names.size(), before);
        EXPECT_NE(std::find(names.begin(), names.end(), "Neu Hinzu: 040 999"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "Erika Geändert: 030 7654321"), names.end());
        for (const std::string& n : names) {
            EXPECT_EQ(n.find("Schmidt"), std::string::npos);
            EXPECT_EQ(n.find("Erika Muster"), std::string::npos);
        }
        SyncOutcome quiet = client.sync(copy);
        ASSERT_TRUE(quiet.ok);
        EXPECT_FALSE(quiet.changed);
        EXPECT_EQ(quiet.requests, 1u);

        // Put back for the other way round.
        ASSERT_EQ(server.DeleteCard("neu"), 200);
        ASSERT_EQ(server.PutCard("a", Card("a", "Erika Muster", {"030 / 123 45-67", "+49 177 1234567"})),
                  201);
        ASSERT_EQ(server.PutCard("c", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c\r\nFN:\r\nN:Schmidt;Anna;;Dr.;\r\n"
                                      "TEL;TYPE=WORK:0201 123456\r\nEND:VCARD\r\n"),
                  201);
    }
}

TEST_F(CardDavTest, AServerThatIsGoneLeavesTheCopyAsItWas) {
    SeedOddCards(server);
    CardDavClient client(settings(server.Origin()));
    AddressBookCopy copy;
    ASSERT_TRUE(client.sync(copy).ok);
    const std::vector<std::string> before = Names(copy);

    server.Stop();
    SyncOutcome gone = client.sync(copy);
    EXPECT_FALSE(gone.ok);
    EXPECT_FALSE(gone.authenticationFailed);
    EXPECT_NE(gone.error.find(server.BookUrl()), std::string::npos) << gone.error;
    EXPECT_EQ(Names(copy), before);

    // Back again, with a change made meanwhile (by someone else: the storage is the same).
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(server.PutCard("neu", Card("neu", "Neu Hinzu", {"040 999"})), 201);
    SyncOutcome back = client.sync(copy);
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_TRUE(back.changed);
    EXPECT_EQ(Names(copy).size(), before.size() + 1);
}

TEST_F(CardDavTest, WrongPasswordAndUntrustedCertificateAreRefused) {
    SeedOddCards(server);
    CardDavSettings wrong = settings(server.Origin());
    wrong.password = "falsch";
    AddressBookCopy copy;
    SyncOutcome refused = CardDavClient(wrong).sync(copy);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.authenticationFailed);
    EXPECT_NE(refused.error.find("HTTP 401"), std::string::npos) << refused.error;
    EXPECT_EQ(refused.error.find("falsch"), std::string::npos);
    EXPECT_TRUE(copy.cards.empty());

    // Without the test's certificate the server is not trusted.
    CardDavSettings untrusted = settings(server.Origin());
    untrusted.caFile.clear();
    SyncOutcome tls = CardDavClient(untrusted).sync(copy);
    EXPECT_FALSE(tls.ok);
    EXPECT_FALSE(tls.error.empty());
    EXPECT_TRUE(copy.cards.empty());

    // A user name and password in the address are never shown.
    CardDavSettings inUrl = settings("https://erika:falsch@127.0.0.1:1/");
    SyncOutcome hidden = CardDavClient(inUrl).sync(copy);
    EXPECT_FALSE(hidden.ok);
    EXPECT_EQ(hidden.error.find("falsch"), std::string::npos) << hidden.error;

    // Only http and https.
    SyncOutcome file = CardDavClient(settings("file:///etc/passwd")).sync(copy);
    EXPECT_FALSE(file.ok);
    EXPECT_EQ(file.requests, 0u);
}

TEST_F(CardDavTest, AServerThatHangsIsGivenUpAndAStopEndsTheWait) {
    SeedOddCards(server);
    CardDavSettings s = settings(server.BookUrl());
    s.stallTimeoutSeconds = 1;
    s.connectTimeoutSeconds = 1; // the handshake of a new connection waits on it as well
    CardDavClient client(s);
    AddressBookCopy copy;
    ASSERT_TRUE(client.sync(copy).ok);
    server.Freeze();
    auto start = std::chrono::steady_clock::now();
    SyncOutcome hung = client.sync(copy);
    EXPECT_FALSE(hung.ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A stop while waiting on it ends the sync at once.
    CardDavSettings patient = settings(server.BookUrl());
    patient.stallTimeoutSeconds = 60;
    CardDavClient waiting(patient);
    std::atomic<bool> cancel{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        cancel = true;
    });
    start = std::chrono::steady_clock::now();
    AddressBookCopy fresh;
    EXPECT_FALSE(waiting.sync(fresh, &cancel).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    stopper.join();
    server.Thaw();
}

TEST_F(CardDavTest, ABookOfFiveThousandContacts) {
    std::vector<std::pair<std::string, std::string>> cards;
    for (int i = 0; i < 5000; ++i) {
        const std::string uid = "k" + std::to_string(i);
        cards.emplace_back(
            uid, Card(uid, "Kontakt " + std::to_string(i),
                      {"030 " + std::to_string(1000000 + i), "0171 " + std::to_string(2000000 + i)}));
    }
    server.StoreCards(cards);
    CardDavClient client(settings(server.Origin()));
    AddressBookCopy copy;
    SyncOutcome first = client.sync(copy);
    ASSERT_TRUE(first.ok) << first.error;
    std::vector<contacts::Contact> all = copy.allContacts();
    ASSERT_EQ(all.size(), 5000u);
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const contacts::Contact& c) { return c.numbers.size() == 2; }),
              5000);
    // Nothing changed: one request.
    SyncOutcome again = client.sync(copy);
    EXPECT_TRUE(again.ok);
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.requests, 1u);
}

// A peer that misbehaves (tests/contacts/fakedav.py): whatever it sends, the sync ends in bounded time and
// memory, with a reason, and keeps the copy as it was.
class MisbehavingPeer {
public:
    explicit MisbehavingPeer(const char* mode) {
        m_port = testsupport::FreeLoopbackPort();
        const std::string port = std::to_string(m_port);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execlp("python3", "python3", RINGCAST_FAKEDAV, port.c_str(), mode, nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (testsupport::LoopbackAccepts(m_port))
                return;
            std::this_thread::sleep_for(25ms);
        }
        ADD_FAILURE() << "fakedav.py did not start";
    }
    ~MisbehavingPeer() {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/erika/kontakte/"; }

private:
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

TEST(CardDavPeer, FloodsJunkExpandingEntitiesAndSilenceAreRefused) {
    for (const char* mode : {"flood", "junk", "laughs", "entities", "bigcard", "silent", "trickle"}) {
        SCOPED_TRACE(mode);
        MisbehavingPeer peer(mode);
        CardDavSettings s;
        s.url = peer.Url();
        s.maxResponseBytes = std::string(mode) == "bigcard" ? 16u << 20 : 1u << 20;
        s.stallTimeoutSeconds = 2;
        s.requestTimeoutSeconds = 3;
        AddressBookCopy copy;
        const auto start = std::chrono::steady_clock::now();
        SyncOutcome outcome = CardDavClient(s).sync(copy);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_FALSE(outcome.ok);
        EXPECT_NE(outcome.error.find(peer.Url()), std::string::npos) << outcome.error;
        EXPECT_TRUE(copy.cards.empty());
        EXPECT_TRUE(copy.addressBook.empty());
        if (std::string(mode) == "flood") {
            EXPECT_NE(outcome.error.find("zu groß"), std::string::npos) << outcome.error;
        }
        if (std::string(mode) == "junk" || std::string(mode) == "laughs") {
            EXPECT_NE(outcome.error.find("kein WebDAV-Multistatus"), std::string::npos) << outcome.error;
        }
        // A byte now and then keeps no request alive for ever, and the failure reads the same each time.
        if (std::string(mode) == "trickle") {
            EXPECT_NE(outcome.error.find("nicht innerhalb von 3 Sekunden"), std::string::npos)
                << outcome.error;
        }
        // One element's text is bounded, whatever the whole answer may be.
        if (std::string(mode) == "bigcard") {
            EXPECT_NE(outcome.error.find("Ein Element der Antwort ist zu groß"), std::string::npos)
                << outcome.error;
        }
        // WebDAV has no use for a document type: any answer with one is refused before it expands.
        if (std::string(mode) == "laughs" || std::string(mode) == "entities") {
            EXPECT_NE(outcome.error.find("Dokumenttyp-Deklaration"), std::string::npos) << outcome.error;
        }
    }
}

} // namespace
