#pragma once
// The foot of the newer settings windows: OK and Abbrechen on the right (objectNames OkButton and
// AbbrechenButton) and below them a status bar (StatusBar1) that says what keeps the window open.
class QHBoxLayout;
class QPushButton;
class QString;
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

// The status line of a settings window (objectName StatusBar1), for the windows that place it themselves.
QStatusBar* MakeStatusLine(QWidget* dialog);
// Shows text in a window's status line; an empty text clears it.
void ShowStatus(QStatusBar* status, const QString& text);

} // namespace ringcast::ui
