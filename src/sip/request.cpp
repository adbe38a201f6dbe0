/*
 * Decides what a decoded SIP request means and extracts the call from a new INVITE. ParseRequest
 * decodes raw bytes with libre, lets Classify choose the kind, and then runs CallFromInvite for a
 * new call or ReasonOf for a CANCEL. The header searches use libre's callback walk, where
 * returning true stops and false goes on to the next header. Views point into the message's
 * buffer, so whatever is to outlive the message is copied into strings.
 */
#include "sip/request.h"

#include "sip/libre.h"

#include <array>
#include <cstring>

namespace sip {
using namespace re;
namespace {

// The view borrows the message's memory and is valid only as long as the message. An unset field
// has a null pointer and becomes an empty view.
std::string_view View(const pl& p) {
    return p.p ? std::string_view(p.p, p.l) : std::string_view();
}

bool MethodIs(const sip_msg& msg, const char* name) {
    return pl_strcmp(&msg.met, name) == 0;
}

// Only text is lowered, so prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    }
    return true;
}

// The number and name of one address ("name" <uri> or a bare URI). Nothing when it is no sip:, sips: or
// tel: URI.
struct Party {
    std::string number;
    std::string name;
};

// An empty result and an empty number differ: no result means the URI scheme is unusable and the
// next address may be tried, while a Party without a number is a usable address whose caller is
// withheld.
std::optional<Party> PartyOf(std::string_view displayName, std::string_view addressUri, const uri* decoded) {
    Party party;
    party.name = PlainDisplayName(displayName);
    if (StartsWithNoCase(addressUri, "tel:")) {
        party.number = CallerNumber(addressUri.substr(4));
        return party;
    }
    if (!StartsWithNoCase(addressUri, "sip:") && !StartsWithNoCase(addressUri, "sips:"))
        return std::nullopt;
    if (decoded)
        party.number = CallerNumber(View(decoded->user));
    return party;
}

struct AssertedSearch {
    std::optional<Party> party;
};

bool TakeAsserted(const sip_hdr* hdr, const sip_msg*, void* arg) {
    auto* search = static_cast<AssertedSearch*>(arg);
    sip_addr address{};
    if (sip_addr_decode(&address, &hdr->val) != 0) {
        // A bare tel: URI is no name-addr the stack takes.
        const std::string_view value = View(hdr->val);
        // Without the decoder's help the header value may still hold further addresses, so the
        // text is cut at the first comma.
        if (StartsWithNoCase(value, "tel:"))
            search->party = PartyOf({}, value.substr(0, value.find(',')), nullptr);
        // Stops the walk at the first usable address; otherwise the next P-Asserted-Identity
        // header gets its turn.
        return search->party.has_value();
    }
    search->party = PartyOf(View(address.dname), View(address.auri), &address.uri);
    return search->party.has_value();
}

// Privacy values are split at semicolons and commas and stripped of blanks: "critical; id" gives
// "critical" and then "id", which hides the number. One match in one header is enough.
bool IdentityHidden(const sip_msg& msg) {
    bool hidden = false;
    sip_msg_hdr_apply(
        &msg, true, SIP_HDR_PRIVACY,
        [](const sip_hdr* hdr, const sip_msg*, void* arg) {
            std::string_view value = View(hdr->val);
            while (!value.empty()) {
                const auto end = value.find_first_of(";,");
                std::string_view token = value.substr(0, end);
                while (!token.empty() && token.front() == ' ')
                    token.remove_prefix(1);
                while (!token.empty() && token.back() == ' ')
                    token.remove_suffix(1);
                if (token == "id" || token == "user") {
                    *static_cast<bool*>(arg) = true;
                    return true;
                }
                if (end == std::string_view::npos)
                    break;
                value.remove_prefix(end + 1);
            }
            return false;
        },
        &hidden);
    return hidden;
}

constexpr std::array KnownMethods = {"REGISTER", "BYE",     "INFO",  "MESSAGE",   "NOTIFY",
                                     "PRACK",    "PUBLISH", "REFER", "SUBSCRIBE", "UPDATE"};

} // namespace

// The order of the tests carries the rules. ACK comes first because it must never be answered,
// even with a To-tag. CANCEL comes before the general dialog test, so a tag does not turn it into
// OutOfDialog. A BYE counts as OutOfDialog even without a tag, and OPTIONS gets its own answer
// only outside a dialog.
RequestKind Classify(const sip_msg& msg) {
    if (MethodIs(msg, "ACK"))
        return RequestKind::Ack;
    const bool inDialog = pl_isset(&msg.to.tag);
    if (MethodIs(msg, "INVITE"))
        return inDialog ? RequestKind::OutOfDialog : RequestKind::NewCall;
    if (MethodIs(msg, "CANCEL"))
        return RequestKind::Cancel;
    if (MethodIs(msg, "BYE") || inDialog)
        return RequestKind::OutOfDialog;
    if (MethodIs(msg, "OPTIONS"))
        return RequestKind::Options;
    for (const char* method : KnownMethods) {
        if (MethodIs(msg, method))
            return RequestKind::NotAllowed;
    }
    return RequestKind::NotSupported;
}

IncomingCall CallFromInvite(const sip_msg& msg) {
    IncomingCall call;
    call.callId = std::string(View(msg.callid));
    call.msn = CalledNumber(View(msg.to.uri.user));

    AssertedSearch search;
    sip_msg_hdr_apply(&msg, true, SIP_HDR_P_ASSERTED_IDENTITY, TakeAsserted, &search);
    std::optional<Party> party = std::move(search.party);
    // From is consulted only when no asserted address was usable. An asserted one whose number
    // came out empty still counts, so the caller then stays withheld.
    if (!party)
        party = PartyOf(View(msg.from.dname), View(msg.from.auri), &msg.from.uri);
    if (party) {
        call.caller = IdentityHidden(msg) ? std::string() : party->number;
        call.displayName = party->name;
    }
    return call;
}

std::string ReasonOf(const sip_msg& msg) {
    std::string reason;
    sip_msg_hdr_apply(
        &msg, true, SIP_HDR_REASON,
        [](const sip_hdr* hdr, const sip_msg*, void* arg) {
            auto* out = static_cast<std::string*>(arg);
            // Separate headers become one list, the form ReasonSaysAnsweredElsewhere splits again
            // at its commas.
            if (!out->empty())
                *out += ",";
            out->append(View(hdr->val));
            return false;
        },
        &reason);
    return reason;
}

std::optional<ParsedRequest> ParseRequest(std::string_view bytes) {
    mbuf* buffer = mbuf_alloc(bytes.size() + 1);
    if (!buffer)
        return std::nullopt;
    if (!bytes.empty() &&
        mbuf_write_mem(buffer, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) != 0) {
        mem_deref(buffer);
        return std::nullopt;
    }
    // Writing moved the position to the end, and the decoder reads from the current position.
    buffer->pos = 0;
    sip_msg* msg = nullptr;
    const int error = sip_msg_decode(&msg, buffer);
    // The decoded message holds its own reference to the buffer, so this gives up only ours; the
    // message's fields stay readable until it is released below.
    mem_deref(buffer);
    if (error != 0 || !msg)
        return std::nullopt;
    std::optional<ParsedRequest> result;
    // Responses decode too, but are no requests and leave the result empty.
    if (msg->req) {
        result = ParsedRequest{Classify(*msg), std::nullopt, false};
        if (result->kind == RequestKind::NewCall)
            result->call = CallFromInvite(*msg);
        if (MethodIs(*msg, "CANCEL"))
            result->answeredElsewhere = ReasonSaysAnsweredElsewhere(ReasonOf(*msg));
    }
    // The result holds copies only, so nothing in it points into the message any more.
    mem_deref(msg);
    return result;
}

} // namespace sip
