#include "radicaleserver.h"

#include "support/loopback.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace contactstest {
namespace {

using namespace std::chrono_literals;

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

} // namespace

RadicaleServer::RadicaleServer(const testsupport::TempDir& dir)
    : m_dir(dir), m_port(testsupport::FreeLoopbackPort()) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A certificate for 127.0.0.1 that the clients are told to trust.
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                             "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                             dir.file("key.pem") + " -out " + dir.file("cert.pem") + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(make.c_str()), 0) << "openssl could not make a certificate";
    std::ofstream(dir.file("users")) << User << ":" << Password << "\n";
    std::ofstream(dir.file("radicale.conf"))
        << "[server]\nhosts = 127.0.0.1:" << m_port << "\nssl = True\ncertificate = " << dir.file("cert.pem")
        << "\nkey = " << dir.file("key.pem") << "\n"
        << "[auth]\ntype = htpasswd\nhtpasswd_filename = " << dir.file("users")
        << "\nhtpasswd_encryption = plain\ndelay = 0\n"
        << "[rights]\ntype = owner_only\n"
        << "[storage]\nfilesystem_folder = " << dir.file("collections") << "\n"
        << "[web]\ntype = none\n"
        << "[logging]\nlevel = warning\n";
}

RadicaleServer::~RadicaleServer() {
    Stop();
}

bool RadicaleServer::Start() {
    Stop();
    m_pid = ::fork();
    if (m_pid == 0) {
        const int out = ::open(m_dir.file("radicale.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execlp("radicale", "radicale", "--config", m_dir.file("radicale.conf").c_str(), nullptr);
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // An answer of any kind over TLS means it is up.
        if (request("OPTIONS", Origin() + "/", "", "") != 0)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "radicale did not start:\n" << Log();
    return false;
}

void RadicaleServer::Stop() {
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGCONT);
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(30ms);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

void RadicaleServer::Freeze() {
    if (m_pid > 0)
        ::kill(m_pid, SIGSTOP);
}

void RadicaleServer::Thaw() {
    if (m_pid > 0)
        ::kill(m_pid, SIGCONT);
}

std::string RadicaleServer::Origin() const {
    return "https://127.0.0.1:" + std::to_string(m_port);
}

std::string RadicaleServer::BookUrl() const {
    return Origin() + "/" + User + "/kontakte/";
}

std::string RadicaleServer::CaFile() const {
    return m_dir.file("cert.pem");
}

std::string RadicaleServer::Log() const {
    std::ifstream in(m_dir.file("radicale.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long RadicaleServer::request(const char* method, const std::string& url, const std::string& body,
                             const std::string& contentType) {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    if (!contentType.empty())
        headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    if (!body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERNAME, User);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, Password);
    curl_easy_setopt(curl, CURLOPT_CAINFO, CaFile().c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

long RadicaleServer::MakeAddressBook() {
    return request(
        "MKCOL", BookUrl(),
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:mkcol xmlns:d=\"DAV:\" "
        "xmlns:card=\"urn:ietf:params:xml:ns:carddav\"><d:set><d:prop><d:resourcetype><d:collection/>"
        "<card:addressbook/></d:resourcetype></d:prop></d:set></d:mkcol>",
        "application/xml");
}

long RadicaleServer::PutCard(const std::string& uid, const std::string& vcard) {
    return request("PUT", BookUrl() + uid + ".vcf", vcard, "text/vcard");
}

long RadicaleServer::DeleteCard(const std::string& uid) {
    return request("DELETE", BookUrl() + uid + ".vcf", "", "");
}

long RadicaleServer::PutWholeBook(const std::string& vcards) {
    return request("PUT", BookUrl(), vcards, "text/vcard");
}

void RadicaleServer::StoreCards(const std::vector<std::pair<std::string, std::string>>& uidAndCard) {
    const std::string folder = m_dir.file("collections") + "/collection-root/" + User + "/kontakte";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/.Radicale.props") << "{\"tag\": \"VADDRESSBOOK\"}";
    for (const auto& [uid, card] : uidAndCard)
        std::ofstream(folder + "/" + uid + ".vcf", std::ios::binary) << card;
}

std::string Card(const std::string& uid, const std::string& name, const std::vector<std::string>& numbers) {
    std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\n";
    for (const std::string& n : numbers)
        card += "TEL:" + n + "\r\n";
    return card + "END:VCARD\r\n";
}

} // namespace contactstest
