#pragma once
// The phone book editor's list: the rows as Windows-1252 lines, drawn in four columns.
#include "server/linelist.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <string>
#include <vector>

class QHeaderView;

namespace ringcast::server {

// The rows of the list `rufnummern`: exactly the phone book file's lines, in order.
class RufnummernModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const LineList& rows() const { return m_rows; }
    void setRows(LineList rows);
    void appendRow(std::string_view row);
    void removeRowAt(int row);

private:
    LineList m_rows;
};

// Draws a row's four comma-separated, quoted fields each clipped to its column of the header control;
// fields beyond the fourth are not drawn.
class RufnummernDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    RufnummernDelegate(QHeaderView* header, int rowHeight, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QHeaderView* m_header;
    int m_rowHeight;
};

} // namespace ringcast::server
