#pragma once
// The client's options window: adapter and port of the receiver, the popup switches and timeout, start
// minimized, automatic activation and starting with the desktop session. It edits the options; what it loaded
// or saved is handed on to whoever uses them (the settings file is only read by laden and written by
// speichern).
#include "client/clientoptions.h"
#include "client/logsink.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;

namespace ringcast::client {

class UpDown;

class TForm2 : public QDialog {
    Q_OBJECT
public:
    static constexpr int DesignWidth = 330;
    static constexpr int DesignHeight = 285;
    static constexpr int TimeoutMinimum = ClientOptions::TimeoutMinimum;
    static constexpr int TimeoutMaximum = ClientOptions::TimeoutMaximum;

    explicit TForm2(LogSink log, QWidget* parent = nullptr);

    void laden();
    // False when the settings file could not be written; that has been reported then. What was saved is
    // in force from then on.
    bool speichern();

    // The options in force: as last loaded or saved, or as the window was left by its close box.
    const ClientOptions& options() const { return m_options; }
    // Told the options in force after every laden(), every speichern() that worked and every close by the
    // close box.
    void setOnChanged(std::function<void(const ClientOptions&)> onChanged) {
        m_onChanged = std::move(onChanged);
    }

    // What the controls show now.
    QString hostUndPort() const;
    bool popupsAktivieren() const;
    bool popupsSchliessen() const;
    int timeout() const;

    QLineEdit* host_und_port;
    QCheckBox* popups_aktivieren;
    QCheckBox* popups_schliessen;
    QLineEdit* popups_timeout;
    UpDown* UpDown1;
    QLabel* Label1;
    QLabel* Label2;
    QCheckBox* minimiert_starten;
    QCheckBox* automatisch_aktivieren;
    // Not a setting: the box shows whether the desktop session starts the client, and "Ok" writes or
    // removes the session's autostart entry for it.
    QCheckBox* mit_der_anmeldung_starten;
    QStatusBar* StatusBar1;
    QPushButton* Button1;
    QPushButton* Button2;

public slots:
    void Button1Click();
    void Button2Click();
    void popups_aktivierenClick();
    void popups_schliessenClick();

    // The close box and Esc: the edits stay in the window and are in force from now on, but the settings
    // file keeps what it had, so they last until the program ends.
    void reject() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The options as the controls show them.
    ClientOptions shown() const;
    void inForce(ClientOptions options);

    LogSink m_log;
    ClientOptions m_options;
    std::function<void(const ClientOptions&)> m_onChanged;
};

} // namespace ringcast::client
