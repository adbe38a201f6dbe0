#include "server/UTelefonbuch.h"

#include "server/contactbook.h"
#include "server/phonebook.h"
#include "server/rufnummern.h"
#include "server/serverlog.h"
#include "stage/settings.h"
#include "stage/text.h"
#include "ui/codepage.h"
#include "ui/dialogfooter.h"
#include "ui/errorreport.h"
#include "ui/fueber.h"
#include "ui/placement.h"
#include "ui/singleline.h"
#include "ui/system.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStatusBar>
#include <filesystem>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ringcast::server {
namespace {

constexpr int ColumnWidths[4] = {40, 65, 88, 140};
constexpr int ListLeft = 8;
constexpr int ListTop = 58;

// Loading a large book frees a lot at once (the previous list and table, the file's text); glibc keeps
// such memory in the process unless asked, so a server running for months would hold its peak for good.
void releaseFreedHeap() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace

std::string TForm3::PhoneBookPath() {
    return stage::ProgramBasePath() + "tel";
}

TForm3::TForm3(ServerLog& log, PhoneBookIndex& index, QWidget* parent)
    : QDialog(parent, ui::FixedWindowFlags()), m_log(log), m_index(index),
      m_indexWrites(std::make_shared<IndexWrites>()) {
    setObjectName(QStringLiteral("Form3"));
    setFixedSize(440, 300);

    // Labels and fields stand above the list's columns.
    const QString captions[4] = {QStringLiteral("Land"), QStringLiteral("Vorwahl"),
                                 QStringLiteral("Rufnummer"), QStringLiteral("Anrufer")};
    const QString names[4] = {QStringLiteral("land"), QStringLiteral("vorwahl"), QStringLiteral("rufnummer"),
                              QStringLiteral("anrufer")};
    QLineEdit* fields[4];
    int x = ListLeft;
    for (int i = 0; i < 4; ++i) {
        auto* label = new QLabel(captions[i], this);
        label->setObjectName(QStringLiteral("Label%1").arg(i + 1));
        label->setGeometry(x, 4, ColumnWidths[i], 18);
        fields[i] = new QLineEdit(this);
        fields[i]->setObjectName(names[i]);
        fields[i]->setGeometry(x, 22, ColumnWidths[i] - 3, 26);
        ui::KeepOnOneLine(fields[i]); // each field becomes part of one line of the phone book file
        x += ColumnWidths[i];
    }
    m_land = fields[0];
    m_vorwahl = fields[1];
    m_rufnummer = fields[2];
    m_anrufer = fields[3];

    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("rufnummern"));
    m_list->setGeometry(ListLeft, ListTop, 350, 212);
    m_list->setUniformItemSizes(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_model = new RufnummernModel(this);
    m_list->setModel(m_model);

    // The header control only carries the column widths; it has no height of its own.
    m_header = new QHeaderView(Qt::Horizontal, this);
    m_header->setObjectName(QStringLiteral("HeaderControl1"));
    auto* columns = new QStandardItemModel(0, 4, m_header);
    m_header->setModel(columns);
    for (int i = 0; i < 4; ++i)
        m_header->resizeSection(i, ColumnWidths[i]);
    m_header->setGeometry(ListLeft, ListTop, 333, 0);
    m_header->setFixedHeight(0);

    // At least the row height the list always had, more when the font needs it.
    int rowHeight = std::max(13, m_list->fontMetrics().height() + 2);
    m_list->setItemDelegate(new RufnummernDelegate(m_header, rowHeight, m_list));

    m_add = new QPushButton(QStringLiteral("Add"), this);
    m_add->setObjectName(QStringLiteral("AddButton"));
    m_add->setGeometry(362, 21, 72, 28);
    m_delete = new QPushButton(QStringLiteral("Delete"), this);
    m_delete->setObjectName(QStringLiteral("DeleteButton"));
    m_delete->setGeometry(362, ListTop, 72, 28);
    m_ok = new QPushButton(QStringLiteral("Ok"), this);
    m_ok->setObjectName(QStringLiteral("OkButton"));
    m_ok->setGeometry(362, 208, 72, 28);
    m_abbrechen = new QPushButton(QStringLiteral("Abbrechen"), this);
    m_abbrechen->setObjectName(QStringLiteral("AbbrechenButton"));
    m_abbrechen->setGeometry(362, 242, 72, 28);

    m_status = ui::MakeStatusLine(this);
    m_status->setGeometry(0, 278, 440, 22);

    connect(m_list, &QListView::clicked, this,
            [this](const QModelIndex& i) { ui::ReportErrors([&] { rufnummernClick(i.row()); }); });
    connect(m_add, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { AddClick(); }); });
    connect(m_delete, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { DeleteClick(); }); });
    connect(m_ok, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { OkClick(); }); });
    connect(m_abbrechen, &QPushButton::clicked, this,
            [this] { ui::ReportErrors([this] { AbbrechenClick(); }); });

    new ui::PlacementKeeper(this, ui::PlacementKeeper::Mode::RestoreAndSave);
}

const LineList& TForm3::rows() const {
    return m_model->rows();
}

void TForm3::replaceRows(LineList rows) {
    m_model->setRows(std::move(rows));
}

void TForm3::saveRows(bool deleteWhenEmpty) {
    WriteLinesFile(PhoneBookPath(), m_model->rows(), deleteWhenEmpty, stage::FileAccess::Personal);
}

QString TForm3::statusText() const {
    return m_status->currentMessage();
}

void TForm3::setStatus(const QString& text) {
    ui::ShowStatus(m_status, text);
}

void TForm3::laden() {
    setStatus(QString());
    m_land->clear();
    m_vorwahl->clear();
    m_rufnummer->clear();
    m_anrufer->clear();
    m_model->setRows({});

    LinesFile file = ReadLinesFile(PhoneBookPath());
    if (file.status == LinesFile::Status::Missing) {
        if (m_log.debugOn())
            m_log.loggen(QStringLiteral("Kein Telefonbuch gefunden."));
        // Without contacts the previous index stays, so lookups keep answering from it; with synced
        // contacts the index holds those.
        if (std::error_code ec; std::filesystem::exists(ContactsFilePath(), ec))
            rebuildIndex({});
        return;
    }
    if (file.status == LinesFile::Status::Unreadable) {
        m_log.loggen(QStringLiteral("! Das Telefonbuch konnte nicht geöffnet werden."));
        return;
    }
    m_model->setRows(std::move(file.lines));
    rebuildIndex(m_model->rows());
    releaseFreedHeap();
    if (m_log.debugOn())
        m_log.loggen(QStringLiteral("Das Telefonbuch wurde geladen."));
}

void TForm3::kontakteUebernehmen() {
    LinesFile file = ReadLinesFile(PhoneBookPath());
    // A phone book that cannot be read now keeps the index it gave: its names must not vanish.
    if (file.status == LinesFile::Status::Unreadable)
        return;
    rebuildIndex(file.lines);
    releaseFreedHeap();
}

void TForm3::rebuildIndex(const LineList& phoneBook) {
    LinesFile synced = ReadLinesFile(ContactsFilePath());
    if (synced.status == LinesFile::Status::Unreadable)
        m_log.loggen(QStringLiteral("! Die Kontakte konnten nicht geöffnet werden."));
    std::lock_guard lock(m_indexWrites->mutex);
    ++m_indexWrites->generation;
    if (synced.lines.empty())
        m_index.rebuild(phoneBook);
    else
        m_index.rebuild(WithSyncedEntries(phoneBook, synced.lines));
}

std::string TForm3::indexPath() const {
    return m_index.path();
}

void TForm3::indexUebernehmen(PhoneBookIndex&& built, std::uint64_t generation) {
    {
        std::lock_guard lock(m_indexWrites->mutex);
        if (m_indexWrites->generation == generation) {
            m_index = std::move(built);
            return;
        }
    }
    kontakteUebernehmen();
}

void TForm3::rufnummernClick(int row) {
    if (row < 0 || row >= static_cast<int>(m_model->rows().size()))
        return;
    EntryFields f = SplitEntryLineForEditor(m_model->rows()[static_cast<std::size_t>(row)]);
    m_land->setText(ui::FromCp1252(f.land));
    m_vorwahl->setText(ui::FromCp1252(f.vorwahl));
    m_rufnummer->setText(ui::FromCp1252(f.rufnummer));
    m_anrufer->setText(ui::FromCp1252(f.anrufer));
}

bool TForm3::checkNumber(QLineEdit* field, int low, int high, const QString& message) {
    stage::IntParse number = stage::TextToInt(ui::ToCp1252(field->text()));
    if (!number.valid || number.value < low || number.value > high) {
        setStatus(message);
        ui::Beep();
        return false;
    }
    field->setText(QString::number(number.value));
    return true;
}

void TForm3::AddClick() {
    if (!checkNumber(m_land, 1, 255, QStringLiteral(" Landesvorwahl fehlerhaft.")) ||
        !checkNumber(m_vorwahl, 1, 999999, QStringLiteral(" Ortsvorwahl fehlerhaft.")) ||
        !checkNumber(m_rufnummer, 1, 99999998, QStringLiteral(" Rufnummer fehlerhaft.")))
        return;
    m_anrufer->setText(ui::FromCp1252(EncodeQuotes(ui::ToCp1252(m_anrufer->text()))));
    if (m_anrufer->text().isEmpty()) {
        setStatus(QStringLiteral(" Anrufername fehlerhaft."));
        ui::Beep();
        return;
    }
    m_model->appendRow(EntryLine({ui::ToCp1252(m_land->text()), ui::ToCp1252(m_vorwahl->text()),
                                  ui::ToCp1252(m_rufnummer->text()), ui::ToCp1252(m_anrufer->text())}));
    setStatus(QStringLiteral(" Hinzugefügt."));
}

void TForm3::DeleteClick() {
    QModelIndexList selected = m_list->selectionModel()->selectedRows();
    if (selected.isEmpty())
        return;
    m_model->removeRowAt(selected.first().row());
    // Qt moves the selection on to the next row; a second Delete would remove an entry the user never chose.
    m_list->selectionModel()->clear();
}

void TForm3::OkClick() {
    // A failed write goes to the error report and leaves the window open with the user's rows.
    saveRows(true);
    if (m_log.debugOn())
        m_log.loggen(QStringLiteral("Rufnummern gespeichert."));
    accept();
}

void TForm3::AbbrechenClick() {
    reject();
}

} // namespace ringcast::server

#include "moc_UTelefonbuch.cpp"
