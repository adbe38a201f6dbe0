#pragma once
// The rows of the call list, read from the journal page by page: the journal sorts and filters (it may
// hold 100,000 calls), the model keeps only a few pages of them for the view.
#include "journal/journal.h"

#include <QAbstractTableModel>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace ringcast::client {

// A text from a datagram as one line of plain text for a cell: control characters (NUL, line ends), the
// phone book's two-character line break "\n" and characters that turn the writing direction become blanks.
QString OneLineText(const QString& text);

class CallListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Empfangen, Msn, Rufnummer, Name, Ausgang, Typ, Weg };
    static constexpr int ColumnCount = 7;
    static constexpr std::size_t PageSize = 200;
    static constexpr std::size_t CachedPages = 8;
    // A tool tip shows the whole text of a cell up to this many characters.
    static constexpr qsizetype ToolTipChars = 300;

    explicit CallListModel(QObject* parent = nullptr);

    // Null: the list is empty.
    void setJournal(journal::Journal* journal);
    void setFilterText(const QString& text);
    // Only the calls known to be missed.
    void setOnlyMissed(bool only);
    // The country whose numbers are shown in their national form ([anrufliste] land); the journal keeps
    // every number as it came.
    void setHomeCountry(int callingCode);
    // The filter and order the view shows (an export writes the same rows).
    const journal::Filter& filter() const { return m_filter; }
    // Calls shown in bold: the ones that came while nobody looked at the list.
    void setUnseen(std::set<std::int64_t> ids) { m_unseen = std::move(ids); }
    const std::set<std::int64_t>& unseen() const { return m_unseen; }
    // Reads the number of rows again and forgets the cached pages.
    void reload();
    // The call in a row (nullopt when the journal cannot give it).
    std::optional<journal::Call> callAt(int row) const;
    // The last problem reading the journal, as a sentence for the user; empty when the last read worked.
    const QString& problem() const { return m_problem; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    void sort(int column, Qt::SortOrder order) override;

private:
    const std::vector<journal::Call>* page(std::size_t number) const;

    journal::Journal* m_journal = nullptr;
    journal::Filter m_filter;
    std::set<std::int64_t> m_unseen;
    int m_homeCountry;
    int m_count = 0;
    mutable std::map<std::size_t, std::vector<journal::Call>> m_pages;
    mutable QString m_problem;
};

} // namespace ringcast::client
