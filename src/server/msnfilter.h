#pragma once
// Which called numbers (MSNs) the server announces: all, or only those in the MSN file. Read from the MSN
// file and the options at start-up and after the options window closed; the dispatch only asks the value.
#include <string>
#include <string_view>
#include <vector>

namespace ringcast::server {

struct MsnFilter {
    bool all = true;
    std::vector<std::string> msns; // Windows-1252, as in the MSN file

    // Whether a call on msn is announced. The MSN is compared without regard to case, as the window always
    // did (only letters of the code page's Latin range have a case).
    bool Reports(std::string_view msn) const;
    bool Lists(std::string_view msn) const;
};

// The filter as the options say: only the listed MSNs when the file lists some and the setting
// "nur_bestimmte_msns" is not "0", otherwise all.
MsnFilter MakeMsnFilter(std::vector<std::string> msns, std::string_view onlyListedSetting);

} // namespace ringcast::server
