#pragma once
// The client's main window: log pane, menus, tray icon and the UDP receiver. It creates the options window,
// the call popup and the about window and keeps them until the program ends.
#include "client/callintake.h"
#include "client/udpreceiver.h"
#include "signing/callcheck.h"
#include "stage/linkstatus.h"
#include "stage/version.h"

#include <QMainWindow>

#include <functional>
#include <memory>
#include <string>

class QAction;
class QDialog;
class QMenu;
class QStatusBar;

namespace mqtt {
class CallSubscriber;
} // namespace mqtt

namespace ringcast::ui {
class DebugSwitch;
class LogPane;
class TFueber;
class TrayBehaviour;
} // namespace ringcast::ui

namespace ringcast::client {

class TForm2;
class CallNotifier;
class JournalRecorder;
class TAnrufliste;
class TForm3;
class TMqtt;
class TSchluessel;

inline const QString ProgramTitle = QStringLiteral(" Ringcast Client V" RINGCAST_VERSION);

class TForm1 : public QMainWindow, private IntakeOutlets {
    Q_OBJECT
public:
    // Shows a window modally and returns its result; tests replace it so that nothing blocks.
    using ModalRunner = std::function<int(QDialog&)>;

    static constexpr int DesignWidth = 443;
    static constexpr int DesignHeight = 291;

    // Creates the four windows; reads "minimiert_starten" to decide whether the program starts in the tray.
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The rest of the start-up: banner, captions, debug switch, options and, when configured, activation.
    void startUp();
    // Shows the main window, or leaves it in the tray when the program starts minimized.
    void showAtStart();

    void loggen(const QString& text);
    bool debugMode() const;
    bool receiverActive() const;
    bool InTray() const { return m_inTray; }
    bool startsMinimized() const { return m_startMinimized; }

    TForm2& options() const { return *m_options; }
    TForm3& popup() const { return *m_popup; }
    TSchluessel& keyWindow() const { return *m_keyWindow; }
    TMqtt& mqttWindow() const { return *m_mqttWindow; }
    ui::TFueber& about() const { return *m_about; }
    ui::TrayBehaviour& tray() const { return *CoolTrayIcon1; }
    UdpReceiver& receiver() { return m_intake->Receiver(); }
    JournalRecorder& recorder() const { return *m_recorder; }
    TAnrufliste& callList() const { return *m_callList; }

    // For the options and about windows; the popup has its own runner.
    void setModalRunner(ModalRunner runner) { m_runModal = std::move(runner); }
    // Tests announce calls to a fake desktop instead of the session's notification service.
    void setNotifier(std::unique_ptr<CallNotifier> notifier);

    // The receive handler (the intake's): reads one datagram and passes an accepted call to the popup (with
    // a key set, only a call signed with it, and each at most once).
    void IdUDPServer1UDPRead(const std::string& bytes);
    // Logs how many datagrams the receiver dropped because too many were waiting for the handler.
    void IdUDPServer1Overflow(std::uint64_t lost);
    // A datagram that the receiver refused as it arrived: said in debug mode.
    void IdUDPServer1Refused(signing::CallCheck::Outcome why);

    ui::LogPane* log;
    QWidget* Panel1;
    QMenuBar* MainMenu1;
    QStatusBar* StatusBar1;
    QAction* Beenden1;
    QAction* Optionen1;
    QAction* Schluessel1;
    QAction* MQTT1;
    QAction* Anrufliste1;
    QAction* aktiviert1;
    QAction* Lschen1;
    QAction* Speichern1;
    QAction* debug1;
    QAction* ber1;
    // The tray icon's menu.
    QMenu* TrayMenu1;
    QAction* AnruflisteOeffnen1;
    QAction* TrayBeenden1;
    ui::TrayBehaviour* CoolTrayIcon1;

signals:
    // The main window was closed: the program ends.
    void closed();

public slots:
    void aktiviert1Click();
    void Optionen1Click();
    void Schluessel1Click();
    void MQTT1Click();
    void Anrufliste1Click();
    void ber1Click();
    void Beenden1Click();
    void debug1Click();
    void CoolTrayIcon1Click();
    void CoolTrayIcon1MinimizeToTray();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // IntakeOutlets: where the intake's calls and lines go.
    bool Notify(const stage::DatagramReading& call, int expireMs, std::string& problem) override;
    void ShowPopup(const stage::DatagramReading& call, bool openWindow) override;
    void Line(const std::string& text) override;
    bool DebugOn() const override { return debugMode(); }
    void Guarded(const std::function<void()>& step) override;

    void activate();
    void deactivate();
    void setReceiverState(bool active);
    void showOther(QDialog& window);
    // With MQTT switched on in the settings: calls from the broker as well, while the receiver is active.
    void startSubscriber();
    void subscriberStatus(const stage::LinkStatus& status);
    // How calls are announced follows the options and the choice in the call list.
    void updatePolicy();
    // The tray icon tells how many calls came since the call list was last looked at.
    void showMissedCalls(std::int64_t missed);

    ui::DebugSwitch* m_debug;
    std::unique_ptr<TForm2> m_options;
    std::unique_ptr<TForm3> m_popup;
    std::unique_ptr<TSchluessel> m_keyWindow;
    std::unique_ptr<TMqtt> m_mqttWindow;
    std::unique_ptr<mqtt::CallSubscriber> m_subscriber;
    std::string m_brokerText;
    std::unique_ptr<JournalRecorder> m_recorder;
    std::unique_ptr<TAnrufliste> m_callList;
    std::unique_ptr<CallNotifier> m_notifier;
    std::unique_ptr<CallIntake> m_intake;
    std::unique_ptr<ui::TFueber> m_about;
    ModalRunner m_runModal;
    bool m_inTray = false;
    bool m_startMinimized = false;
};

} // namespace ringcast::client
