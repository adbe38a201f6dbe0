#include "client/calllistmodel.h"

#include "contacts/numbers.h"

#include <QDateTime>
#include <QFont>

#include <algorithm>
#include <climits>

namespace ringcast::client {

namespace {

// Characters that reorder the text around them: a number must read as it was sent.
bool turnsDirection(char16_t c) {
    return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// How a call ended, in the list's words; nothing while it is not known.
QString outcomeText(const std::string& outcome) {
    if (outcome == journal::OutcomeMissed)
        return QStringLiteral("verpasst");
    if (outcome == journal::OutcomeAnsweredElsewhere)
        return QStringLiteral("anderswo angenommen");
    return {};
}

QString cellText(const journal::Call& call, int column, int homeCountry) {
    switch (column) {
    case CallListModel::Empfangen:
        return QDateTime::fromMSecsSinceEpoch(call.receivedMs)
            .toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    case CallListModel::Msn:
        return QString::fromStdString(call.msn);
    case CallListModel::Rufnummer:
        return QString::fromStdString(contacts::ReadableNumber(call.caller, homeCountry));
    case CallListModel::Name:
        return QString::fromStdString(call.name);
    case CallListModel::Ausgang:
        return outcomeText(call.outcome);
    case CallListModel::Typ:
        return QString::fromStdString(call.type);
    case CallListModel::Weg:
        return QString::fromStdString(call.via);
    }
    return {};
}

journal::SortColumn sortColumn(int column) {
    switch (column) {
    case CallListModel::Msn:
        return journal::SortColumn::Msn;
    case CallListModel::Rufnummer:
        return journal::SortColumn::Caller;
    case CallListModel::Name:
        return journal::SortColumn::Name;
    case CallListModel::Ausgang:
        return journal::SortColumn::Outcome;
    case CallListModel::Typ:
        return journal::SortColumn::Type;
    case CallListModel::Weg:
        return journal::SortColumn::Via;
    default:
        return journal::SortColumn::Received;
    }
}

} // namespace

QString OneLineText(const QString& text) {
    QString line = text;
    line.replace(QStringLiteral("\\n"), QStringLiteral(" "));
    for (QChar& c : line) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph || turnsDirection(c.unicode()))
            c = QLatin1Char(' ');
    }
    return line;
}

CallListModel::CallListModel(QObject* parent)
    : QAbstractTableModel(parent), m_homeCountry(contacts::DefaultHomeCountry) {}

void CallListModel::setHomeCountry(int callingCode) {
    if (callingCode == m_homeCountry)
        return;
    m_homeCountry = callingCode;
    if (m_count > 0)
        emit dataChanged(index(0, Rufnummer), index(m_count - 1, Rufnummer));
}

void CallListModel::setJournal(journal::Journal* journal) {
    m_journal = journal;
    reload();
}

void CallListModel::setFilterText(const QString& text) {
    m_filter.text = text.toStdString();
    reload();
}

void CallListModel::setOnlyMissed(bool only) {
    m_filter.onlyMissed = only;
    reload();
}

void CallListModel::reload() {
    beginResetModel();
    m_pages.clear();
    m_count = 0;
    m_problem.clear();
    if (m_journal) {
        // The first page is what the view asks for next; a filtered query counts the matches on the way, so
        // a keystroke in the filter costs one pass over the journal, not two.
        journal::QueryResult first = m_journal->Query(m_filter, 0, PageSize);
        journal::Result count{first.ok, first.error, first.matching};
        if (first && first.matching < 0)
            count = m_journal->Count(m_filter);
        if (count) {
            m_count = static_cast<int>(std::min<std::int64_t>(count.value, INT_MAX));
            m_pages[0] = std::move(first.calls);
        } else {
            m_problem = QString::fromStdString(count.error);
        }
    }
    endResetModel();
}

const std::vector<journal::Call>* CallListModel::page(std::size_t number) const {
    if (auto cached = m_pages.find(number); cached != m_pages.end())
        return &cached->second;
    if (!m_journal)
        return nullptr;
    journal::QueryResult rows = m_journal->Query(m_filter, number * PageSize, PageSize);
    if (!rows) {
        m_problem = QString::fromStdString(rows.error);
        return nullptr;
    }
    // The view asks for the rows around what it shows; a few pages are enough for scrolling back and forth.
    if (m_pages.size() >= CachedPages)
        m_pages.clear();
    return &(m_pages[number] = std::move(rows.calls));
}

std::optional<journal::Call> CallListModel::callAt(int row) const {
    if (row < 0 || row >= m_count)
        return std::nullopt;
    const std::vector<journal::Call>* rows = page(static_cast<std::size_t>(row) / PageSize);
    const std::size_t at = static_cast<std::size_t>(row) % PageSize;
    if (!rows || at >= rows->size())
        return std::nullopt;
    return (*rows)[at];
}

int CallListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_count;
}

int CallListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant CallListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::FontRole))
        return {};
    const int row = index.row();
    if (row < 0 || row >= m_count)
        return {};
    const std::vector<journal::Call>* rows = page(static_cast<std::size_t>(row) / PageSize);
    const std::size_t at = static_cast<std::size_t>(row) % PageSize;
    if (!rows || at >= rows->size())
        return {};
    const journal::Call& call = (*rows)[at];
    if (role == Qt::FontRole) {
        if (!m_unseen.contains(call.id))
            return {};
        QFont bold;
        bold.setBold(true);
        return bold;
    }
    const QString line = OneLineText(cellText(call, index.column(), m_homeCountry));
    if (role == Qt::DisplayRole)
        return line;
    if (line.trimmed().isEmpty())
        return {};
    // A tool tip is rich text when it looks like markup; escaped, a name such as "<b>x</b>" shows as typed.
    QString shown = line.left(ToolTipChars);
    if (line.size() > ToolTipChars)
        shown += QChar(0x2026);
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + shown.toHtmlEscaped() +
           QStringLiteral("</p>");
}

QVariant CallListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const char* const titles[ColumnCount] = {"Empfangen", "MSN", "Rufnummer", "Name",
                                                    "Ausgang",   "Typ", "Weg"};
    if (section < 0 || section >= ColumnCount)
        return {};
    return QString::fromLatin1(titles[section]);
}

void CallListModel::sort(int column, Qt::SortOrder order) {
    m_filter.column = sortColumn(column);
    m_filter.descending = order == Qt::DescendingOrder;
    reload();
}

} // namespace ringcast::client

#include "moc_calllistmodel.cpp"
