#include "client/umain.h"

#include "client/desktopnotifier.h"
#include "client/hostport.h"
#include "client/journalrecorder.h"
#include "client/uanrufliste.h"
#include "client/umqtt.h"
#include "client/uoptionen.h"
#include "client/upopup.h"
#include "client/uschluessel.h"
#include "mqtt/callmessage.h"
#include "mqtt/subscriber.h"
#include "signing/key.h"
#include "stage/datagram.h"
#include "stage/hostport.h"
#include "stage/settings.h"
#include "ui/codepage.h"
#include "ui/errorreport.h"
#include "ui/fueber.h"
#include "ui/logpane.h"
#include "ui/mainthread.h"
#include "ui/placement.h"
#include "ui/qttimer.h"
#include "ui/settingswrites.h"
#include "ui/tray.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenuBar>
#include <QPainter>
#include <QStatusBar>
#include <QVBoxLayout>

namespace ringcast::client {

namespace {

ui::AboutContent aboutContent() {
    ui::AboutContent content;
    content.lines = {
        QStringLiteral("Ringcast"),
        QString(),
        QStringLiteral("Übertragen von ISDN-Informationen an andere Rechner."),
        QString(),
        QStringLiteral("(c) Das Ringcast-Projekt, freie Software ohne Gewähr."),
        QString(),
        QStringLiteral("Ringcast Client"),
        QString(),
        QStringLiteral("Der Client empfängt die Anrufmeldungen des Ringcast Servers im lokalen"),
        QStringLiteral("Netz (UDP-Port 2727) und zeigt jeden Anruf in einem kleinen Fenster an.")};
    content.linkText = QStringLiteral("ringcast.example.org");
    content.link = QUrl(QStringLiteral("https://ringcast.example.org/"));
    content.picture = ui::ProgramIcon(QLatin1Char('C'));
    return content;
}

// The program icon with a red badge that holds the number of calls waiting ("99+" beyond).
QIcon iconWithBadge(std::int64_t count) {
    QPixmap pixmap = ui::ProgramPixmap(QLatin1Char('C'));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 4));
    painter.setBrush(QColor(210, 30, 30));
    // The square covers x 60 to 127 and y 0 to 67. The ellipse is inset by 2 because half of the 4
    // wide pen falls outside its outline, so the white ring ends at the edge of the square instead
    // of being cut off.
    const QRect badge(60, 0, 68, 68);
    painter.drawEllipse(badge.adjusted(2, 2, -2, -2));
    QFont font = painter.font();
    font.setBold(true);
    const QString text = count > 99 ? QStringLiteral("99+") : QString::number(count);
    // The size follows the number of characters so the text stays inside the circle: 7 is drawn at
    // 44 pixels, 42 at 34, and 100 has become "99+" and is drawn at 26.
    font.setPixelSize(text.size() > 2 ? 26 : text.size() > 1 ? 34 : 44);
    painter.setFont(font);
    painter.drawText(badge, Qt::AlignCenter, text);
    // The painter has to finish before the pixmap it paints on is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

// The menu owns the new action. The object name is kept apart from the visible text, so the action
// can be found by name whatever its label says.
QAction* namedAction(QMenu* menu, const QString& text, const char* name) {
    QAction* action = menu->addAction(text);
    action->setObjectName(QString::fromLatin1(name));
    return action;
}

} // namespace

TForm1::TForm1(QWidget* parent)
    : QMainWindow(parent), m_runModal([](QDialog& dialog) { return dialog.exec(); }) {
    setObjectName(QStringLiteral("Form1"));
    setWindowIcon(ui::ProgramIcon(QLatin1Char('C')));
    resize(DesignWidth, DesignHeight);

    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    log = new ui::LogPane(Panel1);
    log->setObjectName(QStringLiteral("log"));
    auto* layout = new QVBoxLayout(Panel1);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(log);
    setCentralWidget(Panel1);

    MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    QMenu* datei = MainMenu1->addMenu(QStringLiteral("Datei"));
    Beenden1 = namedAction(datei, QStringLiteral("Beenden"), "Beenden1");
    QMenu* system = MainMenu1->addMenu(QStringLiteral("System"));
    Optionen1 = namedAction(system, QStringLiteral("Optionen"), "Optionen1");
    aktiviert1 = namedAction(system, QStringLiteral("aktiviert"), "aktiviert1");
    aktiviert1->setCheckable(true);
    // After the entries the menu always had, so their places (and the keys that reach them) stay.
    // Named for what their windows hold: the server's key that signed calls are checked with, the broker.
    Schluessel1 = namedAction(system, QStringLiteral("Schlüssel des Servers…"), "Schluessel1");
    MQTT1 = namedAction(system, QStringLiteral("MQTT-Broker…"), "MQTT1");
    Anrufliste1 = namedAction(system, QStringLiteral("Anrufliste"), "Anrufliste1");
    QMenu* logMenu = MainMenu1->addMenu(QStringLiteral("Log"));
    // "Löschen" and "Speichern" have no action in the client.
    Lschen1 = namedAction(logMenu, QStringLiteral("Löschen"), "Lschen1");
    Speichern1 = namedAction(logMenu, QStringLiteral("Speichern"), "Speichern1");
    debug1 = namedAction(logMenu, QStringLiteral("Debug"), "debug1");
    QMenu* help = MainMenu1->addMenu(QStringLiteral("?"));
    ber1 = namedAction(help, QStringLiteral("Über"), "ber1");

    StatusBar1 = statusBar();
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));

    m_debug = new ui::DebugSwitch(
        debug1, ui::ClientDebugTexts, [this](const QString& text) { loggen(text); }, this);

    CoolTrayIcon1 = new ui::TrayBehaviour(this, ui::ProgramIcon(QLatin1Char('C')), ProgramTitle.trimmed());
    CoolTrayIcon1->setObjectName(QStringLiteral("CoolTrayIcon1"));
    TrayMenu1 = new QMenu(this);
    TrayMenu1->setObjectName(QStringLiteral("TrayMenu1"));
    AnruflisteOeffnen1 = namedAction(TrayMenu1, QStringLiteral("Anrufliste öffnen"), "AnruflisteOeffnen1");
    TrayBeenden1 = namedAction(TrayMenu1, QStringLiteral("Beenden"), "TrayBeenden1");
    CoolTrayIcon1->setContextMenu(TrayMenu1);
    new ui::PlacementKeeper(this, ui::PlacementKeeper::Mode::RestoreAndSave);

    LogSink sink{[this](const QString& text) { loggen(text); }, [this] { return debugMode(); }};
    m_options = std::make_unique<TForm2>(sink);
    m_popup = std::make_unique<TForm3>(*m_options, sink);
    m_about = std::make_unique<ui::TFueber>(aboutContent());
    m_keyWindow = std::make_unique<TSchluessel>(sink);
    m_mqttWindow = std::make_unique<TMqtt>(sink);
    mqtt::SubscriberHandlers mqttHandlers;
    mqttHandlers.onMessage = [this](std::string payload) {
        ui::ReportErrors([&] { m_intake->FromBroker(payload); });
    };
    mqttHandlers.onStatus = [this](const stage::LinkStatus& report) {
        ui::ReportErrors([&] { subscriberStatus(report); });
    };
    mqttHandlers.onDebug = [this](const std::string& text) {
        if (debugMode())
            loggen(ui::MqttDebugLine(text));
    };
    // Calls lost on the way are told in any mode: nobody learns of them otherwise.
    mqttHandlers.onLost = [this](std::size_t count, mqtt::LossReason why) {
        loggen(ui::MqttLossLine(count, why));
    };
    m_subscriber = std::make_unique<mqtt::CallSubscriber>(std::make_shared<ui::QtMainThreadPoster>(),
                                                          std::move(mqttHandlers));
    m_recorder = std::make_unique<JournalRecorder>([this](const std::string& line) { Line(line); },
                                                   std::make_unique<ui::QtTimer>());
    m_callList = std::make_unique<TAnrufliste>(*m_recorder);
    auto notifier = std::make_unique<DesktopNotifier>();
    notifier->setOnOpenJournal([this] { ui::ReportErrors([this] { Anrufliste1Click(); }); });
    m_notifier = std::move(notifier);
    m_intake = std::make_unique<CallIntake>(std::make_shared<ui::QtMainThreadPoster>(thread()), *m_recorder,
                                            static_cast<IntakeOutlets&>(*this));
    m_recorder->onMissedChanged([this](std::int64_t missed) { showMissedCalls(missed); });
    m_options->setOnChanged([this](const ClientOptions&) { updatePolicy(); });

    connect(Beenden1, &QAction::triggered, this, &TForm1::Beenden1Click);
    connect(Optionen1, &QAction::triggered, this, &TForm1::Optionen1Click);
    connect(Schluessel1, &QAction::triggered, this,
            [this] { ui::ReportErrors([this] { Schluessel1Click(); }); });
    connect(MQTT1, &QAction::triggered, this, [this] { ui::ReportErrors([this] { MQTT1Click(); }); });
    connect(Anrufliste1, &QAction::triggered, this,
            [this] { ui::ReportErrors([this] { Anrufliste1Click(); }); });
    // The check mark follows the receiver's real state, not the click.
    connect(aktiviert1, &QAction::triggered, this, &TForm1::aktiviert1Click);
    connect(ber1, &QAction::triggered, this, &TForm1::ber1Click);
    connect(AnruflisteOeffnen1, &QAction::triggered, this,
            [this] { ui::ReportErrors([this] { Anrufliste1Click(); }); });
    connect(TrayBeenden1, &QAction::triggered, this, &TForm1::Beenden1Click);
    connect(m_callList.get(), &TAnrufliste::displayChanged, this, [this] { updatePolicy(); });
    connect(CoolTrayIcon1, &ui::TrayBehaviour::clicked, this, &TForm1::CoolTrayIcon1Click);
    connect(CoolTrayIcon1, &ui::TrayBehaviour::minimizedToTray, this, &TForm1::CoolTrayIcon1MinimizeToTray);

    // FormCreate: a program that is to start minimized starts in the tray. Read without a report: the log
    // is cleared by startUp(), which reads the settings file again and reports it there, below the banner,
    // when it cannot be read.
    try {
        m_startMinimized =
            stage::ReadSetting(stage::SettingsFilePath(), "optionen", "minimiert_starten") == "1";
    } catch (const stage::FileIoError&) {
        m_startMinimized = false;
    }
    m_inTray = m_startMinimized;
}

// The body runs before any member is destroyed, so both sources of calls end while the windows
// still exist. The subscriber goes first because its message handler calls into m_intake.
TForm1::~TForm1() {
    // The reader must not hand anything to windows that are going away.
    m_subscriber.reset();
    m_intake->Stop();
}

void TForm1::startUp() {
    log->clear();
    for (const QString& line :
         {QString(), QStringLiteral("  Ringcast Client V" RINGCAST_VERSION), ui::BannerMakerLine(),
          QStringLiteral("  Übertragen von ISDN-Informationen an andere Rechner."),
          ui::BannerWebAddressLine(), QString(), QStringLiteral("  Willkommen."), QString()})
        loggen(line);

    for (QWidget* window :
         {static_cast<QWidget*>(this), static_cast<QWidget*>(m_options.get()),
          static_cast<QWidget*>(m_popup.get()), static_cast<QWidget*>(m_about.get()),
          static_cast<QWidget*>(m_keyWindow.get()), static_cast<QWidget*>(m_mqttWindow.get())})
        window->setWindowTitle(ProgramTitle);
    m_about->setTitleLine(QStringLiteral("Ringcast Client V" RINGCAST_VERSION));

    m_debug->restore();
    m_options->laden();
    m_keyWindow->laden();
    m_mqttWindow->laden();
    m_intake->LoadKey(signing::KeyFilePath());
    m_recorder->open(MaxCallsSetting(ui::ReadSettingOrDefault("anrufliste", "max_anrufe")));
    m_intake->RestoreShown();
    m_callList->laden();
    updatePolicy();
    if (m_options->options().activateAtStart)
        activate();
}

void TForm1::showAtStart() {
    if (!m_startMinimized) {
        show();
        return;
    }
    // Without a tray the window is minimized instead, so the user can always get it back.
    if (CoolTrayIcon1->trayAvailable())
        CoolTrayIcon1->goToTray();
    else
        showMinimized();
}

void TForm1::loggen(const QString& text) {
    log->loggen(text);
}

bool TForm1::debugMode() const {
    return m_debug->isOn();
}

bool TForm1::receiverActive() const {
    return m_intake->Active();
}

// This method and the two after it only forward to the intake; the window itself decides nothing
// about a datagram.
void TForm1::IdUDPServer1UDPRead(const std::string& bytes) {
    m_intake->Handle(bytes);
}

void TForm1::IdUDPServer1Refused(signing::CallCheck::Outcome why) {
    m_intake->Refused(why);
}

void TForm1::IdUDPServer1Overflow(std::uint64_t lost) {
    m_intake->Overflow(lost);
}

// Overwrites problem on every call, also when the notice was shown, so the caller must go by the
// return value and not by whether the text is empty.
bool TForm1::Notify(const stage::DatagramReading& call, int expireMs, std::string& problem) {
    const CallNotifier::Outcome outcome = m_notifier->notify(NoticeForCall(call, expireMs));
    problem = outcome.problem.toStdString();
    return outcome.shown;
}

void TForm1::ShowPopup(const stage::DatagramReading& call, bool openWindow) {
    m_popup->ShowMessage(call, openWindow);
}

// The text is read as UTF-8, which is what QString::fromStdString() expects.
void TForm1::Line(const std::string& text) {
    loggen(QString::fromStdString(text));
}

void TForm1::Guarded(const std::function<void()>& step) {
    ui::ReportErrors(step);
}

// Must run after each change to the options or the display choice; until then the intake goes on
// with the policy it was last given.
void TForm1::updatePolicy() {
    m_intake->SetPolicy(PolicyFor(m_options->options(), m_callList->display()));
}

// The previous notifier is destroyed here. Notify() uses m_notifier without a check, so null must
// not be passed.
void TForm1::setNotifier(std::unique_ptr<CallNotifier> notifier) {
    m_notifier = std::move(notifier);
}

// Zero or less restores the plain icon and title. Otherwise the tooltip gives the exact number
// while the badge is capped: 1 gives the singular text, and 120 gives "120 Anrufe" beside a badge
// of "99+".
void TForm1::showMissedCalls(std::int64_t missed) {
    if (missed <= 0) {
        CoolTrayIcon1->setToolTip(ProgramTitle.trimmed());
        CoolTrayIcon1->setIcon(ui::ProgramIcon(QLatin1Char('C')));
        return;
    }
    CoolTrayIcon1->setToolTip(missed == 1
                                  ? QStringLiteral("Ringcast Client – 1 Anruf in Abwesenheit")
                                  : QStringLiteral("Ringcast Client – %1 Anrufe in Abwesenheit").arg(missed));
    CoolTrayIcon1->setIcon(iconWithBadge(missed));
}

void TForm1::aktiviert1Click() {
    // Asks the intake and not the action's check mark, because Qt has already flipped the mark
    // when this runs.
    if (m_intake->Active())
        deactivate();
    else
        activate();
}

void TForm1::activate() {
    HostAndPort where = SplitHostAndPort(m_options->options().hostUndPort);
    std::string address = where.host == "0.0.0.0" ? std::string() : where.host;
    if (!m_intake->Start(address, ListenPort(where.port))) {
        loggen(QStringLiteral("! Fehler beim Aktivieren der Netzwerkschnittstelle."));
        // The click has already set the check mark, so a failed start must clear it again. The
        // subscriber is not started in this case either.
        setReceiverState(false);
        return;
    }
    loggen(QStringLiteral("> System aktiviert."));
    setReceiverState(true);
    // Comes last because UdpReceiver::inject() ignores whatever arrives while the receiver is not
    // active.
    startSubscriber();
}

void TForm1::startSubscriber() {
    // Read afresh at each activation, so changes made in the MQTT window count from the next
    // activation on.
    const ClientMqttConfig config = ReadClientMqttConfig();
    // The same call may come by broadcast and through the broker: it is shown once.
    m_intake->SetShowOnce(config.broker.active);
    if (!config.broker.active)
        return;
    QString problem;
    const std::optional<mqtt::BrokerSettings> settings = ui::MqttConnectionSettings(
        config.broker, QStringLiteral("Es werden keine Anrufe vom MQTT-Broker empfangen."), problem);
    if (!settings) {
        // Only the broker is left out here; the receiver that activate() has just started keeps
        // running.
        loggen(problem);
        return;
    }
    // Set before Start(), because subscriberStatus() puts this text into the status lines that the
    // connection reports.
    m_brokerText = stage::NetworkAddressText(settings->host, mqtt::EffectivePort(*settings));
    m_subscriber->Start(*settings, config.topic);
}

void TForm1::subscriberStatus(const stage::LinkStatus& status) {
    loggen(ui::MqttStatusLine(status, QString::fromStdString(m_brokerText)));
}

// Undoes activate() in reverse: the subscriber stops first, so that no broker message is handed to
// an intake that has already stopped.
void TForm1::deactivate() {
    loggen(QStringLiteral("< System deaktiviert."));
    m_subscriber->Stop();
    m_intake->Stop();
    setReceiverState(false);
}

void TForm1::setReceiverState(bool active) {
    // Options and broker settings are locked while receiving. The key and the call list stay
    // reachable, since neither needs the receiver to be off.
    Optionen1->setEnabled(!active);
    MQTT1->setEnabled(!active);
    // setChecked() does not emit triggered, so this cannot call aktiviert1Click() again.
    aktiviert1->setChecked(active);
}

// With the default m_runModal this blocks until the dialog closes, so callers can act on the
// result right afterwards. The dialog runs its own event loop, and calls posted to the main thread
// are still delivered meanwhile.
void TForm1::showOther(QDialog& window) {
    hide();
    m_runModal(window);
    show();
}

void TForm1::Optionen1Click() {
    // The menu entry is disabled already while receiving; this check also covers a direct call of
    // the method.
    if (m_intake->Active())
        return; // options never change under an active receiver
    showOther(*m_options);
}

void TForm1::Schluessel1Click() {
    m_keyWindow->laden();
    showOther(*m_keyWindow);
    // Runs after the dialog has closed, however it was closed, and also while the receiver is
    // active, so a new key takes effect without switching off and on.
    m_intake->LoadKey(signing::KeyFilePath());
}

void TForm1::MQTT1Click() {
    if (m_intake->Active())
        return; // like the options: never changed under an active receiver
    // Loaded again at each opening, so the window starts from the stored settings and not from
    // what an earlier visit left in its fields.
    m_mqttWindow->laden();
    showOther(*m_mqttWindow);
}

void TForm1::Anrufliste1Click() {
    // Not modal and the main window stays: the list may stay open beside the log and the popups.
    m_callList->oeffnen();
}

void TForm1::ber1Click() {
    showOther(*m_about);
}

void TForm1::Beenden1Click() {
    // Goes through closeEvent(), so the menu entries and the window's own close button end the
    // program along the same path.
    close();
}

void TForm1::debug1Click() {
    m_debug->click();
}

void TForm1::CoolTrayIcon1Click() {
    // A click does nothing until the window has started minimized or CoolTrayIcon1MinimizeToTray()
    // has set the flag.
    if (!m_inTray)
        return;
    CoolTrayIcon1->bringBack();
    CoolTrayIcon1->hideIcon();
}

void TForm1::CoolTrayIcon1MinimizeToTray() {
    m_inTray = true;
}

void TForm1::closeEvent(QCloseEvent* event) {
    // The base class goes first because the close may be refused; the receiver then stays as it
    // is. Once the close is accepted, the intake stops before closed() is emitted, so whoever
    // listens finds reception already ended.
    QMainWindow::closeEvent(event);
    if (!event->isAccepted())
        return;
    m_intake->Stop();
    emit closed();
}

} // namespace ringcast::client

#include "moc_umain.cpp"
