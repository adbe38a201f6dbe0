#include "server/kontakte.h"

#include "contacts/numbers.h"
#include "contacts/vcard.h"
#include "mqtt/settings.h"
#include "server/UKontakte.h"
#include "server/UTelefonbuch.h"
#include "server/contactbook.h"
#include "server/contactimport.h"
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

#include <QAction>
#include <QFile>
#include <QStatusBar>
#include <cerrno>
#include <filesystem>

namespace ringcast::server {

Kontakte::Kontakte(ServerLog& log, TForm3& form3, QStatusBar* status, QWidget* dialogParent)
    : QObject(dialogParent), m_log(log), m_form3(form3), m_status(status), m_dialogParent(dialogParent),
      m_window(std::make_unique<TKontakte>()) {}

Kontakte::~Kontakte() {
    // The sync's and the import's threads end before the windows they report to.
    m_sync.reset();
    m_import.reset();
}

bool Kontakte::importRunning() const {
    return m_importBusy;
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
    if (m_importBusy) {
        showStatus(QStringLiteral(" Es werden schon Kontakte importiert."));
        return;
    }
    QString file = ui::AskOpenFileName(m_dialogParent, ContactsFileFilter);
    if (file.isEmpty())
        return;
    importieren(QFile::encodeName(file).toStdString());
}

bool Kontakte::importieren(const std::string& path) {
    if (m_importBusy) {
        showStatus(QStringLiteral(" Es werden schon Kontakte importiert."));
        return false;
    }
    if (m_log.debugOn())
        m_log.loggen(QStringLiteral("Lade Kontakte."));
    m_importPath = path;
    m_importBusy = true;
    if (QAction* entry = m_dialogParent
                             ? m_dialogParent->findChild<QAction*>(QStringLiteral("KontakteImportieren1"))
                             : nullptr)
        entry->setEnabled(false);
    showStatus(QStringLiteral(" Kontakte werden importiert…"));
    startImport();
    return true;
}

void Kontakte::startImport() {
    if (!m_import)
        m_import = std::make_unique<ContactImport>(
            std::make_shared<ui::QtMainThreadPoster>(),
            [this](ContactImportResult result) { ui::ReportErrors([&] { imported(std::move(result)); }); });
    ContactImportJob job;
    job.vcardPath = m_importPath;
    job.phoneBookPath = TForm3::PhoneBookPath();
    job.contactsPath = ContactsFilePath();
    job.indexPath = m_form3.indexPath();
    job.indexWrites = m_form3.indexWrites();
    job.homeCountry =
        contacts::HomeCountryFromSetting(ui::ReadSettingOrDefault(PhoneBookSection, HomeCountryKey));
    m_import->Start(std::move(job));
}

void Kontakte::importEnded() {
    m_importBusy = false;
    if (QAction* entry = m_dialogParent
                             ? m_dialogParent->findChild<QAction*>(QStringLiteral("KontakteImportieren1"))
                             : nullptr)
        entry->setEnabled(true);
    // An index file built for an import that was not taken over must not stay in place of the phone book's.
    if (m_indexFromStaleImport) {
        m_indexFromStaleImport = false;
        m_form3.kontakteUebernehmen();
    }
}

void Kontakte::imported(ContactImportResult result) {
    using Status = ContactImportResult::Status;
    const bool added = result.status == Status::Done && result.counts.added > 0;
    // The phone book changed while the import ran: the editor is open (and may save), or it was saved or
    // loaded, or a sync rebuilt the index since. The import runs again on the phone book as it is then.
    if (added && m_form3.isVisible()) {
        m_indexFromStaleImport = m_indexFromStaleImport || result.index;
        connect(
            &m_form3, &QDialog::finished, this, [this] { ui::ReportErrors([this] { startImport(); }); },
            Qt::SingleShotConnection);
        return;
    }
    if (added && result.index) {
        std::lock_guard lock(m_form3.indexWrites()->mutex);
        if (m_form3.indexWrites()->generation != result.generation) {
            m_indexFromStaleImport = true;
            startImport();
            return;
        }
    }
    switch (result.status) {
    case Status::Unreadable:
        importEnded();
        m_log.loggen(QStringLiteral("! ") + QString::fromStdString(result.error));
        showStatus(QStringLiteral(" Die Kontakte konnten nicht gelesen werden."));
        return;
    case Status::NoContacts:
        importEnded();
        showStatus(QStringLiteral(" Keine Kontakte gefunden."));
        m_log.loggen(QStringLiteral("Keine Kontakte gefunden."));
        return;
    case Status::PhoneBookUnreadable:
        importEnded();
        m_log.loggen(QStringLiteral("! ") + QString::fromStdString(result.error));
        showStatus(QStringLiteral(" Das Telefonbuch konnte nicht geöffnet werden."));
        return;
    case Status::Done:
        break;
    }
    if (added) {
        try {
            m_form3.replaceRows(std::move(result.rows));
            m_form3.saveRows(false);
            // The index was built on the import's thread: it only changes hands here.
            if (result.index) {
                m_indexFromStaleImport = false;
                m_form3.indexUebernehmen(std::move(*result.index), result.generation);
            } else {
                m_log.loggen(QStringLiteral("! ") + QString::fromStdString(result.indexError));
                m_form3.laden();
            }
        } catch (...) {
            importEnded();
            m_log.loggen(QStringLiteral("! Fehler beim Einlesen der Kontakte."));
            ui::ReportErrors([this] { m_form3.laden(); });
            showStatus(QStringLiteral(" Die Kontakte konnten nicht übernommen werden."));
            return;
        }
    }
    importEnded();
    const QString status = QString::fromStdString(ImportStatusText(result.counts));
    showStatus(status);
    m_log.loggen(QStringLiteral("Kontakte importiert:") + status);
}

} // namespace ringcast::server

#include "moc_kontakte.cpp"
