#pragma once
// Records the CAPI side's message boxes instead of showing them, for as long as the object lives.
#include "capi/capimessagebox.h"

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class RecordedCapiBoxes {
public:
    struct Box {
        capi::CapiBoxIcon icon;
        std::string text;
    };

    RecordedCapiBoxes() {
        capi::SetCapiMessageBoxHandler([this](capi::CapiBoxIcon icon, const std::string& text) {
            std::lock_guard lock(m_mutex);
            m_boxes.push_back({icon, text});
        });
    }
    ~RecordedCapiBoxes() { capi::SetCapiMessageBoxHandler({}); }
    RecordedCapiBoxes(const RecordedCapiBoxes&) = delete;
    RecordedCapiBoxes& operator=(const RecordedCapiBoxes&) = delete;

    std::vector<Box> boxes() const {
        std::lock_guard lock(m_mutex);
        return m_boxes;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> t;
        for (const auto& b : boxes()) {
            t.push_back(b.text);
        }
        return t;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Box> m_boxes;
};

} // namespace testsupport
