// Names from contacts: the vCard import through the main window's menu, and the index built from the
// phone book and the synced contacts.
#include "server/contactbook.h"
#include "server/phonebook.h"
#include "serverfixture.h"
#include "support/tempdir.h"

#include <QMenuBar>
#include <QStatusBar>
#include <filesystem>
#include <sys/stat.h>

using namespace servertest;
using ringcast::server::ContactCounts;
using ringcast::server::ImportStatusText;
using ringcast::server::PhoneBookIndex;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

namespace {

class KontakteTest : public ServerTest {
protected:
    std::string kontakte() const { return dir.file("Ringcast_Server.kontakte"); }
    QString status(const TForm1& form) const { return form.statusBar()->currentMessage(); }
    void importFile(TForm1& form, const std::string& path) {
        openAnswer = QString::fromStdString(path);
        form.action(QStringLiteral("KontakteImportieren1"))->trigger();
    }
};

const char* const Book = "BEGIN:VCARD\r\n"
                         "VERSION:3.0\r\n"
                         "FN:Erika Muster\r\n"
                         "TEL;TYPE=HOME:030 / 123 45-67\r\n"
                         "TEL;TYPE=CELL:+49 177 1234567\r\n" // typed by hand already
                         "TEL;TYPE=WORK:Büro\r\n"            // no number
                         "END:VCARD\r\n"
                         "BEGIN:VCARD\r\n"
                         "VERSION:2.1\r\n"
                         "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=FCrgen \"Jo\"\r\n"
                         "TEL;WORK:0201 123456\r\n"
                         "TEL;HOME:0201/12 34 56\r\n" // the same number again
                         "END:VCARD\r\n"
                         "BEGIN:VCARD\r\n"
                         "VERSION:4.0\r\n"
                         "FN:Zoë 😀 Ωmega\r\n"
                         "TEL;VALUE=uri:tel:+44-20-7946-0958\r\n"
                         "END:VCARD\r\n"
                         "BEGIN:VCARD\r\n"
                         "VERSION:3.0\r\n"
                         "TEL:089 12345678\r\n" // nobody's
                         "END:VCARD\r\n"
                         "BEGIN:VCARD\r\n"
                         "VERSION:3.0\r\n"
                         "FN:Kaputt\r\n"
                         "das ist keine Zeile einer vCard\r\n"
                         "END:VCARD\r\n";

TEST_F(KontakteTest, ImportThroughTheMenuAddsEveryNewNumber) {
    WriteWholeFile(tel(), "\"49\",\"177\",\"1234567\",\"Von Hand\"\r\n");
    auto form = makeForm();
    // The new entry comes after the ones the menu always had.
    QStringList entries;
    for (QAction* menu : form->menuBar()->actions())
        if (menu->text() == QStringLiteral("Telefonbuch"))
            for (QAction* entry : menu->menu()->actions())
                entries.append(entry->objectName());
    EXPECT_EQ(entries.mid(0, 4),
              (QStringList{QStringLiteral("Bearbeiten1"), QStringLiteral("Speichern3"),
                           QStringLiteral("Laden1"), QStringLiteral("KontakteImportieren1")}));
    EXPECT_EQ(form->action(QStringLiteral("KontakteImportieren1"))->text(),
              QStringLiteral("Kontakte importieren…"));

    const std::string file = dir.file("adressen.vcf");
    WriteWholeFile(file, Book);
    importFile(*form, file);
    EXPECT_EQ(filters.last(), QStringLiteral("Kontakte ( *.vcf ) (*.vcf *.VCF);;Alle Dateien (*)"));
    EXPECT_EQ(status(*form),
              QStringLiteral(" 3 Einträge hinzugefügt, 2 schon vorhanden, 1 Nummer nicht lesbar, "
                             "1 Nummer ohne Namen, 1 Kontakt nicht lesbar, 1 Name angepasst."));
    EXPECT_EQ(afterBanner(*form).last(),
              QStringLiteral("Kontakte importiert: 3 Einträge hinzugefügt, 2 schon vorhanden, 1 Nummer nicht "
                             "lesbar, 1 Nummer ohne Namen, 1 Kontakt nicht lesbar, 1 Name angepasst."));
    // Appended in the file's order, names in the phone book's code page with their quotes as &#34;.
    EXPECT_EQ(ReadWholeFile(tel()), "\"49\",\"177\",\"1234567\",\"Von Hand\"\r\n"
                                    "\"49\",\"30\",\"1234567\",\"Erika Muster\"\r\n"
                                    "\"49\",\"201\",\"123456\",\"J\xFCrgen &#34;Jo&#34; M\xFCller\"\r\n"
                                    "\"44\",\"20\",\"79460958\",\"Zo\xEB ? ?mega\"\r\n");
    // The index was rebuilt: the numbers match however the network reports them.
    EXPECT_EQ(form->anrufer_suchen("+49301234567"), "Erika Muster");
    EXPECT_EQ(form->anrufer_suchen("0301234567"), "Erika Muster");
    EXPECT_EQ(form->anrufer_suchen("1234567"), "Von Hand"); // the first with that subscriber number
    EXPECT_EQ(form->anrufer_suchen("0049201123456"), "J\xFCrgen \"Jo\" M\xFCller");
    EXPECT_EQ(form->anrufer_suchen("00442079460958"), "Zo\xEB ? ?mega");
    EXPECT_EQ(form->anrufer_suchen("+491771234567"), "Von Hand");
    EXPECT_EQ(form->Form3().rows().size(), 4u);

    // The same file again adds nothing.
    importFile(*form, file);
    EXPECT_EQ(status(*form),
              QStringLiteral(" 0 Einträge hinzugefügt, 5 schon vorhanden, 1 Nummer nicht lesbar, "
                             "1 Nummer ohne Namen, 1 Kontakt nicht lesbar."));
    EXPECT_EQ(form->Form3().rows().size(), 4u);

    // A cancelled dialog does nothing.
    const qsizetype lines = form->log().lines().size();
    openAnswer.clear();
    form->action(QStringLiteral("KontakteImportieren1"))->trigger();
    EXPECT_EQ(form->log().lines().size(), lines);
}

TEST_F(KontakteTest, HomeCountryReadsNationalNumbers) {
    ASSERT_TRUE(stage::WriteSetting(settings(), "telefonbuch", "land", "43"));
    auto form = makeForm();
    const std::string file = dir.file("wien.vcf");
    WriteWholeFile(file, "BEGIN:VCARD\nVERSION:3.0\nFN:Wien\nTEL:01 5879 123\nEND:VCARD\n");
    importFile(*form, file);
    EXPECT_EQ(status(*form), QStringLiteral(" 1 Eintrag hinzugefügt."));
    EXPECT_EQ(ReadWholeFile(tel()), "\"43\",\"1\",\"5879123\",\"Wien\"\r\n");
    EXPECT_EQ(form->anrufer_suchen("+4315879123"), "Wien");
}

TEST_F(KontakteTest, FilesThatGiveNothingChangeNothing) {
    WriteWholeFile(tel(), "\"49\",\"30\",\"555\",\"Berlin\"\r\n");
    auto form = makeForm();
    const std::string before = ReadWholeFile(lst());

    // Not there, a folder, no vCard in it.
    importFile(*form, dir.file("fehlt.vcf"));
    EXPECT_EQ(status(*form), QStringLiteral(" Die Kontakte konnten nicht gelesen werden."));
    EXPECT_TRUE(afterBanner(*form).last().startsWith(QStringLiteral("! Die Datei \"")));
    std::filesystem::create_directory(dir.file("ordner.vcf"));
    importFile(*form, dir.file("ordner.vcf"));
    EXPECT_EQ(status(*form), QStringLiteral(" Die Kontakte konnten nicht gelesen werden."));
    const std::string picture = dir.file("bild.vcf");
    WriteWholeFile(picture, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    importFile(*form, picture);
    EXPECT_EQ(status(*form), QStringLiteral(" Keine Kontakte gefunden."));

    EXPECT_EQ(ReadWholeFile(tel()), "\"49\",\"30\",\"555\",\"Berlin\"\r\n");
    EXPECT_EQ(ReadWholeFile(lst()), before);
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(KontakteTest, APhoneBookThatCannotBeReadIsNotReplaced) {
    auto form = makeForm();
    std::filesystem::create_directory(tel()); // stands where the phone book should be
    const std::string file = dir.file("a.vcf");
    WriteWholeFile(file, "BEGIN:VCARD\nVERSION:3.0\nFN:A\nTEL:030 1234567\nEND:VCARD\n");
    importFile(*form, file);
    EXPECT_EQ(status(*form), QStringLiteral(" Das Telefonbuch konnte nicht geöffnet werden."));
    EXPECT_TRUE(std::filesystem::is_directory(tel()));
}

// The synced contacts stand in their own file; the index holds the phone book first, so a name typed by
// hand wins, then the contacts.
TEST_F(KontakteTest, IndexHoldsThePhoneBookFirstThenTheSyncedContacts) {
    const std::string book = "\"49\",\"30\",\"1234567\",\"Von Hand\"\r\n";
    WriteWholeFile(tel(), book);
    {
        // Without a contacts file the index is exactly the phone book's.
        auto form = makeForm();
        EXPECT_EQ(ReadWholeFile(lst()),
                  PhoneBookIndex::IndexContent({"\"49\",\"30\",\"1234567\",\"Von Hand\""}));
    }
    WriteWholeFile(kontakte(),
                   "\"49\",\"30\",\"1234567\",\"Abgeglichen\"\r\n\"49\",\"40\",\"999\",\"Hamburg\"\r\n");
    auto form = makeForm();
    EXPECT_EQ(form->anrufer_suchen("+49301234567"), "Von Hand");
    EXPECT_EQ(form->anrufer_suchen("+4940999"), "Hamburg");
    // The editor shows only the phone book.
    EXPECT_EQ(form->Form3().rows().size(), 1u);

    // Without a phone book the contacts alone make the index.
    std::filesystem::remove(tel());
    form->Form3().laden();
    EXPECT_EQ(form->anrufer_suchen("+49301234567"), "Abgeglichen");

    // After a sync the index is rebuilt from the saved phone book, whatever the editor holds.
    WriteWholeFile(tel(), book);
    WriteWholeFile(kontakte(), "\"49\",\"89\",\"123\",\"München\"\r\n");
    form->Form3().replaceRows({});
    form->Form3().kontakteUebernehmen();
    EXPECT_EQ(form->anrufer_suchen("+49301234567"), "Von Hand");
    EXPECT_EQ(form->anrufer_suchen("+4989123"), "München");
    EXPECT_EQ(form->anrufer_suchen("+4940999"), "");
}

TEST(ImportStatusText, CountsInWords) {
    struct Case {
        ContactCounts counts;
        const char* text;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0}, " 0 Einträge hinzugefügt."},
        {{1, 0, 0, 0, 0, 0}, " 1 Eintrag hinzugefügt."},
        {{120, 3, 2, 0, 0, 0}, " 120 Einträge hinzugefügt, 3 schon vorhanden, 2 Nummern nicht lesbar."},
        {{2, 1, 1, 2, 2, 2},
         " 2 Einträge hinzugefügt, 1 schon vorhanden, 1 Nummer nicht lesbar, 2 Nummern ohne "
         "Namen, 2 Kontakte nicht lesbar, 2 Namen angepasst."},
    };
    for (const Case& c : cases) {
        ContactCounts counts = c.counts;
        EXPECT_EQ(ImportStatusText(counts), c.text);
    }
}

} // namespace
