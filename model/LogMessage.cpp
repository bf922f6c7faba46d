/*
 * Converts plain integers to the message enumerations by comparing with a lowest and highest
 * enumerator, which works only while their values stay contiguous.
 */
#include "model/LogMessage.h"

namespace dorvel {
namespace kolvan {

void LogMessage::set_level(int value) {
    level = (value >= mlDebug && value <= mlFatal) ? static_cast<tagMsgLevel>(value) : mlError;
}

void LogMessage::set_cls(int value) {
    cls = (value >= mcSystem && value <= mcCount) ? static_cast<tagMsgClass>(value) : mcSystem;
}

void LogMessage::set_origin(int value) {
    origin = (value >= moPReader && value <= moPWriter) ? static_cast<tagMsgOrigin>(value)
                                                         : moPReader;
}

// Relies on mlError and mlFatal being numbered above mlWarning.
bool LogMessage::HasInvoiceError() const { return cls == mcModule && level > mlWarning; }

}  // namespace kolvan
}  // namespace dorvel
