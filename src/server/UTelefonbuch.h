#pragma once
// The phone book editor and the rebuild of the phone book index.
#include "server/linelist.h"

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

class QHeaderView;
class QLineEdit;
class QListView;
class QPushButton;
class QStatusBar;

namespace ringcast::server {

class PhoneBookIndex;
struct IndexWrites;
class RufnummernModel;
class ServerLog;

// TForm3 (objectName "Form3"): fixed 440 x 300, modal from Telefonbuch/Bearbeiten. Its list
// `rufnummern` is the phone book in memory; `laden` reloads it from the phone book file and rebuilds
// the index through the PhoneBookIndex the main window looks callers up in.
class TForm3 : public QDialog {
    Q_OBJECT
public:
    TForm3(ServerLog& log, PhoneBookIndex& index, QWidget* parent = nullptr);

    // Reloads the list from the phone book file and rebuilds the index. Raises stage::FileIoError when
    // the index cannot be written.
    void laden();
    // Rebuilds the index from the phone book file as saved and the synced contacts (after a sync), without
    // touching the list, which may hold rows the user has not saved yet. Raises stage::FileIoError.
    void kontakteUebernehmen();
    // Takes an index the contact sync built on its thread, unless the index was rebuilt here since
    // (generation tells), in which case it is rebuilt once more from the files. Raises stage::FileIoError.
    void indexUebernehmen(PhoneBookIndex&& built, std::uint64_t generation);
    // The lock and count of index rebuilds, shared with the contact sync.
    const std::shared_ptr<IndexWrites>& indexWrites() const { return m_indexWrites; }
    std::string indexPath() const;

    const LineList& rows() const;
    // Import: the list becomes these lines (the caller then saves and reloads).
    void replaceRows(LineList rows);
    // Writes the rows to the program's phone book file; with no rows the file is deleted.
    void saveRows(bool deleteWhenEmpty);
    QString statusText() const;

    void rufnummernClick(int row);
    void AddClick();
    void DeleteClick();
    void OkClick();
    void AbbrechenClick();

    static std::string PhoneBookPath();

private:
    // The index: the phone book's entries first, then the synced contacts', so a name typed by hand wins.
    void rebuildIndex(const LineList& phoneBook);
    bool checkNumber(QLineEdit* field, int low, int high, const QString& message);
    void setStatus(const QString& text);

    ServerLog& m_log;
    PhoneBookIndex& m_index;
    std::shared_ptr<IndexWrites> m_indexWrites;
    QLineEdit* m_land;
    QLineEdit* m_vorwahl;
    QLineEdit* m_rufnummer;
    QLineEdit* m_anrufer;
    QHeaderView* m_header;
    QListView* m_list;
    RufnummernModel* m_model;
    QPushButton* m_add;
    QPushButton* m_delete;
    QPushButton* m_ok;
    QPushButton* m_abbrechen;
    QStatusBar* m_status;
};

} // namespace ringcast::server
