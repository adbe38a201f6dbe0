// The CSV export: the header, CR LF, quoting as RFC 4180 wants it, the local receiving time, and fields
// that a spreadsheet would run as a formula.
#include "journal/journal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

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
        // A German spreadsheet opens CSV with ";" between the fields: a ";" must not split a field there.
        {"Jürgen; Weiß", "\"Jürgen; Weiß\""},
        {";", "\";\""},
        {"<b>x</b>", "<b>x</b>"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xff\xfe", "\xff\xfe"},
        // Formulas are shown as text in a spreadsheet; the apostrophe is what spreadsheets read as "text".
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"=1+1", "'=1+1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"-2+3+cmd|' /C calc'!A0", "'-2+3+cmd|' /C calc'!A0"},
        {"+cmd", "'+cmd"},
        // Read with tabs between the fields, or a CR as a line end, the "=" starts a cell of its own.
        {"\t=1", "'\t'=1"},
        {"\r=1", "\"'\r'=1\""},
        {"Meier;=1", "\"Meier;'=1\""},
        {"Meier;\"=1\"", "\"Meier;'\"\"=1\"\"\""},
        {"zwei\n-Zeilen", "\"zwei\n'-Zeilen\""},
        {"=1;2", "\"'=1;2\""},
        // A spreadsheet runs "+49 30 1234567" as a formula too (and shows an error, or drops the "+" of
        // "+4930..."): kept as text like every other field that starts so.
        {"+49 30 1234567", "'+49 30 1234567"},
        {"+4930123", "'+4930123"},
        {"-", "'-"},
        {"-5", "'-5"},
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
              "2025-12-15T14:00:49+01:00,\"a,b\",\"\"\"m\"\"\",'+49 89 1,'=x,n,\"U\nDP\",nein\r\n");
}

// The cells of a CSV document as a spreadsheet reads them with the given separator: a quote opens a quoted
// cell only at the cell's start (elsewhere it is a character like any other); in quotes a doubled quote is
// one quote and the closing quote ends the quoting, what follows it up to the separator is appended; outside
// quotes CR LF, a lone CR or a lone LF ends the row.
std::vector<std::vector<std::string>> cells(const std::string& csv, char separator) {
    std::vector<std::vector<std::string>> rows(1);
    std::string cell;
    bool started = false, inQuotes = false, wasQuoted = false;
    auto endCell = [&] {
        rows.back().push_back(cell);
        cell.clear();
        started = wasQuoted = false;
    };
    for (std::size_t i = 0; i < csv.size(); ++i) {
        const char c = csv[i];
        if (inQuotes) {
            if (c == '"' && i + 1 < csv.size() && csv[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                inQuotes = false;
            } else {
                cell += c;
            }
        } else if (c == '"' && !started && !wasQuoted) {
            inQuotes = wasQuoted = true;
        } else if (c == separator) {
            endCell();
        } else if (c == '\r' || c == '\n') {
            endCell();
            rows.emplace_back();
            if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n')
                ++i;
        } else {
            cell += c;
            started = true;
        }
    }
    if (started || wasQuoted || !rows.back().empty())
        endCell();
    if (rows.back().empty())
        rows.pop_back();
    return rows;
}

std::string withoutApostrophes(std::string text) {
    std::erase(text, '\'');
    return text;
}

TEST_F(CsvTest, NoCellStartsAFormulaWhicheverSeparatorOpensTheFile) {
    // Texts an attacker can put into a call: a formula after a separator of any kind, behind a quote, a
    // line break or a tab, and a number that a spreadsheet would take for a sum. Opened with ";" (as a
    // German spreadsheet does) or a tab, the quotes of a field do not stand at the start of a cell, so
    // whatever follows a ";", tab or line break inside a field starts a cell of its own there.
    const std::vector<std::string> attacks = {
        "Meier;=HYPERLINK(\"http://x\")",
        "Meier,=1+1",
        "a;+cmd|' /C calc'!A0",
        "a;-1+1",
        "a;@SUM(A1)",
        "a;\t=1",
        "a;\r=1",
        "x\";=1;\"",
        "x\",=1,\"",
        "a\n=1",
        "a\r\n=1;b",
        "a\r=1",
        "a\t-1",
        "a;\"=1\"",
        "a;\"\"=1",
        "+49 30 1234567",
        "=1",
        ";=1",
        ",=1",
        "\"=1\"",
        "-",
        "a;",
        ";",
        "Meier; Hans",
    };
    for (const std::string& attack : attacks) {
        Call c = call(attack);
        c.caller = attack;
        c.msn = attack;
        c.timestamp = attack;
        c.type = attack;
        c.via = attack;
        const std::string csv = ToCsv({c});
        for (const char separator : {',', ';', '\t'}) {
            const auto rows = cells(csv, separator);
            for (const auto& row : rows)
                for (const std::string& cell : row)
                    EXPECT_TRUE(cell.empty() || std::strchr("=+-@\t\r", cell.front()) == nullptr)
                        << "cell \"" << cell << "\" of \"" << attack << "\" opened with '" << separator
                        << "'";
        }
        // With the comma the file is written for, every field comes back whole; only apostrophes that
        // mark text were added.
        const auto rows = cells(csv, ',');
        ASSERT_EQ(rows.size(), 2u) << attack;
        ASSERT_EQ(rows[1].size(), 8u) << attack;
        for (int field : {1, 2, 3, 4, 5, 6})
            EXPECT_EQ(withoutApostrophes(rows[1][field]), withoutApostrophes(attack)) << attack;
    }
    // A name as people write it stays as it is, only in quotes.
    EXPECT_NE(ToCsv({call("Meier; Hans")}).find(",\"Meier; Hans\","), std::string::npos);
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
