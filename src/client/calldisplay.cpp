#include "client/calldisplay.h"

#include "ui/settingswrites.h"

namespace ringcast::client {

namespace {
constexpr std::string_view Section = "anrufliste";
constexpr std::string_view Key = "anzeige";
} // namespace

CallDisplay CallDisplaySetting(std::string_view text) {
    if (text == "mitteilung")
        return CallDisplay::Mitteilung;
    if (text == "beides")
        return CallDisplay::Beides;
    return CallDisplay::Fenster;
}

std::string CallDisplayText(CallDisplay display) {
    switch (display) {
    case CallDisplay::Mitteilung:
        return "mitteilung";
    case CallDisplay::Beides:
        return "beides";
    case CallDisplay::Fenster:
        break;
    }
    return "fenster";
}

CallDisplay ReadCallDisplay() {
    return CallDisplaySetting(ui::ReadSettingOrDefault(Section, Key));
}

void WriteCallDisplay(CallDisplay display) {
    ui::SettingsWrites writes;
    writes.write(Section, Key, CallDisplayText(display));
}

} // namespace ringcast::client
