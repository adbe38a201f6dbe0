#pragma once
// Telefonbuch/"Kontakte abgleichen…": the address book on a CardDAV server that the phone book's names come
// from, and the home country for national numbers.
#include <QDialog>
#include <QString>

class QLineEdit;
class QSpinBox;
class QStatusBar;
class QPushButton;

namespace ringcast::server {

// TKontakte (objectName "Kontakte"): the settings [kontakte] carddav, benutzer, intervall, ca and
// [telefonbuch] land, and the password in its own file. Ok saves them; the caller then syncs at once.
class TKontakte : public QDialog {
    Q_OBJECT
public:
    explicit TKontakte(QWidget* parent = nullptr);

    // Fills the fields from the settings file (the password field stays empty: a secret is never shown).
    void laden();
    // Checks and saves the fields; false (with the reason in the status line) when they are not usable.
    bool speichern();
    QString statusText() const;

    void OkClick();
    void AbbrechenClick();

private:
    void setStatus(const QString& text);

    QLineEdit* m_url;
    QLineEdit* m_user;
    QLineEdit* m_password;
    QSpinBox* m_interval;
    QLineEdit* m_ca;
    QLineEdit* m_country;
    QPushButton* m_ok;
    QPushButton* m_abbrechen;
    QStatusBar* m_status;
};

} // namespace ringcast::server
