// The framework's services for its window library (kvWindowSupport.h).
#include "macosx/kvWindowSupport.h"

#include <atomic>
#include <string>

#include "engine/SendStep.h"
#include "foundation/Log.h"

namespace {

std::atomic<kvUpdateAlertPresenter> presenter{nullptr};

// The engine's presenter: hands the texts to the registered one.
bool AskThroughWindowLibrary(const std::string& title, const std::string& text,
                             const std::string& upgrade, const std::string& later) {
    const kvUpdateAlertPresenter ask = presenter.load();
    return ask && ask(title.c_str(), text.c_str(), upgrade.c_str(), later.c_str()) != 0;
}

}  // namespace

extern "C" void kvSetUpdateAlertPresenter(kvUpdateAlertPresenter ask) {
    presenter = ask;
    dorvel::kolvan::SetNewVersionAlertPresenter(ask ? AskThroughWindowLibrary : nullptr);
}

extern "C" void kvWriteDiagnosticRecord(int32_t level, const char* unit, int32_t line,
                                        const char* text) {
    try {
        const std::string file = std::string(unit ? unit : "") + ".cpp";
        dorvel::log::LogMessage(file.c_str(), line < 0 ? 0u : unsigned(line), unsigned(level),
                                *dorvel::log::Logger::getLogger())
                .stream()
            << (text ? text : "");
    } catch (...) {
        // A record that cannot be written is dropped, as the engine's are.
    }
}
