// Names from contacts: the vCard import through the main window's menu, and the index built from the
// phone book and the synced contacts, and the sync with a real Radicale.
#include "radicaleserver.h"
#include "server/UKontakte.h"
#include "server/contactbook.h"
#include "server/kontakte.h"
#include "server/phonebook.h"
#include "serverfixture.h"
#include "support/tempdir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <filesystem>
#include <sys/stat.h>

using namespace servertest;
using contactstest::Card;
using contactstest::RadicaleServer;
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
    // Through the menu, as a user does it; the import runs on its own thread, and the test waits for its end.
    void importFile(TForm1& form, const std::string& path) {
        openAnswer = QString::fromStdString(path);
        form.action(QStringLiteral("KontakteImportieren1"))->trigger();
        ringcast::server::Kontakte* side = form.findChild<ringcast::server::Kontakte*>();
        ASSERT_NE(side, nullptr);
        ASSERT_TRUE(waitFor([&] { return !side->importRunning(); })) << "the import did not end";
    }
    // Runs the event loop until pred holds; false after the time.
    static bool waitFor(const std::function<bool()>& pred, int ms = 15000) {
        QElapsedTimer timer;
        timer.start();
        while (!pred()) {
            if (timer.elapsed() > ms)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
};

// Seven numbers stand in the readable cards: three are new (030, 0201 and +44), two are already
// there (0177 and the second 0201), one has no digits and one has no name. The fifth card breaks
// off at a line that is no vCard property and counts as one unreadable contact.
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
    // This is the same number as the first card's mobile entry, so the import must skip that one
    // and keep the name typed by hand.
    WriteWholeFile(tel(), "\"49\",\"177\",\"1234567\",\"Von Hand\"\r\n");
    auto form = makeForm();
    // The new entry comes after the ones the menu always had.
    QStringList entries;
    for (QAction* menu : form->menuBar()->actions())
        if (menu->text() == QStringLiteral("Telefonbuch"))
            for (QAction* entry : menu->menu()->actions())
                entries.append(entry->objectName());
    // Only the first four entries are compared, which leaves room for further ones behind them.
    EXPECT_EQ(entries.mid(0, 4),
              (QStringList{QStringLiteral("Bearbeiten1"), QStringLiteral("Speichern3"),
                           QStringLiteral("Laden1"), QStringLiteral("KontakteImportieren1")}));
    EXPECT_EQ(form->action(QStringLiteral("KontakteImportieren1"))->text(),
              QStringLiteral("Kontakte importieren…"));

    const std::string file = dir.file("adressen.vcf");
    WriteWholeFile(file, Book);
    importFile(*form, file);
    // Both spellings of the suffix are in the filter because file names on Linux are
    // case-sensitive.
    EXPECT_EQ(filters.last(), QStringLiteral("Kontakte ( *.vcf ) (*.vcf *.VCF);;Alle Dateien (*)"));
    // The one adapted name is the one with the emoji and the Omega, which the phone book's code
    // page cannot hold and which become question marks. Quotes written as &#34; are not counted,
    // as they come back unchanged in the lookup.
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
    // The lookup turns &#34; back into quotes, and the international prefix 00 is read like a plus
    // sign.
    EXPECT_EQ(form->anrufer_suchen("0049201123456"), "J\xFCrgen \"Jo\" M\xFCller");
    EXPECT_EQ(form->anrufer_suchen("00442079460958"), "Zo\xEB ? ?mega");
    EXPECT_EQ(form->anrufer_suchen("+491771234567"), "Von Hand");
    EXPECT_EQ(form->Form3().rows().size(), 4u);

    // The same file again adds nothing.
    importFile(*form, file);
    // All five usable numbers are known now: the three added before and the two that were
    // duplicates then. As no entry is written, the part about adapted names is missing, though the
    // file still holds that name.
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
    // The land setting supplies the country code for numbers written without one. With 43, "01
    // 5879 123" loses its leading 0 and its spaces and becomes 43, 1, 5879123; the default in the
    // other tests gives 49.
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
    // The index file is kept for comparison as well, since a failed import must not rebuild it
    // with other content.
    const std::string before = ReadWholeFile(lst());

    // Not there, a folder, no vCard in it.
    importFile(*form, dir.file("fehlt.vcf"));
    EXPECT_EQ(status(*form), QStringLiteral(" Die Kontakte konnten nicht gelesen werden."));
    EXPECT_TRUE(afterBanner(*form).last().startsWith(QStringLiteral("! Die Datei \"")));
    std::filesystem::create_directory(dir.file("ordner.vcf"));
    importFile(*form, dir.file("ordner.vcf"));
    EXPECT_EQ(status(*form), QStringLiteral(" Die Kontakte konnten nicht gelesen werden."));
    const std::string picture = dir.file("bild.vcf");
    // The length is given because the bytes contain zeros; a string made from the bare literal
    // would end at the first one. This file can be read but holds no card, hence another status
    // text than for the two before.
    WriteWholeFile(picture, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    importFile(*form, picture);
    EXPECT_EQ(status(*form), QStringLiteral(" Keine Kontakte gefunden."));

    EXPECT_EQ(ReadWholeFile(tel()), "\"49\",\"30\",\"555\",\"Berlin\"\r\n");
    EXPECT_EQ(ReadWholeFile(lst()), before);
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(KontakteTest, APhoneBookThatCannotBeReadIsNotReplaced) {
    auto form = makeForm();
    // A directory at this path exists but cannot be read as a file. That differs from a missing
    // phone book, which counts as empty and is created by an import, as in
    // HomeCountryReadsNationalNumbers. Carrying on here as if the book were empty could replace
    // entries that merely could not be read.
    std::filesystem::create_directory(tel()); // stands where the phone book should be
    const std::string file = dir.file("a.vcf");
    WriteWholeFile(file, "BEGIN:VCARD\nVERSION:3.0\nFN:A\nTEL:030 1234567\nEND:VCARD\n");
    importFile(*form, file);
    EXPECT_EQ(status(*form), QStringLiteral(" Das Telefonbuch konnte nicht geöffnet werden."));
    EXPECT_TRUE(std::filesystem::is_directory(tel()));
}

// The import runs on a thread of its own: meanwhile the window says so, a second import is refused, and
// calls are looked up as before. The test holds the index's write lock, so the import waits at its end.
TEST_F(KontakteTest, AnImportRunsBesideTheWindowAndASecondOneIsRefused) {
    WriteWholeFile(tel(), "\"49\",\"30\",\"555\",\"Berlin\"\r\n");
    auto form = makeForm();
    ringcast::server::Kontakte* side = form->findChild<ringcast::server::Kontakte*>();
    ASSERT_NE(side, nullptr);
    QAction* entry = form->action(QStringLiteral("KontakteImportieren1"));
    const std::string file = dir.file("a.vcf");
    WriteWholeFile(file, "BEGIN:VCARD\nVERSION:3.0\nFN:Anna\nTEL:040 1234567\nEND:VCARD\n");
    {
        std::unique_lock held(form->Form3().indexWrites()->mutex);
        openAnswer = QString::fromStdString(file);
        entry->trigger();
        EXPECT_TRUE(side->importRunning());
        EXPECT_EQ(status(*form), QStringLiteral(" Kontakte werden importiert…"));
        EXPECT_FALSE(entry->isEnabled());
        const qsizetype dialogs = filters.size();
        entry->trigger();
        side->KontakteImportierenClick();
        EXPECT_EQ(filters.size(), dialogs); // no second file dialog
        EXPECT_EQ(status(*form), QStringLiteral(" Es werden schon Kontakte importiert."));
        EXPECT_FALSE(side->importieren(file));
        EXPECT_EQ(form->anrufer_suchen("+4930555"), "Berlin");
    }
    ASSERT_TRUE(waitFor([&] { return !side->importRunning(); }));
    EXPECT_EQ(status(*form), QStringLiteral(" 1 Eintrag hinzugefügt."));
    EXPECT_TRUE(entry->isEnabled());
    EXPECT_EQ(form->anrufer_suchen("+49401234567"), "Anna");
    EXPECT_EQ(ReadWholeFile(tel()),
              "\"49\",\"30\",\"555\",\"Berlin\"\r\n\"49\",\"40\",\"1234567\",\"Anna\"\r\n");
}

// A phone book saved while the import ran is not overwritten by the one the import read: the import runs
// again on the phone book as saved.
TEST_F(KontakteTest, APhoneBookSavedDuringTheImportKeepsItsEntries) {
    WriteWholeFile(tel(), "\"49\",\"30\",\"555\",\"Berlin\"\r\n");
    auto form = makeForm();
    ringcast::server::Kontakte* side = form->findChild<ringcast::server::Kontakte*>();
    const std::string file = dir.file("a.vcf");
    WriteWholeFile(file, "BEGIN:VCARD\nVERSION:3.0\nFN:Anna\nTEL:040 1234567\nEND:VCARD\n");
    {
        std::unique_lock held(form->Form3().indexWrites()->mutex);
        openAnswer = QString::fromStdString(file);
        form->action(QStringLiteral("KontakteImportieren1"))->trigger();
        // Saved in the editor meanwhile.
        WriteWholeFile(tel(),
                       "\"49\",\"30\",\"555\",\"Berlin\"\r\n\"49\",\"89\",\"777\",\"Neu von Hand\"\r\n");
    }
    form->Form3().laden();
    ASSERT_TRUE(waitFor([&] { return !side->importRunning(); }));
    EXPECT_EQ(ReadWholeFile(tel()), "\"49\",\"30\",\"555\",\"Berlin\"\r\n\"49\",\"89\",\"777\",\"Neu von "
                                    "Hand\"\r\n\"49\",\"40\",\"1234567\",\"Anna\"\r\n");
    EXPECT_EQ(form->anrufer_suchen("+4989777"), "Neu von Hand");
    EXPECT_EQ(form->anrufer_suchen("+49401234567"), "Anna");
    EXPECT_EQ(form->Form3().rows().size(), 3u);
}

// The synced contacts stand in their own file; the index holds the phone book first, so a name typed by
// hand wins, then the contacts.
TEST_F(KontakteTest, IndexHoldsThePhoneBookFirstThenTheSyncedContacts) {
    const std::string book = "\"49\",\"30\",\"1234567\",\"Von Hand\"\r\n";
    WriteWholeFile(tel(), book);
    {
        // Without a contacts file the index is exactly the phone book's.
        auto form = makeForm();
        // IndexContent takes the records without their line ends. The inner block destroys this
        // form before the contacts file is written, so the next form meets it at start-up.
        EXPECT_EQ(ReadWholeFile(lst()),
                  PhoneBookIndex::IndexContent({"\"49\",\"30\",\"1234567\",\"Von Hand\""}));
    }
    // One number is also in the phone book and one is not: the first shows which source wins, the
    // second that the contacts are in the index at all.
    WriteWholeFile(kontakte(),
                   "\"49\",\"30\",\"1234567\",\"Abgeglichen\"\r\n\"49\",\"40\",\"999\",\"Hamburg\"\r\n");
    // An address book that cannot be reached now: the entries of its last sync stay in use.
    ASSERT_TRUE(stage::WriteSetting(settings(), "kontakte", "carddav", "http://127.0.0.1:9/"));
    auto form = makeForm();
    EXPECT_EQ(form->anrufer_suchen("+49301234567"), "Von Hand");
    EXPECT_EQ(form->anrufer_suchen("+4940999"), "Hamburg");
    // The editor shows only the phone book.
    EXPECT_EQ(form->Form3().rows().size(), 1u);

    // Without a phone book the contacts alone make the index.
    std::filesystem::remove(tel());
    // Removing the file does not change the index by itself; laden reads the files again and
    // rebuilds it.
    form->Form3().laden();
    EXPECT_EQ(form->anrufer_suchen("+49301234567"), "Abgeglichen");

    // After a sync the index is rebuilt from the saved phone book, whatever the editor holds.
    WriteWholeFile(tel(), book);
    WriteWholeFile(kontakte(), "\"49\",\"89\",\"123\",\"München\"\r\n");
    // The editor is emptied without saving. Were the index built from its rows, "Von Hand" would
    // be lost in the lookup below although it still stands in the file.
    form->Form3().replaceRows({});
    form->Form3().kontakteUebernehmen();
    EXPECT_EQ(form->anrufer_suchen("+49301234567"), "Von Hand");
    EXPECT_EQ(form->anrufer_suchen("+4989123"), "München");
    // Hamburg was only in the earlier contacts file. The rebuild replaces the index as a whole, so
    // names that left the file are no longer found.
    EXPECT_EQ(form->anrufer_suchen("+4940999"), "");
}

// ---- the sync with an address book ----

class SyncTest : public KontakteTest {
protected:
    void SetUp() override {
        KontakteTest::SetUp();
        ASSERT_TRUE(server.Start());
        ASSERT_EQ(server.MakeAddressBook(), 201);
        ASSERT_EQ(server.PutCard("erika", Card("erika", "Erika aus dem Adressbuch", {"030 / 123 45-67"})),
                  201);
        ASSERT_EQ(
            server.PutCard("hans", Card("hans", "Hans \"Hansi\" Meier", {"+49 40 999", "0171 5551234"})),
            201);
    }
    // Settings that name the test's server (with its certificate) and the password file beside them.
    void configure(const std::string& url, const char* password = RadicaleServer::Password) {
        ASSERT_TRUE(stage::WriteSetting(settings(), "kontakte", "carddav", url));
        ASSERT_TRUE(stage::WriteSetting(settings(), "kontakte", "benutzer", RadicaleServer::User));
        ASSERT_TRUE(stage::WriteSetting(settings(), "kontakte", "ca", server.CaFile()));
        WriteWholeFile(dir.file("Ringcast_Server.carddavpw"), std::string(password) + "\n");
        ::chmod(dir.file("Ringcast_Server.carddavpw").c_str(), 0600);
    }
    static int count(const TForm1& form, const QString& start) {
        int n = 0;
        for (const QString& line : texts(form))
            n += line.startsWith(start);
        return n;
    }
    bool logHas(const TForm1& form, const QString& start) { return count(form, start) > 0; }

    // The base fixture that supplies dir is built before this member and destroyed after it, so
    // the server has its directory for its whole life.
    RadicaleServer server{dir};
};

TEST_F(SyncTest, SyncsAtStartUpAndAHandTypedNameWins) {
    WriteWholeFile(tel(), "\"49\",\"40\",\"999\",\"Von Hand\"\r\n");
    configure(server.Origin());
    auto form = makeForm();
    ASSERT_TRUE(waitFor([&] { return logHas(*form, QStringLiteral("< Kontakte abgeglichen")); }))
        << texts(*form).join(QLatin1Char('\n')).toStdString();
    // Three entries are reported although one number is also in the phone book: the contacts file
    // takes all of them, and the precedence of the hand-typed name shows only in the lookup.
    EXPECT_EQ(afterBanner(*form), QStringList{QStringLiteral("< Kontakte abgeglichen: 3 Einträge")});
    // The synced entries stand in their own file; the phone book is untouched.
    EXPECT_EQ(ReadWholeFile(tel()), "\"49\",\"40\",\"999\",\"Von Hand\"\r\n");
    std::string synced = ReadWholeFile(kontakte());
    // The entries are searched for one by one, which leaves open the order in which the server
    // lists its cards.
    EXPECT_NE(synced.find("\"49\",\"30\",\"1234567\",\"Erika aus dem Adressbuch\"\r\n"), std::string::npos);
    EXPECT_NE(synced.find("\"49\",\"171\",\"5551234\",\"Hans &#34;Hansi&#34; Meier\"\r\n"),
              std::string::npos);
    EXPECT_EQ(form->anrufer_suchen("+49301234567"), "Erika aus dem Adressbuch");
    EXPECT_EQ(form->anrufer_suchen("01715551234"), "Hans \"Hansi\" Meier");
    EXPECT_EQ(form->anrufer_suchen("004940999"), "Von Hand");

    // Changes on the server reach the index with the next sync.
    ASSERT_EQ(server.PutCard("erika", Card("erika", "Erika Neu", {"030 1234567"})), 201);
    ASSERT_EQ(server.DeleteCard("hans"), 200);
    ringcast::server::Kontakte* side = form->findChild<ringcast::server::Kontakte*>();
    ASSERT_NE(side, nullptr);
    side->starten();
    // The message of the first sync is still in the log, so only a count of two proves that the
    // second one has finished.
    ASSERT_TRUE(waitFor([&] { return count(*form, QStringLiteral("< Kontakte abgeglichen")) == 2; }));
    EXPECT_EQ(afterBanner(*form).last(), QStringLiteral("< Kontakte abgeglichen: 1 Eintrag"));
    EXPECT_EQ(form->anrufer_suchen("+49301234567"), "Erika Neu");
    EXPECT_EQ(form->anrufer_suchen("01715551234"), "");
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(SyncTest, AServerThatStopsKeepsTheLastEntriesAndIsSaidOnce) {
    configure(server.BookUrl());
    auto form = makeForm();
    // The first sync has to succeed before the server stops, otherwise there would be no last
    // entries to keep.
    ASSERT_TRUE(waitFor([&] { return logHas(*form, QStringLiteral("< Kontakte abgeglichen")); }));
    const std::string synced = ReadWholeFile(kontakte());

    server.Stop();
    ringcast::server::Kontakte* side = form->findChild<ringcast::server::Kontakte*>();
    side->starten();
    const QString failed = QStringLiteral("! Kontakte konnten nicht abgeglichen werden: ");
    ASSERT_TRUE(waitFor([&] { return logHas(*form, failed); }));
    // It keeps trying (after 1 s, 2 s, ...) without saying so again, and the names stay.
    QElapsedTimer quiet;
    quiet.start();
    // The result is ignored on purpose: this only keeps the event loop running for 3.5 s. Tries
    // after 1 s and another 2 s fall at about 3 s, so both have failed by then. The limit of 5000
    // lies above that, so the condition ends the wait.
    waitFor([&] { return quiet.elapsed() > 3500; }, 5000);
    EXPECT_EQ(count(*form, failed), 1) << texts(*form).join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(afterBanner(*form).last().contains(QString::fromStdString(server.BookUrl())));
    EXPECT_EQ(ReadWholeFile(kontakte()), synced);
    EXPECT_EQ(form->anrufer_suchen("+49301234567"), "Erika aus dem Adressbuch");

    // Back again: found without anyone touching the server program.
    ASSERT_TRUE(server.Start());
    // The limit is longer than the usual 15 s because the pauses between the tries have been
    // growing. Nothing here calls starten; the next try must find the server by itself.
    ASSERT_TRUE(waitFor([&] { return count(*form, QStringLiteral("< Kontakte abgeglichen")) == 2; }, 20000));
    EXPECT_EQ(count(*form, failed), 1);

    // A stopped program ends its sync at once, also one that waits on a server that hangs.
    server.Freeze();
    side->starten();
    QElapsedTimer ending;
    ending.start();
    form.reset();
    EXPECT_LT(ending.elapsed(), 3000);
    server.Thaw();
}

TEST_F(SyncTest, AWrongPasswordIsSaidOnce) {
    configure(server.Origin(), "falsch");
    auto form = makeForm();
    const QString failed = QStringLiteral("! Kontakte konnten nicht abgeglichen werden: ");
    ASSERT_TRUE(waitFor([&] { return logHas(*form, failed); }));
    EXPECT_TRUE(afterBanner(*form).last().contains(QStringLiteral("HTTP 401")))
        << afterBanner(*form).last().toStdString();
    // The message names the HTTP status but must not carry the password that was tried.
    EXPECT_FALSE(afterBanner(*form).last().contains(QStringLiteral("falsch")));
    // A first sync that fails leaves no contacts file at all, not an empty one.
    EXPECT_FALSE(std::filesystem::exists(kontakte()));
    EXPECT_EQ(count(*form, failed), 1);
}

TEST_F(SyncTest, TheWindowSavesTheSettingsAndSyncsAtOnce) {
    // An entry left from an earlier sync, with no address book in the settings: the form must
    // delete the file at start-up and keep the name out of the index.
    WriteWholeFile(kontakte(), "\"49\",\"89\",\"1\",\"Alt\"\r\n");
    auto form = makeForm();
    // Without an address book no sync runs, and entries synced before are gone.
    ringcast::server::Kontakte* side = form->findChild<ringcast::server::Kontakte*>();
    ASSERT_NE(side, nullptr);
    EXPECT_FALSE(side->syncRunning());
    EXPECT_FALSE(std::filesystem::exists(kontakte()));
    EXPECT_EQ(form->anrufer_suchen("+49891"), "");
    EXPECT_EQ(form->action(QStringLiteral("KontakteAbgleichen1"))->text(),
              QStringLiteral("Kontakte abgleichen…"));

    ringcast::server::TKontakte& window = side->window();
    whileModal(
        [&] {
            // The checks run one after the other and each failure keeps the window open. The
            // address is put right before the country code is made wrong, since the address is
            // complained about first. Only the third click on OK saves and closes.
            child<QLineEdit>(window, "carddav")->setText(QStringLiteral("ftp://nein"));
            child<QPushButton>(window, "OkButton")->click();
            EXPECT_TRUE(window.isVisible());
            EXPECT_EQ(window.statusText(), QStringLiteral("Fehlerhafte Adresse des Adressbuchs."));
            child<QLineEdit>(window, "carddav")->setText(QString::fromStdString(server.Origin()));
            child<QLineEdit>(window, "land")->setText(QStringLiteral("999"));
            child<QPushButton>(window, "OkButton")->click();
            EXPECT_EQ(window.statusText(), QStringLiteral("Fehlerhafte Landesvorwahl."));
            child<QLineEdit>(window, "land")->setText(QStringLiteral("49"));
            child<QLineEdit>(window, "benutzer")->setText(QString::fromLatin1(RadicaleServer::User));
            child<QLineEdit>(window, "passwort")->setText(QString::fromLatin1(RadicaleServer::Password));
            child<QSpinBox>(window, "intervall")->setValue(30);
            child<QLineEdit>(window, "ca")->setText(QString::fromStdString(server.CaFile()));
            child<QPushButton>(window, "OkButton")->click();
            EXPECT_FALSE(window.isVisible());
        },
        [&] { form->action(QStringLiteral("KontakteAbgleichen1"))->trigger(); });
    EXPECT_EQ(stage::ReadSetting(settings(), "kontakte", "carddav"), server.Origin());
    EXPECT_EQ(stage::ReadSetting(settings(), "kontakte", "intervall"), "30");
    // The country code is stored under telefonbuch, not kontakte, as the vCard import reads the
    // same setting.
    EXPECT_EQ(stage::ReadSetting(settings(), "telefonbuch", "land"), "49");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("Ringcast_Server.carddavpw").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadWholeFile(dir.file("Ringcast_Server.carddavpw")),
              std::string(RadicaleServer::Password) + "\n");
    // The password belongs in its own file with mode 0600, and no copy of it may end up in the
    // settings.
    EXPECT_EQ(ReadWholeFile(settings()).find(RadicaleServer::Password), std::string::npos);
    // The test never calls starten here, so this sync can only come from saving the window.
    ASSERT_TRUE(waitFor([&] { return logHas(*form, QStringLiteral("< Kontakte abgeglichen: 3 Einträge")); }));
    EXPECT_EQ(form->anrufer_suchen("+49301234567"), "Erika aus dem Adressbuch");

    // Emptied again: the synced names go.
    whileModal(
        [&] {
            EXPECT_TRUE(child<QLineEdit>(window, "passwort")->text().isEmpty()); // never shown again
            // An empty address is accepted, unlike a malformed one: it switches the sync off and
            // removes the contacts file, so the names go from the lookup too.
            child<QLineEdit>(window, "carddav")->clear();
            child<QPushButton>(window, "OkButton")->click();
        },
        [&] { form->action(QStringLiteral("KontakteAbgleichen1"))->trigger(); });
    EXPECT_FALSE(side->syncRunning());
    EXPECT_FALSE(std::filesystem::exists(kontakte()));
    EXPECT_EQ(form->anrufer_suchen("+49301234567"), "");
}

// The sync builds the index on its own thread; the main thread only takes it over, unless the index was
// rebuilt here meanwhile (the phone book was saved): then the built one is stale and the files decide.
TEST_F(KontakteTest, ABuiltIndexIsTakenOverUnlessARebuildCameBetween) {
    WriteWholeFile(tel(), "\"49\",\"30\",\"1\",\"Von Hand\"\r\n");
    auto form = makeForm();
    ringcast::server::TForm3& form3 = form->Form3();
    // Stands in for the sync thread. The index is built and the generation raised under the same
    // lock, so the number returned belongs to exactly this build. The lock is released only after
    // the return value is made.
    auto build = [&](const std::string& name) {
        PhoneBookIndex built(lst());
        std::lock_guard lock(form3.indexWrites()->mutex);
        built.rebuild(std::vector<std::string>{"\"49\",\"30\",\"1\",\"Von Hand\"",
                                               "\"49\",\"40\",\"2\",\"" + name + "\""});
        return std::make_pair(std::move(built), ++form3.indexWrites()->generation);
    };
    auto [fresh, generation] = build("Gebaut");
    // Nothing was written since the build, so its generation is still the current one and the
    // index is taken over as it is. "Gebaut" is in neither file, so finding it proves that the
    // files were not read again.
    form3.indexUebernehmen(std::move(fresh), generation);
    EXPECT_EQ(form->anrufer_suchen("+49402"), "Gebaut");
    EXPECT_EQ(form->anrufer_suchen("+49301"), "Von Hand");

    auto [stale, old] = build("Veraltet");
    // This rebuild comes after the build with "Veraltet", so the generation handed over next is
    // out of date. The lookup must then follow the files, where only "Von Hand" stands; the number
    // 49 40 2 is unknown again.
    form3.laden(); // a rebuild from the files after the index was built
    form3.indexUebernehmen(std::move(stale), old);
    EXPECT_EQ(form->anrufer_suchen("+49402"), "");
    EXPECT_EQ(form->anrufer_suchen("+49301"), "Von Hand");
}

TEST(ImportStatusText, CountsInWords) {
    // The counts stand for added, already there, unreadable numbers, numbers without a name,
    // unreadable contacts and adapted names, in that order. The first part is always written, even
    // for 0, while the others are left out when they are 0. Each part picks its own singular or
    // plural: {2, 1, 1, 2, 2, 2} gives "1 Nummer nicht lesbar" beside "2 Nummern ohne Namen".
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
