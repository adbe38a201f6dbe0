#include "server/capiqt.h"

#include "capi/capimessagebox.h"
#include "server/serverlog.h"
#include "ui/codepage.h"
#include "ui/mainthread.h"
#include "ui/system.h"

#include <QTimer>

namespace ringcast::server {
namespace {

class QtCapiTimer : public capi::CapiTimer {
public:
    explicit QtCapiTimer(int intervalMs) {
        m_timer.setInterval(intervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_onTick)
                m_onTick();
        });
    }
    void Start(std::function<void()> onTick) override {
        m_onTick = std::move(onTick);
        m_timer.start();
    }
    void Stop() override { m_timer.stop(); }

private:
    QTimer m_timer;
    std::function<void()> m_onTick;
};

} // namespace

std::unique_ptr<capi::CapiTimer> QtCapiTimerFactory::CreateTimer(int intervalMs) {
    return std::make_unique<QtCapiTimer>(intervalMs);
}

capi::CapiSeams QtCapiSeams(std::shared_ptr<capi::CapiBinding> binding) {
    return {std::make_shared<ui::QtMainThreadPoster>(), std::make_shared<QtCapiTimerFactory>(),
            std::move(binding)};
}

void ShowCapiBoxesAsMessageBoxes() {
    capi::SetCapiMessageBoxHandler([](capi::CapiBoxIcon icon, const std::string& text) {
        const ui::MessageKind kind = icon == capi::CapiBoxIcon::Information ? ui::MessageKind::Information
                                     : icon == capi::CapiBoxIcon::Warning   ? ui::MessageKind::Warning
                                                                            : ui::MessageKind::Error;
        ui::ShowMessageBox(nullptr, ServerTitle, ui::FromCp1252(text), kind);
    });
}

} // namespace ringcast::server
