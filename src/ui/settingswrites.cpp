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

} // namespace ringcast::ui
