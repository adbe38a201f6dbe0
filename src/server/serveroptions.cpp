#include "server/serveroptions.h"

#include "server/phonebook.h"
#include "stage/settings.h"

namespace ringcast::server {

std::string MsnFilePath() {
    return stage::ProgramBasePath() + "msn";
}

ServerOptions LoadServerOptions(const SettingReader& setting) {
    auto option = [&setting](std::string_view key) { return setting(OptionsSection, key); };
    ServerOptions options;
    std::vector<std::string> msns;
    LinesFile file = ReadLinesFile(MsnFilePath());
    if (file.status == LinesFile::Status::Loaded) {
        options.msnFileRead = true;
        for (std::string_view line : file.lines)
            msns.emplace_back(line);
    }
    options.msnFilter = MakeMsnFilter(std::move(msns), option("nur_bestimmte_msns"));
    options.startMinimized = option("minimiert_starten") == "1";
    options.activateAtStart = option("automatisch_aktivieren") == "1";
    std::string hostAndPort = option("host") + ":";
    if (hostAndPort == ":")
        hostAndPort = "0.0.0.0:";
    const std::string port = option("port");
    options.hostUndPort = hostAndPort + (port.empty() ? "2727" : port);
    return options;
}

} // namespace ringcast::server
