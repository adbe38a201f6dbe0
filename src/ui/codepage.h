#pragma once
// Where Windows-1252 bytes (files, datagrams, CAPI texts) meet QString (widgets), through stage's one
// conversion.
#include <QString>
#include <string>
#include <string_view>

namespace ringcast::ui {

// Windows-1252 bytes to text for a widget.
QString FromCp1252(std::string_view bytes);
// Text from a widget to Windows-1252 bytes; characters the code page lacks become "?".
std::string ToCp1252(QStringView text);

} // namespace ringcast::ui
