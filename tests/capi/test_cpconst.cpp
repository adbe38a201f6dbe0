/*
 * Checks the lookups that turn CAPI numbers into text, and the calculation of the message buffer
 * size. Hand-written rows pin single entries word for word, while loops over whole value ranges
 * count the hits, so an entry that is added or lost shows up even if no row names it. The command
 * names are also held against those of libcapi20, so the test program has to link that library. No
 * test depends on what another one did.
 */
#include "capi/CpConst.h"

#include <capiutils.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace capi;

namespace {

struct InfoCase {
    std::int32_t info;
    // The complete result, compared for equality, so it includes the code suffix; the row for 0
    // expects a bare "OK".
    std::string text;
};

class CapiInfoTextTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(CapiInfoTextTest, WordsTheValue) {
    EXPECT_EQ(CapiInfoText(GetParam().info), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CapiInfoTextTest,
    ::testing::Values(
        InfoCase{0, "OK"}, InfoCase{0x3490, "Normal call clearing ($3490)"},
        InfoCase{0x3304, "Another application got that call ($3304)"},
        InfoCase{0x1006, "unbekannter Fehler ($1006)"}, InfoCase{0x3480, "unbekannter Fehler ($3480)"},
        InfoCase{0x34A0, "unbekannter Fehler ($34A0)"},
        InfoCase{0x100A, "Controller does not support external equipment ($100A)"},
        InfoCase{0x1007, "the message could not be accepted because of an internal busy condition ($1007)"},
        InfoCase{0x1107, "the message could not be accepted because of an internal busy condition ($1107)"},
        // The table text already carries the code; the suffix is added all the same.
        InfoCase{0x1002, "logical block size too small, must be at least 128 bytes ($1002) ($1002)"},
        InfoCase{0x34FF, "Interworking, unspecified ($34FF)"},
        InfoCase{0x3315, "Disconnected during transfer (remote procedure error, e.g. unsuccessful "
                         "repetition of T.30 commands) ($3315)"},
        InfoCase{0x0001, "unbekannter Fehler ($0001)"},
        // Values beyond 16 bits keep all their digits; negative ones count as unsigned 32-bit.
        InfoCase{0x12345, "unbekannter Fehler ($12345)"}, InfoCase{0x13490, "unbekannter Fehler ($13490)"},
        InfoCase{-1, "unbekannter Fehler ($FFFFFFFF)"}));

TEST(CapiInfoText, EveryCauseValueHasTheCauseRangePrefix) {
    // ISDN causes live at 0x3480 + cause; all of them that have a text end in their own code.
    int withText = 0;
    for (int cause = 0; cause < 0x80; ++cause) {
        const std::string text = CapiInfoText(0x3480 + cause);
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, " ($%04X)", 0x3480 + cause);
        // The suffix is 8 characters for these four-digit codes, e.g. " ($3490)". A text shorter
        // than that would make substr throw.
        ASSERT_EQ(text.substr(text.size() - 8), suffix);
        // rfind with position 0 can match only at the start, so this asks whether the text begins
        // with the fallback wording.
        if (text.rfind("unbekannter Fehler", 0) != 0) {
            ++withText;
        }
    }
    EXPECT_EQ(withText, 52); // 0x3481 to 0x34FF: the 52 cause rows of the table
}

TEST(CapiCommandName, NamesKnownWordsAndNoOthers) {
    EXPECT_EQ(CapiCommandName(0x0282), "CONNECT_IND");
    EXPECT_EQ(CapiCommandName(0x0880), "Unknown");
    EXPECT_EQ(CapiCommandName(0x0881), "Unknown");
    EXPECT_EQ(CapiCommandName(0x8683), "DATA_B3_RESP");
    EXPECT_EQ(CapiCommandName(0), "Unknown");
    int named = 0;
    // The counter is an int because a 16-bit one would wrap from 0xFFFF to 0 and the loop would
    // not end.
    for (int word = 0; word <= 0xFFFF; ++word) {
        const bool known = CapiCommandName(static_cast<std::uint16_t>(word)) != "Unknown";
        EXPECT_EQ(known, IsKnownCapiCommand(static_cast<std::uint16_t>(word))) << word;
        named += known;
    }
    EXPECT_EQ(named, 34);
    EXPECT_EQ(KnownCapiCommands().size(), 34u);
}

TEST(CapiCommandName, AgreesWithLibcapi20sOwnNames) {
    // libcapi20 names commands as "CONNECT_B3_ACTIVE_IND" and so on; our names must be the same words.
    for (std::uint16_t word : KnownCapiCommands()) {
        // The command is the high octet and the subcommand the low one: 0x0282 is passed as 0x02
        // and 0x82.
        const char* theirs = capi_cmd2str(static_cast<_cbyte>(word >> 8), static_cast<_cbyte>(word & 0xFF));
        // Must stop the test here, as the comparison below may not be given a null pointer.
        ASSERT_NE(theirs, nullptr);
        EXPECT_EQ(CapiCommandName(word), theirs) << std::hex << word;
    }
}

TEST(CipValueText, TableAndGaps) {
    EXPECT_EQ(CipValueText(16), "telephony");
    EXPECT_EQ(CipValueText(1), "speech");
    EXPECT_EQ(CipValueText(0), "no predefined profile");
    EXPECT_EQ(CipValueText(28), "Video Telephony F.721, second connection");
    EXPECT_EQ(CipValueText(4), "3.1 kHz audio");
    std::set<int> withText;
    for (int cip = 0; cip <= 0xFFFF; ++cip) {
        // A value without an entry gives an empty text, not a fallback wording as the info values
        // do.
        if (!CipValueText(static_cast<std::uint16_t>(cip)).empty()) {
            withText.insert(cip);
        }
    }
    std::set<int> expected;
    for (int cip = 0; cip <= 28; ++cip) {
        // 10 to 15 are the gap in the table, which leaves 23 of the 29 values from 0 to 28.
        if (cip < 10 || cip > 15) {
            expected.insert(cip);
        }
    }
    EXPECT_EQ(withText, expected);
}

TEST(CapiMessageBufferSize, GrowsByOneKilobytePerConnection) {
    EXPECT_EQ(CapiMessageBufferSize(2), 3072u);
    EXPECT_EQ(CapiMessageBufferSize(0), 1024u);
    EXPECT_EQ(CapiMessageBufferSize(1), 2048u);
    // 0x400000 * 1024 is 2^32, which becomes 0 in 32 bits, so just the base of 1024 remains.
    EXPECT_EQ(CapiMessageBufferSize(0x400000), 1024u); // 32-bit arithmetic wraps
}

} // namespace
