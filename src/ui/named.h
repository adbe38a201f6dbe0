#pragma once
// Widgets get object names so that tests (and a look with a widget inspector) can find them.
#include <QString>

namespace ui {

template <typename T> T* Named(T* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

} // namespace ui
