#pragma once
// What goes over MQTT: the JSON message of one call, the reading of such a message on a client, and the
// Home Assistant discovery message that makes every call an event of an "event" entity.
#include <optional>
#include <string>
#include <string_view>

namespace mqtt {

struct CallInfo {
    std::string time;     // ISO 8601 with offset, e.g. 2026-12-15T08:00:00+01:00 (IsoTimeNow)
    std::string msn;      // Windows-1252, as the server keeps it
    std::string caller;   // Windows-1252
    std::string name;     // Windows-1252
    std::string type;     // Windows-1252
    std::string source;   // "capi", "router" or "test"
    std::string datagram; // the datagram as sent by UDP (ASCII digits)
};

// How a call that was announced ended: the second message of a call, on the same topic.
struct CallEndInfo {
    std::string time;     // when it ended (IsoTimeNow)
    std::string msn;      // Windows-1252
    std::string caller;   // Windows-1252
    std::string name;     // Windows-1252: the name the call was announced with
    std::string outcome;  // "answered_elsewhere" or "missed"
    long long duration{}; // seconds it rang
    std::string source;   // "router", "sip"
};

// {"event_type":"incoming_call","time":…,"msn":…,"caller":…,"name":…,"type":…,"source":…,"datagram":…}
// msn, caller, name and type are converted from Windows-1252; any other byte that is not valid UTF-8
// becomes U+FFFD, so the result is always valid UTF-8 JSON.
std::string CallJson(const CallInfo& call);
// {"event_type":"call_ended","outcome":…,"caller":…,"name":…,"msn":…,"duration":…,"time":…,"source":…},
// converted like CallJson. Clients take no datagram from it.
std::string CallEndedJson(const CallEndInfo& end);

// Longest datagram a message may carry; longer ones are no datagram of ours.
inline constexpr std::size_t MaxDatagramLength = 64 * 1024;

// The datagram of a call message: the payload must be a JSON object with "event_type" "incoming_call" and
// a "datagram" string of 1..MaxDatagramLength ASCII digits. Nothing for anything else (never throws).
std::optional<std::string> DatagramFromJson(std::string_view payload);
// Whether the payload is the message that tells how a call ended (a subscriber of calls passes it over).
bool IsCallEndedJson(std::string_view payload);

// What a client takes from a call_ended message: which call (as UTF-8, as the message carries it) and how it
// ended.
struct CallEndReading {
    std::string msn;
    std::string caller;
    std::string outcome; // "missed" or "answered_elsewhere"
};
// Longest msn or caller an end may name; a longer one is no number of a call.
inline constexpr std::size_t MaxEndNumberLength = 128;
// The end a payload tells: a JSON object with "event_type" "call_ended", "outcome" one of the two words and
// "msn" and "caller" strings of at most MaxEndNumberLength bytes. Nothing for anything else (never throws).
std::optional<CallEndReading> CallEndFromJson(std::string_view payload);

// Now, in local time with a numeric offset: "2026-12-15T08:00:00+01:00".
std::string IsoTimeNow();
// The same for a given time (seconds since 1970).
std::string IsoTime(long long secondsSinceEpoch);

// A topic prefix ("ringcast", "haus/ringcast"): valid UTF-8 of at most 32 KiB, not empty, no "+", "#", NUL
// or other control characters the library refuses, no empty level.
bool ValidTopicPrefix(std::string_view prefix);
// A name or unique id as one topic level: lower case, everything but a–z, 0–9, "_", "-" becomes "_";
// "ringcast" when nothing is left.
std::string SanitizedTopicName(std::string_view name);

std::string CallTopic(std::string_view prefix, std::string_view name);   // <prefix>/<name>/call
std::string StatusTopic(std::string_view prefix, std::string_view name); // <prefix>/<name>/status
inline constexpr const char* OnlinePayload = "online";
inline constexpr const char* OfflinePayload = "offline";

// Where Home Assistant says that it (re)started: "online" there asks for the discovery message again.
inline constexpr const char* HomeAssistantStatusTopic = "homeassistant/status";

// Home Assistant's discovery message for an MQTT event entity that fires on every call and on its end (event
// types "incoming_call" and "call_ended"). name is the device's, shown as is (UTF-8); the topics use its
// sanitized form. The entity has a short name of its own, "Anruf", as Home Assistant wants it to differ from
// its device's.
std::string DiscoveryConfigJson(std::string_view prefix, std::string_view name, std::string_view uniqueId);
// homeassistant/event/<sanitized uniqueId>/config
std::string DiscoveryTopic(std::string_view uniqueId);

} // namespace mqtt
