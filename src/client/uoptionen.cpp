#include "client/uoptionen.h"

#include "client/autostart.h"
#include "client/hostport.h"
#include "client/updown.h"
#include "stage/settings.h"
#include "stage/text.h"
#include "ui/codepage.h"
#include "ui/errorreport.h"
#include "ui/named.h"
#include "ui/placement.h"
#include "ui/settingswrites.h"
#include "ui/singleline.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>

namespace ringcast::client {

namespace {

// speichern puts all its keys in this section; laden finds them again only if LoadClientOptions
// reads the same one.
const char* const OptionsSection = "optionen";

} // namespace

TForm2::TForm2(LogSink log, QWidget* parent) : QDialog(parent), m_log(std::move(log)) {
    setObjectName(QStringLiteral("Form2"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);

    Label2 = ::ui::Named(new QLabel(QStringLiteral("Netzwerkadapter und Port"), this), "Label2");
    host_und_port = ::ui::Named(new QLineEdit(this), "host_und_port");
    ui::KeepOnOneLine(host_und_port); // host and port become lines of the settings file
    popups_aktivieren =
        ::ui::Named(new QCheckBox(QStringLiteral("Popups aktivieren"), this), "popups_aktivieren");
    popups_schliessen =
        ::ui::Named(new QCheckBox(QStringLiteral("Popups automatisch schließen"), this), "popups_schliessen");
    popups_timeout = ::ui::Named(new QLineEdit(QStringLiteral("7"), this), "popups_timeout");
    popups_timeout->setReadOnly(true);
    popups_timeout->setFixedWidth(48);
    UpDown1 = ::ui::Named(new UpDown(this), "UpDown1");
    UpDown1->setRange(TimeoutMinimum, TimeoutMaximum);
    UpDown1->setPosition(7);
    UpDown1->setFixedHeight(popups_timeout->sizeHint().height());
    Label1 = ::ui::Named(new QLabel(QStringLiteral("Sekunden"), this), "Label1");
    minimiert_starten =
        ::ui::Named(new QCheckBox(QStringLiteral("minimiert starten"), this), "minimiert_starten");
    automatisch_aktivieren =
        ::ui::Named(new QCheckBox(QStringLiteral("automatisch aktivieren"), this), "automatisch_aktivieren");
    mit_der_anmeldung_starten = ::ui::Named(new QCheckBox(QStringLiteral("mit der Anmeldung starten"), this),
                                            "mit_der_anmeldung_starten");
    Button1 = ::ui::Named(new QPushButton(QStringLiteral("Ok"), this), "Button1");
    Button2 = ::ui::Named(new QPushButton(QStringLiteral("Abbrechen"), this), "Button2");
    Button1->setDefault(true);
    StatusBar1 = ::ui::Named(new QStatusBar(this), "StatusBar1");
    StatusBar1->setSizeGripEnabled(false);

    auto* timeoutRow = new QHBoxLayout;
    timeoutRow->setSpacing(0);
    timeoutRow->addSpacing(20);
    timeoutRow->addWidget(popups_timeout);
    timeoutRow->addWidget(UpDown1);
    timeoutRow->addSpacing(8);
    timeoutRow->addWidget(Label1);
    timeoutRow->addStretch();

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    Button1->setMinimumWidth(80);
    Button2->setMinimumWidth(80);
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);

    auto* content = new QVBoxLayout;
    content->setContentsMargins(12, 12, 12, 8);
    content->addWidget(Label2);
    content->addWidget(host_und_port);
    content->addSpacing(10);
    content->addWidget(popups_aktivieren);
    content->addWidget(popups_schliessen);
    content->addLayout(timeoutRow);
    content->addSpacing(6);
    content->addWidget(minimiert_starten);
    content->addWidget(automatisch_aktivieren);
    content->addWidget(mit_der_anmeldung_starten);
    content->addStretch();
    content->addLayout(buttons);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addLayout(content);
    outer->addWidget(StatusBar1);
    setFixedSize(DesignWidth, DesignHeight);

    new ui::PlacementKeeper(this, ui::PlacementKeeper::Mode::RestoreAndSave);

    connect(UpDown1, &UpDown::positionChanged, popups_timeout,
            [this](int position) { popups_timeout->setText(QString::number(position)); });
    // The rules follow changes of state, whether the user clicked or laden set the box.
    connect(popups_aktivieren, &QCheckBox::toggled, this, &TForm2::popups_aktivierenClick);
    connect(popups_schliessen, &QCheckBox::toggled, this, &TForm2::popups_schliessenClick);
    connect(Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm2::Button2Click);
}

void TForm2::laden() {
    const ClientOptions options = LoadClientOptions(ui::ReadSettingOrDefault);
    minimiert_starten->setChecked(options.startMinimized);
    automatisch_aktivieren->setChecked(options.activateAtStart);
    popups_aktivieren->setChecked(options.popups);
    popups_schliessen->setChecked(options.popupsClose);
    UpDown1->setPosition(options.timeout);
    popups_timeout->setText(QString::number(UpDown1->position()));
    host_und_port->setText(ui::FromCp1252(options.hostUndPort));
    mit_der_anmeldung_starten->setChecked(AutostartEnabled());

    if (m_log.debug())
        m_log.log(QStringLiteral("Optionen geladen."));
    inForce(options);
}

// Reads the controls without touching m_options, so unsaved edits are included. The timeout comes
// from UpDown1, not from the text beside it.
ClientOptions TForm2::shown() const {
    ClientOptions options;
    options.hostUndPort = ui::ToCp1252(host_und_port->text());
    options.popups = popups_aktivieren->isChecked();
    options.popupsClose = popups_schliessen->isChecked();
    options.timeout = UpDown1->position();
    options.startMinimized = minimiert_starten->isChecked();
    options.activateAtStart = automatisch_aktivieren->isChecked();
    return options;
}

void TForm2::inForce(ClientOptions options) {
    // The member is replaced before the call, so a listener that asks options() already gets the
    // new values. Without a listener the options are just stored, which allows laden to run before
    // setOnChanged.
    m_options = std::move(options);
    if (m_onChanged)
        m_onChanged(m_options);
}

bool TForm2::speichern() {
    bool saved = false;
    {
        // One report for the whole save when the settings file cannot be written; it comes as the writes
        // end, so the log says "gespeichert" only after them and only when they all worked.
        ui::SettingsWrites writes;
        auto store = [&writes](const char* key, const std::string& value) {
            writes.write(OptionsSection, key, value);
        };
        store("minimiert_starten", stage::BoolText(minimiert_starten->isChecked()));
        store("automatisch_aktivieren", stage::BoolText(automatisch_aktivieren->isChecked()));
        store("popup_aktivieren", stage::BoolText(popups_aktivieren->isChecked()));
        store("popups_schliessen", stage::BoolText(popups_schliessen->isChecked()));
        store("popups_timeout", stage::IntToText(UpDown1->position()));

        HostAndPort split = SplitHostAndPort(ui::ToCp1252(host_und_port->text()));
        store("host", split.host);
        store("port", split.port);
        saved = !writes.failed();
    }
    // An entry that is there already stays as the user may have edited it.
    if (mit_der_anmeldung_starten->isChecked() != AutostartEnabled()) {
        if (stage::FileResult done =
                SetAutostart(mit_der_anmeldung_starten->isChecked(), RunningProgramFile());
            !done) {
            ui::ReportError(QString::fromStdString(done.error));
            saved = false;
        }
    }
    if (saved && m_log.debug())
        m_log.log(QStringLiteral("Optionen gespeichert."));
    if (saved)
        inForce(shown());
    return saved;
}

QString TForm2::hostUndPort() const {
    return host_und_port->text();
}
bool TForm2::popupsAktivieren() const {
    return popups_aktivieren->isChecked();
}
bool TForm2::popupsSchliessen() const {
    return popups_schliessen->isChecked();
}
int TForm2::timeout() const {
    return UpDown1->position();
}

void TForm2::Button1Click() {
    speichern();
    done(QDialog::Accepted);
}

void TForm2::Button2Click() {
    // Reloading discards the edits, so the window, which is kept and reused, opens with the stored
    // values next time. It also tells the listener again, as every laden does.
    laden();
    done(QDialog::Rejected);
}

void TForm2::reject() {
    // What the window shows when it is opened again is what the receiver and the popup use meanwhile.
    inForce(shown());
    QDialog::reject();
}

void TForm2::popups_aktivierenClick() {
    bool on = popups_aktivieren->isChecked();
    // The timeout matters only when popups appear and also close by themselves. With popups on and
    // automatic closing off, the second checkbox is usable but the timeout controls are greyed
    // out.
    bool both = on && popups_schliessen->isChecked();
    popups_schliessen->setEnabled(on);
    popups_timeout->setEnabled(both);
    UpDown1->setEnabled(both);
    Label1->setEnabled(both);
}

void TForm2::popups_schliessenClick() {
    bool on = popups_schliessen->isChecked();
    popups_timeout->setEnabled(on);
    UpDown1->setEnabled(on);
}

void TForm2::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Forces any other size back to the design size. The resize triggers this handler again, but
    // then the sizes match and it stops.
    if (event->size() != QSize(DesignWidth, DesignHeight))
        resize(DesignWidth, DesignHeight);
}

} // namespace ringcast::client

#include "moc_uoptionen.cpp"
