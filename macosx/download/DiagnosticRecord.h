// A record of the window library in the framework's diagnostic log, built with
// << within one statement and written when the statement ends (through
// kvWriteDiagnosticRecord, macosx/kvWindowSupport.h):
//
//   KV_DOWNLOAD_ERROR("download_ctrl") << "[DownloadCtrl::download][" << url << "]";
//
// Any thread.
#pragma once

#include <cstdint>
#include <sstream>

#include "macosx/kvWindowSupport.h"

namespace dorvel {
namespace kolvan {

class DiagnosticRecord {
public:
    // level: 1 debug, 2 info, 3 warning, 4 error.
    DiagnosticRecord(int32_t level, const char* unit, int line) : level_(level), unit_(unit), line_(line) {}
    ~DiagnosticRecord() {
        try {
            kvWriteDiagnosticRecord(level_, unit_, line_, text_.str().c_str());
        } catch (...) {
        }
    }
    DiagnosticRecord(const DiagnosticRecord&) = delete;
    DiagnosticRecord& operator=(const DiagnosticRecord&) = delete;

    template <class T>
    DiagnosticRecord& operator<<(const T& value) {
        text_ << value;
        return *this;
    }

private:
    const int32_t level_;
    const char* const unit_;
    const int line_;
    std::ostringstream text_;
};

}  // namespace kolvan
}  // namespace dorvel

#define KV_DOWNLOAD_DEBUG(unit) ::dorvel::kolvan::DiagnosticRecord(1, unit, __LINE__)
#define KV_DOWNLOAD_ERROR(unit) ::dorvel::kolvan::DiagnosticRecord(4, unit, __LINE__)
