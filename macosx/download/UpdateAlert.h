// The update offer's message box (registered with the engine by
// kvInstallUpdateAlert). Main thread.
#pragma once

#include <string>

namespace dorvel {
namespace kolvan {

// Shows text literally with the buttons upgrade (the default) and later; true
// when the user chose upgrade. "Later" without a QApplication to show it in.
bool ShowUpdateAlert(const std::string& title, const std::string& text,
                     const std::string& upgrade, const std::string& later);

}  // namespace kolvan
}  // namespace dorvel
