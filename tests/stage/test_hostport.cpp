#include "stage/hostport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using stage::NetworkAddressText;
using stage::ParseNetworkAddress;

TEST(NetworkAddress, ReadsEveryFormAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        int port; // 0: none given
        bool bracketed;
    } cases[] = {
        {"fritz.box", true, "fritz.box", 0, false},
        {"192.168.178.1:1012", true, "192.168.178.1", 1012, false},
        {"[fd00::1]", true, "fd00::1", 0, true},
        {"[fd00::1]:1883", true, "fd00::1", 1883, true},
        {"fd00::1", true, "fd00::1", 0, false}, // bare IPv6: no port
        {"[name]:1", true, "name", 1, true},
        {"host:65535", true, "host", 65535, false},
        {"host:00080", true, "host", 80, false},
        {"", false, "", 0, false},
        {":1012", false, "", 0, false},
        {"host:", false, "", 0, false},
        {"host:0", false, "", 0, false},
        {"host:65536", false, "", 0, false},
        {"host:99999999999999999999", false, "", 0, false},
        {"host:12a", false, "", 0, false},
        {"host:-1", false, "", 0, false},
        {"[fd00::1", false, "", 0, false},
        {"[fd00::1]x", false, "", 0, false},
        {"[fd00::1]:", false, "", 0, false},
        {"[]:1", false, "", 0, false},
        {"a]b", false, "", 0, false},
        {"my router", false, "", 0, false},
        {" host", false, "", 0, false},
        {"host\t:1", false, "", 0, false},
        {"host\x7f", false, "", 0, false},
    };
    for (const Case& c : cases) {
        const std::optional<stage::NetworkAddress> parsed = ParseNetworkAddress(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->port.value_or(0), c.port) << c.text;
        EXPECT_EQ(parsed->bracketed, c.bracketed) << c.text;
    }
}

TEST(NetworkAddress, TextPutsIpv6InBrackets) {
    EXPECT_EQ(NetworkAddressText("::1", 1883), "[::1]:1883");
    EXPECT_EQ(NetworkAddressText("broker", 8883), "broker:8883");
    // What the text shows reads back as the same address.
    const auto again = ParseNetworkAddress(NetworkAddressText("fd00::1", 1012));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->host, "fd00::1");
    EXPECT_EQ(again->port, 1012);
}
