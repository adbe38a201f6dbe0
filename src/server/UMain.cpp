#include "server/UMain.h"

#include "capi/CpConst.h"
#include "capi/CpDLL.h"
#include "mqtt/publisher.h"
#include "server/UEinstellungen.h"
#include "server/UOptionen.h"
#include "server/UTelefonbuch.h"
#include "server/capiqt.h"
#include "server/kontakte.h"
#include "server/mqttconfig.h"
#include "server/serveroptions.h"
#include "signing/key.h"
#include "signing/signature.h"
#include "stage/datagram.h"
#include "stage/hostport.h"
#include "stage/settings.h"
#include "stage/text.h"
#include "stage/version.h"
#include "ui/codepage.h"
#include "ui/errorreport.h"
#include "ui/fueber.h"
#include "ui/logpane.h"
#include "ui/mainthread.h"
#include "ui/placement.h"
#include "ui/qttimer.h"
#include "ui/settingswrites.h"
#include "ui/system.h"
#include "ui/tray.h"

#include <QAction>
#include <QCloseEvent>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>

namespace ringcast::server {
namespace {

// A settings file that cannot be read is reported once and the start-up goes on with the defaults.
std::string optionsSetting(const char* key) {
    return ui::ReadSettingOrDefault(OptionsSection, key);
}

QString text1252(const std::string& bytes) {
    return ui::FromCp1252(bytes);
}

ui::AboutContent aboutContent() {
    return {{QStringLiteral(""), QStringLiteral("Ringcast"), QStringLiteral(""),
             QStringLiteral("Meldet eingehende ISDN-Anrufe an die Rechner im lokalen Netz."),
             QStringLiteral("Der Server liest die Anrufe über CAPI 2.0 und sendet sie per UDP-Broadcast."),
             QStringLiteral(""), ServerTitle, QStringLiteral(""),
             QStringLiteral("Freie Software des Ringcast-Projekts.")},
            QStringLiteral("Ringcast im Netz"),
            QUrl(QStringLiteral("https://ringcast.example.org/")),
            ui::ProgramIcon(QLatin1Char('R'))};
}

} // namespace

TForm1::TForm1(QWidget* parent, std::shared_ptr<capi::CapiBinding> capiBinding)
    : QMainWindow(parent, ui::FixedWindowFlags()), m_phoneBook(stage::ProgramBasePath() + "lst"),
      m_announcer(m_phoneBook, m_udp, static_cast<CallLog&>(*this)) {
    setObjectName(QStringLiteral("Form1"));
    setFixedSize(460, 360);
    setWindowIcon(ui::ProgramIcon(QLatin1Char('R')));

    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("Panel1"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(2, 2, 2, 2);
    m_log = new ui::LogPane(panel);
    m_log->setObjectName(QStringLiteral("log"));
    layout->addWidget(m_log);
    setCentralWidget(panel);

    auto* status = new QStatusBar(this);
    status->setObjectName(QStringLiteral("StatusBar1"));
    status->setSizeGripEnabled(false);
    setStatusBar(status);

    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu1"));
    QMenu* datei = bar->addMenu(QStringLiteral("Datei"));
    addEntry(datei, QStringLiteral("Beenden"), QStringLiteral("Beenden1"), &TForm1::Beenden1Click);
    QMenu* system = bar->addMenu(QStringLiteral("System"));
    addEntry(system, QStringLiteral("Optionen"), QStringLiteral("Optionen1"), &TForm1::Optionen1Click);
    addEntry(system, QStringLiteral("Sendetest"), QStringLiteral("Sendetest1"), &TForm1::Sendetest1Click);
    QAction* aktiviert = addEntry(system, QStringLiteral("aktiviert"), QStringLiteral("aktiviert"), nullptr);
    aktiviert->setCheckable(true);
    connect(aktiviert, &QAction::triggered, this, [this, aktiviert](bool checked) {
        aktiviert->setChecked(!checked); // the monitor's state decides the check mark, not the click
        aktiviertClick();
    });
    // After the entries the menu always had, so their places (and whoever finds them by position) stay.
    // Named for what the window holds, beside "Optionen" (the interface the calls go out on, the MSNs).
    addEntry(system, QStringLiteral("Anrufquelle, Schlüssel und MQTT…"), QStringLiteral("Einstellungen1"),
             &TForm1::Einstellungen1Click);
    QMenu* telefonbuch = bar->addMenu(QStringLiteral("Telefonbuch"));
    addEntry(telefonbuch, QStringLiteral("Bearbeiten"), QStringLiteral("Bearbeiten1"),
             &TForm1::Bearbeiten1Click);
    addEntry(telefonbuch, QStringLiteral("Speichern"), QStringLiteral("Speichern3"),
             &TForm1::Speichern3Click);
    addEntry(telefonbuch, QStringLiteral("Laden"), QStringLiteral("Laden1"), &TForm1::Laden1Click);
    QAction* importieren = addEntry(telefonbuch, QStringLiteral("Kontakte importieren…"),
                                    QStringLiteral("KontakteImportieren1"), nullptr);
    connect(importieren, &QAction::triggered, this,
            [this] { ui::ReportErrors([this] { m_kontakte->KontakteImportierenClick(); }); });
    QAction* abgleichen = addEntry(telefonbuch, QStringLiteral("Kontakte abgleichen…"),
                                   QStringLiteral("KontakteAbgleichen1"), nullptr);
    connect(abgleichen, &QAction::triggered, this,
            [this] { ui::ReportErrors([this] { m_kontakte->KontakteAbgleichenClick(); }); });
    QMenu* logMenu = bar->addMenu(QStringLiteral("Log"));
    addEntry(logMenu, QStringLiteral("Löschen"), QStringLiteral("Lschen1"), &TForm1::Lschen1Click);
    addEntry(logMenu, QStringLiteral("Speichern"), QStringLiteral("Speichern1"), &TForm1::Speichern1Click);
    QAction* debug = addEntry(logMenu, QStringLiteral("Debug"), QStringLiteral("Debug1"), nullptr);
    m_debug = std::make_unique<ui::DebugSwitch>(debug, ui::ServerDebugTexts,
                                                [this](const QString& t) { loggen(t); });
    QMenu* help = bar->addMenu(QStringLiteral("?"));
    addEntry(help, QStringLiteral("Über"), QStringLiteral("ber1"), &TForm1::ber1Click);

    m_tray = new ui::TrayBehaviour(this, ui::ProgramIcon(QLatin1Char('R')), ServerTitle);
    connect(m_tray, &ui::TrayBehaviour::minimizedToTray, this, [this] { InTray = true; });
    connect(m_tray, &ui::TrayBehaviour::clicked, this,
            [this] { ui::ReportErrors([this] { CoolTrayIcon1Click(); }); });
    new ui::PlacementKeeper(this, ui::PlacementKeeper::Mode::RestoreAndSave);

    // Errors nobody else catches end up in this window's log as well as in their message box.
    ui::SetErrorLogSink([this](const QString& t) { loggen(t); });

    // Read without a report: the log is cleared by startUp(), which reads the settings file again and
    // reports it there, below the banner, when it cannot be read.
    bool minimized = false;
    try {
        minimized = stage::ReadSetting(stage::SettingsFilePath(), OptionsSection, "minimiert_starten") == "1";
    } catch (const stage::FileIoError&) {
    }
    if (minimized) {
        if (isVisible())
            hide();
        setWindowState(windowState() | Qt::WindowMinimized);
        InTray = true;
    } else {
        InTray = false;
    }

    m_form2 = std::make_unique<TForm2>(*this);
    m_form2->setOnLoaded(
        [this](const ServerOptions& options) { m_announcer.SetMsnFilter(options.msnFilter); });
    m_form3 = std::make_unique<TForm3>(*this, m_phoneBook);
    m_einstellungen = std::make_unique<TEinstellungen>(*this);
    m_kontakte = std::make_unique<Kontakte>(*this, *m_form3, statusBar(), this);
    m_fueber = std::make_unique<ui::TFueber>(aboutContent());

    m_capiIsdn = std::make_unique<capi::TCAPIISDN>(QtCapiSeams(std::move(capiBinding)));
    m_capiSource = std::make_unique<CapiSource>(*m_capiIsdn, static_cast<SourceFeed&>(*this),
                                                std::make_unique<ui::QtTimer>());
    m_capiIsdn->OnIncomingCall = [this](std::int32_t id, const std::string& calling,
                                        const std::string& called, std::uint16_t cip,
                                        const std::string& cipText) {
        ui::ReportErrors([&] { CAPIISDN1IncomingCall(id, calling, called, cip, cipText); });
    };
    m_capiIsdn->OnListenConf = [this](std::uint32_t, std::uint16_t info) {
        ui::ReportErrors([&] { m_capiSource->ListenConf(info); });
    };
    m_capiIsdn->OnCapiLost = [this] { ui::ReportErrors([this] { m_capiSource->CapiLost(); }); };
    m_capiIsdn->OnCallsLost = [this](std::size_t count, capi::TCallLoss why, std::size_t limit) {
        ui::ReportErrors([&] { m_capiSource->CallsLost(count, why, limit); });
    };
    m_routerSource = std::make_unique<RouterSource>(static_cast<SourceFeed&>(*this),
                                                    std::make_shared<ui::QtMainThreadPoster>());
    m_sipSource = std::make_unique<SipSource>(static_cast<SourceFeed&>(*this),
                                              std::make_shared<ui::QtMainThreadPoster>(), SipPasswordPath());

    mqtt::Handlers mqttHandlers;
    mqttHandlers.onStatus = [this](const stage::LinkStatus& report) {
        ui::ReportErrors([&] { publisherStatus(report); });
    };
    mqttHandlers.onDebug = [this](const std::string& text) {
        if (debugOn())
            loggen(ui::MqttDebugLine(text));
    };
    // Calls lost on the way are told in any mode: nobody learns of them otherwise.
    mqttHandlers.onLost = [this](std::size_t count, mqtt::LossReason why) {
        loggen(ui::MqttLossLine(count, why));
    };
    m_publisher = std::make_unique<mqtt::CallPublisher>(std::make_shared<ui::QtMainThreadPoster>(),
                                                        std::move(mqttHandlers));
}

TForm1::~TForm1() {
    m_capiSource.reset();
    m_routerSource.reset();
    m_sipSource.reset(); // unregisters on its own thread, within a bounded time
    m_publisher.reset(); // says goodbye to the broker while the log can still take its lines
    // The monitor stops its pump thread and releases its CAPI application before the windows go.
    m_capiIsdn.reset();
    ui::SetErrorLogSink({});
}

QAction* TForm1::addEntry(QMenu* menu, const QString& caption, const QString& name,
                          void (TForm1::*handler)()) {
    QAction* a = menu->addAction(caption);
    a->setObjectName(name);
    if (handler)
        connect(a, &QAction::triggered, this,
                [this, handler] { ui::ReportErrors([this, handler] { (this->*handler)(); }); });
    return a;
}

QAction* TForm1::action(const QString& name) const {
    return findChild<QAction*>(name);
}

void TForm1::startUp() {
    m_log->clear();
    for (const QString& line :
         {QString(), QStringLiteral("  Ringcast Server V" RINGCAST_VERSION), ui::BannerMakerLine(),
          QStringLiteral("  Übertragen von ISDN-Informationen an andere Rechner."),
          ui::BannerWebAddressLine(), QString(), QStringLiteral("  Willkommen."), QString()})
        loggen(line);

    for (QWidget* w : std::initializer_list<QWidget*>{this, m_form2.get(), m_form3.get(),
                                                      m_einstellungen.get(), m_fueber.get()})
        w->setWindowTitle(ServerCaption);
    m_fueber->setTitleLine(ServerTitle);

    // Each step stands on its own: one that fails (a phone book index that cannot be written, a full disk) is
    // reported, and the steps after it still run, so the options, the call source, the key, the broker and
    // the automatic activation are there all the same.
    ui::ReportErrors([this] { m_debug->restore(); });
    ui::ReportErrors([this] {
        m_udp.Port = stage::TextToInt(optionsSetting("port")).value;
        m_udp.Host = optionsSetting("host");
        if (m_udp.Port == 0)
            m_udp.Port = 2727;
        if (m_udp.Host.empty())
            m_udp.Host = "127.0.0.1";
        if (debugOn())
            loggen(QStringLiteral("Bindung: ") + text1252(m_udp.Host) + QStringLiteral(":") +
                   QString::number(m_udp.Port) + QStringLiteral(" UDP"));
    });
    ui::ReportErrors([this] { m_form3->laden(); });
    ui::ReportErrors([this] { m_kontakte->starten(); });
    ui::ReportErrors([this] { m_form2->laden(); });
    ui::ReportErrors([this] { m_einstellungen->laden(); });
    ui::ReportErrors([this] { m_announcer.LoadKey(signing::KeyFilePath()); });
    ui::ReportErrors([this] { startPublisher(); });

    // The action of System/aktiviert (nothing is switched on yet), except that a source that does not answer
    // is tried again until it does: after a power cut the box or router may come up after this program, and
    // nobody is there to switch the monitor on by hand.
    ui::ReportErrors([this] {
        if (m_form2->options().activateAtStart)
            activateMonitor(true);
    });
}

void TForm1::showAtStart() {
    if (InTray)
        m_tray->goToTray();
    else
        show();
}

void TForm1::loggenFehlschlag(const QString& line) {
    loggen(line);
    // The pane shows the step's own line and nothing else; with debug on, the reason behind it goes to
    // standard error for whoever looks for the cause.
    if (debugOn())
        m_log->trace(QStringLiteral("  Grund: ") + ui::CurrentExceptionText());
}

void TForm1::loggen(const QString& text) {
    m_log->loggen(text);
}

bool TForm1::debugOn() const {
    return m_debug->isOn();
}

void TForm1::Line(const std::string& text) {
    loggen(QString::fromStdString(text));
}

void TForm1::Failure(const std::string& line, const std::string& reason) {
    loggen(QString::fromStdString(line));
    Trace("  Grund: " + reason);
}

void TForm1::DebugLine(const std::string& text) {
    if (debugOn())
        loggen(QString::fromStdString(text));
}

void TForm1::Trace(const std::string& text) {
    // The pane shows the step's own line and nothing else; with debug on, the reason behind it goes to
    // standard error for whoever looks for the cause.
    if (debugOn())
        m_log->trace(QString::fromStdString(text));
}

void TForm1::Call(const IncomingCall& call) {
    ui::ReportErrors([&] { m_announcer.Announce(call); });
}

void TForm1::Ended(const CallEnd& end) {
    ui::ReportErrors([&] { m_announcer.Ended(end); });
}

bool TForm1::msn_melden(const std::string& msn) const {
    return m_announcer.ReportsMsn(msn);
}

std::string TForm1::anrufer_suchen(const std::string& caller) {
    return m_announcer.LookUp(caller);
}

void TForm1::senden(const std::string& msn, const std::string& caller, const std::string& callType,
                    const char* source, const std::string& fallbackName) {
    m_announcer.Announce({msn, caller, callType, source, fallbackName});
}

void TForm1::startPublisher() {
    const MqttConfig config = ReadMqttConfig();
    if (!config.broker.active) {
        m_publisher->Stop();
        m_announcer.SetBroker({});
        return;
    }
    QString problem;
    const std::optional<mqtt::BrokerSettings> settings = ui::MqttConnectionSettings(
        config.broker, QStringLiteral("Die Anrufe werden nicht an den MQTT-Broker gemeldet."), problem);
    if (!settings) {
        m_publisher->Stop();
        m_announcer.SetBroker({});
        loggen(problem);
        return;
    }
    m_brokerText = stage::NetworkAddressText(settings->host, mqtt::EffectivePort(*settings));
    m_publisher->Start(*settings, config.prefix, config.name);
    // Queuing a call for the broker never waits for the network.
    m_announcer.SetBroker(
        [publisher = m_publisher.get()](const mqtt::CallInfo& call) {
            if (publisher->Running())
                publisher->Publish(call);
        },
        [publisher = m_publisher.get()](const mqtt::CallEndInfo& end) {
            if (publisher->Running())
                publisher->PublishEnd(end);
        });
}

void TForm1::publisherStatus(const stage::LinkStatus& status) {
    loggen(ui::MqttStatusLine(status, QString::fromStdString(m_brokerText)));
}

void TForm1::CAPIISDN1IncomingCall(std::int32_t, const std::string& CallingPartyNumber,
                                   const std::string& CalledPartyNumber, std::uint16_t,
                                   const std::string& CipValueString) {
    senden(CalledPartyNumber, CallingPartyNumber, CipValueString);
}

void TForm1::Sendetest1Click() {
    senden("12345", "+491771234567", "any", "test");
}

void TForm1::Beenden1Click() {
    close();
}

bool TForm1::monitorActive() const {
    return action(QStringLiteral("aktiviert"))->isChecked();
}

void TForm1::StateChanged() {
    showMonitorState();
}

void TForm1::showMonitorState() {
    // The check mark follows the source: on once calls come, and on while a lost link is made again.
    action(QStringLiteral("aktiviert"))->setChecked(m_source && m_source->On());
    // Settings that activation has read stay as they are while the monitor uses them, also while a router
    // connection is still being made.
    const bool busy = m_source && m_source->state() != CallSource::State::Off;
    action(QStringLiteral("Optionen1"))->setEnabled(!busy);
    action(QStringLiteral("Einstellungen1"))->setEnabled(!busy);
}

void TForm1::aktiviertClick() {
    // A connection that is still being made counts as switched on: the click cancels it.
    if (m_source && m_source->state() != CallSource::State::Off)
        m_source->Stop();
    else
        activateMonitor(false);
}

void TForm1::activateMonitor(bool keepTrying) {
    try {
        const stage::HostAndPort split = stage::SplitHostAndPort(m_form2->options().hostUndPort);
        m_udp.Host = split.host;
        m_udp.Port = stage::TextToInt(split.port).value;
    } catch (...) {
        loggenFehlschlag(QStringLiteral("! Fehler beim Setzen von Host und Port."));
        return;
    }
    if (m_einstellungen->callSource() == CallSourceKind::Router) {
        m_routerSource->Configure(
            ui::ToCp1252(m_einstellungen->routerAddress()),
            ReadRouterKeepAlive(ui::ReadSettingOrDefault(CallSourceSection, RouterKeepAliveKey)));
        m_source = m_routerSource.get();
    } else if (m_einstellungen->callSource() == CallSourceKind::Sip) {
        m_sipSource->Configure(m_einstellungen->sipTexts());
        m_source = m_sipSource.get();
    } else {
        m_source = m_capiSource.get();
    }
    m_source->Start(keepTrying);
}

void TForm1::showModal(QDialog& dialog, const std::function<void()>& afterClose) {
    hide();
    dialog.exec();
    // Whatever happened in the dialog, the main window must come back.
    ui::ReportErrors(afterClose);
    show();
}

void TForm1::Optionen1Click() {
    showModal(*m_form2, [this] { m_form2->laden(); });
}

void TForm1::Einstellungen1Click() {
    showModal(*m_einstellungen, [this] {
        m_einstellungen->laden();
        m_announcer.LoadKey(signing::KeyFilePath());
        startPublisher();
    });
}

void TForm1::Bearbeiten1Click() {
    showModal(*m_form3, [this] { m_form3->laden(); });
}

void TForm1::ber1Click() {
    showModal(*m_fueber, [] {});
}

void TForm1::Speichern3Click() {
    QString file = ui::AskSaveFileName(this, LogFileFilter);
    if (file.isEmpty())
        return;
    saveChosenFile(file, JoinCrLf(m_form3->rows()));
}

void TForm1::Laden1Click() {
    QString file = ui::AskOpenFileName(this, PhoneBookFileFilter);
    if (file.isEmpty())
        return;
    if (debugOn())
        loggen(QStringLiteral("Lade ein externes Telefonbuch."));
    try {
        LinesFile chosen = ReadLinesFile(QFile::encodeName(file).toStdString());
        if (chosen.status == LinesFile::Status::Missing)
            throw stage::FileIoError(stage::CannotReadText(QFile::encodeName(file).toStdString(), ENOENT));
        if (chosen.status != LinesFile::Status::Loaded)
            throw stage::FileIoError(chosen.error);
        m_form3->replaceRows(std::move(chosen.lines));
        m_form3->saveRows(false);
        m_form3->laden();
    } catch (...) {
        loggenFehlschlag(QStringLiteral("! Fehler beim Einlesen des neuen Telefonbuchs."));
        m_form3->laden();
    }
}

void TForm1::Lschen1Click() {
    m_log->clear();
}

void TForm1::Speichern1Click() {
    QString file = ui::AskSaveFileName(this, LogFileFilter);
    if (file.isEmpty())
        return;
    std::vector<std::string> lines;
    for (const QString& line : m_log->lines())
        lines.push_back(ui::ToCp1252(line));
    saveChosenFile(file, JoinCrLf(lines));
}

void TForm1::saveChosenFile(const QString& file, const std::string& content) {
    // A file the user picked is written beside itself under a unique name and renamed over it: nothing
    // else in that folder (such as a file that happens to be called like our own temporary) is touched.
    if (stage::FileResult saved = stage::WriteChosenFile(QFile::encodeName(file).toStdString(), content);
        !saved)
        throw stage::FileIoError(saved.error);
}

void TForm1::closeEvent(QCloseEvent* event) {
    QMainWindow::closeEvent(event);
    if (event->isAccepted())
        emit closed();
}

void TForm1::Debug1Click() {
    m_debug->click();
}

void TForm1::CoolTrayIcon1Click() {
    if (InTray) {
        m_tray->bringBack();
        m_tray->hideIcon();
    }
}

} // namespace ringcast::server

#include "moc_UMain.cpp"
