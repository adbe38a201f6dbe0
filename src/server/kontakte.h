#pragma once
// Names from the user's contacts: the import of vCard files into the phone book (Telefonbuch/"Kontakte
// importieren…"), shown in the main window's status line and log.
#include <QObject>
#include <QString>

class QStatusBar;
class QWidget;

namespace ringcast::server {

class ServerLog;
class TForm3;

// The filter of the import's file dialog (the patterns in the last parentheses, as with the others).
inline const QString ContactsFileFilter =
    QStringLiteral("Kontakte ( *.vcf ) (*.vcf *.VCF);;Alle Dateien (*)");

class Kontakte : public QObject {
    Q_OBJECT
public:
    // status: the main window's status line; dialogParent: the parent of the file dialog.
    Kontakte(ServerLog& log, TForm3& form3, QStatusBar* status, QWidget* dialogParent);
    ~Kontakte() override;

    // Telefonbuch/"Kontakte importieren…": every number of every contact in the chosen vCard file becomes a
    // phone book entry, unless the phone book has the number already; then the index is rebuilt.
    void KontakteImportierenClick();
    // The import of one file (the menu entry after its dialog).
    void importieren(const std::string& path);

private:
    void showStatus(const QString& text);

    ServerLog& m_log;
    TForm3& m_form3;
    QStatusBar* m_status;
    QWidget* m_dialogParent;
};

} // namespace ringcast::server
