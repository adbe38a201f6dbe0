#pragma once
// The one time a new key is shown: for the user to copy it to every client.
#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

namespace ringcast::server {

// TNeuerSchluessel (objectName "NeuerSchluessel"): the key as grouped text in a read-only field, a button
// that copies it to the clipboard, and OK. Nothing keeps the text after the window is gone.
class TNeuerSchluessel : public QDialog {
    Q_OBJECT
public:
    TNeuerSchluessel(const QString& keyText, QWidget* parent = nullptr);
    ~TNeuerSchluessel() override;

    QString keyText() const;
    void KopierenClick();

private:
    QLineEdit* m_key;
    QPushButton* m_copy;
    QPushButton* m_ok;
};

// Shows the new key in a TNeuerSchluessel, modally.
void ShowNewKey(QWidget* parent, const QString& keyText);

} // namespace ringcast::server
