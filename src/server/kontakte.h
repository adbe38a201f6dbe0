#pragma once
// Names from the user's contacts: the import of vCard files into the phone book (Telefonbuch/"Kontakte
// importieren…"), shown in the main window's status line and log, and the sync with an address book on a
// CardDAV server (Telefonbuch/"Kontakte abgleichen…"), whose entries are kept in a file of their own.
#include <QObject>
#include <QString>
#include <memory>
#include <string>

class QStatusBar;
class QWidget;

namespace ringcast::server {

class ContactSync;
struct ContactSyncResult;
class ServerLog;
class TForm3;
class TKontakte;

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

    // Telefonbuch/"Kontakte abgleichen…": the window; after Ok the sync starts again with its settings.
    void KontakteAbgleichenClick();
    // Start-up, and after the window: syncs with the address book the settings name, at once and then every
    // interval; without one, no sync runs and entries synced before are removed.
    void starten();
    TKontakte& window() const { return *m_window; }
    // Whether a sync runs (for tests).
    bool syncRunning() const;

private:
    void showStatus(const QString& text);
    void synced(ContactSyncResult result);
    void removeSynced();

    ServerLog& m_log;
    TForm3& m_form3;
    QStatusBar* m_status;
    QWidget* m_dialogParent;
    std::unique_ptr<TKontakte> m_window;
    std::unique_ptr<ContactSync> m_sync;
    // The failure last reported (each is said once), and whether a sync worked since the start.
    std::string m_lastError;
    bool m_syncedOnce = false;
};

} // namespace ringcast::server
