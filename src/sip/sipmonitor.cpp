#include "sip/sipmonitor.h"

#include "sip/callbudget.h"
#include "sip/request.h"
#include "stage/reconnect.h"
#include "stage/text.h"
#include "stage/version.h"

#include "sip/libre.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sip {
using namespace re;
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string SystemText(int error) {
    return std::strerror(error);
}

// A pl is a pointer and a length into the message buffer, not a terminated string, so the length
// must be passed; an unset one gives an empty string.
std::string PlText(const pl& p) {
    return p.p ? std::string(p.p, p.l) : std::string();
}

// The library's process-wide start (random numbers, OpenSSL); each thread that runs its loop also needs its
// own loop state (re_thread_init).
void InitLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] { libre_init(); });
}

// A name lookup cannot be interrupted, and a stop must not wait for one; it runs on a thread of its own that
// shares only this state and wakes the loop through the descriptor.
struct Lookup {
    std::mutex mutex;
    std::string error;
    std::vector<sockaddr_storage> addresses;
    // Stays open until both the loop and the lookup thread have let go of the state, so a lookup
    // that ends after a stop still writes to this descriptor and not to another one that took over
    // its number. A failed eventfd leaves -1, which StartAttempt checks.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    Lookup() = default;
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    ~Lookup() {
        if (fd >= 0)
            ::close(fd);
    }
};

void Resolve(const std::shared_ptr<Lookup>& lookup, const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps getaddrinfo from listing each address once per type. Only the
    // addresses are used, so this holds for TCP and TLS too.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    // Read at once, since later calls may change errno; it matters only for EAI_SYSTEM, where the
    // real reason is there.
    const int savedErrno = errno;
    {
        std::lock_guard lock(lookup->mutex);
        if (rc != 0) {
            lookup->error = rc == EAI_SYSTEM ? SystemText(savedErrno) : ::gai_strerror(rc);
        } else {
            for (const addrinfo* a = list; a; a = a->ai_next) {
                if (a->ai_addrlen > sizeof(sockaddr_storage) ||
                    (a->ai_family != AF_INET && a->ai_family != AF_INET6))
                    continue;
                sockaddr_storage storage{};
                std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
                lookup->addresses.push_back(storage);
            }
            ::freeaddrinfo(list);
            // A list without a usable IPv4 or IPv6 address counts as a failed lookup. So an empty
            // error means at least one address, which EnsureStack relies on when it takes the
            // first.
            if (lookup->addresses.empty())
                lookup->error = ::gai_strerror(EAI_NONAME);
        }
    }
    // Written only after the result is stored and the lock released: the wake-up tells the loop
    // that error and addresses are complete.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(lookup->fd, &one, sizeof one);
}

// The local address the system would send from to reach the registrar; the stack binds there, so the Contact
// names an address the registrar can reach.
bool LocalAddressToward(const sa& remote, sa& local) {
    const int fd = ::socket(sa_af(&remote), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Connecting a datagram socket sends nothing; it only makes the system choose a route, and
    // getsockname then tells the source address of that route.
    bool ok = ::connect(fd, &remote.u.sa, remote.len) == 0;
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) == 0;
    ::close(fd);
    if (!ok)
        return false;
    sa_set_sa(&local, reinterpret_cast<sockaddr*>(&storage));
    // The probe socket's port is of no use once it is closed. Port 0 lets the system choose one
    // when the stack binds.
    sa_set_port(&local, 0);
    return true;
}

std::string AddressText(const sa& address) {
    char text[64] = {};
    sa_ntop(&address, text, sizeof text);
    // IPv6 needs the brackets, or the port that AddressWithPort appends could not be told from the
    // address: "[v6]:5060".
    return sa_af(&address) == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
}

std::string AddressWithPort(const sa& address) {
    return AddressText(address) + ":" + std::to_string(sa_port(&address));
}

// Only parses, without a name lookup. The answer decides how the certificate is matched and
// whether REGISTER needs a route.
bool IsAddressLiteral(const std::string& host) {
    sa probe{};
    return sa_set_str(&probe, host.c_str(), 0) == 0;
}

sip_transp StackTransport(Transport transport) {
    switch (transport) {
    case Transport::Tcp:
        return SIP_TRANSP_TCP;
    case Transport::Tls:
        return SIP_TRANSP_TLS;
    case Transport::Udp:
        break;
    }
    return SIP_TRANSP_UDP;
}

// At most a few lines a minute about refused requests: a flood must not become a flood of log lines.
class LineBudget {
public:
    // True when a line may be written now; suppressed counts the ones that were not.
    bool Take(Clock::time_point now) {
        // The window starts with the first line after the old one has run out. With 25 refusals in
        // one minute, 10 are written and 15 counted; the next line after that minute carries the
        // 15 and sets the count back to zero.
        if (now - m_windowStart > 60s) {
            m_windowStart = now;
            m_used = 0;
        }
        if (m_used < 10) {
            ++m_used;
            return true;
        }
        ++m_suppressed;
        return false;
    }
    std::size_t TakeSuppressed() { return std::exchange(m_suppressed, 0); }

private:
    Clock::time_point m_windowStart{};
    int m_used = 0;
    std::size_t m_suppressed = 0;
};

// What one run keeps of the calls that ring: calls, the branches of one call (a fork reaching us more than
// this often is a loop), and the INVITEs held for their 487 (usually a kilobyte or two, but up to 64 KiB
// over TCP).
constexpr std::size_t MaxRingingCalls = 1024;
constexpr std::size_t MaxBranchesPerCall = 4;
constexpr std::size_t MaxHeldBytes = 8u << 20;
constexpr std::size_t MaxRecentlyEnded = 4096;
constexpr auto RecentlyEndedTime = 32s; // a fork or retransmission that comes late is not a new call
constexpr auto FloodQuiet = 5s;         // a flood has ended when no call was held back for this long
constexpr auto FloodReportEvery = 10min;

// The URI parameter of our Contact that carries the token; the registrar puts it into every INVITE's
// Request-URI (and the CANCEL's, which must equal it).
constexpr const char* TokenParam = "ringcast";

// 128 random bits as 32 hexadecimal digits; empty when the system has no random numbers to give.
std::string RandomToken() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

// Compares every character, so the time taken tells nothing about how much of a guess was right.
bool SameToken(std::string_view given, std::string_view ours) {
    if (given.size() != ours.size() || ours.empty())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < ours.size(); ++i)
        difference |= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(given[i])) ^
                                                 std::tolower(static_cast<unsigned char>(ours[i])));
    return difference == 0;
}

} // namespace

struct SipMonitor::Run {
    // ---- shared with the main thread ----
    SipSettings settings;
    stage::HandlerHandOver<Handlers> handOver;
    stage::WakeSignal wake;            // a stop
    std::atomic<bool> ended{false};    // a failed first registration ended the monitor
    std::atomic<bool> finished{false}; // the thread has left its loop

    Run(const SipSettings& s, std::shared_ptr<const Handlers> h, std::shared_ptr<stage::MainThreadPoster> p)
        : settings(s), handOver(std::move(h), std::move(p)),
          policy(s.firstRetry < 10ms ? 10ms : s.firstRetry, std::max(s.maxRetry, s.firstRetry)) {
        if (settings.keepAlive < 1s)
            settings.keepAlive = 1s;
        if (settings.expiry == 0)
            settings.expiry = DefaultExpiry;
        if (settings.contactToken.empty())
            settings.contactToken = RandomToken();
    }

    // ---- everything below lives on the stack's thread ----

    // One call, as the registrar rings it: one or more INVITE branches (a fork may reach us twice).
    struct Call {
        Run* run = nullptr;
        std::string key;
        IncomingCall call;
        bool announced = false;
        bool answeredElsewhere = false;
        Clock::time_point start;
        std::uint64_t order = 0; // arrival, for making room oldest first
        // Ids stay here after their branch has been forgotten, so whoever walks the list must
        // expect that a lookup in branches finds nothing.
        std::vector<std::string> branchIds;
        std::size_t ringing = 0; // branches not yet cancelled
        tmr ringTimer{};
    };
    // One INVITE transaction of ours. The stack's own server transactions are not used for INVITEs: they
    // would answer the second branch of a fork with 482, and no branch may get a 4xx from us.
    struct Branch {
        Run* run = nullptr;
        std::string id;
        std::string callKey;
        re::sip_msg* invite = nullptr; // referenced
        std::size_t bytes = 0;         // held for the INVITE
        bool completed = false;        // cancelled, 487 sent
        unsigned sent = 0;             // 487s sent so far
        tmr retransmit{};
        tmr expire{};
    };

    stage::ReconnectPolicy policy;
    re::sip* stack = nullptr;
    re::tls* tlsContext = nullptr;
    sip_lsnr* listener = nullptr;
    sa localAddress{};
    std::vector<sa> registrarAddresses;
    sa registrarAddress{};
    std::shared_ptr<Lookup> lookup;

    sip_dialog* dialog = nullptr;
    sip_auth* auth = nullptr;
    struct sip_request* request = nullptr;
    sip_keepalive* keepAlive = nullptr;
    void* connection = nullptr; // the registration's TCP/TLS connection
    // Starts from the setting with each new registration and may be raised by a 423 answer;
    // refreshes then keep asking for the raised value.
    unsigned requestedExpiry = 0;
    // Challenges answered since the last success or fresh start. It keeps a wrong password from
    // sending REGISTERs without end.
    int authRounds = 0;
    bool registered = false;
    bool everRegistered = false;
    bool linkUp = false;
    bool reportedTrouble = false; // Unreachable or Lost said since the link last stood
    bool stopping = false;
    bool unregistering = false;
    std::string certificateRefused; // why the registrar's certificate was refused last, empty when it was not
    tmr refreshTimer{};
    tmr retryTimer{};
    tmr stopTimer{};

    std::map<std::string, std::unique_ptr<Call>> calls;
    std::map<std::uint64_t, Call*> callOrder; // every ringing call, oldest first
    std::uint64_t nextOrder = 0;
    std::map<std::string, std::unique_ptr<Branch>> branches;
    std::deque<std::string> completedOrder; // cancelled branches waiting for their ACK, oldest first
    std::size_t heldBytes = 0;
    std::deque<std::pair<Clock::time_point, std::string>> recentlyEnded;
    std::set<std::string> recentlyEndedKeys;
    LineBudget refusedLines;
    CallBudget announceBudget;
    FloodReport flood; // calls held back since the flood began
    Clock::time_point floodStart, floodLast;
    tmr floodTimer{};
    bool roomReported = false; // making room was told in debug mode (once per flood)
    bool tokenMissingTold = false;

    // ---- hand-over to the main thread; false once the monitor is stopped ----

    bool Status(stage::LinkState kind, std::string reason = {}) {
        return handOver.Call(&Handlers::onStatus, stage::LinkStatus{kind, std::move(reason)});
    }
    bool Debug(std::string text) { return handOver.Call(&Handlers::onDebug, std::move(text)); }

    std::string Where() const {
        return settings.registrarHost + ":" + std::to_string(EffectivePort(settings));
    }

    // ---- the loop ----

    void Main() {
        InitLibraryOnce();
        if (re_thread_init() != 0) {
            ended = true;
            Status(stage::LinkState::ConnectFailed, "SIP-Bibliothek nicht bereit");
            finished = true;
            return;
        }
        tmr_init(&refreshTimer);
        tmr_init(&retryTimer);
        tmr_init(&stopTimer);
        tmr_init(&floodTimer);
        if (settings.contactToken.empty()) {
            ended = true;
            Status(stage::LinkState::ConnectFailed, "keine Zufallszahlen für die Anmeldung");
            re_thread_close();
            finished = true;
            return;
        }
        if (fd_listen(wake.Fd(), FD_READ, &Run::OnWake, this) == 0) {
            StartAttempt();
            re_main(nullptr);
        }
        Release();
        fd_close(wake.Fd());
        re_thread_close();
        finished = true;
    }

    static void OnWake(int, void* arg) {
        auto* run = static_cast<Run*>(arg);
        if (run->stopping)
            return;
        // Set before anything is released: from here on Lose and AttemptFailed return at once and
        // OnRequest gives no answers, so nothing starts a new attempt during the stop. A second
        // wake-up changes nothing.
        run->stopping = true;
        run->BeginStop();
    }

    // Leaves the loop; what is still open is released after it.
    void Finish() {
        tmr_cancel(&refreshTimer);
        tmr_cancel(&retryTimer);
        tmr_cancel(&stopTimer);
        tmr_cancel(&floodTimer);
        re_cancel();
    }

    void BeginStop() {
        tmr_cancel(&retryTimer);
        tmr_cancel(&refreshTimer);
        keepAlive = static_cast<sip_keepalive*>(mem_deref(keepAlive));
        if (lookup) {
            // The loop must stop watching the descriptor before the share is dropped. The lookup
            // thread goes on with its own share and its result is ignored.
            fd_close(lookup->fd);
            lookup.reset();
        }
        if (!stack || !registered) {
            Finish();
            return;
        }
        // Expires 0 for our contact, bounded in time: a registrar that does not answer is not waited for.
        unregistering = true;
        // A refresh that is still under way is let go first, as its answer would be taken for the
        // answer to the unregistering, and SendRegister needs the pointer for the new request.
        request = static_cast<struct sip_request*>(mem_deref(request));
        tmr_start(
            &stopTimer, static_cast<uint64_t>(std::max<long long>(settings.unregisterTimeout.count(), 1)),
            [](void* arg) { static_cast<Run*>(arg)->Finish(); }, this);
        // Gives the unregistering its own round of credentials; RegisterResponse answers one
        // challenge here and leaves the loop on any other final result.
        authRounds = 0;
        if (SendRegister(0) != 0)
            Finish();
    }

    void Release() {
        for (auto& [key, call] : calls)
            tmr_cancel(&call->ringTimer);
        calls.clear();
        callOrder.clear();
        for (auto& [id, branch] : branches)
            DropBranchState(*branch);
        branches.clear();
        completedOrder.clear();
        heldBytes = 0;
        tmr_cancel(&floodTimer);
        if (lookup) {
            fd_close(lookup->fd);
            lookup.reset();
        }
        ReleaseStack();
    }

    // Ends the registration only: stack, calls and branches stay, so a call that rings survives a
    // renewed registration. mem_deref returns null, so the pointers are cleared in the same step
    // and calling this twice does no harm. linkUp is left alone, because AttemptFailed still needs
    // it to tell a loss from one more failure.
    void ReleaseRegistration() {
        tmr_cancel(&refreshTimer);
        keepAlive = static_cast<sip_keepalive*>(mem_deref(keepAlive));
        request = static_cast<struct sip_request*>(mem_deref(request));
        dialog = static_cast<sip_dialog*>(mem_deref(dialog));
        auth = static_cast<sip_auth*>(mem_deref(auth));
        connection = nullptr;
        registered = false;
    }

    void ReleaseStack() {
        ReleaseRegistration();
        listener = static_cast<sip_lsnr*>(mem_deref(listener));
        if (stack) {
            // Closed by force, without waiting for open transactions. The TLS context goes after
            // the stack, whose transport uses it.
            sip_close(stack, true);
            stack = static_cast<re::sip*>(mem_deref(stack));
        }
        tlsContext = static_cast<re::tls*>(mem_deref(tlsContext));
    }

    // ---- registering ----

    void StartAttempt() {
        // Each attempt looks the name up anew, so a registrar that moved to another address is
        // found without a restart.
        lookup = std::make_shared<Lookup>();
        if (lookup->fd < 0) {
            const int error = errno;
            lookup.reset();
            AttemptFailed(SystemText(error));
            return;
        }
        try {
            // The detached thread gets copies of the shared pointer and the host name and nothing
            // of the Run, which may be gone before a slow lookup returns.
            std::thread([l = lookup, host = settings.registrarHost] { Resolve(l, host); }).detach();
        } catch (const std::system_error& e) {
            lookup.reset();
            AttemptFailed(SystemText(e.code().value()));
            return;
        }
        // Watching may begin after the lookup has already finished: the eventfd stays readable
        // until it is read, so the wake-up isn't lost.
        fd_listen(lookup->fd, FD_READ, &Run::OnResolved, this);
    }

    static void OnResolved(int, void* arg) {
        auto* run = static_cast<Run*>(arg);
        // Taken out of the Run first, so a failure handled below leaves no old lookup for the next
        // attempt or for a stop to close again.
        auto lookup = std::move(run->lookup);
        if (!lookup)
            return;
        fd_close(lookup->fd);
        std::string error;
        std::vector<sockaddr_storage> addresses;
        {
            std::lock_guard lock(lookup->mutex);
            error = lookup->error;
            addresses = lookup->addresses;
        }
        if (!error.empty()) {
            run->AttemptFailed(error);
            return;
        }
        run->registrarAddresses.clear();
        for (auto& storage : addresses) {
            sa address{};
            sa_set_sa(&address, reinterpret_cast<sockaddr*>(&storage));
            sa_set_port(&address, EffectivePort(run->settings));
            run->registrarAddresses.push_back(address);
        }
        run->Register();
    }

    // The stack for the registrar's first address; kept while that stays the same, so calls that ring go on
    // through a renewed registration.
    std::string EnsureStack() {
        const sa& target = registrarAddresses.front();
        sa local{};
        if (!LocalAddressToward(target, local))
            return SystemText(errno ? errno : ENETUNREACH);
        // The local address is compared without its port, the registrar's with it. A change of
        // network on our side therefore also builds a new stack, since the old one is bound to an
        // address that no longer leads to the registrar.
        if (stack && sa_cmp(&local, &localAddress, SA_ADDR) && sa_cmp(&target, &registrarAddress, SA_ALL))
            return {};
        ReleaseStack();
        localAddress = local;
        registrarAddress = target;
        std::string software = std::string("Ringcast/") + RINGCAST_VERSION;
        // From here an error can leave the stack half built; Register then calls ReleaseStack, so
        // no clean-up is needed at each return.
        int err = sip_alloc(&stack, nullptr, 32, 32, 32, software.c_str(), nullptr, this);
        if (err)
            return SystemText(err);
        if (settings.transport == Transport::Tls) {
            const std::string problem = MakeTlsContext();
            if (!problem.empty())
                return problem;
            err = sip_transp_add(stack, SIP_TRANSP_TLS, &localAddress, tlsContext);
        } else {
            err = sip_transp_add(stack, StackTransport(settings.transport), &localAddress);
        }
        if (!err)
            err = sip_listen(&listener, stack, true, &Run::OnRequest, this);
        return err ? SystemText(err) : std::string();
    }

    // The registrar's certificate must chain to the CA file (or the system's CAs) and name the registrar.
    std::string MakeTlsContext() {
        // In spite of its name this is OpenSSL's negotiating method: both sides settle on the
        // highest protocol version they share.
        int err = tls_alloc(&tlsContext, TLS_METHOD_SSLV23, nullptr, nullptr);
        if (err)
            return SystemText(err);
        SSL_CTX* context = tls_openssl_context(tlsContext);
        if (!context)
            return "TLS nicht verfügbar";
        // The stack reports a refused certificate only as a broken connection; the reason is kept here.
        SSL_CTX_set_app_data(context, this);
        // On the client side, peer verification breaks off the handshake when the chain or the
        // name doesn't fit.
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &Run::OnVerify);
        const bool loaded =
            settings.caFile.empty()
                ? SSL_CTX_set_default_verify_paths(context) == 1
                : SSL_CTX_load_verify_locations(context, settings.caFile.c_str(), nullptr) == 1;
        if (!loaded)
            return "CA-Datei „" + settings.caFile + "“ nicht lesbar";
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
        // OpenSSL matches addresses and host names against different entries of a certificate, so
        // the check must be of the right kind. Length 0 for the host name means that the string
        // ends at its terminator.
        const bool named = IsAddressLiteral(settings.registrarHost)
                               ? X509_VERIFY_PARAM_set1_ip_asc(param, settings.registrarHost.c_str()) == 1
                               : X509_VERIFY_PARAM_set1_host(param, settings.registrarHost.c_str(), 0) == 1;
        if (!named)
            return "Name der Telefonanlage für TLS unbrauchbar";
        return {};
    }

    void Register() {
        const std::string problem = EnsureStack();
        if (!problem.empty()) {
            ReleaseStack();
            AttemptFailed(problem);
            return;
        }
        ReleaseRegistration();
        const std::string domain = EffectiveDomain(settings);
        const std::string transportParam =
            settings.transport == Transport::Udp
                ? std::string()
                : std::string(";transport=") + TransportName(settings.transport);
        // A colon can only mean an IPv6 address here, and within a SIP URI that needs brackets.
        const std::string domainText = domain.find(':') != std::string::npos ? "[" + domain + "]" : domain;
        const std::string aor = "sip:" + settings.user + "@" + domainText;
        const std::string target = AddressWithPort(registrarAddress);
        std::string requestUri;
        std::string route;
        if (IsAddressLiteral(domain)) {
            requestUri = "sip:" + target + transportParam;
        } else {
            // The domain need not resolve to the registrar: the request goes there by a loose route.
            requestUri = "sip:" + domainText;
            route = "sip:" + target + transportParam + ";lr";
        }
        const char* routes[] = {route.c_str()};
        // The address of record stands for both To and From, as a REGISTER asks for the extension
        // itself. Later REGISTERs reuse this dialog, so they keep its Call-ID with a rising CSeq.
        int err = sip_dialog_alloc(&dialog, requestUri.c_str(), aor.c_str(), nullptr, aor.c_str(),
                                   route.empty() ? nullptr : routes, route.empty() ? 0 : 1);
        if (!err)
            err = sip_auth_alloc(&auth, &Run::OnAuth, this, false);
        if (err) {
            AttemptFailed(SystemText(err));
            return;
        }
        requestedExpiry = settings.expiry;
        authRounds = 0;
        err = SendRegister(requestedExpiry);
        if (err)
            AttemptFailed(SystemText(err));
    }

    // Called by the stack when it answers a challenge. The two copies pass into its ownership, so
    // they must come from str_dup and not point into the settings.
    static int OnAuth(char** user, char** password, const char*, void* arg) {
        auto* run = static_cast<Run*>(arg);
        const std::string authUser = EffectiveAuthUser(run->settings);
        int err = str_dup(user, authUser.c_str());
        err |= str_dup(password, run->settings.password.c_str());
        return err;
    }

    int SendRegister(unsigned expires) {
        // Kept in a member because the Contact line is written later, in OnRegisterSend, once the
        // stack knows from which address it sends. Header and Contact parameter then carry the
        // same time.
        sendExpiry = expires;
        return sip_drequestf(&request, stack, true, "REGISTER", dialog, 0, auth, &Run::OnRegisterSend,
                             &Run::OnRegisterResponse, this,
                             "Expires: %u\r\n"
                             "Allow: INVITE, ACK, CANCEL, OPTIONS\r\n"
                             "Content-Length: 0\r\n"
                             "\r\n",
                             expires);
    }
    unsigned sendExpiry = 0;

    static int OnRegisterSend(enum sip_transp tp, const sa* src, const sa*, mbuf* mb, void* arg) {
        auto* run = static_cast<Run*>(arg);
        if (run->sendExpiry > 0)
            run->contactAddress = *src;
        run->contactTransport = tp;
        return mbuf_printf(mb, "Contact: <sip:%s@%J%s;%s=%s>;expires=%u\r\n", run->settings.user.c_str(),
                           &run->contactAddress, sip_transp_param(tp), TokenParam,
                           run->settings.contactToken.c_str(), run->sendExpiry);
    }
    sa contactAddress{};
    sip_transp contactTransport = SIP_TRANSP_UDP;

    // The time the registrar granted our contact: its expires parameter, else the Expires header, else what
    // we asked for.
    unsigned GrantedExpiry(const sip_msg& msg) const {
        struct Search {
            const Run* run;
            std::optional<unsigned> granted;
        } search{this, std::nullopt};
        // The answer may list other devices registered for the same extension, so only the contact
        // with our address and port counts; returning true ends the search. If we asked for 600
        // and the answer lists another phone with expires=3600 and ours with expires=120, the
        // result is 120.
        sip_msg_hdr_apply(
            &msg, true, SIP_HDR_CONTACT,
            [](const sip_hdr* hdr, const sip_msg*, void* arg) {
                auto* s = static_cast<Search*>(arg);
                sip_addr contact{};
                if (sip_addr_decode(&contact, &hdr->val) != 0)
                    return false;
                sa address{};
                if (sa_set(&address, &contact.uri.host, contact.uri.port) != 0 ||
                    !sa_cmp(&address, &s->run->contactAddress, SA_ALL))
                    return false;
                pl value{};
                if (msg_param_decode(&contact.params, "expires", &value) == 0)
                    s->granted = pl_u32(&value);
                return s->granted.has_value();
            },
            &search);
        if (search.granted)
            return *search.granted;
        if (pl_isset(&msg.expires))
            return pl_u32(&msg.expires);
        return requestedExpiry;
    }

    static void OnRegisterResponse(int err, const sip_msg* msg, void* arg) {
        static_cast<Run*>(arg)->RegisterResponse(err, msg);
    }

    void RegisterResponse(int err, const sip_msg* msg) {
        // A provisional answer is not the result; the request stays open and this is called again.
        if (!err && msg && msg->scode < 200)
            return;
        request = nullptr; // the stack lets go of a finished request itself
        if (unregistering) {
            // The count is raised in the condition itself, so only the first challenge is
            // answered. A second one, an error or a success all lead to Finish: a stop doesn't
            // insist on a clean unregistering.
            if (!err && msg && (msg->scode == 401 || msg->scode == 407) && authRounds++ == 0 &&
                sip_auth_authenticate(auth, msg) == 0 && SendRegister(0) == 0)
                return;
            Finish();
            return;
        }
        if (err || !msg) {
            Lose(SystemText(err ? err : EPROTO));
            return;
        }
        const unsigned code = msg->scode;
        const std::string status = std::to_string(code) + " " + PlText(msg->reason);
        if (code >= 200 && code < 300) {
            Registered(*msg);
            return;
        }
        // Leaves room for a second challenge in a row, for instance after a nonce that has gone
        // stale. A third one, or one that can't be answered, falls through to Lose with its status
        // line.
        if ((code == 401 || code == 407) && authRounds < 2) {
            ++authRounds;
            const int authError = sip_auth_authenticate(auth, msg);
            // The same challenge again after our answer means the password (or name) is wrong.
            if (authError == 0 && SendRegister(requestedExpiry) == 0)
                return;
        }
        if (code == 423) {
            const sip_hdr* minimum = sip_msg_hdr(msg, SIP_HDR_MIN_EXPIRES);
            const unsigned wanted = minimum ? pl_u32(&minimum->val) : 0;
            // Only a demand above what was just asked is followed, so the value rises with each
            // try and the exchange must end; one week is the limit. Asked 600 and told 1800, we
            // send 1800; told 1800 again, the attempt has failed.
            if (wanted > requestedExpiry && wanted <= 86400 * 7) {
                if (!Debug("SIP-Anmeldung: die Telefonanlage verlangt mindestens " + std::to_string(wanted) +
                           " s (" + status + ")"))
                    return;
                requestedExpiry = wanted;
                if (SendRegister(requestedExpiry) == 0)
                    return;
            }
        }
        Lose(status);
    }

    void Registered(const sip_msg& msg) {
        const unsigned granted = GrantedExpiry(msg);
        if (granted == 0) {
            // An answer of 2xx that keeps our contact for no time at all: the registrar rings nobody here.
            // Not registered, tried again as after any failure (and not every half second for ever).
            Lose("die Telefonanlage hat die Anmeldung für 0 s angenommen");
            return;
        }
        registered = true;
        authRounds = 0;
        // Renewed at half of the granted time; on UDP at least as often as the keep-alive asks.
        auto refresh = std::chrono::milliseconds(granted * 500ull);
        if (settings.transport == Transport::Udp)
            refresh = std::min<std::chrono::milliseconds>(refresh, settings.keepAlive);
        tmr_start(
            &refreshTimer, static_cast<uint64_t>(std::max<long long>(refresh.count(), 500)),
            [](void* arg) { static_cast<Run*>(arg)->Refresh(); }, this);
        if (settings.transport != Transport::Udp && (msg.sock != connection || !keepAlive)) {
            keepAlive = static_cast<sip_keepalive*>(mem_deref(keepAlive));
            connection = msg.sock;
            // The stack pings no more often than every 20 s and waits ten seconds for the pong.
            sip_keepalive_start(&keepAlive, stack, &msg, static_cast<uint32_t>(settings.keepAlive.count()),
                                &Run::OnKeepAliveFailed, this);
        }
        policy.Connected(Clock::now());
        const bool announceContact = !linkUp;
        if (!everRegistered) {
            everRegistered = true;
            linkUp = true;
            reportedTrouble = false;
            Status(stage::LinkState::Connected);
        } else if (!linkUp) {
            linkUp = true;
            reportedTrouble = false;
            Status(stage::LinkState::Back);
        }
        if (announceContact)
            Debug("SIP-Kontakt sip:" + settings.user + "@" + AddressWithPort(contactAddress) + ";transport=" +
                  TransportName(settings.transport) + ", angemeldet für " + std::to_string(granted) + " s");
    }

    void Refresh() {
        // The nonce may have run out since the last registration, so each refresh may answer
        // challenges again.
        authRounds = 0;
        const int err = SendRegister(requestedExpiry);
        if (err)
            Lose(SystemText(err));
    }

    static void OnKeepAliveFailed(int err, void* arg) {
        auto* run = static_cast<Run*>(arg);
        run->keepAlive = nullptr; // the stack has let go of it
        if (run->stopping)
            return;
        run->Lose(err == ETIMEDOUT ? "keine Antwort auf den Keep-alive (" + SystemText(err) + ")"
                                   : SystemText(err));
    }

    // The registration failed or went away: report it (once), then try again after the policy's wait.
    void Lose(const std::string& reason) {
        if (stopping)
            return;
        ReleaseRegistration();
        AttemptFailed(reason);
    }

    static int OnVerify(int ok, X509_STORE_CTX* store) {
        if (ok)
            return ok;
        // The way back to the Run goes from the store over the SSL object to its context, where
        // MakeTlsContext left the pointer. The verdict is returned unchanged; only its reason is
        // noted for AttemptFailed.
        auto* ssl =
            static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* run = ssl ? static_cast<Run*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
        if (run)
            run->certificateRefused = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
        return ok;
    }

    // Every failed attempt and every loss ends here, and one of four things follows: the end of
    // the monitor when the first registration fails without keepTrying, Lost when the link stood,
    // Unreachable when it never stood, or just a debug line when the trouble has been reported. A
    // long outage thus shows as Lost, some debug lines and then Back. Where a hand-over returns
    // false, the monitor is stopped and no retry is set.
    void AttemptFailed(std::string reason) {
        if (stopping)
            return;
        // The certificate's reason replaces the error passed in, which says only that the
        // connection broke. Taking it out clears it, so a later failure of another kind isn't
        // blamed on the certificate.
        if (!certificateRefused.empty()) {
            reason = "Zertifikat der Telefonanlage abgelehnt: " + std::exchange(certificateRefused, {});
        }
        std::chrono::milliseconds wait{};
        if (!everRegistered && !settings.keepTrying) {
            ended = true;
            Status(stage::LinkState::ConnectFailed, reason);
            Finish();
            return;
        }
        if (linkUp) {
            linkUp = false;
            reportedTrouble = true;
            wait = policy.Lost(Clock::now());
            if (!Status(stage::LinkState::Lost, reason))
                return;
        } else if (!reportedTrouble) {
            reportedTrouble = true;
            wait = policy.Lost(Clock::now());
            if (!Status(stage::LinkState::Unreachable, reason))
                return;
        } else {
            wait = policy.Failed();
            if (!Debug("SIP-Anmeldung bei " + Where() + " nicht möglich: " + reason))
                return;
        }
        if (!Debug("Neuer Versuch in " + stage::SecondsText(wait) + " s."))
            return;
        tmr_start(
            &retryTimer, static_cast<uint64_t>(wait.count()),
            [](void* arg) { static_cast<Run*>(arg)->StartAttempt(); }, this);
    }

    // ---- requests ----

    bool FromRegistrar(const re::sip_msg& msg) const {
        if (msg.tp != StackTransport(settings.transport))
            return false;
        if (msg.tp == SIP_TRANSP_UDP) {
            return std::any_of(registrarAddresses.begin(), registrarAddresses.end(),
                               [&](const sa& a) { return sa_cmp(&a, &msg.src, SA_ADDR); });
        }
        return connection != nullptr && msg.sock == connection;
    }

    // The registrar sends an INVITE to the Contact we registered, token and all; nobody else knows it.
    bool CarriesToken(const re::sip_msg& msg) const {
        pl value{};
        if (msg_param_decode(&msg.uri.params, TokenParam, &value) != 0)
            return false;
        return SameToken(View(value), settings.contactToken);
    }

    static std::string_view View(const pl& p) {
        return p.p ? std::string_view(p.p, p.l) : std::string_view();
    }

    void Refused(const re::sip_msg& msg, const std::string& what) {
        // Asked before the budget, so no line is used up when nobody listens for them.
        if (!handOver.Has(&Handlers::onDebug))
            return;
        if (!refusedLines.Take(Clock::now()))
            return;
        // The method is text from the network, so it is cut to 20 characters before it goes into
        // the log.
        std::string text = what + " (" + PlainDisplayName(PlText(msg.met).substr(0, 20)) + " von " +
                           AddressWithPort(msg.src) + ")";
        if (const std::size_t more = refusedLines.TakeSuppressed())
            text += "; " + std::to_string(more) + " weitere nicht gezeigt";
        Debug(text);
    }

    static bool OnRequest(const re::sip_msg* msg, void* arg) {
        auto* run = static_cast<Run*>(arg);
        if (run->stopping)
            return true; // no answer from a stopping extension; the registrar forgets us
        // ACK and CANCEL arrive here too, because INVITEs are handled without the stack's server
        // transactions. Returning true tells the stack that the request has been dealt with, also
        // when no answer was sent.
        switch (Classify(*msg)) {
        case RequestKind::Ack:
            run->Ack(*msg);
            break;
        case RequestKind::Cancel:
            run->Cancel(*msg);
            break;
        case RequestKind::Options:
            sip_replyf(run->stack, msg, 200, "OK",
                       "Allow: INVITE, ACK, CANCEL, OPTIONS\r\nContent-Length: 0\r\n\r\n");
            break;
        case RequestKind::OutOfDialog:
            sip_reply(run->stack, msg, 481, "Call/Transaction Does Not Exist");
            break;
        case RequestKind::NotAllowed:
            sip_replyf(run->stack, msg, 405, "Method Not Allowed",
                       "Allow: INVITE, ACK, CANCEL, OPTIONS\r\nContent-Length: 0\r\n\r\n");
            run->Refused(*msg, "SIP-Anfrage mit 405 beantwortet");
            break;
        case RequestKind::NotSupported:
            sip_reply(run->stack, msg, 501, "Not Implemented");
            run->Refused(*msg, "SIP-Anfrage mit 501 beantwortet");
            break;
        case RequestKind::NewCall:
            run->Invite(*msg);
            break;
        }
        return true;
    }

    // Via branch and sent-by together identify a transaction. A CANCEL, and the ACK to a 487,
    // repeat both from their INVITE, so the same key finds its Branch.
    static std::string BranchId(const re::sip_msg& msg) {
        return PlText(msg.via.branch) + "\n" + PlText(msg.via.sentby);
    }

    Branch* FindBranch(const re::sip_msg& msg) {
        const auto found = branches.find(BranchId(msg));
        return found == branches.end() ? nullptr : found->second.get();
    }

    void Invite(const re::sip_msg& msg) {
        if (!FromRegistrar(msg)) {
            sip_reply(stack, &msg, 403, "Forbidden");
            Refused(msg, "SIP-Anruf abgewiesen (403), er kommt nicht von der Telefonanlage");
            return;
        }
        if (!CarriesToken(msg)) {
            sip_reply(stack, &msg, 403, "Forbidden");
            Refused(msg, "SIP-Anruf abgewiesen (403), ihm fehlt das Kennzeichen unserer Anmeldung");
            if (!tokenMissingTold && handOver.Has(&Handlers::onTokenMissing)) {
                tokenMissingTold = true;
                handOver.Call(&Handlers::onTokenMissing);
            }
            return;
        }
        if (Branch* branch = FindBranch(msg)) {
            // A retransmission: the same answer once more.
            if (branch->completed)
                sip_reply(stack, branch->invite, 487, "Request Terminated");
            else
                sip_reply(stack, &msg, 100, "Trying");
            return;
        }
        // Whatever happens below, the INVITE is never answered with anything but 100 (and 487 after its
        // CANCEL): a refusal from us could stop the other telephones ringing.
        sip_reply(stack, &msg, 100, "Trying");
        const std::string key =
            PlText(msg.callid) + "\n" + PlText(msg.from.tag) + "\n" + std::to_string(msg.cseq.num);
        const auto found = calls.find(key);
        Call* call = found == calls.end() ? nullptr : found->second.get();
        if (call && call->branchIds.size() >= MaxBranchesPerCall)
            return; // rings along untracked
        const std::size_t bytes = msg.mb ? msg.mb->size : 0;
        if (!MakeRoom(bytes, call == nullptr, call))
            return;
        bool announce = false;
        if (!call) {
            auto entry = std::make_unique<Call>();
            entry->run = this;
            entry->key = key;
            entry->call = CallFromInvite(msg);
            entry->start = Clock::now();
            entry->order = nextOrder++;
            // A branch that comes after its call has ended rings along quietly; so does a call past the
            // budget of a flood, which is only counted.
            if (recentlyEndedKeys.count(key) == 0) {
                entry->announced = announceBudget.Take(entry->call.caller, entry->start);
                if (!entry->announced)
                    HeldBack(entry->start);
            }
            announce = entry->announced;
            tmr_init(&entry->ringTimer);
            call = entry.get();
            callOrder.emplace(call->order, call);
            calls.emplace(key, std::move(entry));
            tmr_start(&call->ringTimer, static_cast<uint64_t>(settings.ringTimeout.count()) * 1000,
                      &Run::OnRingTimeout, call);
        }
        auto branch = std::make_unique<Branch>();
        branch->run = this;
        branch->id = BranchId(msg);
        branch->callKey = key;
        branch->invite = static_cast<re::sip_msg*>(mem_ref(const_cast<re::sip_msg*>(&msg)));
        branch->bytes = bytes;
        heldBytes += bytes;
        tmr_init(&branch->retransmit);
        tmr_init(&branch->expire);
        call->branchIds.push_back(branch->id);
        ++call->ringing;
        branches.emplace(branch->id, std::move(branch));
        if (announce)
            handOver.Call(&Handlers::onCall, call->call);
    }

    // Room for one more INVITE of `bytes` (and a new call when asked): calls nobody was told of go first,
    // oldest first, then branches that only wait for their ACK, then the oldest call of all. `keep` is the
    // call the INVITE belongs to. False when there is no room even so.
    bool MakeRoom(std::size_t bytes, bool newCall, const Call* keep) {
        const auto full = [&] {
            return (newCall && calls.size() >= MaxRingingCalls) || heldBytes + bytes > MaxHeldBytes;
        };
        if (full() && !roomReported) {
            roomReported = true;
            Debug("Zu viele gleichzeitige SIP-Anrufe; die ältesten, die nicht gemeldet wurden, werden "
                  "vergessen");
        }
        while (full()) {
            Call* victim = nullptr;
            for (const auto& [order, c] : callOrder) {
                if (!c->announced && c != keep) {
                    victim = c;
                    break;
                }
            }
            if (victim) {
                DropCall(victim);
                continue;
            }
            if (DropOldestCompleted())
                continue;
            for (const auto& [order, c] : callOrder) {
                if (c != keep) {
                    victim = c;
                    break;
                }
            }
            if (!victim)
                return false;
            DropCall(victim);
        }
        return true;
    }

    bool DropOldestCompleted() {
        while (!completedOrder.empty()) {
            const std::string id = std::move(completedOrder.front());
            completedOrder.pop_front();
            const auto found = branches.find(id);
            if (found != branches.end() && found->second->completed) {
                ForgetBranch(id);
                return true;
            }
        }
        return false;
    }

    // A call that was not announced because of a flood: counted, told once the flood is over.
    void HeldBack(Clock::time_point now) {
        if (flood.calls == 0)
            floodStart = now;
        ++flood.calls;
        floodLast = now;
        if (now - floodStart >= FloodReportEvery) {
            ReportFlood();
            return;
        }
        tmr_start(
            &floodTimer, static_cast<uint64_t>(std::chrono::milliseconds(FloodQuiet).count()),
            [](void* arg) { static_cast<Run*>(arg)->ReportFlood(); }, this);
    }

    void ReportFlood() {
        tmr_cancel(&floodTimer);
        if (flood.calls == 0)
            return;
        roomReported = false;
        FloodReport report = std::exchange(flood, FloodReport{});
        report.span = std::chrono::duration_cast<std::chrono::milliseconds>(floodLast - floodStart);
        handOver.Call(&Handlers::onFlood, report);
    }

    void Cancel(const re::sip_msg& msg) {
        Branch* branch = FindBranch(msg);
        // The CANCEL's Request-URI equals its INVITE's, so it carries the token too.
        if (!branch || !FromRegistrar(msg) || !CarriesToken(msg)) {
            sip_reply(stack, &msg, 481, "Call/Transaction Does Not Exist");
            return;
        }
        // The CANCEL's answer carries the same To-tag as the INVITE's.
        const_cast<re::sip_msg&>(msg).tag = branch->invite->tag;
        sip_reply(stack, &msg, 200, "OK");
        if (branch->completed)
            return;
        branch->completed = true;
        completedOrder.push_back(branch->id);
        SendTerminated(*branch);
        tmr_start(&branch->expire, 64 * SIP_T1, &Run::OnBranchExpired, branch);
        const auto found = calls.find(branch->callKey);
        if (found == calls.end())
            return;
        Call* call = found->second.get();
        if (ReasonSaysAnsweredElsewhere(ReasonOf(msg)))
            call->answeredElsewhere = true;
        if (call->ringing > 0)
            --call->ringing;
        if (call->ringing == 0)
            EndCall(call, call->answeredElsewhere ? Outcome::AnsweredElsewhere : Outcome::Missed);
    }

    // 487, on UDP again and again (0.5 s doubling to 4 s) until the ACK comes or the branch expires.
    void SendTerminated(Branch& branch) {
        sip_reply(stack, branch.invite, 487, "Request Terminated");
        ++branch.sent;
        if (branch.invite->tp == SIP_TRANSP_UDP) {
            // The waits are 500, 1000, 2000 and then 4000 ms each; the shift stops at 3, so a
            // growing count can't overflow it. TCP and TLS deliver reliably and need no repeat.
            const uint64_t wait = std::min<uint64_t>(SIP_T1 << std::min(branch.sent - 1, 3u), SIP_T2);
            tmr_start(&branch.retransmit, wait, &Run::OnRetransmit, &branch);
        }
    }

    static void OnRetransmit(void* arg) {
        auto* branch = static_cast<Branch*>(arg);
        branch->run->SendTerminated(*branch);
    }

    static void OnBranchExpired(void* arg) {
        auto* branch = static_cast<Branch*>(arg);
        branch->run->ForgetBranch(branch->id);
    }

    void Ack(const re::sip_msg& msg) {
        Branch* branch = FindBranch(msg);
        // An ACK is never answered. It ends the repeats of the 487; for a branch not yet cancelled
        // it changes nothing.
        if (branch && branch->completed)
            ForgetBranch(branch->id);
    }

    // Leaves the map alone, so Release can call it while walking over the branches.
    static void DropBranchState(Branch& branch) {
        tmr_cancel(&branch.retransmit);
        tmr_cancel(&branch.expire);
        branch.invite = static_cast<re::sip_msg*>(mem_deref(branch.invite));
    }

    void ForgetBranch(const std::string& id) {
        const auto found = branches.find(id);
        if (found == branches.end())
            return;
        heldBytes -= std::min(heldBytes, found->second->bytes);
        DropBranchState(*found->second);
        branches.erase(found);
    }

    // Nobody cancelled: the caller's side gave up without telling us. The branches still ringing are
    // forgotten without an answer.
    static void OnRingTimeout(void* arg) {
        auto* call = static_cast<Call*>(arg);
        call->run->DropCall(call);
    }

    // Forgets a call that still rings (its time is up, or room is needed): its branches that ring get no
    // answer at all, and an announced call ends as missed.
    void DropCall(Call* call) {
        for (const auto& id : call->branchIds) {
            const auto found = branches.find(id);
            if (found != branches.end() && !found->second->completed)
                ForgetBranch(id);
        }
        EndCall(call, Outcome::Missed);
    }

    void EndCall(Call* call, Outcome outcome) {
        auto found = calls.find(call->key);
        if (found == calls.end())
            return;
        std::unique_ptr<Call> owned = std::move(found->second);
        calls.erase(found);
        callOrder.erase(owned->order);
        tmr_cancel(&owned->ringTimer);
        Remember(owned->key);
        if (!owned->announced || !handOver.Has(&Handlers::onEnded))
            return;
        CallEnd end;
        end.callId = owned->call.callId;
        end.caller = owned->call.caller;
        end.msn = owned->call.msn;
        end.displayName = owned->call.displayName;
        end.outcome = outcome;
        end.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - owned->start);
        handOver.Call(&Handlers::onEnded, std::move(end));
    }

    void Remember(const std::string& key) {
        const auto now = Clock::now();
        // Makes room from the oldest end, by age and by number, before the new key goes in. This
        // runs only when a call ends, so a key can stay longer than 32 s when nothing else
        // happens.
        while (!recentlyEnded.empty() && (now - recentlyEnded.front().first > RecentlyEndedTime ||
                                          recentlyEnded.size() >= MaxRecentlyEnded)) {
            recentlyEndedKeys.erase(recentlyEnded.front().second);
            recentlyEnded.pop_front();
        }
        // A key that is already there keeps its first time and gets no second deque entry;
        // otherwise the removal of the older entry would take the key from the set while the newer
        // one still stood.
        if (recentlyEndedKeys.insert(key).second)
            recentlyEnded.emplace_back(now, key);
    }
};

// The handlers are stored once as a shared constant, so a run that is still finishing can use them
// beside a new one.
SipMonitor::SipMonitor(std::shared_ptr<stage::MainThreadPoster> poster, Handlers handlers)
    : m_poster(std::move(poster)), m_handlers(std::make_shared<const Handlers>(std::move(handlers))) {}

// Here the end of each thread is waited for, including one that is still unregistering, because a
// thread object must not be destroyed while joinable.
SipMonitor::~SipMonitor() {
    Stop();
    for (auto& f : m_finishing) {
        if (f.thread.joinable())
            f.thread.join();
    }
}

void SipMonitor::Start(const SipSettings& settings) {
    // The old run may still be unregistering while the new one starts; they share no loop and no
    // stack.
    Stop();
    m_run = std::make_shared<Run>(settings, m_handlers, m_poster);
    m_thread = std::thread([run = m_run] { run->Main(); });
}

void SipMonitor::Stop() {
    ReapFinished();
    if (!m_run)
        return;
    // Silenced before the wake-up, so what the thread does while stopping no longer reaches the
    // handlers. DropPending at the end discards what was posted earlier but not yet delivered. The
    // thread isn't joined here, as unregistering may take up to unregisterTimeout and would hold
    // up the caller.
    m_run->handOver.Stop();
    m_run->wake.Signal();
    m_finishing.push_back({std::move(m_run), std::move(m_thread)});
    m_run.reset();
    m_poster->DropPending();
}

void SipMonitor::ReapFinished() {
    for (auto it = m_finishing.begin(); it != m_finishing.end();) {
        // Only threads that have left their loop are joined, so this doesn't block; the others
        // stay for the next Stop or the destructor.
        if (it->run->finished) {
            if (it->thread.joinable())
                it->thread.join();
            it = m_finishing.erase(it);
        } else {
            ++it;
        }
    }
}

// True from Start on, also while the first registration is still open or the link is down; it
// turns false when the first registration has failed for good or after Stop.
bool SipMonitor::Running() const {
    return m_run && !m_run->ended;
}

} // namespace sip
