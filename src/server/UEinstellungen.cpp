#include "server/UEinstellungen.h"

#include "mqtt/callmessage.h"
#include "server/UNeuerSchluessel.h"
#include "server/mqttconfig.h"
#include "server/serverlog.h"
#include "server/sipsource.h"
#include "signing/key.h"
#include "stage/passwordfile.h"
#include "ui/codepage.h"
#include "ui/dialogfooter.h"
#include "ui/errorreport.h"
#include "ui/fueber.h"
#include "ui/placement.h"
#include "ui/settingswrites.h"
#include "ui/singleline.h"
#include "ui/system.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace ringcast::server {
namespace {

// The stored text is Cp1252: laden() passes it through ui::FromCp1252 before it reaches a text
// field.
std::string setting(const char* key) {
    return ui::ReadSettingOrDefault(CallSourceSection, key);
}

std::string sipSetting(const char* key) {
    return ui::ReadSettingOrDefault(SipSection, key);
}

// The transports in the order of the choice box.
constexpr sip::Transport SipTransports[] = {sip::Transport::Udp, sip::Transport::Tcp, sip::Transport::Tls};

} // namespace

TEinstellungen::TEinstellungen(ServerLog& log, QWidget* parent)
    : QDialog(parent, ui::FixedWindowFlags()), m_log(log) {
    setObjectName(QStringLiteral("Einstellungen"));

    m_sourceGroup = new QGroupBox(QStringLiteral(" Anrufquelle "), this);
    m_sourceGroup->setObjectName(QStringLiteral("Anrufquelle"));
    m_capi = new QRadioButton(QStringLiteral("ISDN-Anschluss über CAPI"), m_sourceGroup);
    m_capi->setObjectName(QStringLiteral("QuelleCapi"));
    m_router = new QRadioButton(QStringLiteral("Anrufmonitor des Routers (TCP)"), m_sourceGroup);
    m_router->setObjectName(QStringLiteral("QuelleRouter"));
    m_routerLabel = new QLabel(QStringLiteral("Router (Adresse:Port):"), m_sourceGroup);
    m_routerLabel->setObjectName(QStringLiteral("RouterLabel"));
    m_routerAddress = new QLineEdit(m_sourceGroup);
    m_routerAddress->setObjectName(QStringLiteral("router"));
    m_routerAddress->setPlaceholderText(QStringLiteral("192.168.178.1:1012"));
    ui::KeepOnOneLine(m_routerAddress); // the address becomes a line of the settings file
    m_routerLabel->setBuddy(m_routerAddress);
    m_routerHint = new QLabel(
        QStringLiteral("Viele Router schalten ihren Anrufmonitor ein, wenn man an einem angeschlossenen "
                       "Telefon #96*5* wählt, und mit #96*4* wieder aus."),
        m_sourceGroup);
    m_routerHint->setObjectName(QStringLiteral("RouterHinweis"));
    m_routerHint->setTextFormat(Qt::PlainText);
    m_routerHint->setWordWrap(true);

    m_sip = new QRadioButton(QStringLiteral("VoIP-Anschluss oder Telefonanlage (SIP)"), m_sourceGroup);
    m_sip->setObjectName(QStringLiteral("QuelleSip"));
    m_sipFields = new QWidget(m_sourceGroup);
    m_sipFields->setObjectName(QStringLiteral("SipFelder"));
    auto sipLine = [this](const char* name, const QString& placeholder) {
        auto* field = new QLineEdit(m_sipFields);
        field->setObjectName(QString::fromLatin1(name));
        field->setPlaceholderText(placeholder);
        ui::KeepOnOneLine(field); // each becomes a line of the settings file (or the password file)
        return field;
    };
    m_sipRegistrar = sipLine("sipRegistrar", QStringLiteral("192.168.178.1"));
    m_sipUser = sipLine("sipBenutzer", QStringLiteral("620"));
    m_sipPassword = sipLine("sipPasswort", QString());
    m_sipPassword->setEchoMode(QLineEdit::Password); // a secret is never shown
    m_sipRemovePassword = new QPushButton(QStringLiteral("Entfernen"), m_sipFields);
    m_sipRemovePassword->setObjectName(QStringLiteral("sipPasswortEntfernen"));
    m_sipAuthUser = sipLine("sipAuthBenutzer", QStringLiteral("leer: wie Benutzer"));
    m_sipDomain = sipLine("sipDomain", QStringLiteral("leer: wie Registrar"));
    m_sipTransport = new QComboBox(m_sipFields);
    m_sipTransport->setObjectName(QStringLiteral("sipTransport"));
    m_sipTransport->addItems({QStringLiteral("UDP"), QStringLiteral("TCP"), QStringLiteral("TLS")});
    m_sipCa = sipLine("sipCa", QStringLiteral("leer: die des Systems"));
    m_sipExpiry = sipLine("sipAblauf", QString::number(sip::DefaultExpiry));
    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(m_sipPassword, 1);
    passwordRow->addWidget(m_sipRemovePassword);
    auto* sipForm = new QFormLayout(m_sipFields);
    sipForm->setContentsMargins(0, 0, 0, 0);
    // Each label named after its field ("sipRegistrarLabel"), and the field its buddy.
    auto sipRow = [&](const QString& text, QWidget* field, QLayout* row = nullptr) {
        auto* label = new QLabel(text, m_sipFields);
        label->setObjectName(field->objectName() + QStringLiteral("Label"));
        label->setBuddy(field);
        if (row)
            sipForm->addRow(label, row);
        else
            sipForm->addRow(label, field);
    };
    sipRow(QStringLiteral("Registrar (Adresse:Port):"), m_sipRegistrar);
    sipRow(QStringLiteral("Benutzer (Nebenstelle):"), m_sipUser);
    sipRow(QStringLiteral("Passwort:"), m_sipPassword, passwordRow);
    sipRow(QStringLiteral("Anmeldename:"), m_sipAuthUser);
    sipRow(QStringLiteral("Domain:"), m_sipDomain);
    sipRow(QStringLiteral("Transport:"), m_sipTransport);
    sipRow(QStringLiteral("CA-Datei (TLS):"), m_sipCa);
    sipRow(QStringLiteral("Anmeldedauer (s):"), m_sipExpiry);

    auto* sourceLayout = new QVBoxLayout(m_sourceGroup);
    sourceLayout->addWidget(m_capi);
    sourceLayout->addWidget(m_router);
    auto* addressRow = new QHBoxLayout;
    addressRow->setContentsMargins(20, 0, 0, 0);
    addressRow->addWidget(m_routerLabel);
    addressRow->addWidget(m_routerAddress, 1);
    sourceLayout->addLayout(addressRow);
    auto* hintRow = new QHBoxLayout;
    hintRow->setContentsMargins(20, 0, 0, 0);
    hintRow->addWidget(m_routerHint);
    sourceLayout->addLayout(hintRow);
    sourceLayout->addWidget(m_sip);

    m_keyGroup = new QGroupBox(QStringLiteral(" Schlüssel "), this);
    m_keyGroup->setObjectName(QStringLiteral("Schluessel"));
    m_keyState = new QLabel(m_keyGroup);
    m_keyState->setObjectName(QStringLiteral("SchluesselStatus"));
    m_keyState->setTextFormat(Qt::PlainText);
    m_keyState->setWordWrap(true);
    m_newKey = new QPushButton(QStringLiteral("Neuen Schlüssel erzeugen"), m_keyGroup);
    m_newKey->setObjectName(QStringLiteral("SchluesselErzeugen"));
    m_removeKey = new QPushButton(QStringLiteral("Schlüssel entfernen"), m_keyGroup);
    m_removeKey->setObjectName(QStringLiteral("SchluesselEntfernen"));
    auto* keyLayout = new QVBoxLayout(m_keyGroup);
    keyLayout->addWidget(m_keyState);
    auto* keyButtons = new QHBoxLayout;
    keyButtons->addWidget(m_newKey);
    keyButtons->addWidget(m_removeKey);
    keyButtons->addStretch(1);
    keyLayout->addLayout(keyButtons);
    m_showKey = ShowNewKey;

    m_mqttGroup = new QGroupBox(QStringLiteral(" MQTT "), this);
    m_mqttGroup->setObjectName(QStringLiteral("MQTT"));
    m_mqtt =
        new ui::MqttBrokerFields(QStringLiteral("Jeden Anruf auch an einen MQTT-Broker melden"), m_mqttGroup);
    m_mqttPrefix = new QLineEdit(m_mqttGroup);
    m_mqttPrefix->setObjectName(QStringLiteral("mqttPraefix"));
    m_mqttPrefix->setPlaceholderText(QStringLiteral("ringcast"));
    ui::KeepOnOneLine(m_mqttPrefix);
    m_mqttName = new QLineEdit(m_mqttGroup);
    m_mqttName->setObjectName(QStringLiteral("mqttName"));
    m_mqttName->setPlaceholderText(QString::fromStdString(DefaultMqttName()));
    ui::KeepOnOneLine(m_mqttName);
    m_mqtt->addRow(QStringLiteral("Themen-Präfix:"), m_mqttPrefix);
    m_mqtt->addRow(QStringLiteral("Name dieses Servers:"), m_mqttName);
    auto* mqttLayout = new QVBoxLayout(m_mqttGroup);
    mqttLayout->addWidget(m_mqtt);

    const ui::DialogFooter footer = ui::MakeDialogFooter(this);
    m_ok = footer.ok;
    m_abbrechen = footer.abbrechen;
    m_status = footer.status;

    // One page for where the calls come from, one for the SIP line's details, and one for each of the
    // announcements' own settings: all of it on one page was taller than a small screen. The window is as
    // tall as its tallest page, its buttons always in sight.
    auto* sipPage = new QGroupBox(QStringLiteral(" SIP "), this);
    sipPage->setObjectName(QStringLiteral("SIP"));
    auto* sipHint =
        new QLabel(QStringLiteral("Gilt, wenn unter „Anrufquelle“ der SIP-Anschluss gewählt ist."), sipPage);
    sipHint->setObjectName(QStringLiteral("SipHinweis"));
    sipHint->setWordWrap(true);
    auto* sipLayout = new QVBoxLayout(sipPage);
    sipLayout->addWidget(sipHint);
    sipLayout->addWidget(m_sipFields);
    m_pages = new QTabWidget(this);
    m_pages->setObjectName(QStringLiteral("EinstellungenSeiten"));
    const auto addPage = [this](const char* name, const QString& title, QGroupBox* group) {
        auto* page = new QWidget;
        page->setObjectName(QString::fromLatin1(name));
        auto* pageLayout = new QVBoxLayout(page);
        pageLayout->addWidget(group);
        pageLayout->addStretch(1);
        m_pages->addTab(page, title);
    };
    addPage("SeiteAnrufquelle", QStringLiteral("Anrufquelle"), m_sourceGroup);
    addPage("SeiteSip", QStringLiteral("SIP"), sipPage);
    addPage("SeiteSchluessel", QStringLiteral("Schlüssel"), m_keyGroup);
    addPage("SeiteMqtt", QStringLiteral("MQTT"), m_mqttGroup);
    m_sourceGroup->setMinimumWidth(380);

    m_footer = new QWidget(this);
    auto* foot = new QVBoxLayout(m_footer);
    foot->setContentsMargins(12, 0, 12, 0);
    foot->addLayout(footer.buttons);
    foot->addWidget(m_status);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 10, 0, 0);
    layout->setSpacing(0);
    auto* pagesRow = new QHBoxLayout;
    pagesRow->setContentsMargins(12, 0, 12, 0);
    pagesRow->addWidget(m_pages);
    layout->addLayout(pagesRow, 1);
    layout->addWidget(m_footer);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    m_capi->setChecked(true);
    updateRouterField();
    connect(m_router, &QRadioButton::toggled, this, &TEinstellungen::updateRouterField);
    connect(m_sip, &QRadioButton::toggled, this, &TEinstellungen::updateRouterField);
    connect(m_sipTransport, &QComboBox::currentIndexChanged, this, &TEinstellungen::updateRouterField);
    connect(m_sipRemovePassword, &QPushButton::clicked, this,
            [this] { ui::ReportErrors([this] { SipPasswortEntfernenClick(); }); });
    connect(m_newKey, &QPushButton::clicked, this,
            [this] { ui::ReportErrors([this] { SchluesselErzeugenClick(); }); });
    connect(m_removeKey, &QPushButton::clicked, this,
            [this] { ui::ReportErrors([this] { SchluesselEntfernenClick(); }); });
    connect(m_ok, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { OkClick(); }); });
    connect(m_abbrechen, &QPushButton::clicked, this,
            [this] { ui::ReportErrors([this] { AbbrechenClick(); }); });

    new ui::PlacementKeeper(this, ui::PlacementKeeper::Mode::RestoreOnly);
}

// Greys out the fields of the sources that are not chosen; with CAPI that is both the router's and
// the SIP ones. A change of transport leads here too, because the CA field depends on it.
void TEinstellungen::updateRouterField() {
    const bool router = m_router->isChecked();
    m_routerLabel->setEnabled(router);
    m_routerAddress->setEnabled(router);
    const bool sip = m_sip->isChecked();
    for (QWidget* w : m_sipFields->findChildren<QWidget*>())
        w->setEnabled(sip);
    // Has to follow the loop, which enables the CA field for every transport. Index 2 is TLS; with
    // UDP or TCP the field stays grey.
    m_sipCa->setEnabled(sip && m_sipTransport->currentIndex() == 2);
    // Comes last because the loop has also switched the remove button. This sets it by whether a
    // password file exists, so a stored password can be removed whichever source is chosen.
    updateSipPassword();
}

// Every status except Missing counts as stored, so a password file that is there but cannot be
// used can still be removed. The password itself is not put into the field; only the placeholder
// tells that there is one.
void TEinstellungen::updateSipPassword() {
    const stage::PasswordFile stored = stage::ReadPasswordFile(SipPasswordPath());
    m_sipRemovePassword->setEnabled(stored.status != stage::PasswordFile::Status::Missing);
    m_sipPassword->setPlaceholderText(stored.status == stage::PasswordFile::Status::Missing
                                          ? QStringLiteral("leer: ohne Passwort")
                                          : QStringLiteral("gespeichert; leer lassen: unverändert"));
}

// An empty field means "unchanged", not "delete": deleting is left to SipPasswortEntfernenClick().
// The password is written as typed, in UTF-8, neither trimmed nor converted to Cp1252 like the
// other SIP fields.
void TEinstellungen::saveSipPassword() {
    if (m_sipPassword->text().isEmpty())
        return;
    const stage::FileResult written =
        stage::WritePasswordFile(SipPasswordPath(), m_sipPassword->text().toStdString());
    if (!written)
        throw stage::FileIoError(written.error); // the window stays open with what was entered
    // Cleared only after a successful write, so a failure keeps what was typed. Once the field is
    // empty, saving again leaves the file alone.
    m_sipPassword->clear();
    updateSipPassword();
}

// Works on the file at once, without waiting for OK.
void TEinstellungen::SipPasswortEntfernenClick() {
    if (!ui::AskQuestion(this, windowTitle(), QStringLiteral("Das gespeicherte SIP-Passwort entfernen?")))
        return;
    const stage::FileResult removed = stage::RemoveFile(SipPasswordPath());
    // Runs before a failure is thrown, so button and placeholder match the file whether or not the
    // removal worked.
    updateSipPassword();
    if (!removed)
        throw stage::FileIoError(removed.error);
}

// Gathers the SIP fields trimmed and in Cp1252, as the settings file keeps them. OkClick() checks
// this result and speichern() stores it, so both work on the same texts. The password is not among
// them.
sip::SipTexts TEinstellungen::sipTexts() const {
    auto text = [](const QLineEdit* field) { return ui::ToCp1252(field->text().trimmed()); };
    sip::SipTexts texts;
    texts.registrar = text(m_sipRegistrar);
    texts.user = text(m_sipUser);
    texts.authUser = text(m_sipAuthUser);
    texts.domain = text(m_sipDomain);
    // currentIndex() is -1 when nothing is selected; max() turns that into 0, which is UDP, and
    // keeps the array access in range.
    texts.transport = sip::TransportName(SipTransports[std::max(0, m_sipTransport->currentIndex())]);
    texts.caFile = text(m_sipCa);
    texts.expiry = text(m_sipExpiry);
    return texts;
}

// laden() and a successful OkClick() pass an empty text, so the message of an earlier attempt does
// not stay.
void TEinstellungen::setStatus(const QString& text) {
    ui::ShowStatus(m_status, text);
}

QString TEinstellungen::statusText() const {
    return m_status->currentMessage();
}

// Replaces whatever was typed by the stored values and forgets an unsaved SIP password.
// AbbrechenClick() uses it to discard edits.
void TEinstellungen::laden() {
    // A kind that is neither router nor SIP selects CAPI. Checking one button unchecks the one
    // before.
    const CallSourceKind kind = ReadCallSourceKind(setting(CallSourceKey));
    (kind == CallSourceKind::Router ? m_router
     : kind == CallSourceKind::Sip  ? m_sip
                                    : m_capi)
        ->setChecked(true);
    m_routerAddress->setText(ui::FromCp1252(setting(RouterAddressKey)));
    m_sipRegistrar->setText(ui::FromCp1252(sipSetting(SipRegistrarKey)));
    m_sipUser->setText(ui::FromCp1252(sipSetting(SipUserKey)));
    m_sipAuthUser->setText(ui::FromCp1252(sipSetting(SipAuthUserKey)));
    m_sipDomain->setText(ui::FromCp1252(sipSetting(SipDomainKey)));
    // A transport name that cannot be parsed counts as UDP. The loop then looks up the position in
    // the box: TLS, for example, selects index 2.
    const sip::Transport transport =
        sip::ParseTransport(sipSetting(SipTransportKey)).value_or(sip::Transport::Udp);
    for (int i = 0; i < 3; ++i) {
        if (SipTransports[i] == transport)
            m_sipTransport->setCurrentIndex(i);
    }
    m_sipCa->setText(ui::FromCp1252(sipSetting(SipCaKey)));
    m_sipExpiry->setText(ui::FromCp1252(sipSetting(SipExpiryKey)));
    m_sipPassword->clear();
    // Needed although the signals are connected: they fire only on a change. If the loaded source
    // and transport equal the current ones, nothing else would refresh the fields and the password
    // placeholder.
    updateRouterField();
    updateKeyState();

    // The broker part goes to the shared MQTT fields; prefix and name are this dialog's own,
    // although their rows stand in the same form.
    const MqttConfig mqtt = ReadMqttConfig();
    m_mqtt->load(mqtt.broker);
    m_mqttPrefix->setText(ui::FromCp1252(mqtt.prefix));
    m_mqttName->setText(ui::FromCp1252(mqtt.name));
    setStatus(QString());
}

// Returns the first problem as text for the status line, or an empty string if there is none.
// While MQTT is switched off nothing is checked, so unfinished entries do not block OK.
QString TEinstellungen::mqttProblem() const {
    if (!m_mqtt->values().active)
        return QString();
    if (const QString problem = m_mqtt->problem(); !problem.isEmpty())
        return problem;
    // Trimmed as in speichern(), so blanks around the prefix are neither judged nor stored.
    if (!mqtt::ValidTopicPrefix(m_mqttPrefix->text().trimmed().toStdString()))
        return QStringLiteral("Fehlerhaftes Themen-Präfix (ohne + und #).");
    return QString();
}

// Reads the key file anew on each call and remembers no status, so after a failed write or removal
// the label still tells what is really on disk.
void TEinstellungen::updateKeyState() {
    const signing::KeyFile key = signing::ReadKeyFile(signing::KeyFilePath());
    switch (key.status) {
    case signing::KeyFile::Status::Missing:
        m_keyState->setText(QStringLiteral("Kein Schlüssel: die Anrufe werden unsigniert gesendet."));
        break;
    case signing::KeyFile::Status::Loaded:
        m_keyState->setText(QStringLiteral("Ein Schlüssel ist gesetzt: die Anrufe werden signiert."));
        break;
    case signing::KeyFile::Status::Bad:
        m_keyState->setText(QString::fromStdString(key.error) +
                            QStringLiteral(" Die Anrufe werden unsigniert gesendet."));
        break;
    }
    // A bad key file keeps the button enabled as well, so it can be removed here.
    m_removeKey->setEnabled(key.status != signing::KeyFile::Status::Missing);
}

QString TEinstellungen::keyStateText() const {
    return m_keyState->text();
}

// Asks only if a key file exists, even a bad one; without one there is nothing to replace. The new
// key is written at once and stays even if the dialog is cancelled afterwards.
void TEinstellungen::SchluesselErzeugenClick() {
    // Clients that hold the old key show no call after the change until they get the new one.
    if (signing::ReadKeyFile(signing::KeyFilePath()).status != signing::KeyFile::Status::Missing &&
        !ui::AskQuestion(
            this, windowTitle(),
            QStringLiteral("Der bisherige Schlüssel wird ersetzt. Clients mit dem alten Schlüssel "
                           "zeigen keine Anrufe mehr, bis sie den neuen erhalten. Fortfahren?")))
        return;
    const signing::Key key = signing::GenerateKey();
    const stage::FileResult written = signing::WriteKeyFile(signing::KeyFilePath(), key);
    // Before the throw, so the label is right after a failed write too.
    updateKeyState();
    if (!written)
        throw stage::FileIoError(written.error);
    m_log.loggen(QStringLiteral("Neuer Schlüssel erzeugt."));
    // Reached only when the key has been written. Showing it earlier could leave clients with a
    // key that the server does not have.
    m_showKey(this, QString::fromStdString(signing::GroupedKeyText(key)));
}

// Takes effect at once, like creating a key. As there, the label is refreshed before an error is
// thrown, and only a success is logged.
void TEinstellungen::SchluesselEntfernenClick() {
    if (!ui::AskQuestion(this, windowTitle(),
                         QStringLiteral("Ohne Schlüssel werden die Anrufe unsigniert gesendet; Clients mit "
                                        "Schlüssel zeigen sie nicht mehr an. Schlüssel entfernen?")))
        return;
    const stage::FileResult removed = signing::RemoveKeyFile(signing::KeyFilePath());
    updateKeyState();
    if (!removed)
        throw stage::FileIoError(removed.error);
    m_log.loggen(QStringLiteral("Schlüssel entfernt."));
}

// There are two ways to fail. saveSipPassword() throws if the password cannot be written, and then
// no setting has been touched. A result of false means that a settings write failed; a new SIP
// password is already stored by then.
bool TEinstellungen::speichern() {
    // A new password goes to its own file first: settings that name a broker should find its password.
    m_mqtt->savePassword();
    saveSipPassword();
    MqttConfig mqtt;
    mqtt.broker = m_mqtt->values();
    mqtt.prefix = ui::ToCp1252(m_mqttPrefix->text().trimmed());
    mqtt.name = ui::ToCp1252(m_mqttName->text().trimmed());

    // The single writes are not checked one by one: writes.failed() answers for them together at
    // the end, including those made by WriteMqttConfig().
    ui::SettingsWrites writes;
    writes.write(CallSourceSection, CallSourceKey, CallSourceValue(callSource()));
    // The router and SIP texts are written whichever source is chosen, so they are still there
    // when the user switches back. OkClick() has checked only those of the chosen source.
    writes.write(CallSourceSection, RouterAddressKey, ui::ToCp1252(m_routerAddress->text().trimmed()));
    const sip::SipTexts sip = sipTexts();
    writes.write(SipSection, SipRegistrarKey, sip.registrar);
    writes.write(SipSection, SipUserKey, sip.user);
    writes.write(SipSection, SipAuthUserKey, sip.authUser);
    writes.write(SipSection, SipDomainKey, sip.domain);
    writes.write(SipSection, SipTransportKey, sip.transport);
    writes.write(SipSection, SipCaKey, sip.caFile);
    writes.write(SipSection, SipExpiryKey, sip.expiry);
    WriteMqttConfig(writes, mqtt);
    if (!writes.failed() && m_log.debugOn())
        m_log.loggen(QStringLiteral("Die Einstellungen wurden gespeichert."));
    return !writes.failed();
}

// CAPI is the answer when neither of the others is checked, the same fallback as in laden().
CallSourceKind TEinstellungen::callSource() const {
    if (m_router->isChecked())
        return CallSourceKind::Router;
    return m_sip->isChecked() ? CallSourceKind::Sip : CallSourceKind::Capi;
}

// The text as it stands in the field, while speichern() stores it trimmed and in Cp1252.
QString TEinstellungen::routerAddress() const {
    return m_routerAddress->text();
}

// The checks run in order, source first and then MQTT, and the first problem ends the click with a
// beep and a message. Nothing is written before they have passed. If speichern() throws, accept()
// is not reached either, so the dialog stays open.
void TEinstellungen::OkClick() {
    // A router that cannot be reached by this address would only show up as a failed activation later.
    if (callSource() == CallSourceKind::Router &&
        !ParseRouterAddress(ui::ToCp1252(m_routerAddress->text())).valid) {
        ui::Beep();
        setStatus(QStringLiteral("Fehlerhafte Adresse des Routers."));
        m_routerAddress->setFocus();
        return;
    }
    if (callSource() == CallSourceKind::Sip) {
        // The same reading that activation does: what it would refuse is refused here, where it can be fixed.
        if (const sip::SipSettingsResult read = SipSettingsFromCp1252(sipTexts()); !read.settings) {
            ui::Beep();
            setStatus(QString::fromStdString(read.error));
            return;
        }
    }
    if (const QString problem = mqttProblem(); !problem.isEmpty()) {
        ui::Beep();
        setStatus(problem);
        return;
    }
    // Settings that could not be saved keep the window open with what the user entered.
    if (!speichern())
        return;
    // Removes the message of an earlier refused attempt before the dialog closes.
    setStatus(QString());
    accept();
}

// Reloads before closing, so that discarded edits do not turn up again if the same dialog object
// is shown once more.
void TEinstellungen::AbbrechenClick() {
    laden();
    reject();
}

} // namespace ringcast::server

#include "moc_UEinstellungen.cpp"
