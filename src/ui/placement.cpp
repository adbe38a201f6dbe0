#include "ui/placement.h"

#include "stage/settings.h"
#include "stage/text.h"
#include "ui/codepage.h"
#include "ui/errorreport.h"
#include "ui/settingswrites.h"

#include <QEvent>
#include <QWidget>

namespace ringcast::ui {
namespace {

std::string sectionOf(QWidget* window) {
    return stage::WindowSection(ToCp1252(window->objectName()));
}

} // namespace

void RestoreWindowPosition(QWidget* window) {
    // Runs in an event filter: a settings file that cannot be read leaves the window where it is.
    const std::string section = sectionOf(window);
    int left = stage::StoredOrCurrent(ReadSettingOrDefault(section, "CoordX"), window->x());
    window->move(left, window->y());
    int top = stage::StoredOrCurrent(ReadSettingOrDefault(section, "CoordY"), window->y());
    window->move(window->x(), top);
}

void SaveWindowPosition(QWidget* window) {
    const std::string section = sectionOf(window);
    SettingsWrites writes;
    writes.write(section, "CoordX", stage::IntToText(window->x()));
    writes.write(section, "CoordY", stage::IntToText(window->y()));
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
