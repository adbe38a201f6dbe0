#pragma once
// The server's options window: MSN filter, adapter address and port, start-up choices.
#include <QDialog>
#include <QString>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QStatusBar;

namespace ringcast::server {

class ServerLog;

// TForm2 (objectName "Form2"): fixed 340 x 400, modal from System/Optionen. Its controls are the live
// settings that the dispatch reads (MSN filter) and activation reads (host_und_port).
class TForm2 : public QDialog {
    Q_OBJECT
public:
    explicit TForm2(ServerLog& log, QWidget* parent = nullptr);

    // Fills the controls from the settings file and the MSN list file.
    void laden();
    // Writes the controls to the MSN list file and the settings file. False when a settings write failed
    // (reported); raises stage::FileIoError when the MSN list file cannot be written.
    bool speichern();

    // Read by the dispatch: "Reagiere auf alle MSNs" selected, or the MSN text is one of the rows.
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
