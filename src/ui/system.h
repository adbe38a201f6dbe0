#pragma once
// Small services of the desktop that tests must replace: the system beep, modal message boxes and the
// file-open/file-save dialogs. Each has a default that talks to the desktop; tests install their own.
#include <QString>
#include <functional>
#include <memory>

class QFileDialog;
class QMessageBox;
class QWidget;

namespace ringcast::ui {

// The system beep (QApplication::beep by default).
void Beep();
void SetBeepHandler(std::function<void()> handler); // empty: the default again

// What a message box tells: its icon. Errors (the general error report, a library that cannot be loaded)
// and information the user only needs to acknowledge (an unknown CAPI message, a refused release).
enum class MessageKind { Information, Warning, Error };

// A modal message box with an OK button (BuildMessageBox by default; without a display the text goes to
// standard error instead).
using MessageBoxHandler =
    std::function<void(QWidget* parent, const QString& title, const QString& text, MessageKind kind)>;
void ShowMessageBox(QWidget* parent, const QString& title, const QString& text, MessageKind kind);
void SetMessageBoxHandler(MessageBoxHandler handler);
// The box ShowMessageBox shows on a desktop: the kind's icon, one OK button, the text as plain text.
std::unique_ptr<QMessageBox> BuildMessageBox(QWidget* parent, const QString& title, const QString& text,
                                             MessageKind kind);

// A question the user answers with "Ja" or "Nein" before something that cannot be undone (a modal box
// with the question icon; "Nein" is the default button). Without a display nobody could answer, so the
// answer is "Nein" and the question goes to standard error.
using QuestionHandler = std::function<bool(QWidget* parent, const QString& title, const QString& text)>;
bool AskQuestion(QWidget* parent, const QString& title, const QString& text);
void SetQuestionHandler(QuestionHandler handler); // empty: the default again
// The box AskQuestion shows on a desktop.
std::unique_ptr<QMessageBox> BuildQuestionBox(QWidget* parent, const QString& title, const QString& text);

// File dialogs: filter in Qt's form, where the patterns of each entry stand in the last parentheses and
// only the text before them is shown ("Telefonbuch ( *.tel ) (*.tel);;Alle Dateien (*)" shows
// "Telefonbuch ( *.tel )" and "Alle Dateien"); the result is the chosen file, or an empty text when the
// user cancels.
using FileNameAsker = std::function<QString(QWidget* parent, const QString& filter)>;
QString AskOpenFileName(QWidget* parent, const QString& filter);
QString AskSaveFileName(QWidget* parent, const QString& filter);
// The dialog the two default askers show.
enum class FileDialogMode { Open, Save };
std::unique_ptr<QFileDialog> BuildFileDialog(QWidget* parent, const QString& filter, FileDialogMode mode);
void SetOpenFileNameAsker(FileNameAsker asker);
void SetSaveFileNameAsker(FileNameAsker asker);

} // namespace ringcast::ui
