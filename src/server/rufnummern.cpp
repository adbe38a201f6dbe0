/*
 * Shows phone book lines as a list whose delegate paints each one in up to four columns aligned
 * with a separate header. The model keeps whole lines as Windows-1252 bytes and converts them when
 * asked; the delegate fetches the raw line, splits it and takes positions and widths from the
 * header.
 */
#include "server/rufnummern.h"

#include "server/phonebook.h"
#include "ui/codepage.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>

namespace ringcast::server {

int RufnummernModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: an existing row has no children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant RufnummernModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(m_rows.size()))
        return {};
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return ui::FromCp1252(m_rows[static_cast<std::size_t>(index.row())]);
    return {};
}

void RufnummernModel::setRows(LineList rows) {
    // Views drop their indexes and selection on a reset, so none of them points into the old rows.
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

void RufnummernModel::appendRow(std::string_view row) {
    // The new row's index is the size before the insertion: with three rows it is 3. Views must be
    // told before the list grows.
    int at = static_cast<int>(m_rows.size());
    beginInsertRows(QModelIndex(), at, at);
    m_rows.push_back(row);
    endInsertRows();
}

void RufnummernModel::removeRowAt(int row) {
    // Returns before beginRemoveRows, which must always be paired with endRemoveRows.
    if (row < 0 || row >= static_cast<int>(m_rows.size()))
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_rows.erase(static_cast<std::size_t>(row));
    endRemoveRows();
}

RufnummernDelegate::RufnummernDelegate(QHeaderView* header, int rowHeight, QObject* parent)
    : QStyledItemDelegate(parent), m_header(header), m_rowHeight(rowHeight) {}

QSize RufnummernDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    return {m_header->length(), m_rowHeight};
}

void RufnummernDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    const bool selected = option.state & QStyle::State_Selected;
    const bool enabled = option.state & QStyle::State_Enabled;
    const QPalette& palette = option.palette;

    QRect row = option.rect;
    // Fills at least the header's full length: a 400 pixel item under a 600 pixel header is
    // painted 600 wide.
    row.setWidth(std::max(row.width(), m_header->length()));
    painter->save();
    // The Active group keeps the selection colour the same when the window loses focus.
    painter->fillRect(row, selected ? palette.brush(QPalette::Active, QPalette::Highlight)
                                    : palette.brush(QPalette::Base));
    QColor textColour = !enabled   ? palette.color(QPalette::Disabled, QPalette::Text)
                        : selected ? palette.color(QPalette::Active, QPalette::HighlightedText)
                                   : palette.color(QPalette::Active, QPalette::Text);
    painter->setPen(textColour);
    painter->setFont(option.font);

    // The cast is unchecked, so the view must use a RufnummernModel directly, not through a proxy.
    const auto* model = static_cast<const RufnummernModel*>(index.model());
    std::vector<std::string> fields = SplitRowFields(model->rows()[static_cast<std::size_t>(index.row())]);
    for (int column = 0; column < 4 && column < m_header->count(); ++column) {
        if (static_cast<std::size_t>(column) >= fields.size())
            break;
        // sectionPosition ignores scrolling, while the item's left edge includes it: left -50 and
        // position 120 give 70.
        QRect cell(option.rect.left() + m_header->sectionPosition(column), option.rect.top(),
                   m_header->sectionSize(column), option.rect.height());
        // Replaces the previous column's clip, so long text is cut at its own column's edge.
        painter->setClipRect(cell);
        painter->drawText(cell.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                          ui::FromCp1252(fields[static_cast<std::size_t>(column)]));
    }
    painter->restore();
}

} // namespace ringcast::server

#include "moc_rufnummern.cpp"
