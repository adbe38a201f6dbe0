#pragma once
// A Radicale CardDAV server for tests, started by the test on 127.0.0.1 with a user and password (htpasswd)
// and a TLS certificate the test makes with openssl; a client of its own seeds and changes the address book
// over HTTP. Runs inside the test's network namespace; Stop (or the end of the object) ends it.
#include "support/tempdir.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace contactstest {

class RadicaleServer {
public:
    static constexpr const char* User = "erika";
    static constexpr const char* Password = "geheim";

    // dir holds the certificate, the users, the configuration, the storage and the log.
    explicit RadicaleServer(const testsupport::TempDir& dir);
    ~RadicaleServer();
    RadicaleServer(const RadicaleServer&) = delete;
    RadicaleServer& operator=(const RadicaleServer&) = delete;

    // Starts it (again, on the same port and storage); false when it does not answer within ten seconds.
    bool Start();
    // Ends it (SIGTERM, then SIGKILL).
    void Stop();
    // Stops it for a while (SIGSTOP) without closing its socket: a server that hangs.
    void Freeze();
    void Thaw();

    std::uint16_t Port() const { return m_port; }
    std::string Origin() const;  // "https://127.0.0.1:<port>"
    std::string BookUrl() const; // the user's address book "…/erika/kontakte/"
    std::string CaFile() const;
    std::string Log() const;

    // Over HTTP as the user: creates the address book, puts or deletes one card (file name "<uid>.vcf"),
    // replaces the whole book with many cards at once. Each returns the HTTP status (0: no answer).
    long MakeAddressBook();
    long PutCard(const std::string& uid, const std::string& vcard);
    long DeleteCard(const std::string& uid);
    long PutWholeBook(const std::string& vcards);
    // Writes cards straight into the address book's folder of Radicale's storage, as if another client had
    // put them there long ago: much faster than over HTTP for books of thousands of contacts.
    void StoreCards(const std::vector<std::pair<std::string, std::string>>& uidAndCard);

private:
    long request(const char* method, const std::string& url, const std::string& body,
                 const std::string& contentType);
    const testsupport::TempDir& m_dir;
    std::uint16_t m_port;
    pid_t m_pid = -1;
};

// A vCard 3.0 with UID, FN and the numbers.
std::string Card(const std::string& uid, const std::string& name, const std::vector<std::string>& numbers);

} // namespace contactstest
