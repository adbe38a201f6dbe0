#pragma once
// The server's options window: MSN filter, adapter address and port, start-up choices.
#include "server/serveroptions.h"

#include <QDialog>
#include <QString>

#include <functional>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QStatusBar;

namespace ringcast::server {

class ServerLog;

// TForm2 (objectName "Form2"): fixed 340 x 400, modal from System/Optionen. It edits the server's options;
// what it loaded is handed on to whoever uses them.
class TForm2 : public QDialog {
    Q_OBJECT
public:
    explicit TForm2(ServerLog& log, QWidget* parent = nullptr);

    // Reads the options from the settings file and the MSN list file, fills the controls and hands them on.
    void laden();
    const ServerOptions& options() const { return m_options; }
    // Told the options after every laden().
    void setOnLoaded(std::function<void(const ServerOptions&)> onLoaded) { m_onLoaded = std::move(onLoaded); }
    // Writes the controls to the MSN list file and the settings file. False when a settings write failed
    // (reported); raises stage::FileIoError when the MSN list file cannot be written.
    bool speichern();

    // What the controls show now: "Reagiere auf alle MSNs" selected, the MSN is one of the rows, the address.
    bool reportsAllMsns() const;
    bool listsMsn(const QString& msn) const;
    QString hostUndPort() const;
    QString statusText() const;

    void AddClick();
    void DeleteClick();
    void OkClick();
    void AbbrechenClick();

private:
    void updateGroup();
    void setStatus(const QString& text);

    ServerLog& m_log;
    ServerOptions m_options;
    std::function<void(const ServerOptions&)> m_onLoaded;
    QLineEdit* m_hostUndPort;
    QRadioButton* m_radio1;
    QRadioButton* m_radio2;
    QGroupBox* m_group;
    QListWidget* m_msns;
    QLineEdit* m_msn;
    QPushButton* m_add;
    QPushButton* m_delete;
    QCheckBox* m_minimiert;
    QCheckBox* m_automatisch;
    QPushButton* m_ok;
    QPushButton* m_abbrechen;
    QStatusBar* m_status;
};

} // namespace ringcast::server
