#pragma once
// Window placement kept in the settings file, section "Window->" + the window's objectName.
#include <QObject>

class QWidget;

namespace ringcast::ui {

// Moves the window's frame to its stored left and top edge; a missing, invalid or 0 value keeps the current
// one. A place where the window's title bar would not be on any screen keeps the window where it is. Without
// a stored place, a window other than a main window is centred on the main window (or on its parent) at its
// first show, wholly on the screen, and keeps its place at every later one.
void RestoreWindowPosition(QWidget* window);
// Stores the left edge ("CoordX") and then the top edge ("CoordY") of the window's frame.
void SaveWindowPosition(QWidget* window);

// Restores a window's position whenever it is shown and, if asked, saves it whenever it is hidden.
class PlacementKeeper : public QObject {
    Q_OBJECT
public:
    enum class Mode { RestoreOnly, RestoreAndSave };
    PlacementKeeper(QWidget* window, Mode mode);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_window;
    Mode m_mode;
};

} // namespace ringcast::ui
