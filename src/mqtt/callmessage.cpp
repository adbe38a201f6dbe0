#include "mqtt/callmessage.h"

#include "stage/codepage.h"
#include "stage/version.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace mqtt {
namespace {

using Json = nlohmann::json;

// A payload this long is no call message; it is not even parsed.
constexpr std::size_t MaxPayloadLength = MaxDatagramLength + 64 * 1024;

// Room for the rest of a topic within MQTT's 65535 bytes.
constexpr std::size_t MaxPrefixLength = 32 * 1024;

// Writes one compact line and leaves non-ASCII characters as UTF-8. Json sorts its keys, so the
// order of assignments in the builders does not show in the output.
std::string dump(const Json& json) {
    // Texts that are not valid UTF-8 get U+FFFD instead of an exception.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

std::string CallJson(const CallInfo& call) {
    Json json = Json::object();
    json["event_type"] = "incoming_call";
    json["time"] = call.time;
    // The conversion must run exactly once: the byte 0xFC becomes "ü" here, while unconverted it
    // would reach dump as invalid UTF-8 and turn into U+FFFD.
    json["msn"] = stage::Cp1252ToUtf8(call.msn);
    json["caller"] = stage::Cp1252ToUtf8(call.caller);
    json["name"] = stage::Cp1252ToUtf8(call.name);
    json["type"] = stage::Cp1252ToUtf8(call.type);
    json["source"] = call.source;
    json["datagram"] = call.datagram;
    return dump(json);
}

std::string CallEndedJson(const CallEndInfo& end) {
    Json json = Json::object();
    json["event_type"] = "call_ended";
    json["outcome"] = end.outcome;
    json["caller"] = stage::Cp1252ToUtf8(end.caller);
    json["name"] = stage::Cp1252ToUtf8(end.name);
    json["msn"] = stage::Cp1252ToUtf8(end.msn);
    json["duration"] = end.duration;
    json["time"] = end.time;
    json["source"] = end.source;
    return dump(json);
}

bool IsCallEndedJson(std::string_view payload) {
    if (payload.size() > MaxPayloadLength)
        return false;
    const Json json = Json::parse(payload.begin(), payload.end(), nullptr, false);
    // Also catches a failed parse, since a discarded value is no object.
    if (!json.is_object())
        return false;
    const auto type = json.find("event_type");
    // is_string must come before get_ref, which throws on a value of another type.
    return type != json.end() && type->is_string() && type->get_ref<const std::string&>() == "call_ended";
}

std::optional<CallEndReading> CallEndFromJson(std::string_view payload) {
    if (payload.size() > MaxPayloadLength)
        return std::nullopt;
    const Json json = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    auto text = [&json](const char* key) -> const std::string* {
        const auto found = json.find(key);
        return found != json.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
    };
    const std::string* type = text("event_type");
    const std::string* outcome = text("outcome");
    const std::string* msn = text("msn");
    const std::string* caller = text("caller");
    if (!type || *type != "call_ended" || !outcome ||
        (*outcome != "missed" && *outcome != "answered_elsewhere") || !msn || !caller ||
        msn->size() > MaxEndNumberLength || caller->size() > MaxEndNumberLength)
        return std::nullopt;
    return CallEndReading{*msn, *caller, *outcome};
}

std::optional<std::string> DatagramFromJson(std::string_view payload) {
    if (payload.size() > MaxPayloadLength)
        return std::nullopt;
    // No exceptions: a broken payload is a discarded value. The parser keeps its own stack, so deeply nested
    // junk costs memory in proportion to its (bounded) size, not the call stack.
    const Json json = Json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    const auto type = json.find("event_type");
    if (type == json.end() || !type->is_string() || type->get_ref<const std::string&>() != "incoming_call")
        return std::nullopt;
    const auto datagram = json.find("datagram");
    if (datagram == json.end() || !datagram->is_string())
        return std::nullopt;
    const std::string& text = datagram->get_ref<const std::string&>();
    // Sizes count bytes after JSON unescaping. The plain range test keeps out signs, spaces and
    // digits of other scripts, whatever the locale.
    if (text.empty() || text.size() > MaxDatagramLength ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // text refers into the local json, so the result has to be a copy.
    return text;
}

std::string IsoTime(long long secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff;
    // The sign is printed separately, so the division works on a positive number: -12600 seconds
    // gives 3 hours and 30 minutes, "-03:30". The modulo keeps the hours to two digits.
    const int magnitude = static_cast<int>((offset < 0 ? -offset : offset) % (100 * 3600));
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600,
                  (magnitude % 3600) / 60);
    return std::string(stamp) + zone;
}

std::string IsoTimeNow() {
    return IsoTime(static_cast<long long>(std::time(nullptr)));
}

bool ValidTopicPrefix(std::string_view prefix) {
    // The explicit length 3 makes the NUL part of the searched set; "+" and "#" are MQTT
    // wildcards. The size limit also keeps the cast to int below in range.
    if (prefix.empty() || prefix.size() > MaxPrefixLength ||
        prefix.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos)
        return false;
    // A topic is UTF-8; the library refuses to publish to anything else.
    if (mosquitto_validate_utf8(prefix.data(), static_cast<int>(prefix.size())) != MOSQ_ERR_SUCCESS)
        return false;
    // No empty level: "a//b", "/a" and "a/" would make topics that subscribers rarely expect.
    return prefix.front() != '/' && prefix.back() != '/' && prefix.find("//") == std::string_view::npos;
}

// Works byte by byte, so a UTF-8 "Büro" becomes "b__ro", and "a b" and "a_b" give the same level.
// A "/" is replaced too, so a name cannot add a level.
std::string SanitizedTopicName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            out += c;
        else
            out += '_';
    }
    if (out.empty())
        out = "ringcast";
    return out;
}

// The prefix goes in unchanged, so it should have passed ValidTopicPrefix: "haus/ringcast" and
// "Flur" give "haus/ringcast/flur/call".
std::string CallTopic(std::string_view prefix, std::string_view name) {
    return std::string(prefix) + "/" + SanitizedTopicName(name) + "/call";
}

std::string StatusTopic(std::string_view prefix, std::string_view name) {
    return std::string(prefix) + "/" + SanitizedTopicName(name) + "/status";
}

std::string DiscoveryConfigJson(std::string_view prefix, std::string_view name, std::string_view uniqueId) {
    const std::string id = SanitizedTopicName(uniqueId);
    Json json = Json::object();
    json["name"] = "Anruf";
    json["unique_id"] = id;
    json["state_topic"] = CallTopic(prefix, name);
    json["event_types"] = Json::array({"incoming_call", "call_ended"});
    json["availability_topic"] = StatusTopic(prefix, name);
    json["payload_available"] = OnlinePayload;
    json["payload_not_available"] = OfflinePayload;
    json["json_attributes_topic"] = CallTopic(prefix, name);
    json["device"] = {{"identifiers", Json::array({id})},
                      {"name", std::string(name)},
                      {"manufacturer", "Ringcast"},
                      {"model", "Ringcast Server"},
                      {"sw_version", RINGCAST_VERSION}};
    return dump(json);
}

std::string DiscoveryTopic(std::string_view uniqueId) {
    return "homeassistant/event/" + SanitizedTopicName(uniqueId) + "/config";
}

} // namespace mqtt
