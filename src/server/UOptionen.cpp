#include "server/UOptionen.h"

#include "server/phonebook.h"
#include "server/serverlog.h"
#include "stage/hostport.h"
#include "stage/settings.h"
#include "stage/text.h"
#include "ui/codepage.h"
#include "ui/dialogfooter.h"
#include "ui/errorreport.h"
#include "ui/fueber.h"
#include "ui/placement.h"
#include "ui/settingswrites.h"
#include "ui/singleline.h"
#include "ui/system.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>

namespace ringcast::server {

TForm2::TForm2(ServerLog& log, QWidget* parent) : QDialog(parent, ui::FixedWindowFlags()), m_log(log) {
    setObjectName(QStringLiteral("Form2"));
    setFixedSize(340, 400);

    auto* label = new QLabel(QStringLiteral("Netzwerkadapter und Port:"), this);
    label->setObjectName(QStringLiteral("Label1"));
    label->setGeometry(12, 10, 316, 18);
    m_hostUndPort = new QLineEdit(this);
    m_hostUndPort->setObjectName(QStringLiteral("host_und_port"));
    m_hostUndPort->setGeometry(12, 30, 316, 24);
    ui::KeepOnOneLine(m_hostUndPort); // host and port become lines of the settings file

    m_radio1 = new QRadioButton(QStringLiteral("Reagiere auf alle MSNs"), this);
    m_radio1->setObjectName(QStringLiteral("RadioButton1"));
    m_radio1->setGeometry(12, 64, 316, 22);
    m_radio2 = new QRadioButton(QStringLiteral("Reagiere auf folgende MSNs"), this);
    m_radio2->setObjectName(QStringLiteral("RadioButton2"));
    m_radio2->setGeometry(12, 88, 316, 22);

    m_group = new QGroupBox(QStringLiteral(" MSN-Liste "), this);
    m_group->setObjectName(QStringLiteral("GroupBox1"));
    m_group->setGeometry(12, 116, 316, 172);
    m_msns = new QListWidget(m_group);
    m_msns->setObjectName(QStringLiteral("msns"));
    m_msns->setGeometry(10, 24, 190, 138);
    m_msn = new QLineEdit(m_group);
    m_msn->setObjectName(QStringLiteral("MSN"));
    m_msn->setGeometry(210, 24, 96, 24);
    ui::KeepOnOneLine(m_msn); // an MSN becomes one line of the MSN list file
    m_add = new QPushButton(QStringLiteral("Add"), m_group);
    m_add->setObjectName(QStringLiteral("AddButton"));
    m_add->setGeometry(210, 56, 96, 28);
    m_delete = new QPushButton(QStringLiteral("Delete"), m_group);
    m_delete->setObjectName(QStringLiteral("DeleteButton"));
    m_delete->setGeometry(210, 90, 96, 28);

    m_minimiert = new QCheckBox(QStringLiteral("minimiert starten"), this);
    m_minimiert->setObjectName(QStringLiteral("minimiert_starten"));
    m_minimiert->setGeometry(12, 294, 316, 22);
    m_automatisch = new QCheckBox(QStringLiteral("automatisch aktivieren"), this);
    m_automatisch->setObjectName(QStringLiteral("automatisch_aktivieren"));
    m_automatisch->setGeometry(12, 318, 316, 22);

    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setObjectName(QStringLiteral("OkButton"));
    m_ok->setGeometry(144, 346, 88, 28);
    m_abbrechen = new QPushButton(QStringLiteral("Abbrechen"), this);
    m_abbrechen->setObjectName(QStringLiteral("AbbrechenButton"));
    m_abbrechen->setGeometry(240, 346, 88, 28);

    m_status = ui::MakeStatusLine(this);
    m_status->setGeometry(0, 380, 340, 20);

    m_radio1->setChecked(true);
    updateGroup();

    connect(m_radio2, &QRadioButton::toggled, this, &TForm2::updateGroup);
    connect(m_add, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { AddClick(); }); });
    connect(m_delete, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { DeleteClick(); }); });
    connect(m_ok, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { OkClick(); }); });
    connect(m_abbrechen, &QPushButton::clicked, this,
            [this] { ui::ReportErrors([this] { AbbrechenClick(); }); });

    new ui::PlacementKeeper(this, ui::PlacementKeeper::Mode::RestoreOnly);
}

void TForm2::updateGroup() {
    m_group->setEnabled(m_radio2->isChecked());
}

void TForm2::setStatus(const QString& text) {
    ui::ShowStatus(m_status, text);
}

QString TForm2::statusText() const {
    return m_status->currentMessage();
}

void TForm2::laden() {
    m_options = LoadServerOptions(ui::ReadSettingOrDefault);
    m_msns->clear();
    m_msn->clear();
    for (const std::string& msn : m_options.msnFilter.msns)
        m_msns->addItem(ui::FromCp1252(msn));
    if (m_log.debugOn())
        m_log.loggen(m_options.msnFileRead
                         ? QStringLiteral("MSNs wurden geladen.")
                         : QStringLiteral("Keine Ziel-MSNs definiert; ich regiere bei allen MSNs."));
    (m_options.msnFilter.all ? m_radio1 : m_radio2)->setChecked(true);
    m_minimiert->setChecked(m_options.startMinimized);
    m_automatisch->setChecked(m_options.activateAtStart);
    m_hostUndPort->setText(ui::FromCp1252(m_options.hostUndPort));
    updateGroup();

    if (m_log.debugOn())
        m_log.loggen(QStringLiteral("Die Optionen wurden geladen."));
    if (m_onLoaded)
        m_onLoaded(m_options);
}

bool TForm2::speichern() {
    std::vector<std::string> rows;
    for (int i = 0; i < m_msns->count(); ++i)
        rows.push_back(ui::ToCp1252(m_msns->item(i)->text()));
    if (rows.empty())
        m_radio1->setChecked(true);
    WriteLinesFile(MsnFilePath(), rows, true);

    bool saved = false;
    {
        // One report for the whole save when the settings file cannot be written.
        ui::SettingsWrites writes;
        auto store = [&writes](const char* key, const std::string& value) {
            writes.write(OptionsSection, key, value);
        };
        store("nur_bestimmte_msns", m_radio1->isChecked() ? "0" : "1");
        store("minimiert_starten", stage::BoolText(m_minimiert->isChecked()));
        store("automatisch_aktivieren", stage::BoolText(m_automatisch->isChecked()));
        stage::HostAndPort split = stage::SplitHostAndPort(ui::ToCp1252(m_hostUndPort->text()));
        store("host", split.host);
        store("port", split.port);
        saved = !writes.failed();
    }
    if (saved && m_log.debugOn())
        m_log.loggen(QStringLiteral("Die Optionen wurden gespeichert."));
    return saved;
}

bool TForm2::reportsAllMsns() const {
    return m_radio1->isChecked();
}

QString TForm2::hostUndPort() const {
    return m_hostUndPort->text();
}

bool TForm2::listsMsn(const QString& msn) const {
    for (int i = 0; i < m_msns->count(); ++i) {
        if (m_msns->item(i)->text().compare(msn, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void TForm2::AddClick() {
    const QString text = m_msn->text();
    stage::IntParse number = stage::TextToInt(ui::ToCp1252(text));
    if (!number.valid || number.value < 1 || number.value > 9999998) {
        setStatus(QStringLiteral("Fehlerhafte Eingabe der MSN."));
        return;
    }
    if (listsMsn(text)) {
        ui::Beep();
        setStatus(QStringLiteral("MSN schon vorhanden."));
        return;
    }
    m_msns->addItem(text);
    setStatus(QStringLiteral("MSN hinzugefuegt."));
}

void TForm2::DeleteClick() {
    QList<QListWidgetItem*> selected = m_msns->selectedItems();
    if (selected.isEmpty()) {
        setStatus(QStringLiteral("Bitte erst eine MSN auswählen."));
        ui::Beep();
        return;
    }
    setStatus(QStringLiteral("Eintrag wurde entfernt."));
    delete selected.first();
    // Qt moves the selection on to the next row; a second Delete would remove an entry the user never chose.
    m_msns->selectionModel()->clear();
}

void TForm2::OkClick() {
    // Options that could not be saved keep the window open with what the user entered; closing it would
    // reload the old values and lose the entries.
    if (!speichern())
        return;
    setStatus(QString());
    accept();
}

void TForm2::AbbrechenClick() {
    laden();
    setStatus(QString());
    reject();
}

} // namespace ringcast::server

#include "moc_UOptionen.cpp"
