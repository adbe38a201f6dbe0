// The vCard reader on the forms real address books write, and on junk.
#include "contacts/vcard.h"

#include <gtest/gtest.h>
#include <random>

namespace {

using contacts::Contact;
using contacts::ReadVCards;
using contacts::VCardFile;

struct Expected {
    std::string name;
    std::vector<std::string> numbers;
};

struct Case {
    const char* what;
    std::string text;
    std::vector<Expected> contacts;
    std::size_t broken = 0;
};

void check(const Case& c) {
    SCOPED_TRACE(c.what);
    VCardFile file = ReadVCards(c.text);
    ASSERT_EQ(file.contacts.size(), c.contacts.size());
    for (std::size_t i = 0; i < c.contacts.size(); ++i) {
        EXPECT_EQ(file.contacts[i].name, c.contacts[i].name) << "contact " << i;
        EXPECT_EQ(file.contacts[i].numbers, c.contacts[i].numbers) << "contact " << i;
    }
    EXPECT_EQ(file.brokenCards, c.broken);
    EXPECT_FALSE(file.truncated);
}

TEST(ReadVCards, Versions) {
    const Case cases[] = {
        {"3.0 with FN, N and two numbers",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Muster;Erika;;;\r\nFN:Erika Muster\r\n"
         "TEL;TYPE=HOME,VOICE:030 / 123 45-67\r\nTEL;TYPE=CELL:+49 177 1234567\r\nEND:VCARD\r\n",
         {{"Erika Muster", {"030 / 123 45-67", "+49 177 1234567"}}}},
        {"4.0 with tel: URIs and parameters in quotes",
         "BEGIN:VCARD\nVERSION:4.0\nFN:Jörg Groß\nTEL;VALUE=uri;TYPE=\"voice,home\":tel:+49-30-1234567\n"
         "TEL;VALUE=uri;PREF=1:tel:+49-89-7654321;ext=12\nEND:VCARD\n",
         {{"Jörg Groß", {"+49-30-1234567", "+49-89-7654321"}}}},
        {"2.1 with bare types, QUOTED-PRINTABLE and CHARSET",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=FCrgen\r\n"
         "TEL;HOME;VOICE:0201 123456\r\nEND:VCARD\r\n",
         {{"Jürgen Müller", {"0201 123456"}}}},
        {"2.1 QUOTED-PRINTABLE in UTF-8 with soft line breaks",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Fran=C3=A7oise =\r\n"
         "de la F=C3=\r\n=A8re\r\nTEL;CELL:0177 7654321\r\nEND:VCARD\r\n",
         {{"Françoise de la Fère", {"0177 7654321"}}}},
        {"2.1 bare QUOTED-PRINTABLE parameter",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;QUOTED-PRINTABLE:Stra=DFe\r\nTEL:1\r\nEND:VCARD\r\n",
         {{"Straße", {"1"}}}},
        {"a code page named for iconv",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=KOI8-R;ENCODING=QUOTED-PRINTABLE:=E9=D7=C1=CE\r\n"
         "TEL:1\r\nEND:VCARD\r\n",
         {{"Иван", {"1"}}}},
        {"no code page, not UTF-8: Windows-1252",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Ren\xe9 \x80\r\nTEL:1\r\nEND:VCARD\r\n",
         {{"René €", {"1"}}}},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(ReadVCards, LinesAndEscapes) {
    const Case cases[] = {
        {"folded lines, with a blank and with a tab",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Maximilian Alexander\r\n  von Hohenzollern\r\nTE\r\n L:+49 30\r\n"
         "\t 1234567\r\nEND:VCARD\r\n",
         {{"Maximilian Alexander von Hohenzollern", {"+49 30 1234567"}}}},
        {"escapes and a line break in the name",
         "BEGIN:VCARD\nVERSION:3.0\nFN:Meier\\, Hans\\nBüro\\; Zimmer 3 \\\\ C\nTEL:1\nEND:VCARD\n",
         {{"Meier, Hans Büro; Zimmer 3 \\ C", {"1"}}}},
        {"no FN: N in display order",
         "BEGIN:VCARD\nVERSION:3.0\nN:Schmidt;Anna,Maria;;Dr.;jun.\nTEL:1\nEND:VCARD\n",
         {{"Dr. Anna Maria Schmidt jun.", {"1"}}}},
        {"neither FN nor N: ORG with its unit",
         "BEGIN:VCARD\nVERSION:3.0\nORG:Stadtwerke;Störungsannahme\nTEL:1\nEND:VCARD\n",
         {{"Stadtwerke, Störungsannahme", {"1"}}}},
        {"no name at all, groups and lower case names",
         "begin:vcard\nversion:3.0\nitem1.tel:0301234567\nitem1.X-ABLabel:Praxis\nend:vcard\n",
         {{"", {"0301234567"}}}},
        {"lone CR line ends, empty TEL left out, several FN take the first",
         "BEGIN:VCARD\rVERSION:4.0\rFN:Erste\rFN:Zweite\rTEL:\rTEL;VALUE=uri:tel:110\rEND:VCARD\r",
         {{"Erste", {"110"}}}},
        {"several contacts, text around them",
         "Exportiert am Montag\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nTEL:1\r\nEND:VCARD\r\n\r\n"
         "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:B\r\nEND:VCARD\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nFN:C\r\nTEL:3\r\n"
         "END:VCARD",
         {{"A", {"1"}}, {"B", {}}, {"C", {"3"}}}},
        {"2.1 picture in base64 without folding, then a blank line",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Bild\r\nPHOTO;ENCODING=BASE64;TYPE=JPEG:/9j/4AAQSkZJRgABAQ\r\n"
         "AAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8U\r\n\r\nTEL:5\r\nEND:VCARD\r\n",
         {{"Bild", {"5"}}}},
        {"2.1 agent's card inside the card",
         "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Chefin\r\nAGENT:\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nFN:Sekretär\r\n"
         "TEL:2\r\nEND:VCARD\r\nTEL:1\r\nEND:VCARD\r\n",
         {{"Chefin", {"1"}}}},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(ReadVCards, BrokenCardsAreSkippedWhole) {
    const Case cases[] = {
        {"a line that is no property",
         "BEGIN:VCARD\nVERSION:3.0\nFN:Kaputt\nhier steht Unsinn\nTEL:1\nEND:VCARD\n"
         "BEGIN:VCARD\nVERSION:3.0\nFN:Gut\nTEL:2\nEND:VCARD\n",
         {{"Gut", {"2"}}},
         1},
        {"unknown version", "BEGIN:VCARD\nVERSION:5.0\nFN:X\nTEL:1\nEND:VCARD\n", {}, 1},
        {"no END before the next card",
         "BEGIN:VCARD\nVERSION:3.0\nFN:Offen\nTEL:1\nBEGIN:VCARD\nVERSION:3.0\nFN:Zu\nTEL:2\nEND:VCARD\n",
         {{"Zu", {"2"}}},
         1},
        {"no END at all", "BEGIN:VCARD\nVERSION:3.0\nFN:Offen\nTEL:1\n", {}, 1},
        {"a parameter quote never closed",
         "BEGIN:VCARD\nVERSION:3.0\nFN;X=\"offen:Name\nTEL:1\nEND:VCARD\n",
         {},
         1},
        {"a property without a name", "BEGIN:VCARD\nVERSION:3.0\n:Name\nEND:VCARD\n", {}, 1},
        {"nothing that is a vCard", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", {}, 0},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(ReadVCards, Limits) {
    contacts::VCardLimits limits;
    limits.maxLineBytes = 100;
    limits.maxNumbersPerContact = 3;
    limits.maxContacts = 2;
    std::string longName =
        "BEGIN:VCARD\nFN:" + std::string(60, 'a') + "\n " + std::string(60, 'b') + "\nTEL:1\nEND:VCARD\n";
    EXPECT_EQ(ReadVCards(longName, limits).brokenCards, 1u);
    std::string manyNumbers = "BEGIN:VCARD\nFN:Viele\nTEL:1\nTEL:2\nTEL:3\nTEL:4\nEND:VCARD\n";
    EXPECT_EQ(ReadVCards(manyNumbers, limits).brokenCards, 1u);
    std::string three;
    for (int i = 0; i < 3; ++i)
        three += "BEGIN:VCARD\nFN:N" + std::to_string(i) + "\nTEL:1\nEND:VCARD\n";
    VCardFile cut = ReadVCards(three, limits);
    EXPECT_EQ(cut.contacts.size(), 2u);
    EXPECT_TRUE(cut.truncated);
    limits = {};
    limits.maxBytes = 30;
    VCardFile big = ReadVCards(three, limits);
    EXPECT_TRUE(big.truncated);
    EXPECT_TRUE(big.contacts.empty());
    EXPECT_EQ(big.brokenCards, 1u);

    // A name is one line of at most 200 characters, cut between characters.
    std::string huge = "BEGIN:VCARD\nFN:";
    for (int i = 0; i < 300; ++i)
        huge += "ä";
    huge += "\nEND:VCARD\n";
    VCardFile hugeName = ReadVCards(huge);
    ASSERT_EQ(hugeName.contacts.size(), 1u);
    EXPECT_EQ(hugeName.contacts[0].name.size(), 400u);
    // So does a name joined from the parts of N.
    std::string parts =
        "BEGIN:VCARD\nN:" + std::string(150, 'f') + ";" + std::string(150, 'g') + "\nEND:VCARD\n";
    VCardFile partsName = ReadVCards(parts);
    ASSERT_EQ(partsName.contacts.size(), 1u);
    EXPECT_EQ(partsName.contacts[0].name, std::string(150, 'g') + " " + std::string(49, 'f'));
    // Blanks count as characters too.
    std::string words = "BEGIN:VCARD\nFN:";
    for (int i = 0; i < 150; ++i)
        words += "ab ";
    words += "\nEND:VCARD\n";
    VCardFile wordsName = ReadVCards(words);
    ASSERT_EQ(wordsName.contacts.size(), 1u);
    EXPECT_EQ(wordsName.contacts[0].name.size(), 200u);
}

TEST(ReadVCards, RandomInputNeverBreaksTheReader) {
    // Pieces of real cards shuffled with random octets: the reader must end and return sane results.
    const std::vector<std::string> pieces = {"BEGIN:VCARD", "END:VCARD", "VERSION:2.1",
                                             "FN",          ";",         ":",
                                             "=",           "\r\n",      "\n",
                                             "\r",          " ",         "\t",
                                             "\"",          "TEL",       "QUOTED-PRINTABLE",
                                             "=C3",         "=\r\n",     "\\",
                                             "AGENT:",      "BASE64",    "CHARSET=KOI8-R",
                                             "tel:",        "N:",        "ORG:",
                                             "\xff",        "\xc3"};
    std::mt19937 random(2727);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        int count = static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i) {
            if (random() % 4 == 0)
                text += static_cast<char>(random() % 256);
            else
                text += pieces[random() % pieces.size()];
        }
        VCardFile file = ReadVCards(text);
        for (const Contact& c : file.contacts) {
            EXPECT_LE(c.name.size(), contacts::MaxNameCharacters * 4);
            EXPECT_EQ(c.name.find('\n'), std::string::npos);
            for (const std::string& n : c.numbers)
                EXPECT_EQ(n.find_first_of("\r\n"), std::string::npos);
        }
    }
}

} // namespace
