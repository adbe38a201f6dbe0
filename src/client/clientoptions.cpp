#include "client/clientoptions.h"

#include "stage/text.h"

#include <algorithm>

namespace ringcast::client {

ClientOptions LoadClientOptions(const SettingReader& setting) {
    auto option = [&setting](std::string_view key) { return setting("optionen", key); };
    ClientOptions options;
    options.startMinimized = option("minimiert_starten") == "1";
    options.activateAtStart = option("automatisch_aktivieren") == "1";
    options.popups = option("popup_aktivieren") == "1";
    options.popupsClose = option("popups_schliessen") == "1";
    options.timeout = std::clamp(stage::TextToInt(option("popups_timeout")).value,
                                 ClientOptions::TimeoutMinimum, ClientOptions::TimeoutMaximum);
    std::string text = option("host") + ":";
    if (text == ":")
        text = "0.0.0.0:";
    const std::string port = option("port");
    options.hostUndPort = text + (port.empty() ? std::string("2727") : port);
    return options;
}

AnnouncePolicy PolicyFor(const ClientOptions& options, CallDisplay display) {
    return {display,
            options.popupsClose ? options.timeout * 1000 : AnnouncePolicy::NoticeExpireWithoutCloseMs};
}

} // namespace ringcast::client
