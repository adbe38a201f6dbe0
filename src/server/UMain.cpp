#include "server/UMain.h"

#include "capi/CpConst.h"
#include "capi/CpDLL.h"
#include "mqtt/publisher.h"
#include "server/UEinstellungen.h"
#include "server/UOptionen.h"
#include "server/UTelefonbuch.h"
#include "server/capiqt.h"
#include "server/mqttconfig.h"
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
#include "ui/settingswrites.h"
#include "ui/system.h"
#include "ui/tray.h"

#include <QAction>
#include <QCloseEvent>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>

namespace ringcast::server {
namespace {

const char* const Section = "optionen";

// A settings file that cannot be read is reported once and the start-up goes on with the defaults.
std::string setting(const char* key) {
    return ui::ReadSettingOrDefault(Section, key);
}

QString text1252(const std::string& bytes) {
    return ui::FromCp1252(bytes);
}

class QtReconnectTimer : public ReconnectTimer {
public:
    QtReconnectTimer() {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // A copy: the attempt may start the timer again, which replaces m_due.
            std::function<void()> due = m_due;
            if (due)
                due();
        });
    }
    void start(std::chrono::milliseconds delay, std::function<void()> due) override {
        m_due = std::move(due);
        m_timer.start(delay);
    }
    void stop() override {
        m_timer.stop();
        m_due = nullptr;
    }

private:
    QTimer m_timer;
    std::function<void()> m_due;
};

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
    : QMainWindow(parent, ui::FixedWindowFlags()), m_phoneBook(stage::ProgramBasePath() + "lst") {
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
    addEntry(system, QStringLiteral("Einstellungen"), QStringLiteral("Einstellungen1"),
             &TForm1::Einstellungen1Click);
    QMenu* telefonbuch = bar->addMenu(QStringLiteral("Telefonbuch"));
    addEntry(telefonbuch, QStringLiteral("Bearbeiten"), QStringLiteral("Bearbeiten1"),
             &TForm1::Bearbeiten1Click);
    addEntry(telefonbuch, QStringLiteral("Speichern"), QStringLiteral("Speichern3"),
             &TForm1::Speichern3Click);
    addEntry(telefonbuch, QStringLiteral("Laden"), QStringLiteral("Laden1"), &TForm1::Laden1Click);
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
        minimized = stage::ReadSetting(stage::SettingsFilePath(), Section, "minimiert_starten") == "1";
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
    m_form3 = std::make_unique<TForm3>(*this, m_phoneBook);
    m_einstellungen = std::make_unique<TEinstellungen>(*this);
    m_fueber = std::make_unique<ui::TFueber>(aboutContent());

    // Every call is reported once and then ignored at once, so the telephones on the line ring as usual.
    m_capiIsdn = std::make_unique<capi::TCAPIISDN>(QtCapiSeams(std::move(capiBinding)));
    capi::TCAPIISDN& monitor = *m_capiIsdn;
    monitor.DefaultResponseTimeOut = 0;
    monitor.DefaultRejectCause = capi::rjeIgnoreCall;
    monitor.DefaultResponse = capi::rReject;
    monitor.DTMFToneDuration = 40;
    monitor.DTMFGapDuration = 40;
    monitor.DebugLevel = 5;
    monitor.OnIncomingCall = [this](std::int32_t id, const std::string& calling, const std::string& called,
                                    std::uint16_t cip, const std::string& cipText) {
        ui::ReportErrors([&] { CAPIISDN1IncomingCall(id, calling, called, cip, cipText); });
    };
    monitor.OnListenConf = [this](std::uint32_t controller, std::uint16_t info) {
        ui::ReportErrors([&] { CAPIISDN1ListenConf(controller, info); });
    };
    monitor.OnCapiLost = [this] { ui::ReportErrors([this] { CAPIISDN1CapiLost(); }); };
    m_reconnectTimer = std::make_unique<QtReconnectTimer>();

    // A call from the router is announced exactly like one from the CAPI.
    m_routerSource = std::make_unique<RouterSource>(
        *this, std::make_shared<ui::QtMainThreadPoster>(),
        [this](const std::string& msn, const std::string& caller) {
            ui::ReportErrors([&] { senden(msn, caller, "telephony", "router"); });
        },
        [this] { routerStateChanged(); });

    mqtt::Handlers mqttHandlers;
    mqttHandlers.onStatus = [this](const mqtt::Status& report) {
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
    m_reconnectTimer.reset();
    m_routerSource.reset();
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
    for (const QString& line : {QString(), QStringLiteral("  Ringcast Server V" RINGCAST_VERSION),
                                QStringLiteral("  Freie Software des Ringcast-Projekts."),
                                QStringLiteral("  Übertragen von ISDN-Informationen an andere Rechner."),
                                QStringLiteral("  https://ringcast.example.org/"), QString(),
                                QStringLiteral("  Willkommen."), QString()})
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
        m_udp.Port = stage::TextToInt(setting("port")).value;
        m_udp.Host = setting("host");
        if (m_udp.Port == 0)
            m_udp.Port = 2727;
        if (m_udp.Host.empty())
            m_udp.Host = "127.0.0.1";
        if (debugOn())
            loggen(QStringLiteral("Bindung: ") + text1252(m_udp.Host) + QStringLiteral(":") +
                   QString::number(m_udp.Port) + QStringLiteral(" UDP"));
    });
    ui::ReportErrors([this] { m_form3->laden(); });
    ui::ReportErrors([this] { m_form2->laden(); });
    ui::ReportErrors([this] { m_einstellungen->laden(); });
    ui::ReportErrors([this] { loadKey(); });
    ui::ReportErrors([this] { startPublisher(); });

    // The action of System/aktiviert (nothing is switched on yet), except that a source that does not answer
    // is tried again until it does: after a power cut the box or router may come up after this program, and
    // nobody is there to switch the monitor on by hand.
    ui::ReportErrors([this] {
        if (setting("automatisch_aktivieren") == "1")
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

bool TForm1::msn_melden(const std::string& msn) const {
    if (m_form2->reportsAllMsns())
        return true;
    return m_form2->listsMsn(text1252(msn));
}

std::string TForm1::anrufer_suchen(const std::string& caller) {
    return m_phoneBook.anrufer_suchen(caller);
}

void TForm1::senden(const std::string& msn, const std::string& caller, const std::string& callType,
                    const char* source) {
    if (!msn_melden(msn)) {
        if (debugOn())
            loggen(QStringLiteral("Anruf auf MSN ") + text1252(msn) + QStringLiteral(" nicht gemeldet."));
        return;
    }
    // Opening the socket belongs to the guarded steps: a socket that cannot be had is a failed
    // notification like any other, and the next call starts afresh.
    std::string name;
    std::string datagram;
    try {
        m_udp.setActive(true);
        name = anrufer_suchen(caller);
        datagram = m_key ? signing::BuildSignedDatagram(msn, caller, callType, name, *m_key)
                         : stage::BuildDatagram(msn, caller, callType, name);
        m_udp.Broadcast(datagram, stage::DatagramPort);
        if (debugOn())
            loggen(QStringLiteral("Anruf auf MSN ") + text1252(msn) + QStringLiteral(" von ") +
                   text1252(caller) + QStringLiteral(" mit Typ \"") + text1252(callType) +
                   QStringLiteral("\" über Host ") + text1252(m_udp.Host) + QStringLiteral(" Port ") +
                   QString::number(m_udp.Port) + QStringLiteral(" (UDP) gesendet."));
        else
            loggen(QStringLiteral("Anruf auf ") + text1252(msn) + QStringLiteral(" von ") + text1252(caller) +
                   QStringLiteral("."));
    } catch (...) {
        loggenFehlschlag(QStringLiteral("! UDP-Kommunikationsfehler."));
    }
    m_udp.setActive(false);
    // The broker gets the call whatever became of the broadcast; queuing it never waits for the network.
    if (!datagram.empty() && m_publisher->Running())
        m_publisher->Publish({mqtt::IsoTimeNow(), msn, caller, name, callType, source, datagram});
}

void TForm1::startPublisher() {
    const MqttConfig config = ReadMqttConfig();
    if (!config.broker.active) {
        m_publisher->Stop();
        return;
    }
    QString problem;
    const std::optional<mqtt::BrokerSettings> settings = ui::MqttConnectionSettings(
        config.broker, QStringLiteral("Die Anrufe werden nicht an den MQTT-Broker gemeldet."), problem);
    if (!settings) {
        m_publisher->Stop();
        loggen(problem);
        return;
    }
    m_brokerText = mqtt::AddressText(settings->host, mqtt::EffectivePort(*settings));
    m_publisher->Start(*settings, config.prefix, config.name);
}

void TForm1::publisherStatus(const mqtt::Status& status) {
    loggen(ui::MqttStatusLine(status, QString::fromStdString(m_brokerText)));
}

void TForm1::loadKey() {
    const signing::KeyFile file = signing::ReadKeyFile(signing::KeyFilePath());
    m_key.reset();
    switch (file.status) {
    case signing::KeyFile::Status::Loaded:
        m_key = file.key;
        m_keyProblem.clear();
        if (debugOn())
            loggen(QStringLiteral("Schlüssel geladen: die Anrufe werden signiert."));
        break;
    case signing::KeyFile::Status::Bad:
        // Clients with a key drop what is sent now, so the user must learn why; once per problem is enough.
        if (file.error != m_keyProblem)
            loggen(QStringLiteral("! ") + QString::fromStdString(file.error) +
                   QStringLiteral(" Die Anrufe werden unsigniert gesendet."));
        m_keyProblem = file.error;
        break;
    case signing::KeyFile::Status::Missing:
        m_keyProblem.clear();
        break;
    }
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

void TForm1::setMonitorActive(bool active) {
    action(QStringLiteral("aktiviert"))->setChecked(active);
    // Settings that activation has read stay as they are while the monitor uses them, also while a router
    // connection is still being made.
    const bool busy = active || m_routerSource->state() != RouterSource::State::Off;
    action(QStringLiteral("Optionen1"))->setEnabled(!busy);
    action(QStringLiteral("Einstellungen1"))->setEnabled(!busy);
}

void TForm1::aktiviertClick() {
    // A router connection that is still being made counts as switched on: the click cancels it.
    if (monitorActive() || m_routerSource->state() != RouterSource::State::Off)
        deactivateMonitor();
    else
        activateMonitor(false);
}

void TForm1::deactivateMonitor() {
    if (m_routerSource->state() != RouterSource::State::Off) {
        m_routerSource->stop();
        loggen(QStringLiteral("> Anrufmonitor des Routers deaktiviert."));
        setMonitorActive(false);
        return;
    }
    if (m_reconnecting) {
        // Nothing is registered while the link is being restored: switching off only ends the attempts.
        stopReconnecting();
        loggen(QStringLiteral("> CAPI deaktiviert."));
        setMonitorActive(false);
        return;
    }
    try {
        m_capiIsdn->Deactivate(1);
        loggen(QStringLiteral("> CAPI deaktiviert."));
        setMonitorActive(false);
    } catch (...) {
        loggenFehlschlag(QStringLiteral("! Fehler beim deaktivieren des CAPI."));
    }
}

bool TForm1::tryActivate() {
    try {
        return m_capiIsdn->Activate(1);
    } catch (...) {
        if (debugOn())
            m_log->trace(QStringLiteral("  Grund: ") + ui::CurrentExceptionText());
        return false;
    }
}

void TForm1::activateMonitor(bool keepTrying) {
    try {
        const stage::HostAndPort split = stage::SplitHostAndPort(ui::ToCp1252(m_form2->hostUndPort()));
        m_udp.Host = split.host;
        m_udp.Port = stage::TextToInt(split.port).value;
    } catch (...) {
        loggenFehlschlag(QStringLiteral("! Fehler beim Setzen von Host und Port."));
        return;
    }

    if (m_einstellungen->callSource() == CallSourceKind::Router) {
        activateRouter(keepTrying);
        return;
    }

    // A monitor that cannot listen must not look active: the user would wait for calls that never come.
    if (!tryActivate()) {
        loggen(QStringLiteral("! CAPI konnte nicht aktiviert werden: ") +
               text1252(m_capiIsdn->ErrorString()));
        // Kept trying, it stays switched on and is activated with the waits of a lost link as soon as the
        // adapter or box answers. A library that cannot be loaded does not come by waiting.
        if (keepTrying && m_capiIsdn->Error() != 100 + capi::CapiStateFileNotFound) {
            m_activationPending = true;
            m_reconnectDelay = ReconnectFirstDelay;
            m_reconnecting = true;
            setMonitorActive(true);
            scheduleReconnect();
        }
        return;
    }
    setMonitorActive(true);
    loggen(QStringLiteral("< CAPI aktiviert"));
}

void TForm1::activateRouter(bool keepTrying) {
    const QString text = m_einstellungen->routerAddress();
    const RouterAddress address = ParseRouterAddress(ui::ToCp1252(text));
    if (!address.valid) {
        loggen(QStringLiteral("! Fehlerhafte Adresse des Routers: \"") + text + QStringLiteral("\""));
        return;
    }
    m_routerSource->start(
        address, ReadRouterKeepAlive(ui::ReadSettingOrDefault(CallSourceSection, RouterKeepAliveKey)),
        keepTrying);
}

void TForm1::routerStateChanged() {
    // The check mark follows the connection: on once it stands, and on while a lost one is made again.
    const RouterSource::State state = m_routerSource->state();
    setMonitorActive(state == RouterSource::State::Connected || state == RouterSource::State::Reconnecting);
}

void TForm1::CAPIISDN1ListenConf(std::uint32_t, std::uint16_t Info) {
    if (Info == 0)
        return;
    // Refused by the adapter or box itself: trying again would only be refused again.
    loggen(QStringLiteral("! CAPI: ") + text1252(capi::CapiInfoText(Info)));
    stopReconnecting();
    setMonitorActive(false);
}

void TForm1::CAPIISDN1CapiLost() {
    loggen(QStringLiteral("! Verbindung zum CAPI verloren."));
    if (!monitorActive())
        return; // switched off, but still registered: there is nothing to bring back
    // The user switched the monitor on and has not switched it off: it stays on and comes back by itself
    // once the adapter or box can be reached again. A link that drops again soon after it came back goes on
    // with the longer waits, so a box that keeps failing is not hammered every second.
    const bool soonAfterReturn = m_reconnectedAt != std::chrono::steady_clock::time_point{} &&
                                 std::chrono::steady_clock::now() - m_reconnectedAt < ReconnectMaxDelay;
    m_reconnectDelay =
        soonAfterReturn ? std::min(m_reconnectDelay * 2, ReconnectMaxDelay) : ReconnectFirstDelay;
    m_reconnecting = true;
    scheduleReconnect();
}

void TForm1::setReconnectTimer(std::unique_ptr<ReconnectTimer> timer) {
    if (m_reconnectTimer)
        m_reconnectTimer->stop();
    m_reconnectTimer = std::move(timer);
    if (m_reconnecting)
        scheduleReconnect();
}

void TForm1::scheduleReconnect() {
    if (debugOn())
        loggen(QStringLiteral("Neuer Versuch, das CAPI zu aktivieren, in %1 s.")
                   .arg(std::chrono::duration_cast<std::chrono::seconds>(m_reconnectDelay).count()));
    m_reconnectTimer->start(m_reconnectDelay, [this] { ui::ReportErrors([this] { reconnect(); }); });
}

void TForm1::reconnect() {
    if (!m_reconnecting)
        return;
    if (tryActivate()) {
        m_reconnecting = false;
        m_reconnectedAt = std::chrono::steady_clock::now();
        loggen(m_activationPending ? QStringLiteral("< CAPI aktiviert")
                                   : QStringLiteral("< CAPI wieder aktiviert."));
        m_activationPending = false;
        return;
    }
    if (debugOn())
        loggen(QStringLiteral("CAPI noch nicht erreichbar: ") + text1252(m_capiIsdn->ErrorString()));
    m_reconnectDelay = std::min(m_reconnectDelay * 2, ReconnectMaxDelay);
    scheduleReconnect();
}

void TForm1::stopReconnecting() {
    m_reconnecting = false;
    m_activationPending = false;
    m_reconnectTimer->stop();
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
        loadKey();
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
