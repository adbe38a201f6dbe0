#pragma once
// The client's options and how it announces a call, as one value: read from the settings file at start-up
// and whenever the options are saved or loaded again; the options window edits them, the intake and the
// popup use them. Keys stay as they always were ([optionen], [anrufliste] anzeige).
#include "client/calldisplay.h"

#include <functional>
#include <string>
#include <string_view>

namespace ringcast::client {

// Reads one setting; "" when it is not set. The program passes ui::ReadSettingOrDefault.
using SettingReader = std::function<std::string(std::string_view section, std::string_view key)>;

struct ClientOptions {
    static constexpr int TimeoutMinimum = 1;
    static constexpr int TimeoutMaximum = 600;

    std::string hostUndPort = "0.0.0.0:2727"; // Windows-1252, "address:port" as the window shows it
    bool popups = false;                      // popup_aktivieren
    bool popupsClose = false;                 // popups_schliessen: the popup closes itself after timeout
    int timeout = TimeoutMinimum;             // seconds
    bool startMinimized = false;
    bool activateAtStart = false;
};

ClientOptions LoadClientOptions(const SettingReader& setting);

// What the intake needs to announce a call.
struct AnnouncePolicy {
    CallDisplay display = CallDisplay::Fenster;
    // A desktop notification stays as long as the popup would when popups close themselves; otherwise a
    // minute, since a notification that stays until it is closed piles up while nobody is at the desk, and
    // the call list keeps the call anyway.
    int noticeExpireMs = NoticeExpireWithoutCloseMs;
    static constexpr int NoticeExpireWithoutCloseMs = 60000;
};

AnnouncePolicy PolicyFor(const ClientOptions& options, CallDisplay display);

} // namespace ringcast::client
