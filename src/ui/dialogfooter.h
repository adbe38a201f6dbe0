#pragma once
// The foot of the newer settings windows: OK and Abbrechen on the right (objectNames OkButton and
// AbbrechenButton) and below them a status bar (StatusBar1) that says what keeps the window open.
class QHBoxLayout;
class QPushButton;
class QStatusBar;
class QWidget;

namespace ringcast::ui {

struct DialogFooter {
    QPushButton* ok;
    QPushButton* abbrechen;
    QHBoxLayout* buttons; // a stretch, OK, Abbrechen: a window may put buttons of its own in front
    QStatusBar* status;
};

DialogFooter MakeDialogFooter(QWidget* dialog);

} // namespace ringcast::ui
