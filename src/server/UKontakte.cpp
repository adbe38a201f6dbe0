/*
 * Edits the settings for syncing the phone book with a CardDAV server, along with the home country
 * for national numbers. The constructor only builds the widgets, so laden() has to run before the
 * dialog is shown: otherwise Ok would write blank fields over the stored settings. speichern()
 * checks the texts first, then writes a typed password to its own file and last the other values
 * to the settings file. Ok closes the dialog only when all of that succeeded.
 */
#include "server/UKontakte.h"

#include "contacts/numbers.h"
#include "mqtt/settings.h"
#include "server/contactbook.h"
#include "server/serverlog.h"
#include "stage/text.h"
#include "ui/codepage.h"
#include "ui/dialogfooter.h"
#include "ui/errorreport.h"
#include "ui/fueber.h"
#include "ui/placement.h"
#include "ui/settingswrites.h"
#include "ui/singleline.h"
#include "ui/system.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QVBoxLayout>
#include <filesystem>

namespace ringcast::server {
namespace {

QLineEdit* field(const char* name, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    ui::KeepOnOneLine(edit);
    return edit;
}

bool usableUrl(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty())
        return true;
    for (const QString& scheme : {QStringLiteral("https://"), QStringLiteral("http://")})
        if (t.startsWith(scheme, Qt::CaseInsensitive) && t.size() > scheme.size() &&
            !t.contains(QLatin1Char(' ')))
            return true;
    return false;
}

} // namespace

TKontakte::TKontakte(QWidget* parent) : QDialog(parent, ui::FixedWindowFlags()) {
    setObjectName(QStringLiteral("Kontakte"));
    setWindowTitle(ServerCaption);

    auto* book = new QGroupBox(QStringLiteral(" Adressbuch (CardDAV) "), this);
    book->setObjectName(QStringLiteral("Adressbuch"));
    m_url = field("carddav", book);
    m_url->setPlaceholderText(QStringLiteral("leer: kein Abgleich"));
    m_user = field("benutzer", book);
    m_password = field("passwort", book);
    m_password->setEchoMode(QLineEdit::Password); // a secret is never shown
    m_interval = new QSpinBox(book);
    m_interval->setObjectName(QStringLiteral("intervall"));
    // Between one minute and one day. laden() tests the stored value against the same bounds, so
    // change both together.
    m_interval->setRange(1, 1440);
    m_interval->setSuffix(QStringLiteral(" min"));
    m_ca = field("ca", book);
    m_ca->setPlaceholderText(QStringLiteral("leer: die Zertifikate des Systems"));
    auto* bookForm = new QFormLayout(book);
    bookForm->addRow(QStringLiteral("Adresse:"), m_url);
    bookForm->addRow(QStringLiteral("Benutzer:"), m_user);
    bookForm->addRow(QStringLiteral("Passwort:"), m_password);
    bookForm->addRow(QStringLiteral("Abgleich alle:"), m_interval);
    bookForm->addRow(QStringLiteral("CA-Datei:"), m_ca);

    auto* numbers = new QGroupBox(QStringLiteral(" Telefonbuch "), this);
    numbers->setObjectName(QStringLiteral("Telefonbuch"));
    m_country = field("land", numbers);
    m_country->setPlaceholderText(QString::number(contacts::DefaultHomeCountry));
    auto* numbersForm = new QFormLayout(numbers);
    numbersForm->addRow(QStringLiteral("Land nationaler Nummern:"), m_country);

    const ui::DialogFooter footer = ui::MakeDialogFooter(this);
    m_ok = footer.ok;
    m_abbrechen = footer.abbrechen;
    m_status = footer.status;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 0);
    layout->addWidget(book);
    layout->addWidget(numbers);
    layout->addStretch(1);
    layout->addLayout(footer.buttons);
    layout->addWidget(m_status);
    // The window takes its size from the layout and cannot be resized, so the minimum width set on
    // the group below also decides how wide the dialog is.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    book->setMinimumWidth(380);

    // An exception must not escape from a slot into Qt's event loop, so both buttons run their
    // handlers inside ReportErrors.
    connect(m_ok, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { OkClick(); }); });
    connect(m_abbrechen, &QPushButton::clicked, this,
            [this] { ui::ReportErrors([this] { AbbrechenClick(); }); });
    new ui::PlacementKeeper(this, ui::PlacementKeeper::Mode::RestoreOnly);
}

void TKontakte::setStatus(const QString& text) {
    ui::ShowStatus(m_status, text);
}

QString TKontakte::statusText() const {
    return m_status->currentMessage();
}

void TKontakte::laden() {
    auto read = [](const char* section, const char* key) {
        return ui::FromCp1252(ui::ReadSettingOrDefault(section, key));
    };
    m_url->setText(read(ContactsSection, CardDavKey));
    m_user->setText(read(ContactsSection, CardDavUserKey));
    m_password->clear();
    std::error_code ec;
    // With the error code, exists() does not throw: a path that cannot be examined counts as no
    // stored password.
    m_password->setPlaceholderText(std::filesystem::exists(CardDavPasswordPath(), ec)
                                       ? QStringLiteral("(gespeichert; leer lassen, um es zu behalten)")
                                       : QString());
    const stage::IntParse minutes =
        stage::TextToInt(ui::ReadSettingOrDefault(ContactsSection, CardDavIntervalKey));
    // The range is tested here because the spin box would otherwise clamp: a stored 5000 would
    // turn into 1440 and a 0 into 1, instead of giving the default.
    m_interval->setValue(minutes.valid && minutes.value >= 1 && minutes.value <= 1440 ? minutes.value
                                                                                      : DefaultSyncMinutes);
    m_ca->setText(read(ContactsSection, CardDavCaKey));
    m_country->setText(read(PhoneBookSection, HomeCountryKey));
    setStatus(QString());
}

bool TKontakte::speichern() {
    if (!usableUrl(m_url->text())) {
        ui::Beep();
        setStatus(QStringLiteral("Fehlerhafte Adresse des Adressbuchs."));
        m_url->setFocus();
        return false;
    }
    const std::string country = ui::ToCp1252(m_country->text().trimmed());
    // The number must print back exactly as it was typed. "49" can pass, but "+49" and "049"
    // cannot, since a printed number has neither a plus sign nor a leading zero. An empty field is
    // allowed and stored as empty.
    if (!country.empty() && std::to_string(contacts::HomeCountryFromSetting(country)) != country) {
        ui::Beep();
        setStatus(QStringLiteral("Fehlerhafte Landesvorwahl."));
        m_country->setFocus();
        return false;
    }
    // An empty field keeps the stored password, so this dialog cannot remove one. Unlike the other
    // texts, the password is not trimmed: blanks around it count.
    if (!m_password->text().isEmpty()) {
        std::string password = m_password->text().toStdString();
        stage::FileResult written = mqtt::WritePasswordFile(CardDavPasswordPath(), password);
        std::fill(password.begin(), password.end(), '\0');
        // On failure none of the settings below have been written, and the typed password stays in
        // the field for another try.
        if (!written) {
            ui::Beep();
            setStatus(QString::fromStdString(written.error));
            return false;
        }
        // Once emptied, the field counts as unchanged at the next save.
        m_password->clear();
    }
    ui::SettingsWrites writes;
    writes.write(ContactsSection, CardDavKey, ui::ToCp1252(m_url->text().trimmed()));
    writes.write(ContactsSection, CardDavUserKey, ui::ToCp1252(m_user->text().trimmed()));
    writes.write(ContactsSection, CardDavIntervalKey, std::to_string(m_interval->value()));
    writes.write(ContactsSection, CardDavCaKey, ui::ToCp1252(m_ca->text().trimmed()));
    writes.write(PhoneBookSection, HomeCountryKey, country);
    // When a settings write fails, a password typed this time is already in its file and stays
    // there.
    return !writes.failed();
}

void TKontakte::OkClick() {
    if (!speichern())
        return;
    setStatus(QString());
    accept();
}

void TKontakte::AbbrechenClick() {
    // Puts the stored values back over the edits and clears any error message, so discarded input
    // does not reappear if this dialog is opened again.
    laden();
    reject();
}

} // namespace ringcast::server

#include "moc_UKontakte.cpp"
