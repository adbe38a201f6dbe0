#pragma once
// Qt's own texts (the file dialogs, the context menus of text fields, the standard buttons) in German, like
// every other text of the programs.
#include <QString>

class QCoreApplication;

namespace ringcast::ui {

// Loads Qt's German translation ("qtbase_de.qm") from folder and installs it on app. False when the folder
// has no such file: Qt then keeps its English texts and the program works as before.
bool InstallQtTranslation(QCoreApplication& app, const QString& folder);
// The folder of Qt's own translations on this system.
QString QtTranslationsFolder();

} // namespace ringcast::ui
