#pragma once
// The server's main window: log, menus, tray, start-up, and the road from a call to a datagram.
#include "capi/CapiISDN.h"
#include "server/announcer.h"
#include "server/capisource.h"
#include "server/phonebook.h"
#include "server/routersource.h"
#include "server/serverlog.h"
#include "server/sipsource.h"
#include "server/source.h"
#include "server/udpclient.h"
#include "stage/linkstatus.h"

#include <QMainWindow>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAction;

namespace mqtt {
class CallPublisher;
} // namespace mqtt

namespace ringcast::ui {
class DebugSwitch;
class LogPane;
class TFueber;
class TrayBehaviour;
} // namespace ringcast::ui

namespace ringcast::server {

class Kontakte;
class TEinstellungen;
class TForm2;
class TForm3;

// TForm1 (objectName "Form1"): fixed 460 x 360 main window. Creating it creates the options window,
// the phone book editor and the about window after it; startUp() then runs the start-up sequence and
// showAtStart() brings the window up (or into the tray). Texts from the call side are Windows-1252.
class TForm1 : public QMainWindow, public ServerLog, private CallLog, private SourceFeed {
    Q_OBJECT
public:
    // capiBinding: the CAPI library the call monitor uses; null for the system's libcapi20.
    explicit TForm1(QWidget* parent = nullptr, std::shared_ptr<capi::CapiBinding> capiBinding = nullptr);
    ~TForm1() override;

    // Banner, captions, debug switch, UDP host and port, phone book, options, automatic activation.
    void startUp();
    // Shows the window, or sends it to the tray when "minimiert starten" was set.
    void showAtStart();

    // ServerLog
    void loggen(const QString& text) override;
    bool debugOn() const override;

    // Dispatch of one call (the announcer's work): MSN filter, phone book lookup, one datagram to port 2727
    // (signed when a key is set), one log line; with MQTT on, the same call to the broker as well. source:
    // "capi", "router", "sip" or "test", as the broker's subscribers see it. fallbackName: the name the
    // source knows (a telephone system's directory), announced when the phone book has none.
    void senden(const std::string& msn, const std::string& caller, const std::string& callType,
                const char* source = "capi", const std::string& fallbackName = {});
    bool msn_melden(const std::string& msn) const;
    std::string anrufer_suchen(const std::string& caller);

    // Whether the main window went to the tray (start minimized or minimize).
    bool InTray = false;

    TForm2& Form2() const { return *m_form2; }
    TForm3& Form3() const { return *m_form3; }
    TEinstellungen& Einstellungen() const { return *m_einstellungen; }
    ui::TFueber& Fueber() const { return *m_fueber; }
    UdpClient& IdUDPClient1() { return m_udp; }
    ui::LogPane& log() const { return *m_log; }
    ui::TrayBehaviour& CoolTrayIcon1() const { return *m_tray; }
    // The menu entry by its name (Beenden1, Optionen1, Einstellungen1, Sendetest1, aktiviert, Bearbeiten1,
    // Speichern3, Laden1, Lschen1, Speichern1, Debug1, ber1); nullptr for an unknown name.
    QAction* action(const QString& name) const;

    // The call monitor: reports every incoming call through CAPIISDN1IncomingCall and then ignores it.
    capi::TCAPIISDN& CAPIISDN1() const { return *m_capiIsdn; }
    // Whether the call monitor is switched on (the check mark of System/aktiviert). After a lost link it
    // stays on while the monitor is being activated again.
    bool monitorActive() const;
    // Whether a lost CAPI link is being restored, or a failed activation at start-up tried again (an
    // activation attempt is pending).
    bool reconnecting() const { return m_capiSource->Reconnecting(); }
    // The router's call monitor, when the settings choose it as the source of calls.
    const RouterSource& routerSource() const { return *m_routerSource; }
    // The telephone system's extension, when the settings choose SIP as the source of calls.
    SipSource& sipSource() const { return *m_sipSource; }
    void setReconnectTimer(std::unique_ptr<ReconnectTimer> timer) {
        m_capiSource->SetReconnectTimer(std::move(timer));
    }

public slots:
    // The call monitor's incoming-call event: reports the call on CalledPartyNumber.
    void CAPIISDN1IncomingCall(std::int32_t ConnectionID, const std::string& CallingPartyNumber,
                               const std::string& CalledPartyNumber, std::uint16_t CipValue,
                               const std::string& CipValueString);

    void Beenden1Click();
    void Optionen1Click();
    void Einstellungen1Click();
    void Sendetest1Click();
    // System/aktiviert: switches the call monitor on or off. The entry's check mark shows the monitor's
    // state and is set by the outcome, never by the click itself.
    void aktiviertClick();
    void Bearbeiten1Click();
    void Speichern3Click();
    void Laden1Click();
    void Lschen1Click();
    void Speichern1Click();
    void Debug1Click();
    void ber1Click();
    void CoolTrayIcon1Click();

signals:
    // The main window was closed: the program ends (other windows closing never end it).
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // CallLog and SourceFeed: what the announcer and the call sources tell the window.
    void Line(const std::string& text) override;
    bool DebugOn() const override { return debugOn(); }
    void Failure(const std::string& line, const std::string& reason) override;
    void Call(const IncomingCall& call) override;
    void Ended(const CallEnd& end) override;
    void DebugLine(const std::string& text) override;
    void Trace(const std::string& text) override;
    void StateChanged() override;

    // Inside a catch block: logs the step's own failure line and, in debug mode, the reason below it.
    void loggenFehlschlag(const QString& line);
    QAction* addEntry(QMenu* menu, const QString& caption, const QString& name, void (TForm1::*handler)());
    void showModal(QDialog& dialog, const std::function<void()>& afterClose);
    // Saves content to the file the user chose; raises stage::FileIoError with the sentence for the user.
    void saveChosenFile(const QString& file, const std::string& content);
    // The check mark of System/aktiviert and the entries that must not change what a source uses.
    void showMonitorState();
    // keepTrying: a source that does not answer stays switched on and is tried again with the waits of a lost
    // link (the automatic activation at start-up); otherwise the failure leaves the monitor off.
    void activateMonitor(bool keepTrying);
    // Starts, restarts or stops the MQTT publisher as the settings say.
    void startPublisher();
    void publisherStatus(const stage::LinkStatus& status);

    ui::LogPane* m_log;
    std::unique_ptr<ui::DebugSwitch> m_debug;
    ui::TrayBehaviour* m_tray;
    UdpClient m_udp;
    PhoneBookIndex m_phoneBook;
    Announcer m_announcer;
    std::unique_ptr<TForm2> m_form2;
    std::unique_ptr<TForm3> m_form3;
    std::unique_ptr<TEinstellungen> m_einstellungen;
    std::unique_ptr<Kontakte> m_kontakte;
    std::unique_ptr<ui::TFueber> m_fueber;
    std::unique_ptr<capi::TCAPIISDN> m_capiIsdn;
    std::unique_ptr<CapiSource> m_capiSource;
    std::unique_ptr<RouterSource> m_routerSource;
    std::unique_ptr<SipSource> m_sipSource;
    // The source the monitor was last switched on with.
    CallSource* m_source = nullptr;
    std::unique_ptr<mqtt::CallPublisher> m_publisher;
    std::string m_brokerText;
};

// Filters of the file dialogs: the descriptions the program always showed, and the patterns in the last
// parentheses, which the dialog uses without showing them ("*" for every file on Linux).
inline const QString LogFileFilter = QStringLiteral("Logs ( *.txt, *.log ) (*.txt *.log);;Alle Dateien (*)");
inline const QString PhoneBookFileFilter = QStringLiteral("Telefonbuch ( *.tel ) (*.tel);;Alle Dateien (*)");

} // namespace ringcast::server
