// The CSV export: the header, CR LF, quoting as RFC 4180 wants it, the local receiving time, and fields
// that a spreadsheet would run as a formula.
#include "journal/journal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using namespace journal;

namespace {

// Central European time without relying on the zone files: winter +01:00, summer +02:00.
class CsvTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        m_hadTz = old != nullptr;
        if (old)
            m_oldTz = old;
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    void TearDown() override {
        if (m_hadTz)
            ::setenv("TZ", m_oldTz.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool m_hadTz = false;
    std::string m_oldTz;
};

constexpr std::int64_t Winter = 1765803649123; // 2025-12-15 13:00:49.123 UTC

Call call(std::string name) {
    Call c;
    c.id = 1;
    c.receivedMs = Winter;
    c.timestamp = "15.12.25 14:00";
    c.msn = "4711";
    c.caller = "030 1234567";
    c.type = "Telefon";
    c.name = std::move(name);
    c.via = "UDP";
    return c;
}

TEST_F(CsvTest, WholeDocument) {
    Call seen = call("Hans Meier");
    seen.seen = true;
    seen.via = "MQTT";
    EXPECT_EQ(ToCsv({call("Anna"), seen}),
              "Empfangen,Zeitstempel,MSN,Rufnummer,Typ,Name,Weg,Gesehen\r\n"
              "2025-12-15T14:00:49+01:00,15.12.25 14:00,4711,030 1234567,Telefon,Anna,UDP,nein\r\n"
              "2025-12-15T14:00:49+01:00,15.12.25 14:00,4711,030 1234567,Telefon,Hans Meier,MQTT,ja\r\n");
    EXPECT_EQ(ToCsv({}), "Empfangen,Zeitstempel,MSN,Rufnummer,Typ,Name,Weg,Gesehen\r\n");
}

TEST_F(CsvTest, FieldsAreQuotedWhenTheyMustBe) {
    struct Case {
        std::string name;
        std::string field; // as it appears in the line
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"Meier, Hans", "\"Meier, Hans\""},
        {"Firma \"Bio\"", "\"Firma \"\"Bio\"\"\""},
        {"\"", "\"\"\"\""},
        {"zwei\nZeilen", "\"zwei\nZeilen\""},
        {"zwei\r\nZeilen", "\"zwei\r\nZeilen\""},
        {"nur\rCR", "\"nur\rCR\""},
        {"Jürgen; Weiß", "Jürgen; Weiß"},
        {"<b>x</b>", "<b>x</b>"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xff\xfe", "\xff\xfe"},
        // Formulas are shown as text in a spreadsheet; the apostrophe is what spreadsheets read as "text".
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"=1+1", "'=1+1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"-2+3+cmd|' /C calc'!A0", "'-2+3+cmd|' /C calc'!A0"},
        {"+cmd", "'+cmd"},
        {"\t=1", "'\t=1"},
        {"\r=1", "\"'\r=1\""},
        // Numbers with a "+" or "-" as a number: not a formula worth defusing, and the "+" must stay.
        {"+49 30 1234567", "+49 30 1234567"},
        {"-", "'-"},
        {"a=1", "a=1"},
    };
    const std::string prefix = "2025-12-15T14:00:49+01:00,15.12.25 14:00,4711,030 1234567,Telefon,";
    for (const Case& c : cases) {
        const std::string csv = ToCsv({call(c.name)});
        const std::string expected = "Empfangen,Zeitstempel,MSN,Rufnummer,Typ,Name,Weg,Gesehen\r\n" + prefix +
                                     c.field + ",UDP,nein\r\n";
        EXPECT_EQ(csv, expected) << "name \"" << c.name << "\"";
    }
    // Every text column is written the same way.
    Call all = call("n");
    all.timestamp = "a,b";
    all.msn = "\"m\"";
    all.caller = "+49 89 1";
    all.type = "=x";
    all.via = "U\nDP";
    EXPECT_EQ(ToCsv({all}),
              "Empfangen,Zeitstempel,MSN,Rufnummer,Typ,Name,Weg,Gesehen\r\n"
              "2025-12-15T14:00:49+01:00,\"a,b\",\"\"\"m\"\"\",+49 89 1,'=x,n,\"U\nDP\",nein\r\n");
}

TEST_F(CsvTest, ReceivedTimeIsLocalIso8601WithItsOffset) {
    struct Case {
        std::int64_t ms;
        const char* text;
    };
    const Case cases[] = {
        {Winter, "2025-12-15T14:00:49+01:00"},
        {1751374800000, "2025-07-01T15:00:00+02:00"}, // summer time
        {1743296399999, "2025-03-30T01:59:59+01:00"}, // the last moment before the clocks go forward
        {1743296400000, "2025-03-30T03:00:00+02:00"},
        {0, "1970-01-01T01:00:00+01:00"},
        {-1, "1970-01-01T00:59:59+01:00"}, // rounded down, not toward zero
    };
    for (const Case& c : cases)
        EXPECT_EQ(LocalIsoTime(c.ms), c.text) << c.ms;
}

} // namespace
