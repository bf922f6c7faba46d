// Helpers for the model's tests: a captured diagnostic log, the reset of the
// process-wide reference resolution, error counting and the fixture set.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <libxml/xmlerror.h>

#include "foundation/Log.h"
#include "model/DocumentLoader.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

// Every test starts and ends with the reference resolution unregistered and an
// empty registry, and with its diagnostic records captured.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        dorvel::kolvan::RefDocumentLoader::Reset();
        previous_ = dorvel::log::Logger::getLogger();
        dorvel::log::Logger::initLogger(&log_);
    }
    void TearDown() override {
        dorvel::kolvan::RefDocumentLoader::Reset();
        dorvel::log::Logger::initLogger(previous_);
    }
    std::string Log() const { return log_.getString(); }
    void ClearLog() { log_.clear(); }

private:
    dorvel::log::StringLogger log_;
    dorvel::log::BaseLogger* previous_ = nullptr;
};

// A structured-error callback that keeps the messages; pass the address of the
// vector as the context.
inline void CollectErrors(void* ctx, xmlErrorPtr error) {
    auto* errors = reinterpret_cast<std::vector<std::string>*>(ctx);
    errors->push_back(error && error->message ? error->message : "");
}

inline void** ErrorContext(std::vector<std::string>& errors) {
    return reinterpret_cast<void**>(&errors);
}

// A file of the Trust Center fixture set.
inline std::string TrustCenter(const std::string& relative) {
    return FixturePath("trustcenter/" + relative);
}

inline std::string TrustCenterText(const std::string& relative) {
    return ReadFile(TrustCenter(relative));
}

// Builds the document package with make-package.py (extra options appended)
// and returns its bytes.
inline std::string MakePackage(const TempDir& dir, const std::string& options = "") {
    const std::string out = dir.file("package.zip");
    const std::string command = ShellQuote(Python()) + " " +
                                ShellQuote(TrustCenter("make-package.py")) + " -o " +
                                ShellQuote(out) + " " + options;
    if (RunCommand(command) != 0) throw std::runtime_error("make-package.py failed");
    return ReadFile(out);
}

}  // namespace kvtest
