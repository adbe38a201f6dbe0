#pragma once
// Single-line fields that stay on one line.
class QLineEdit;

namespace ringcast::ui {

// A line edit keeps a pasted line break as it is, and a field's text ends up as one line of a file (a
// phone book entry, the MSN list), where a line break would split the entry in two. From now on every
// control character below 32 (CR, LF, TAB, ...) that reaches the field, by typing, pasting or setText,
// becomes a blank; the field then never holds one.
void KeepOnOneLine(QLineEdit* field);

} // namespace ringcast::ui
