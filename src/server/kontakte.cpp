#include "server/kontakte.h"

#include "contacts/numbers.h"
#include "contacts/vcard.h"
#include "server/UTelefonbuch.h"
#include "server/contactbook.h"
#include "server/phonebook.h"
#include "server/serverlog.h"
#include "stage/files.h"
#include "ui/errorreport.h"
#include "ui/settingswrites.h"
#include "ui/system.h"

#include <QFile>
#include <QStatusBar>
#include <cerrno>

namespace ringcast::server {

Kontakte::Kontakte(ServerLog& log, TForm3& form3, QStatusBar* status, QWidget* dialogParent)
    : m_log(log), m_form3(form3), m_status(status), m_dialogParent(dialogParent) {}

Kontakte::~Kontakte() = default;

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
