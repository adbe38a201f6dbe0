#include "server/kontakte.h"

#include "contacts/numbers.h"
#include "contacts/vcard.h"
#include "mqtt/settings.h"
#include "server/UKontakte.h"
#include "server/UTelefonbuch.h"
#include "server/contactbook.h"
#include "server/contactsync.h"
#include "server/phonebook.h"
#include "server/serverlog.h"
#include "stage/codepage.h"
#include "stage/files.h"
#include "stage/settings.h"
#include "stage/text.h"
#include "ui/codepage.h"
#include "ui/errorreport.h"
#include "ui/mainthread.h"
#include "ui/settingswrites.h"
#include "ui/system.h"

#include <QFile>
#include <QStatusBar>
#include <cerrno>
#include <filesystem>

namespace ringcast::server {

Kontakte::Kontakte(ServerLog& log, TForm3& form3, QStatusBar* status, QWidget* dialogParent)
    : QObject(dialogParent), m_log(log), m_form3(form3), m_status(status), m_dialogParent(dialogParent),
      m_window(std::make_unique<TKontakte>()) {}

Kontakte::~Kontakte() {
    // The sync thread ends before the windows it reports to.
    m_sync.reset();
}

bool Kontakte::syncRunning() const {
    return m_sync && m_sync->Running();
}

void Kontakte::KontakteAbgleichenClick() {
    m_window->laden();
    if (m_window->exec() == QDialog::Accepted)
        starten();
}

void Kontakte::removeSynced() {
    std::error_code ec;
    if (!std::filesystem::exists(ContactsFilePath(), ec))
        return;
    if (stage::FileResult removed = stage::RemoveFile(ContactsFilePath()); !removed)
        throw stage::FileIoError(removed.error);
    m_form3.kontakteUebernehmen();
}

void Kontakte::starten() {
    if (m_sync)
        m_sync->Stop();
    m_lastError.clear();
    const std::string url = ui::ReadSettingOrDefault(ContactsSection, CardDavKey);
    if (url.empty()) {
        // No address book (any more): its entries no longer name anybody.
        removeSynced();
        return;
    }
    ContactSyncConfig config;
    // The settings file is Windows-1252; a server expects its address and user name in UTF-8.
    config.server.url = stage::Cp1252ToUtf8(url);
    config.server.user = stage::Cp1252ToUtf8(ui::ReadSettingOrDefault(ContactsSection, CardDavUserKey));
    config.server.caFile = ui::ReadSettingOrDefault(ContactsSection, CardDavCaKey);
    const mqtt::PasswordFile password = mqtt::ReadPasswordFile(CardDavPasswordPath());
    if (password.status == mqtt::PasswordFile::Status::Bad) {
        m_log.loggen(QStringLiteral("! Kontakte konnten nicht abgeglichen werden: ") +
                     QString::fromStdString(password.error));
        return;
    }
    config.server.password = password.password;
    const stage::IntParse minutes =
        stage::TextToInt(ui::ReadSettingOrDefault(ContactsSection, CardDavIntervalKey));
    config.interval = std::chrono::minutes(
        minutes.valid && minutes.value >= 1 && minutes.value <= 1440 ? minutes.value : DefaultSyncMinutes);
    config.homeCountry =
        contacts::HomeCountryFromSetting(ui::ReadSettingOrDefault(PhoneBookSection, HomeCountryKey));
    config.contactsPath = ContactsFilePath();
    config.phoneBookPath = TForm3::PhoneBookPath();
    config.indexPath = m_form3.indexPath();
    config.indexWrites = m_form3.indexWrites();
    if (!m_sync)
        m_sync = std::make_unique<ContactSync>(
            std::make_shared<ui::QtMainThreadPoster>(),
            [this](ContactSyncResult result) { ui::ReportErrors([&] { synced(std::move(result)); }); });
    if (m_log.debugOn())
        m_log.loggen(QStringLiteral("Kontakte werden abgeglichen mit ") + ui::FromCp1252(url));
    m_sync->Start(std::move(config));
}

void Kontakte::synced(ContactSyncResult result) {
    if (!result.ok) {
        // Said once per problem; the entries of the last sync stay in use.
        if (result.error != m_lastError)
            m_log.loggen(QStringLiteral("! Kontakte konnten nicht abgeglichen werden: ") +
                         QString::fromStdString(result.error));
        m_lastError = result.error;
        return;
    }
    const bool wasFailing = !m_lastError.empty();
    m_lastError.clear();
    if (result.changed) {
        if (!result.fileError.empty()) {
            m_log.loggen(QStringLiteral("! ") + QString::fromStdString(result.fileError));
            return;
        }
        // The index was built on the sync's thread: it only changes hands here, so a call never waits.
        if (result.index)
            m_form3.indexUebernehmen(std::move(*result.index), result.generation);
        else if (result.written)
            m_form3.kontakteUebernehmen();
    }
    if (result.changed || wasFailing || !m_syncedOnce)
        m_log.loggen(QStringLiteral("< Kontakte abgeglichen: %1 %2")
                         .arg(result.entries)
                         .arg(result.entries == 1 ? QStringLiteral("Eintrag") : QStringLiteral("Einträge")));
    else if (m_log.debugOn())
        m_log.loggen(QStringLiteral("Kontakte unverändert (%1 Anfragen).").arg(result.requests));
    m_syncedOnce = true;
}

void Kontakte::showStatus(const QString& text) {
    if (m_status)
        m_status->showMessage(text);
}

void Kontakte::KontakteImportierenClick() {
    QString file = ui::AskOpenFileName(m_dialogParent, ContactsFileFilter);
    if (file.isEmpty())
        return;
    importieren(QFile::encodeName(file).toStdString());
}

void Kontakte::importieren(const std::string& path) {
    if (m_log.debugOn())
        m_log.loggen(QStringLiteral("Lade Kontakte."));
    stage::FileContent file = stage::ReadFileContent(path);
    if (file.status != stage::FileContent::Status::Loaded) {
        const std::string why = file.status == stage::FileContent::Status::Missing
                                    ? stage::CannotReadText(path, ENOENT)
                                    : file.error;
        m_log.loggen(QStringLiteral("! ") + QString::fromStdString(why));
        showStatus(QStringLiteral(" Die Kontakte konnten nicht gelesen werden."));
        return;
    }
    contacts::VCardFile cards = contacts::ReadVCards(file.content);
    file.content.clear();
    if (cards.contacts.empty() && cards.brokenCards == 0) {
        showStatus(QStringLiteral(" Keine Kontakte gefunden."));
        m_log.loggen(QStringLiteral("Keine Kontakte gefunden."));
        return;
    }
    // The phone book as saved: one that cannot be read now must not be replaced by the contacts alone.
    LinesFile book = ReadLinesFile(TForm3::PhoneBookPath());
    if (book.status == LinesFile::Status::Unreadable) {
        m_log.loggen(QStringLiteral("! ") + QString::fromStdString(book.error));
        showStatus(QStringLiteral(" Das Telefonbuch konnte nicht geöffnet werden."));
        return;
    }
    KnownNumbers known;
    known.addLines(book.lines);
    const int home =
        contacts::HomeCountryFromSetting(ui::ReadSettingOrDefault(PhoneBookSection, HomeCountryKey));
    ContactEntries entries = EntriesFromContacts(cards.contacts, home, known);
    entries.counts.brokenCards = cards.brokenCards;
    cards.contacts.clear();

    for (const std::string& line : entries.lines)
        book.lines.push_back(line);
    try {
        if (!entries.lines.empty()) {
            m_form3.replaceRows(std::move(book.lines));
            m_form3.saveRows(false);
        }
        m_form3.laden();
    } catch (...) {
        m_log.loggen(QStringLiteral("! Fehler beim Einlesen der Kontakte."));
        ui::ReportErrors([this] { m_form3.laden(); });
        showStatus(QStringLiteral(" Die Kontakte konnten nicht übernommen werden."));
        return;
    }
    const QString status = QString::fromStdString(ImportStatusText(entries.counts));
    showStatus(status);
    m_log.loggen(QStringLiteral("Kontakte importiert:") + status);
}

} // namespace ringcast::server

#include "moc_kontakte.cpp"
