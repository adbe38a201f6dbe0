#pragma once
// The client's options window: adapter and port of the receiver, the popup switches and timeout, start
// minimized and automatic activation. The other windows read the options from its controls while the
// program runs; the settings file is only read by laden and written by speichern.
#include "client/logsink.h"

#include <QDialog>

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
    static constexpr int TimeoutMinimum = 1;
    static constexpr int TimeoutMaximum = 600;

    explicit TForm2(LogSink log, QWidget* parent = nullptr);

    void laden();
    // False when the settings file could not be written; that has been reported then.
    bool speichern();

    // What the receiver and the popup read.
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
    QStatusBar* StatusBar1;
    QPushButton* Button1;
    QPushButton* Button2;

public slots:
    void Button1Click();
    void Button2Click();
    void popups_aktivierenClick();
    void popups_schliessenClick();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    LogSink m_log;
};

} // namespace ringcast::client
