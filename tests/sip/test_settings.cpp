// The [sip] settings texts, read into the monitor's settings.
#include "sip/settings.h"

#include <gtest/gtest.h>

using namespace sip;

TEST(SipRegistrar, Addresses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"pbx.example", true, "pbx.example", 0},
        {"pbx.example:5080", true, "pbx.example", 5080},
        {"192.168.178.1", true, "192.168.178.1", 0},
        {"[fd00::1]", true, "fd00::1", 0},
        {"[fd00::1]:5061", true, "fd00::1", 5061},
        {"fd00::1", true, "fd00::1", 0},
        {"", false, "", 0},
        {"pbx.example:0", false, "", 0},
        {"pbx.example:65536", false, "", 0},
        {"pbx.example:", false, "", 0},
        {":5060", false, "", 0},
        {"[fd00::1", false, "", 0},
        {"[fd00::1]x", false, "", 0},
        {"pbx example", false, "", 0},
        {"pbx.example\r\nVia: x", false, "", 0},
        {"user@pbx.example", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = ParseRegistrar(c.text);
        ASSERT_EQ(address.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(address->host, c.host);
            EXPECT_EQ(address->port, c.port);
        }
    }
}

TEST(SipSettingsTexts, DefaultsAndEffectiveValues) {
    const auto result = SettingsFromTexts({"pbx.example", " 100 ", "", "", "", "", ""});
    ASSERT_TRUE(result.settings) << result.error;
    const SipSettings& s = *result.settings;
    EXPECT_EQ(s.transport, Transport::Udp);
    EXPECT_EQ(EffectivePort(s), 5060);
    EXPECT_EQ(s.expiry, 600u);
    EXPECT_EQ(EffectiveDomain(s), "pbx.example");
    EXPECT_EQ(EffectiveAuthUser(s), "100");
    EXPECT_EQ(AddressOfRecordText(s), "100@pbx.example");

    const auto tls = SettingsFromTexts({"[fd00::1]", "100", "auth100", "", "TLS", "/etc/ca 1.pem", "120"});
    ASSERT_TRUE(tls.settings) << tls.error;
    EXPECT_EQ(EffectivePort(*tls.settings), 5061);
    EXPECT_EQ(EffectiveAuthUser(*tls.settings), "auth100");
    EXPECT_EQ(tls.settings->caFile, "/etc/ca 1.pem");
    EXPECT_EQ(tls.settings->expiry, 120u);
    EXPECT_EQ(AddressOfRecordText(*tls.settings), "100@[fd00::1]");

    const auto domain = SettingsFromTexts({"10.0.0.1:5070", "100", "", "sip.example", "tcp", "", ""});
    ASSERT_TRUE(domain.settings);
    EXPECT_EQ(EffectivePort(*domain.settings), 5070);
    EXPECT_EQ(AddressOfRecordText(*domain.settings), "100@sip.example");
}

TEST(SipSettingsTexts, RefusedTextsNameTheirKey) {
    struct Case {
        SipTexts texts;
        const char* key;
    };
    const Case cases[] = {
        {{"", "100", "", "", "", "", ""}, "registrar"},
        {{"pbx", "", "", "", "", "", ""}, "benutzer"},
        {{"pbx", "10 0", "", "", "", "", ""}, "benutzer"},
        {{"pbx", "100@x", "", "", "", "", ""}, "benutzer"},
        {{"pbx", "100", "a\tb", "", "", "", ""}, "auth_benutzer"},
        {{"pbx", "100", "", "bad domain", "", "", ""}, "domain"},
        {{"pbx", "100", "", "", "sctp", "", ""}, "transport"},
        {{"pbx", "100", "", "", "", "ca\n.pem", ""}, "ca"},
        {{"pbx", "100", "", "", "", "", "0"}, "ablauf"},
        {{"pbx", "100", "", "", "", "", "86401"}, "ablauf"},
        {{"pbx", "100", "", "", "", "", "10 min"}, "ablauf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto result = SettingsFromTexts(c.texts);
        EXPECT_FALSE(result.settings);
        EXPECT_NE(result.error.find(std::string("für ") + c.key + " "), std::string::npos) << result.error;
    }
}
