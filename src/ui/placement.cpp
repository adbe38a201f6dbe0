#include "ui/placement.h"

#include "stage/settings.h"
#include "stage/text.h"
#include "ui/codepage.h"
#include "ui/errorreport.h"
#include "ui/settingswrites.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace ringcast::ui {
namespace {

std::string sectionOf(QWidget* window) {
    return stage::WindowSection(ToCp1252(window->objectName()));
}

// Puts the window's frame, title bar included, with its top left corner at the point: the corner that
// SaveWindowPosition stores. Runs while the window is about to be mapped. Two things go wrong with a plain
// move there. Before the window manager has framed a window (its first show) Qt takes the point for the
// client area's corner, so the window comes up lower by its title bar and creeps up by as much at every
// start: the native window is given its frame's position instead, and the window manager itself puts the
// frame there. And a move to where Qt thinks the window already is tells the window manager nothing, so a
// window coming back from a dialog or the tray would be placed anew, wherever the manager finds room: the
// native window is given its place again, as Qt has worked it out from the frame it knows.
void moveFrameTo(QWidget* window, QPoint corner) {
    const bool frameKnown = window->frameGeometry() != window->geometry();
    window->move(corner);
    QWindow* handle = window->windowHandle();
    if (!handle)
        return;
    if (frameKnown)
        handle->setPosition(window->geometry().topLeft());
    else
        handle->setFramePosition(corner);
}

// A title bar as high as most are, and how much of it must lie on a screen for the user to get hold of it
// and drag the window: half of its height (so a frame a few pixels above the top edge, as a maximized
// window on another system leaves it, still counts) over a short stretch of its width.
constexpr long long TitleHeight = 20;
constexpr long long ReachableTitleHeight = 10;
constexpr long long ReachableTitleWidth = 40;

// Whether a frame of the window's width with its top left corner there would show enough of its title bar
// on one of the screens. In 64 bits: a stored corner may be anywhere up to the limits of an int.
bool titleBarReachable(QWidget* window, QPoint corner) {
    const long long left = corner.x(), top = corner.y();
    const long long right = left + std::max(window->frameGeometry().width(), 1);
    const long long bottom = top + TitleHeight;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->geometry();
        const long long overlapWidth =
            std::min<long long>(right, static_cast<long long>(area.x()) + area.width()) -
            std::max<long long>(left, area.x());
        const long long overlapHeight =
            std::min<long long>(bottom, static_cast<long long>(area.y()) + area.height()) -
            std::max<long long>(top, area.y());
        if (overlapWidth >= std::min(ReachableTitleWidth, right - left) &&
            overlapHeight >= ReachableTitleHeight)
            return true;
    }
    return false;
}

// Set on a window once it has been placed: later shows keep the place the user left it at. A window that the
// program itself moved before keeps that place, as Qt's own dialogs do.
constexpr char PlacedProperty[] = "ringcastPlaced";

// The window a dialog belongs to: its parent's, or else the program's main window once it has been on the
// screen, also while it has made way for the dialog (its place is kept meanwhile). A main window belongs to
// none: the window manager places it.
QWidget* ownerOf(QWidget* window) {
    if (QWidget* parent = window->parentWidget())
        return parent->window();
    for (QWidget* candidate : QApplication::topLevelWidgets()) {
        if (candidate != window && qobject_cast<QMainWindow*>(candidate) && !candidate->isMinimized() &&
            (candidate->isVisible() || candidate->property(PlacedProperty).toBool()))
            return candidate;
    }
    return nullptr;
}

// Puts the frame of a window that is shown for the first time in the middle of its owner's frame (of the
// screen when it has none), wholly on the owner's screen. The window manager has not framed the window yet:
// its frame is taken to be as much larger than its client area as the owner's, which the same window manager
// framed, and the client area is placed (Qt may place a window that its layout sizes anew while it shows it,
// and then it takes the point for the client area's corner). A dialog gets a place of its own from the
// program, so that it comes back there at its next show, and a window manager keeps a dialog's own place:
// without this one it is the screen's top left corner, where the title bar is off the screen.
void centreOnOwner(QWidget* window, QWidget* owner) {
    QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const QRect around = owner ? owner->frameGeometry() : available;
    // Where the platform knows the frame already, a move places the frame itself.
    const bool frameKnown = window->frameGeometry() != window->geometry();
    const QSize decoration = frameKnown ? window->frameGeometry().size() - window->size()
                             : owner    ? around.size() - owner->geometry().size()
                                        : QSize(0, 0);
    const QPoint clientOffset =
        frameKnown || !owner ? QPoint(0, 0) : owner->geometry().topLeft() - around.topLeft();
    const QSize frame = window->size() + decoration;
    const int left = around.x() + (around.width() - frame.width()) / 2;
    const int top = around.y() + (around.height() - frame.height()) / 2;
    const auto within = [](int edge, int low, int room) { return std::max(low, std::min(edge, low + room)); };
    window->move(QPoint(within(left, available.x(), available.width() - frame.width()),
                        within(top, available.y(), available.height() - frame.height())) +
                 clientOffset);
}

// Where the window's frame stands. Qt learns a frame from the window manager a moment after the window was
// mapped, so a window closed at once (by a script, or a quick Esc on a busy machine) may not know its own
// yet, and its position is then its client area's: the frame of its owner, which the same window manager
// framed, tells how far the frame reaches beyond it, as when the window was centred.
QPoint frameCorner(QWidget* window) {
    if (window->frameGeometry() != window->geometry())
        return window->pos();
    QWidget* owner = qobject_cast<QMainWindow*>(window) ? nullptr : ownerOf(window);
    if (!owner || owner->frameGeometry() == owner->geometry())
        return window->pos();
    return window->geometry().topLeft() - (owner->geometry().topLeft() - owner->frameGeometry().topLeft());
}

} // namespace

void RestoreWindowPosition(QWidget* window) {
    // Runs in an event filter: a settings file that cannot be read leaves the window where it is.
    const std::string section = sectionOf(window);
    const std::string storedLeft = ReadSettingOrDefault(section, "CoordX");
    const std::string storedTop = ReadSettingOrDefault(section, "CoordY");
    const QPoint current = window->pos();
    const QPoint corner(stage::StoredOrCurrent(storedLeft, current.x()),
                        stage::StoredOrCurrent(storedTop, current.y()));
    // Against a current edge of 0 the rule gives 0 exactly for a value that does not count. With no value
    // that counts, and where the user could not get hold of the window at the stored place (a screen that
    // is gone, a title bar above the top edge), the window stays where it is, or where the window manager
    // puts it when it is shown for the first time; the next save stores where the user sees it.
    const bool stored =
        stage::StoredOrCurrent(storedLeft, 0) != 0 || stage::StoredOrCurrent(storedTop, 0) != 0;
    const bool first = !window->property(PlacedProperty).toBool();
    window->setProperty(PlacedProperty, true);
    if (stored && titleBarReachable(window, corner))
        moveFrameTo(window, corner);
    else if (first && !qobject_cast<QMainWindow*>(window) && !window->testAttribute(Qt::WA_Moved))
        centreOnOwner(window, ownerOf(window));
    else
        window->move(current); // makes the place the program's own: a dialog is not centred anew at each show
}

void SaveWindowPosition(QWidget* window) {
    const std::string section = sectionOf(window);
    const QPoint corner = frameCorner(window);
    SettingsWrites writes;
    writes.write(section, "CoordX", stage::IntToText(corner.x()));
    writes.write(section, "CoordY", stage::IntToText(corner.y()));
}

PlacementKeeper::PlacementKeeper(QWidget* window, Mode mode)
    : QObject(window), m_window(window), m_mode(mode) {
    window->installEventFilter(this);
}

bool PlacementKeeper::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window) {
        // Only the window's own show and hide count, not those that come with minimizing by the desktop.
        // Nothing may escape into the show or hide that Qt is in the middle of.
        if (event->type() == QEvent::Show && !event->spontaneous())
            ReportErrors([this] { RestoreWindowPosition(m_window); });
        else if (event->type() == QEvent::Hide && !event->spontaneous() && m_mode == Mode::RestoreAndSave)
            ReportErrors([this] { SaveWindowPosition(m_window); });
    }
    return QObject::eventFilter(watched, event);
}

} // namespace ringcast::ui

#include "moc_placement.cpp"
