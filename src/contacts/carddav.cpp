#include "contacts/carddav.h"

#include "stage/text.h"

#include <cstring>
#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <limits>
#include <set>
#include <utility>

namespace contacts {

// The contacts come out in the order of the cards' hrefs, because the map is sorted by them. One
// card can contribute several contacts or none.
std::vector<Contact> AddressBookCopy::allContacts() const {
    std::vector<Contact> all;
    for (const auto& [href, card] : cards)
        all.insert(all.end(), card.contacts.begin(), card.contacts.end());
    return all;
}

namespace {

constexpr const char* DavNs = "DAV:";
constexpr const char* CardNs = "urn:ietf:params:xml:ns:carddav";
constexpr std::size_t MultigetBatch = 500;
constexpr int MaxRedirects = 5;
// The text taken from one element (a card with its photo is far smaller).
constexpr std::size_t MaxElementText = 4u << 20;

void initLibraries() {
    // Both want to be set up once per process, before any thread uses them.
    static const bool done = [] {
        // The initialiser of a local static runs once, and other threads that arrive meanwhile
        // wait until it has finished.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        xmlInitParser();
        return true;
    }();
    (void)done;
}

// ---- addresses ----

struct UrlParts {
    std::string origin; // "https://host:port"
    std::string path;   // "/dav/" ("/" when none)
};

UrlParts splitUrl(const std::string& url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return {"", url.empty() ? "/" : url};
    std::size_t slash = url.find('/', scheme + 3);
    if (slash == std::string::npos)
        return {url, "/"};
    std::string path = url.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    return {url.substr(0, slash), path.empty() ? "/" : path};
}

// The address without a user name or password in it, for messages.
std::string shownUrl(const std::string& url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    std::size_t hostStart = scheme + 3;
    std::size_t hostEnd = url.find('/', hostStart);
    std::size_t at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
    if (at == std::string::npos || at < hostStart)
        return url;
    return url.substr(0, hostStart) + url.substr(at + 1);
}

// Scheme, host and port, as compared: the user's credentials go to this one place and nowhere else.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// "" scheme when the address has none.
Origin originOf(const std::string& url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return {};
    Origin o;
    o.scheme = lowered(url.substr(0, scheme));
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (std::size_t at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    std::size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        o.host = lowered(authority.substr(0, colon));
        o.port = authority.substr(colon + 1);
    } else {
        o.host = lowered(authority);
    }
    if (o.port.empty())
        o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
    return o;
}

std::string resolve(const std::string& base, const std::string& href) {
    if (href.rfind("http://", 0) == 0 || href.rfind("https://", 0) == 0)
        return href;
    UrlParts b = splitUrl(base);
    if (!href.empty() && href.front() == '/')
        return b.origin + href;
    std::string dir = b.path.substr(0, b.path.rfind('/') + 1);
    return b.origin + dir + href;
}

// A path for comparing: percent escapes undone, no slash at the end.
std::string comparablePath(const std::string& hrefOrUrl) {
    std::string path = splitUrl(hrefOrUrl).path;
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && stage::HexDigitValue(path[i + 1]) >= 0 &&
            stage::HexDigitValue(path[i + 2]) >= 0) {
            out +=
                static_cast<char>(stage::HexDigitValue(path[i + 1]) * 16 + stage::HexDigitValue(path[i + 2]));
            i += 2;
        } else {
            out += path[i];
        }
    }
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// For hrefs and sync tokens, which come from the server and are put back into request bodies as
// element text. An unescaped "&" in an href would make the whole request malformed.
std::string xmlEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// ---- WebDAV's XML ----

bool isElement(const xmlNode* n, const char* ns, const char* name) {
    // Compares the namespace address and not the prefix, since servers choose their prefixes
    // freely. A null node is simply no match.
    return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
           std::strcmp(reinterpret_cast<const char*>(n->ns->href), ns) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// Looks at direct children only and returns the first match. Null in gives null out, and textOf
// turns null into an empty string, so calls can be nested without checks in between.
const xmlNode* child(const xmlNode* n, const char* ns, const char* name) {
    for (const xmlNode* c = n ? n->children : nullptr; c; c = c->next)
        if (isElement(c, ns, name))
            return c;
    return nullptr;
}

// The text of one element and everything in it, up to MaxElementText; longer text marks the answer as
// refused (tooLong). Entity references are never expanded: the parser refuses any document type, so none
// can be declared.
std::string textOf(const xmlNode* n, bool& tooLong) {
    std::string text;
    if (!n)
        return text;
    const xmlNode* at = n->children;
    while (at && at != n) {
        if ((at->type == XML_TEXT_NODE || at->type == XML_CDATA_SECTION_NODE) && at->content) {
            const std::size_t length = std::strlen(reinterpret_cast<const char*>(at->content));
            if (text.size() + length > MaxElementText) {
                tooLong = true;
                return {};
            }
            text.append(reinterpret_cast<const char*>(at->content), length);
        }
        if (at->type == XML_ELEMENT_NODE && at->children) {
            at = at->children;
            continue;
        }
        while (at && at != n && !at->next)
            at = at->parent;
        if (at && at != n)
            at = at->next;
    }
    return text;
}

// For hrefs, ETags, tokens and status lines, which a server may surround with line breaks and
// indentation. Text that is all white space becomes empty.
std::string trimmed(std::string text) {
    std::size_t b = text.find_first_not_of(" \t\r\n");
    std::size_t e = text.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// "HTTP/1.1 404 Not Found" -> 404.
int statusCode(const std::string& line) {
    // Reads up to three digits after the first space. Without a space, or with something else
    // among those characters, the result is 0, which no caller takes for success.
    std::size_t space = line.find(' ');
    if (space == std::string::npos)
        return 0;
    int code = 0;
    for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

// One response element, flattened. hasData tells a card sent with empty content from an entry that
// came without any card data; syncCollection treats the two differently.
struct DavResponse {
    std::string href;
    int status = 0; // of the whole response (a removed card in a sync report: 404)
    std::string etag;
    bool hasData = false;
    std::string addressData;
    bool isAddressBook = false;
    bool isCollection = false;
    std::string principal;
    std::string home;
};

struct MultiStatus {
    std::vector<DavResponse> responses;
    std::string syncToken;
};

void readProps(const xmlNode* prop, DavResponse& r, bool& tooLong) {
    for (const xmlNode* p = prop->children; p; p = p->next) {
        if (isElement(p, DavNs, "getetag")) {
            r.etag = trimmed(textOf(p, tooLong));
        } else if (isElement(p, CardNs, "address-data")) {
            r.hasData = true;
            r.addressData = textOf(p, tooLong);
        } else if (isElement(p, DavNs, "resourcetype")) {
            r.isAddressBook = child(p, CardNs, "addressbook") != nullptr;
            r.isCollection = child(p, DavNs, "collection") != nullptr;
        } else if (isElement(p, DavNs, "current-user-principal")) {
            r.principal = trimmed(textOf(child(p, DavNs, "href"), tooLong));
        } else if (isElement(p, CardNs, "addressbook-home-set")) {
            r.home = trimmed(textOf(child(p, DavNs, "href"), tooLong));
        }
    }
}

enum class ParseResult { Ok, NotMultiStatus, DocumentType, TooLong };

// WebDAV has no use for a document type, and only a document type can declare the entities that make a
// small answer expand to gigabytes: the parser stops at the first DOCTYPE, before it reads a declaration.
void refuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    *static_cast<bool*>(parser->_private) = true;
    xmlStopParser(parser);
}

ParseResult parseMultiStatus(const std::string& body, MultiStatus& out) {
    if (body.empty() || body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return ParseResult::NotMultiStatus;
    xmlParserCtxtPtr parser = xmlNewParserCtxt();
    if (!parser)
        return ParseResult::NotMultiStatus;
    bool documentType = false;
    parser->_private = &documentType;
    parser->sax->internalSubset = refuseDocumentType;
    // No network, no entities from outside: the document is data, nothing else.
    xmlDocPtr doc =
        xmlCtxtReadMemory(parser, body.data(), static_cast<int>(body.size()), "response.xml", nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
    xmlFreeParserCtxt(parser);
    if (documentType) {
        xmlFreeDoc(doc);
        return ParseResult::DocumentType;
    }
    if (!doc)
        return ParseResult::NotMultiStatus;
    const xmlNode* root = xmlDocGetRootElement(doc);
    bool ok = isElement(root, DavNs, "multistatus");
    bool tooLong = false;
    for (const xmlNode* n = ok ? root->children : nullptr; n && !tooLong; n = n->next) {
        if (isElement(n, DavNs, "sync-token")) {
            out.syncToken = trimmed(textOf(n, tooLong));
            continue;
        }
        if (!isElement(n, DavNs, "response"))
            continue;
        if (out.responses.size() > MaxCards) {
            ok = false;
            break;
        }
        DavResponse r;
        r.href = trimmed(textOf(child(n, DavNs, "href"), tooLong));
        if (const xmlNode* status = child(n, DavNs, "status"))
            r.status = statusCode(trimmed(textOf(status, tooLong)));
        for (const xmlNode* ps = n->children; ps; ps = ps->next) {
            if (!isElement(ps, DavNs, "propstat"))
                continue;
            int code = statusCode(trimmed(textOf(child(ps, DavNs, "status"), tooLong)));
            if (code >= 200 && code < 300)
                if (const xmlNode* prop = child(ps, DavNs, "prop"))
                    readProps(prop, r, tooLong);
        }
        if (!r.href.empty())
            out.responses.push_back(std::move(r));
    }
    xmlFreeDoc(doc);
    return tooLong ? ParseResult::TooLong : ok ? ParseResult::Ok : ParseResult::NotMultiStatus;
}

// ---- HTTP ----

struct Response {
    long status = 0;
    std::string body;
    std::string effectiveUrl;
};

// What the two libcurl callbacks share for one request. It lives on the stack of request(), which
// is enough because curl_easy_perform returns only after the last callback.
struct Transfer {
    std::string* body;
    std::size_t limit;
    bool tooLarge = false;
    const std::atomic<bool>* cancel;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // A return value other than n makes libcurl abort the transfer. With a limit of 1000 and 900
    // bytes held, a block of 200 is refused whole. tooLarge records the reason, as libcurl itself
    // would only report a write error.
    if (t->body->size() + n > t->limit) {
        t->tooLarge = true;
        return 0;
    }
    t->body->append(data, n);
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A value other than 0 aborts the transfer. libcurl also calls this while it waits for data,
    // so a cancel takes effect without an answer from the server; a null flag means that the sync
    // cannot be cancelled.
    return t->cancel && t->cancel->load() ? 1 : 0;
}

// libcurl's message without the times it names ("... port 5232 after 3 ms: Couldn't connect to server",
// "timed out after 10001 milliseconds"), so
// that the same failure reads the same on every attempt and is reported once.
std::string withoutTimings(std::string text) {
    for (std::size_t at = text.find(" after "); at != std::string::npos; at = text.find(" after ", at + 1)) {
        // 7 is the length of " after ". In "port 5232 after 3 ms: Couldn't" the number and its
        // unit are found behind it and the text becomes "port 5232: Couldn't". An " after "
        // without a number and one of the two units stays.
        std::size_t digits = at + 7;
        std::size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        for (std::string_view unit : {std::string_view(" ms"), std::string_view(" milliseconds")}) {
            if (end > digits && text.compare(end, unit.size(), unit) == 0) {
                text.erase(at, end + unit.size() - at);
                // One step back, so that the loop's at + 1 resumes the search exactly where the
                // text was closed up.
                at = at == 0 ? 0 : at - 1;
                break;
            }
        }
    }
    return text;
}

std::string statusText(long status) {
    std::string text = "HTTP " + std::to_string(status);
    if (status == 401)
        text += " (Benutzername oder Passwort abgelehnt)";
    else if (status == 403)
        text += " (Zugriff verweigert)";
    else if (status == 404)
        text += " (nicht gefunden)";
    return text;
}

} // namespace

// Whether two copies hold the same cards (a card without an ETag cannot be known to be the same).
static bool sameCards(const std::map<std::string, AddressBookCopy::Card>& a,
                      const std::map<std::string, AddressBookCopy::Card>& b) {
    if (a.size() != b.size())
        return false;
    // Both maps are sorted by href, so equal maps agree pair by pair. The size check above keeps
    // ib from running past its end.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia->first != ib->first || ia->second.etag.empty() || ia->second.etag != ib->second.etag)
            return false;
    return true;
}

struct CardDavClient::Impl {
    CardDavSettings settings;
    CURL* curl = nullptr;
    bool syncCollectionWorks = true;
    const std::atomic<bool>* cancel = nullptr;
    SyncOutcome* outcome = nullptr;

    // The place the user named: the only one that gets the user name and password.
    Origin configured() const { return originOf(settings.url); }

    // One request; false (with the outcome's error set) when no HTTP answer came. Redirects are followed
    // here, and only within the configured origin: an https address book is never read over http, and the
    // password never goes to another host or port.
    bool request(const char* method, const std::string& url, int depth, const std::string& body,
                 Response& r) {
        std::string at = url;
        for (int hop = 0;; ++hop) {
            if (!requestOnce(method, at, depth, body, r))
                return false;
            const bool redirect =
                r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
            char* location = nullptr;
            curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
            if (!redirect || !location || !*location)
                return true;
            const std::string target = location;
            if (originOf(target) != configured()) {
                outcome->error =
                    shownUrl(at) + ": Umleitung auf eine andere Adresse abgelehnt: " + shownUrl(target);
                r.status = 0;
                return false;
            }
            if (hop == MaxRedirects) {
                outcome->error = shownUrl(at) + ": Zu viele Umleitungen.";
                r.status = 0;
                return false;
            }
            at = target;
        }
    }

    bool requestOnce(const char* method, const std::string& url, int depth, const std::string& body,
                     Response& r) {
        ++outcome->requests;
        r = {};
        char errorBuffer[CURL_ERROR_SIZE] = {};
        Transfer transfer{&r.body, settings.maxResponseBytes, false, cancel};
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/xml; charset=utf-8");
        headers = curl_slist_append(headers, ("Depth: " + std::to_string(depth)).c_str());
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_reset(curl); // keeps the connection for the next request
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // Only the scheme the user chose, and no redirect that libcurl follows on its own.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, configured().scheme.c_str());
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, settings.stallTimeoutSeconds);
        // A server that sends a byte now and then is never stalled; the whole request has a limit too.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, settings.requestTimeoutSeconds);
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "Ringcast");
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        if (!settings.user.empty() && originOf(url) == configured()) {
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(curl, CURLOPT_USERNAME, settings.user.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, settings.password.c_str());
        }
        if (!settings.caFile.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
        CURLcode code = curl_easy_perform(curl);
        curl_slist_free_all(headers);
        if (code != CURLE_OK) {
            // libcurl names the bytes received so far, which differ on every attempt.
            const bool tooSlow =
                code == CURLE_OPERATION_TIMEDOUT && std::strncmp(errorBuffer, "Operation timed out", 19) == 0;
            std::string why = transfer.tooLarge ? "Die Antwort ist zu groß."
                              : tooSlow         ? "Der Server hat nicht innerhalb von " +
                                              std::to_string(settings.requestTimeoutSeconds) +
                                              " Sekunden geantwortet."
                              : errorBuffer[0] ? withoutTimings(errorBuffer)
                                               : std::string(curl_easy_strerror(code));
            outcome->error = shownUrl(url) + ": " + why;
            return false;
        }
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
        // A server may name us in its redirect (user:password@host); such an address is never kept.
        r.effectiveUrl = shownUrl(url);
        return true;
    }

    // href as an address; false with the outcome's error set when it points away from the configured
    // origin (the next request would carry the password there).
    bool resolveHere(const std::string& base, const std::string& href, std::string& out) {
        out = resolve(base, href);
        if (originOf(out) == configured())
            return true;
        outcome->error = shownUrl(base) + ": Verweis auf eine andere Adresse abgelehnt: " + shownUrl(out);
        return false;
    }

    // A request whose answer must be a multistatus; false with the outcome's error set otherwise.
    bool davRequest(const char* method, const std::string& url, int depth, const std::string& body,
                    Response& r, MultiStatus& ms) {
        if (!request(method, url, depth, body, r))
            return false;
        if (r.status == 401) {
            outcome->authenticationFailed = true;
            outcome->error = shownUrl(url) + ": " + statusText(r.status);
            return false;
        }
        if (r.status != 207) {
            outcome->error = shownUrl(url) + ": " + statusText(r.status);
            return false;
        }
        switch (parseMultiStatus(r.body, ms)) {
        case ParseResult::Ok:
            return true;
        case ParseResult::DocumentType:
            outcome->error = shownUrl(url) + ": Die Antwort ist kein WebDAV-Multistatus (sie bringt eine "
                                             "Dokumenttyp-Deklaration mit).";
            return false;
        case ParseResult::TooLong:
            outcome->error = shownUrl(url) + ": Ein Element der Antwort ist zu groß.";
            return false;
        case ParseResult::NotMultiStatus:
            break;
        }
        outcome->error = shownUrl(url) + ": Die Antwort ist kein WebDAV-Multistatus.";
        return false;
    }

    // props is inserted as it is, so it must be well-formed XML that uses the prefixes d and card
    // declared here.
    static std::string propfindBody(const char* props) {
        return std::string(
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                   "<d:propfind xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\"><d:prop>") +
               props + "</d:prop></d:propfind>";
    }

    // The first address book below home.
    bool addressBookIn(const std::string& home, std::string& found) {
        Response r;
        MultiStatus ms;
        if (!davRequest("PROPFIND", home, 1, propfindBody("<d:resourcetype/>"), r, ms))
            return false;
        for (const DavResponse& d : ms.responses)
            if (d.isAddressBook)
                return resolveHere(r.effectiveUrl, d.href, found);
        outcome->error = shownUrl(home) + ": Dort gibt es kein Adressbuch.";
        return false;
    }

    bool discover(AddressBookCopy& copy) {
        UrlParts start = splitUrl(settings.url);
        std::vector<std::string> candidates;
        if (start.path == "/")
            candidates.push_back(start.origin + "/.well-known/carddav");
        candidates.push_back(settings.url);
        std::string firstError;
        for (const std::string& candidate : candidates) {
            Response r;
            MultiStatus ms;
            if (!davRequest(
                    "PROPFIND", candidate, 0,
                    propfindBody("<d:resourcetype/><d:current-user-principal/><card:addressbook-home-set/>"),
                    r, ms)) {
                if (outcome->authenticationFailed || r.status == 0)
                    return false; // no server, or one that refuses us: the next address would say the same
                if (firstError.empty())
                    firstError = outcome->error;
                continue;
            }
            const std::string base = r.effectiveUrl;
            const DavResponse* self = ms.responses.empty() ? nullptr : &ms.responses.front();
            if (self && self->isAddressBook) {
                copy.addressBook = base;
                return true;
            }
            std::string home;
            if (self && !self->home.empty() && !resolveHere(base, self->home, home))
                return false;
            if (home.empty() && self && !self->principal.empty()) {
                std::string principal;
                if (!resolveHere(base, self->principal, principal))
                    return false;
                Response pr;
                MultiStatus pms;
                if (!davRequest("PROPFIND", principal, 0, propfindBody("<card:addressbook-home-set/>"), pr,
                                pms))
                    return false;
                if (!pms.responses.empty() && !pms.responses.front().home.empty() &&
                    !resolveHere(pr.effectiveUrl, pms.responses.front().home, home))
                    return false;
            }
            // Without a home, the address may be the home itself.
            if (addressBookIn(home.empty() ? base : home, copy.addressBook))
                return true;
            if (firstError.empty())
                firstError = outcome->error;
        }
        outcome->error =
            firstError.empty() ? shownUrl(settings.url) + ": Kein Adressbuch gefunden." : firstError;
        return false;
    }

    // A listing of the address book names the book too. Its href may be written differently from
    // the stored address, hence the comparison of the normalised paths.
    bool isSelf(const std::string& href, const AddressBookCopy& copy) const {
        return comparablePath(href) == comparablePath(copy.addressBook);
    }

    // A card in which no contact is found is still kept with its ETag, so it is not fetched again
    // at each sync.
    static AddressBookCopy::Card cardOf(const DavResponse& d) {
        return {d.etag, ReadVCards(d.addressData).contacts};
    }

    // Fetches the cards at hrefs into cards; false with the outcome's error set.
    bool multiget(const AddressBookCopy& copy, const std::vector<std::string>& hrefs,
                  std::map<std::string, AddressBookCopy::Card>& cards) {
        // Cards from earlier batches are already in the map when a later one fails, so callers
        // pass a map of their own and discard it on false. An href that the server answers without
        // card data is left out of the map.
        for (std::size_t at = 0; at < hrefs.size(); at += MultigetBatch) {
            std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                               "<card:addressbook-multiget xmlns:d=\"DAV:\" "
                               "xmlns:card=\"urn:ietf:params:xml:ns:carddav\">"
                               "<d:prop><d:getetag/><card:address-data/></d:prop>";
            for (std::size_t i = at; i < hrefs.size() && i < at + MultigetBatch; ++i)
                body += "<d:href>" + xmlEscaped(hrefs[i]) + "</d:href>";
            body += "</card:addressbook-multiget>";
            Response r;
            MultiStatus ms;
            if (!davRequest("REPORT", copy.addressBook, 1, body, r, ms))
                return false;
            for (const DavResponse& d : ms.responses)
                if (d.hasData && !isSelf(d.href, copy))
                    cards[d.href] = cardOf(d);
        }
        return true;
    }

    // The sync report; false with the outcome's error set, or with tokenRefused when the server no longer
    // knows the token (then a full sync follows), or with unsupported when the server has no such report.
    bool syncCollection(AddressBookCopy& copy, bool& tokenRefused, bool& unsupported) {
        // Without a usable token, or with a copy that was never completed, an empty token is sent,
        // which asks for the full list.
        const bool initial = copy.syncToken.empty() || !copy.complete;
        std::string body =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<d:sync-collection xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\">"
            "<d:sync-token>" +
            (initial ? std::string() : xmlEscaped(copy.syncToken)) +
            "</d:sync-token><d:sync-level>1</d:sync-level>"
            "<d:prop><d:getetag/><card:address-data/></d:prop></d:sync-collection>";
        Response r;
        MultiStatus ms;
        if (!davRequest("REPORT", copy.addressBook, 0, body, r, ms)) {
            // A 403 or 409 to a request with a token is read as a refusal of that token. The same
            // answer to a request without one can only mean that the report is not available, so
            // the retry after a refusal ends in the ETag comparison and not in a loop. Other
            // failures set neither flag and end the sync with their error.
            if (r.status == 403 || r.status == 409 || r.status == 400 || r.status == 501 || r.status == 405) {
                if (!initial && (r.status == 403 || r.status == 409))
                    tokenRefused = true;
                else
                    unsupported = true;
            }
            return false;
        }
        // Without a new token the next sync could not ask for changes only, so the report counts
        // as unsupported.
        if (ms.syncToken.empty()) {
            unsupported = true;
            return false;
        }
        std::map<std::string, AddressBookCopy::Card> cards;
        // A report for a token names only the differences, so it is applied to the known cards. A
        // full report starts from nothing, and cards deleted in the meantime drop out by not being
        // listed.
        if (!initial)
            cards = copy.cards;
        std::vector<std::string> missing;
        for (const DavResponse& d : ms.responses) {
            if (isSelf(d.href, copy))
                continue;
            if (d.status == 404)
                cards.erase(d.href);
            else if (d.hasData)
                cards[d.href] = cardOf(d);
            else if (!d.etag.empty())
                missing.push_back(d.href); // listed without its card: fetched below
        }
        if (!missing.empty() && !multiget(copy, missing, cards))
            return false;
        if (cards.size() > MaxCards) {
            outcome->error = shownUrl(copy.addressBook) + ": Das Adressbuch hat zu viele Einträge.";
            return false;
        }
        // Has to be worked out before the move below replaces the old cards.
        outcome->changed = !sameCards(cards, copy.cards);
        copy.cards = std::move(cards);
        // The new token is taken over only with all its cards in place. Stored earlier, it would
        // make the next report skip the cards that a failed multiget did not bring.
        copy.syncToken = ms.syncToken;
        copy.complete = true;
        return true;
    }

    // Without the sync report: the ETags of all cards, then the new and changed ones.
    bool compareEtags(AddressBookCopy& copy) {
        Response r;
        MultiStatus ms;
        if (!davRequest("PROPFIND", copy.addressBook, 1, propfindBody("<d:getetag/><d:resourcetype/>"), r,
                        ms))
            return false;
        // Built anew from the listing, so a card that the server no longer lists disappears
        // without a step of its own.
        std::map<std::string, AddressBookCopy::Card> cards;
        std::vector<std::string> fetch;
        std::set<std::string> listed;
        for (const DavResponse& d : ms.responses) {
            if (isSelf(d.href, copy) || d.isCollection)
                continue;
            listed.insert(d.href);
            auto it = copy.cards.find(d.href);
            // Reuses the stored card when its ETag is unchanged. A card without an ETag is fetched
            // at every sync, since nothing shows whether it has changed.
            if (it != copy.cards.end() && !d.etag.empty() && it->second.etag == d.etag)
                cards[d.href] = it->second;
            else
                fetch.push_back(d.href);
        }
        // Checked before the fetch, so that an address book that is too large is not downloaded
        // first. The set counts an href that is listed twice only once.
        if (listed.size() > MaxCards) {
            outcome->error = shownUrl(copy.addressBook) + ": Das Adressbuch hat zu viele Einträge.";
            return false;
        }
        if (!fetch.empty() && !multiget(copy, fetch, cards))
            return false;
        outcome->changed = !sameCards(cards, copy.cards);
        copy.cards = std::move(cards);
        // An old token no longer describes these cards; without it a later sync report starts with
        // the full list.
        copy.syncToken.clear();
        copy.complete = true;
        return true;
    }
};

CardDavClient::CardDavClient(CardDavSettings settings) : m_impl(new Impl) {
    // Must come before curl_easy_init, which relies on the global setup. If no handle can be
    // created, sync reports it.
    initLibraries();
    m_impl->settings = std::move(settings);
    // The settings can rule out the sync report from the start; otherwise it is tried until a
    // server turns it down.
    m_impl->syncCollectionWorks = m_impl->settings.useSyncCollection;
    m_impl->curl = curl_easy_init();
}

CardDavClient::~CardDavClient() {
    if (m_impl->curl)
        curl_easy_cleanup(m_impl->curl);
    std::fill(m_impl->settings.password.begin(), m_impl->settings.password.end(), '\0');
    delete m_impl;
}

SyncOutcome CardDavClient::sync(AddressBookCopy& copy, const std::atomic<bool>* cancel) {
    SyncOutcome outcome;
    if (!m_impl->curl) {
        outcome.error = "libcurl konnte nicht gestartet werden.";
        return outcome;
    }
    const std::string scheme = m_impl->settings.url.substr(0, m_impl->settings.url.find("://"));
    if (m_impl->settings.url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
        outcome.error = "\"" + shownUrl(m_impl->settings.url) + "\" ist keine http- oder https-Adresse.";
        return outcome;
    }
    m_impl->cancel = cancel;
    m_impl->outcome = &outcome;
    // All steps change this second copy, so a sync that fails or is cancelled halfway leaves the
    // caller's cards and token as they were.
    AddressBookCopy work = copy;
    // The address found is stored in the copy, so after one successful sync the discovery is
    // skipped.
    bool ok = !work.addressBook.empty() || m_impl->discover(work);
    if (ok) {
        ok = false;
        if (m_impl->syncCollectionWorks) {
            bool tokenRefused = false, unsupported = false;
            ok = m_impl->syncCollection(work, tokenRefused, unsupported);
            // One more try as a full sync. Clearing the token makes that request an initial one,
            // so it cannot set tokenRefused again.
            if (!ok && tokenRefused) {
                work.syncToken.clear();
                work.complete = false;
                ok = m_impl->syncCollection(work, tokenRefused, unsupported);
            }
            if (!ok && unsupported) {
                m_impl->syncCollectionWorks = false;
                outcome.error.clear();
            }
        }
        // Reached only when the report is switched off or unsupported. After a timeout, a refused
        // login or a cancel the flag is still true and the error stands.
        if (!ok && !m_impl->syncCollectionWorks)
            ok = m_impl->compareEtags(work);
    }
    // Both point to things that belong to this call and must not be used after it.
    m_impl->outcome = nullptr;
    m_impl->cancel = nullptr;
    outcome.ok = ok;
    if (ok) {
        // Can still hold the message of a discovery candidate that failed or of a refused token,
        // although the sync succeeded in the end.
        outcome.error.clear();
        copy = std::move(work);
    }
    return outcome;
}

} // namespace contacts
