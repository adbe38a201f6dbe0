// The contact sync against a real Radicale on loopback (TLS, password) with 10,000 contacts, two numbers
// each:
// - a fresh client's first sync of a book the server has served before (limit 10 s);
// - a sync with nothing changed (limit 1 s and one request);
// - beside it, a Depth 0 PROPFIND of the collection's getctag and of its sync-token alone, to see what the
//   server itself needs to tell "nothing changed".
// Radicale's first look at cards written straight into its storage (minutes at this size) is done once
// before and not measured. Usage: bench_carddav_sync [contacts]; Radicale's files go to $TMPDIR.
#include "contacts/carddav.h"
#include "radicaleserver.h"
#include "support/tempdir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using contactstest::RadicaleServer;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

contacts::CardDavSettings Settings(const RadicaleServer& server) {
    contacts::CardDavSettings s;
    s.url = server.Origin();
    s.user = RadicaleServer::User;
    s.password = RadicaleServer::Password;
    s.caFile = server.CaFile();
    return s;
}

// One Depth 0 PROPFIND of the address book asking for one property; its duration in seconds, < 0 on failure.
double TimePropfind(const RadicaleServer& server, const std::string& prop) {
    const std::string body = "<?xml version=\"1.0\"?><d:propfind xmlns:d=\"DAV:\" "
                             "xmlns:cs=\"http://calendarserver.org/ns/\"><d:prop>" +
                             prop + "</d:prop></d:propfind>";
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Depth: 0");
    headers = curl_slist_append(headers, "Content-Type: application/xml");
    const std::string url = server.BookUrl();
    const std::string login = std::string(RadicaleServer::User) + ":" + RadicaleServer::Password;
    const std::string ca = server.CaFile();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PROPFIND");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_USERPWD, login.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
    const Clock::time_point start = Clock::now();
    const CURLcode result = curl_easy_perform(curl);
    const double seconds = SecondsSince(start);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result == CURLE_OK && status == 207 ? seconds : -1;
}

} // namespace

int main(int argc, char** argv) {
    const int contactCount = argc > 1 ? std::atoi(argv[1]) : 10000;
    testsupport::TempDir dir;
    RadicaleServer server(dir);
    if (!server.Start() || server.MakeAddressBook() != 201) {
        std::fprintf(stderr, "Radicale did not start:\n%s\n", server.Log().c_str());
        return 1;
    }
    std::vector<std::pair<std::string, std::string>> cards;
    for (int i = 0; i < contactCount; ++i) {
        const std::string uid = "k" + std::to_string(i);
        cards.emplace_back(uid, contactstest::Card(uid, "Kontakt " + std::to_string(i),
                                                   {"030 " + std::to_string(1000000 + i),
                                                    "0171 " + std::to_string(2000000 + i)}));
    }
    server.StoreCards(cards);

    Clock::time_point start = Clock::now();
    contacts::AddressBookCopy copy;
    contacts::CardDavClient client(Settings(server));
    const contacts::SyncOutcome parsed = client.sync(copy);
    if (!parsed.ok || copy.allContacts().size() != static_cast<std::size_t>(contactCount)) {
        std::fprintf(stderr, "first sync failed: %s\n", parsed.error.c_str());
        return 1;
    }
    std::printf("%d contacts; Radicale's first look at them (not a figure): %.1f s\n", contactCount,
                SecondsSince(start));

    std::vector<double> first, unchanged, ctag, token;
    std::size_t unchangedRequests = 0;
    for (int round = 0; round < 3; ++round) {
        contacts::CardDavClient fresh(Settings(server));
        contacts::AddressBookCopy freshCopy;
        start = Clock::now();
        if (!fresh.sync(freshCopy).ok)
            return 1;
        first.push_back(SecondsSince(start));
    }
    for (int round = 0; round < 5; ++round) {
        start = Clock::now();
        const contacts::SyncOutcome again = client.sync(copy);
        unchanged.push_back(SecondsSince(start));
        if (!again.ok || again.changed)
            return 1;
        unchangedRequests = std::max(unchangedRequests, again.requests);
        ctag.push_back(TimePropfind(server, "<cs:getctag/>"));
        token.push_back(TimePropfind(server, "<d:sync-token/>"));
    }
    std::printf("first sync, fresh client (median of 3):        %.2f s (limit 10 s)\n", Median(first));
    std::printf("sync with nothing changed (median of 5):       %.2f s in %zu request(s) (limit 1 s, 1)\n",
                Median(unchanged), unchangedRequests);
    std::printf("Depth 0 PROPFIND getctag alone (median of 5):  %.2f s\n", Median(ctag));
    std::printf("Depth 0 PROPFIND sync-token alone (median):    %.2f s\n", Median(token));
    return 0;
}
