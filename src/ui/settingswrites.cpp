#include "ui/settingswrites.h"

#include "ui/errorreport.h"

namespace ringcast::ui {

SettingsWrites::SettingsWrites(std::string file) : m_file(std::move(file)) {}

SettingsWrites::~SettingsWrites() {
    if (failed())
        ReportError(QString::fromUtf8(m_firstError));
}

bool SettingsWrites::write(std::string_view section, std::string_view key, std::string_view value) {
    stage::FileResult written = stage::WriteSetting(m_file, section, key, value);
    if (!written && m_firstError.empty())
        m_firstError = written.error;
    return written.ok;
}

std::string ReadSettingOrDefault(std::string_view section, std::string_view key) {
    // The failure last reported (main thread only, like every settings access).
    static std::string reported;
    try {
        std::string value = stage::ReadSetting(stage::SettingsFilePath(), section, key);
        reported.clear();
        return value;
    } catch (const stage::FileIoError& e) {
        // Noted before the report: its message box runs an event loop in which a shown window reads its
        // placement, and that read must not open a second box.
        if (reported != e.what()) {
            reported = e.what();
            ReportError(QString::fromUtf8(e.what()));
        }
        return {};
    }
}

} // namespace ringcast::ui
