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

class ContactImport;
struct ContactImportJob;
struct ContactImportResult;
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
    // phone book entry, unless the phone book has the number already; then the index is rebuilt. The work
    // runs on a thread of its own; meanwhile the status line says so and the menu entry is off.
    void KontakteImportierenClick();
    // Starts the import of one file (the menu entry after its dialog); false while one runs.
    bool importieren(const std::string& path);
    // Whether an import runs (for tests).
    bool importRunning() const;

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
    void startImport();
    void imported(ContactImportResult result);
    void importEnded();
    void synced(ContactSyncResult result);
    void removeSynced();

    ServerLog& m_log;
    TForm3& m_form3;
    QStatusBar* m_status;
    QWidget* m_dialogParent;
    std::unique_ptr<TKontakte> m_window;
    std::unique_ptr<ContactSync> m_sync;
    std::unique_ptr<ContactImport> m_import;
    std::string m_importPath;  // of the import under way
    bool m_importBusy = false; // from the start until its result is taken over (or it is started again)
    bool m_indexFromStaleImport = false; // an import built an index file that was not taken over
    // The failure last reported (each is said once), and whether a sync worked since the start.
    std::string m_lastError;
    bool m_syncedOnce = false;
};

} // namespace ringcast::server
