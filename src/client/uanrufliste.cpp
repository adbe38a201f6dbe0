#include "client/uanrufliste.h"

#include "client/calllistmodel.h"
#include "client/journalrecorder.h"
#include "client/umain.h"
#include "contacts/numbers.h"
#include "stage/settings.h"
#include "ui/errorreport.h"
#include "ui/named.h"
#include "ui/placement.h"
#include "ui/settingswrites.h"
#include "ui/system.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace ringcast::client {

namespace {

const QString CsvFilter = QStringLiteral("CSV-Dateien ( *.csv ) (*.csv);;Alle Dateien (*)");

// A step of the journal that did not work ends the user's action with the journal's sentence.
void check(bool ok, const std::string& error) {
    if (!ok)
        throw stage::FileIoError(error);
}

} // namespace

TAnrufliste::TAnrufliste(JournalRecorder& recorder, QWidget* parent)
    : QDialog(parent), m_recorder(recorder), m_model(new CallListModel(this)) {
    setObjectName(QStringLiteral("Anrufliste"));
    setWindowTitle(QStringLiteral("Anrufliste –") + ProgramTitle);
    resize(960, 420);

    m_notice = ::ui::Named(new QLabel(this), "Hinweis");
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setWordWrap(true);
    m_notice->hide();
    m_filter = ::ui::Named(new QLineEdit(this), "filter");
    m_filter->setPlaceholderText(QStringLiteral("Rufnummer oder Name suchen"));
    m_filter->setClearButtonEnabled(true);
    m_onlyMissed = ::ui::Named(new QCheckBox(QStringLiteral("nur verpasste"), this), "nur_verpasste");
    m_onlyMissed->setToolTip(QStringLiteral(
        "Nur Anrufe, von denen die Telefonanlage gemeldet hat, dass niemand sie angenommen hat."));

    m_view = ::ui::Named(new QTableView(this), "anrufe");
    m_view->setModel(m_model);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setWordWrap(false);
    m_view->setTextElideMode(Qt::ElideRight);
    m_view->verticalHeader()->hide();
    m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_view->horizontalHeader()->setStretchLastSection(true);
    m_view->horizontalHeader()->setSortIndicator(CallListModel::Empfangen, Qt::DescendingOrder);
    m_view->setSortingEnabled(true);
    sizeColumns();

    m_copy = ::ui::Named(new QAction(QStringLiteral("Nummer kopieren"), m_view), "NummerKopieren");
    m_copy->setShortcut(QKeySequence::Copy);
    m_copy->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_view->addAction(m_copy);
    m_view->setContextMenuPolicy(Qt::ActionsContextMenu);
    // The table copies the cell's text on Ctrl+C by itself; in a call list the number is what is wanted.
    m_view->installEventFilter(this);

    m_export = ::ui::Named(new QPushButton(QStringLiteral("Exportieren …"), this), "ExportButton");
    m_delete = ::ui::Named(new QPushButton(QStringLiteral("Löschen"), this), "LoeschenButton");
    m_clear = ::ui::Named(new QPushButton(QStringLiteral("Anrufliste leeren"), this), "LeerenButton");
    m_close = ::ui::Named(new QPushButton(QStringLiteral("Schließen"), this), "SchliessenButton");

    // Beside the list because it is about calls that come while nobody looks; stored as soon as it is chosen.
    auto* display = new QHBoxLayout;
    display->addWidget(new QLabel(QStringLiteral("Neue Anrufe anzeigen als:"), this));
    AnzeigeFenster = ::ui::Named(new QRadioButton(QStringLiteral("Fenster"), this), "AnzeigeFenster");
    AnzeigeMitteilung =
        ::ui::Named(new QRadioButton(QStringLiteral("Mitteilung"), this), "AnzeigeMitteilung");
    AnzeigeBeides = ::ui::Named(new QRadioButton(QStringLiteral("beides"), this), "AnzeigeBeides");
    AnzeigeFenster->setToolTip(QStringLiteral("Jeder Anruf öffnet das Anruffenster."));
    AnzeigeMitteilung->setToolTip(QStringLiteral(
        "Jeder Anruf erscheint als Mitteilung des Desktops, ohne die Arbeit zu unterbrechen."));
    AnzeigeBeides->setToolTip(QStringLiteral("Mitteilung des Desktops und Anruffenster."));
    auto* choices = new QButtonGroup(this);
    for (QRadioButton* choice : {AnzeigeFenster, AnzeigeMitteilung, AnzeigeBeides}) {
        choices->addButton(choice);
        display->addWidget(choice);
    }
    display->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_export);
    buttons->addWidget(m_delete);
    buttons->addWidget(m_clear);
    buttons->addStretch(1);
    buttons->addWidget(m_close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_notice);
    auto* search = new QHBoxLayout;
    search->addWidget(m_filter, 1);
    search->addWidget(m_onlyMissed);
    layout->addLayout(search);
    layout->addWidget(m_view, 1);
    layout->addLayout(display);
    layout->addLayout(buttons);

    connect(m_filter, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_model->setFilterText(text);
        showState();
    });
    connect(m_onlyMissed, &QCheckBox::toggled, this, [this](bool only) {
        m_model->setOnlyMissed(only);
        showState();
    });
    connect(m_copy, &QAction::triggered, this,
            [this] { ui::ReportErrors([this] { NummerKopierenClick(); }); });
    connect(m_export, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { ExportClick(); }); });
    connect(m_delete, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { LoeschenClick(); }); });
    connect(m_clear, &QPushButton::clicked, this, [this] { ui::ReportErrors([this] { LeerenClick(); }); });
    connect(m_close, &QPushButton::clicked, this, &QDialog::close);
    m_recorder.onRecorded([this] { callRecorded(); });
    // clicked, not toggled: only the user's choice is stored, not the window showing what is stored.
    connect(AnzeigeFenster, &QRadioButton::clicked, this, [this] { displayChosen(CallDisplay::Fenster); });
    connect(AnzeigeMitteilung, &QRadioButton::clicked, this,
            [this] { displayChosen(CallDisplay::Mitteilung); });
    connect(AnzeigeBeides, &QRadioButton::clicked, this, [this] { displayChosen(CallDisplay::Beides); });

    new ui::PlacementKeeper(this, ui::PlacementKeeper::Mode::RestoreAndSave);
}

TAnrufliste::~TAnrufliste() = default;

bool TAnrufliste::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_view &&
        (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        if (event->type() == QEvent::KeyPress && m_copy->isEnabled())
            ui::ReportErrors([this] { NummerKopierenClick(); });
        event->accept();
        return event->type() == QEvent::KeyPress;
    }
    return QDialog::eventFilter(watched, event);
}

void TAnrufliste::sizeColumns() {
    // Sized by the widest text a column can hold rather than by the rows shown: the list pages through a
    // journal of up to 100,000 calls, and a width that changes with every scroll would make it jump.
    // The calls nobody has seen yet are bold, and bold is wider.
    QFont bold = m_view->font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    QHeaderView* header = m_view->horizontalHeader();
    const int padding = 2 * m_view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_view) + 12;
    const auto widest = [&](int column, std::initializer_list<const char*> samples) {
        int width = header->sectionSizeHint(column);
        for (const char* sample : samples)
            width = std::max(width, metrics.horizontalAdvance(QString::fromUtf8(sample)) + padding);
        m_view->setColumnWidth(column, width);
    };
    widest(CallListModel::Empfangen, {"00.00.0000 00:00:00"});
    widest(CallListModel::Msn, {"000000000"});
    widest(CallListModel::Rufnummer, {"+00 000 00000000"});
    widest(CallListModel::Name, {"Erika Mustermann-Schmidt"});
    widest(CallListModel::Ausgang, {"anderswo angenommen"});
    widest(CallListModel::Typ, {"telephony"});
    widest(CallListModel::Weg, {"MQTT"});
}

void TAnrufliste::laden() {
    m_model->setHomeCountry(contacts::HomeCountryFromSetting(ui::ReadSettingOrDefault("anrufliste", "land")));
    m_display = ReadCallDisplay();
    AnzeigeFenster->setChecked(m_display == CallDisplay::Fenster);
    AnzeigeMitteilung->setChecked(m_display == CallDisplay::Mitteilung);
    AnzeigeBeides->setChecked(m_display == CallDisplay::Beides);
}

void TAnrufliste::displayChosen(CallDisplay display) {
    m_display = display;
    ui::ReportErrors([display] { WriteCallDisplay(display); });
    emit displayChanged();
}

void TAnrufliste::oeffnen() {
    m_model->setUnseen({});
    m_model->setJournal(m_recorder.journal());
    takeUnseen();
    m_model->reload();
    showState();
    show();
    raise();
    activateWindow();
}

void TAnrufliste::takeUnseen() {
    journal::Journal* journal = m_recorder.journal();
    if (journal) {
        // Only the ids: the bold rows are found by id, and a journal that nobody looked at for long may hold
        // a hundred thousand unseen calls.
        const journal::IdsResult unseen = journal->UnseenIds();
        if (unseen && !unseen.ids.empty()) {
            std::set<std::int64_t> bold = m_model->unseen();
            bold.insert(unseen.ids.begin(), unseen.ids.end());
            m_model->setUnseen(std::move(bold));
        }
    }
    m_recorder.markAllSeen();
}

void TAnrufliste::callRecorded() {
    if (!isVisible())
        return;
    takeUnseen();
    m_model->reload();
    showState();
}

void TAnrufliste::showState() {
    const bool available = m_recorder.journal() != nullptr;
    QString notice;
    if (!available)
        notice = QStringLiteral("Die Anrufliste ist nicht verfügbar. ") +
                 QString::fromStdString(m_recorder.unavailableReason());
    else if (!m_model->problem().isEmpty())
        notice = m_model->problem();
    m_notice->setText(notice);
    m_notice->setVisible(!notice.isEmpty());
    for (QWidget* control :
         {static_cast<QWidget*>(m_filter), static_cast<QWidget*>(m_onlyMissed),
          static_cast<QWidget*>(m_export), static_cast<QWidget*>(m_delete), static_cast<QWidget*>(m_clear)})
        control->setEnabled(available);
    m_copy->setEnabled(available);
}

void TAnrufliste::ExportClick() {
    journal::Journal* journal = m_recorder.journal();
    if (!journal)
        return;
    const QString file = ui::AskSaveFileName(this, CsvFilter);
    if (file.isEmpty())
        return;
    // The rows as shown: the same filter and order, all of them, not only the pages read so far.
    const journal::QueryResult rows = journal->Query(m_model->filter());
    check(rows.ok, rows.error);
    const stage::FileResult saved =
        stage::WriteChosenFile(QFile::encodeName(file).toStdString(), journal::ToCsv(rows.calls));
    check(saved.ok, saved.error);
}

void TAnrufliste::LoeschenClick() {
    journal::Journal* journal = m_recorder.journal();
    if (!journal)
        return;
    std::vector<std::int64_t> ids;
    for (const QModelIndex& row : m_view->selectionModel()->selectedRows())
        if (std::optional<journal::Call> call = m_model->callAt(row.row()))
            ids.push_back(call->id);
    if (ids.empty())
        return;
    const journal::Result deleted = journal->Delete(ids);
    m_model->reload();
    showState();
    check(deleted.ok, deleted.error);
}

void TAnrufliste::LeerenClick() {
    journal::Journal* journal = m_recorder.journal();
    if (!journal)
        return;
    if (!ui::AskQuestion(this, windowTitle(),
                         QStringLiteral("Alle Anrufe aus der Anrufliste löschen? Das kann nicht rückgängig "
                                        "gemacht werden.")))
        return;
    const journal::Result cleared = journal->Clear();
    m_model->setUnseen({});
    m_model->reload();
    showState();
    check(cleared.ok, cleared.error);
}

void TAnrufliste::NummerKopierenClick() {
    QModelIndex current = m_view->currentIndex();
    const QModelIndexList selected = m_view->selectionModel()->selectedRows();
    if (!selected.isEmpty() &&
        (!current.isValid() || !m_view->selectionModel()->isRowSelected(current.row())))
        current = selected.first();
    if (!current.isValid())
        return;
    if (std::optional<journal::Call> call = m_model->callAt(current.row()))
        QGuiApplication::clipboard()->setText(QString::fromStdString(call->caller));
}

} // namespace ringcast::client

#include "moc_uanrufliste.cpp"
