#pragma once
// The server's further settings: where the calls come from (the CAPI or a router's call monitor).
#include "server/callsource.h"

#include <QDialog>
#include <QString>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStatusBar;

namespace ringcast::server {

class ServerLog;

// TEinstellungen (objectName "Einstellungen"): modal from System/Einstellungen, enabled only while the
// monitor is off. Like the options window, its controls are the live settings that activation reads.
class TEinstellungen : public QDialog {
    Q_OBJECT
public:
    explicit TEinstellungen(ServerLog& log, QWidget* parent = nullptr);

    // Fills the controls from the settings file.
    void laden();
    // Writes the controls to the settings file; false when a write failed (reported).
    bool speichern();

    CallSourceKind callSource() const;
    QString routerAddress() const;
    QString statusText() const;

    void OkClick();
    void AbbrechenClick();

private:
    void updateRouterField();
    void setStatus(const QString& text);

    ServerLog& m_log;
    QGroupBox* m_sourceGroup;
    QRadioButton* m_capi;
    QRadioButton* m_router;
    QLabel* m_routerLabel;
    QLineEdit* m_routerAddress;
    QLabel* m_routerHint;
    QPushButton* m_ok;
    QPushButton* m_abbrechen;
    QStatusBar* m_status;
};

} // namespace ringcast::server
