// The user-facing message record and the three enumerations that classify it.
// Not to be confused with dorvel::log::LogMessage, the diagnostic record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace dorvel {
namespace kolvan {

enum tagMsgLevel : int32_t {
    mlDebug = 0,
    mlInfo = 1,
    mlWarning = 2,
    mlError = 3,
    mlFatal = 4,
};

enum tagMsgClass : int32_t {
    mcSystem = 0,
    mcAsas = 1,
    mcModule = 2,
    mcCount = 3,
};

enum tagMsgOrigin : int32_t {
    moPReader = 0,
    moPChecker = 1,
    moPAnonymizer = 2,
    moPEncrypter = 3,
    moPSender = 4,
    moVCReceiver = 5,
    moVCChecker = 6,
    moPDownloader = 7,
    moPWriter = 8,
};

class LogMessage {
public:
    // Out-of-range values fall back to mlError, mcSystem and moPReader.
    void set_level(int value);
    void set_cls(int value);
    void set_origin(int value);

    // True for an mcModule message of level mlError or mlFatal.
    bool HasInvoiceError() const;

    tagMsgLevel level = mlDebug;
    tagMsgClass cls = mcSystem;
    tagMsgOrigin origin = moPReader;
    int32_t code = 0;
    std::string subject;
    std::string text;
};

using LogMessagePtr = std::shared_ptr<LogMessage>;

}  // namespace kolvan
}  // namespace dorvel
