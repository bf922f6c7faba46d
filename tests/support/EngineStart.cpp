// The parts of EngineSetup.h that reach inside the framework: the core's
// start over an environment and the failure texts of its exceptions. Only the
// framework's tests (linked with kolvan_static) use them.
#include <functional>
#include <memory>
#include <string>

#include "engine/Kolvan.h"
#include "foundation/Exception.h"
#include "foundation/Path.h"
#include "tests/support/EngineSetup.h"

namespace kvtest {

namespace {

void ForgetResourceFolder() { dorvel::kolvan::testing::SetResourceFolder(dorvel::common::Path()); }

}  // namespace

std::shared_ptr<dorvel::kolvan::Kolvan> EngineEnv::Start() const {
    undo_start_ = ForgetResourceFolder;
    dorvel::kolvan::testing::SetResourceFolder(dorvel::common::Path(Resources(), true));
    dorvel::kolvan::testing::ForgetInstance();
    return dorvel::kolvan::Kolvan::Instance();
}

std::string FailureText(const std::function<void()>& call) {
    try {
        call();
    } catch (const dorvel::common::Exception& e) {
        std::string text = e.DisplayText();
        if (e.Nested()) text += " <- " + e.Nested()->DisplayText();
        return text;
    }
    return "";
}

}  // namespace kvtest
