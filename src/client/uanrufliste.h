#pragma once
// The client's call list window: the calls of the journal, newest first, and how new calls are announced.
#include "client/calldisplay.h"

#include <QDialog>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableView;

namespace ringcast::client {

class CallListModel;
class JournalRecorder;

// TAnrufliste (objectName "Anrufliste"), from System/Anrufliste or the tray's menu; not modal, so it can
// stay open beside the popups. Opening it marks every call as seen; the calls that nobody had seen are
// bold for as long as it stays open, and calls that come meanwhile appear at once (bold as well).
class TAnrufliste : public QDialog {
    Q_OBJECT
public:
    explicit TAnrufliste(JournalRecorder& recorder, QWidget* parent = nullptr);
    ~TAnrufliste() override;

    // Reads how new calls are to be announced ([anrufliste] anzeige).
    void laden();
    CallDisplay display() const { return m_display; }

    // Shows the window (or brings it to the front) with the journal as it is now.
    void oeffnen();

    CallListModel& model() const { return *m_model; }
    QTableView* view() const { return m_view; }

    void ExportClick();
    void LoeschenClick();
    void LeerenClick();
    void NummerKopierenClick();

    QRadioButton* AnzeigeFenster;
    QRadioButton* AnzeigeMitteilung;
    QRadioButton* AnzeigeBeides;

signals:
    // The user chose another way to announce calls; it is stored already.
    void displayChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The calls nobody has seen become bold here and count as seen from now on.
    void takeUnseen();
    void callRecorded();
    void showState();
    void displayChosen(CallDisplay display);
    // Each column as wide as what it shows (its header too), the name within bounds.
    void sizeColumns();

    JournalRecorder& m_recorder;
    CallListModel* m_model;
    QLabel* m_notice;
    QLineEdit* m_filter;
    QCheckBox* m_onlyMissed;
    QTableView* m_view;
    QAction* m_copy;
    QPushButton* m_export;
    QPushButton* m_delete;
    QPushButton* m_clear;
    QPushButton* m_close;
    CallDisplay m_display = CallDisplay::Fenster;
};

} // namespace ringcast::client
