#pragma once
// How this computer announces a call: in the popup window, as a desktop notification, or both
// ([anrufliste] anzeige = fenster | mitteilung | beides).
#include <string>
#include <string_view>

namespace ringcast::client {

enum class CallDisplay { Fenster, Mitteilung, Beides };

// The setting's text as a choice; anything else (also a missing key) is the window, as it always was.
CallDisplay CallDisplaySetting(std::string_view text);
std::string CallDisplayText(CallDisplay display);
// [anrufliste] anzeige from the settings file.
CallDisplay ReadCallDisplay();
// Stores the choice; a write that fails is reported by the settings' error report.
void WriteCallDisplay(CallDisplay display);

} // namespace ringcast::client
