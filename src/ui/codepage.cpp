#include "ui/codepage.h"

#include "stage/codepage.h"

namespace ringcast::ui {

QString FromCp1252(std::string_view bytes) {
    return QString::fromStdString(stage::Cp1252ToUtf8(bytes));
}

std::string ToCp1252(QStringView text) {
    return stage::Utf8ToCp1252(text.toUtf8().toStdString());
}

} // namespace ringcast::ui
