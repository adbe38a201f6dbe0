#pragma once
// Small services of the desktop that tests must replace: the system beep, modal message boxes and the
// file-open/file-save dialogs. Each has a default that talks to the desktop; tests install their own.
#include <QString>
#include <functional>

class QWidget;

namespace ringcast::ui {

// The system beep (QApplication::beep by default).
void Beep();
void SetBeepHandler(std::function<void()> handler); // empty: the default again

// A modal message box with an OK button (QMessageBox by default).
using MessageBoxHandler = std::function<void(QWidget* parent, const QString& title, const QString& text)>;
void ShowMessageBox(QWidget* parent, const QString& title, const QString& text);
void SetMessageBoxHandler(MessageBoxHandler handler);

// File dialogs: filter in Qt's form ("Telefonbuch (*.tel);;Alle Dateien (*)"); the result is the chosen
// file, or an empty text when the user cancels.
using FileNameAsker = std::function<QString(QWidget* parent, const QString& filter)>;
QString AskOpenFileName(QWidget* parent, const QString& filter);
QString AskSaveFileName(QWidget* parent, const QString& filter);
void SetOpenFileNameAsker(FileNameAsker asker);
void SetSaveFileNameAsker(FileNameAsker asker);

} // namespace ringcast::ui
