#pragma once
// The client's key window: the key that the server's announcements must be signed with.
#include "client/logsink.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;

namespace ringcast::client {

// TSchluessel (objectName "Schluessel"), modal from System/Schlüssel. The key is pasted into a masked field
// and goes straight into the key file (ProgramBasePath + "key"); the window never shows a key, only whether
// one is set.
class TSchluessel : public QDialog {
    Q_OBJECT
public:
    explicit TSchluessel(LogSink log, QWidget* parent = nullptr);

    // Empties the field and shows the state of the key file.
    void laden();
    QString stateText() const;
    QString statusText() const;

    void OkClick();
    void EntfernenClick();
    void AbbrechenClick();

private:
    void setStatus(const QString& text);

    LogSink m_log;
    QLabel* m_state;
    QLineEdit* m_key;
    QPushButton* m_ok;
    QPushButton* m_remove;
    QPushButton* m_abbrechen;
    QStatusBar* m_status;
};

} // namespace ringcast::client
