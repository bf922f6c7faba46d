#include "macosx/AppLogger.h"

namespace dorvel {
namespace kolvan {

namespace {

// The public header repeats the engine's three enumerations for C callers;
// events are cast from the one to the other, so their values must agree.
static_assert(int(::mlDebug) == int(mlDebug) && int(::mlInfo) == int(mlInfo) &&
              int(::mlWarning) == int(mlWarning) && int(::mlError) == int(mlError) &&
              int(::mlFatal) == int(mlFatal));
static_assert(int(::mcSystem) == int(mcSystem) && int(::mcAsas) == int(mcAsas) &&
              int(::mcModule) == int(mcModule) && int(::mcCount) == int(mcCount));
static_assert(int(::moPReader) == int(moPReader) && int(::moPChecker) == int(moPChecker) &&
              int(::moPAnonymizer) == int(moPAnonymizer) && int(::moPEncrypter) == int(moPEncrypter) &&
              int(::moPSender) == int(moPSender) && int(::moVCReceiver) == int(moVCReceiver) &&
              int(::moVCChecker) == int(moVCChecker) && int(::moPDownloader) == int(moPDownloader) &&
              int(::moPWriter) == int(moPWriter));

// The text as a string; an empty string for bytes that are not UTF-8, so the
// callback never receives null.
CFStringRef EventString(const std::string& text) {
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(),
                                              kCFStringEncodingUTF8);
    if (!s) s = CFStringCreateWithCString(kCFAllocatorDefault, "", kCFStringEncodingUTF8);
    return s;
}

}  // namespace

AppLogger::AppLogger(__kvInstance* handle, kvEventCallback callback, void* user_data)
    : handle_(handle), callback_(callback), user_data_(user_data) {}

AppLogger::~AppLogger() = default;

void AppLogger::Log(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, long code,
                    std::string subject, std::string text) noexcept {
    if (released_) return;
    CFStringRef subject_ref = nullptr;
    CFStringRef text_ref = nullptr;
    try {
        // Keeps the sink for the call, whatever the main thread does meanwhile.
        std::shared_ptr<AppLogger> self = shared_from_this();
        subject_ref = EventString(subject);
        text_ref = EventString(text);
        if (subject_ref && text_ref) {
            AppLogEvent event{handle_,
                              MapLevel(static_cast<uint32_t>(level)),
                              MapClass(static_cast<uint32_t>(cls)),
                              MapOrigin(static_cast<uint32_t>(origin)),
                              static_cast<int64_t>(code),
                              subject_ref,
                              text_ref,
                              user_data_,
                              this};
            dorvel::platform::MPRemoteCallIn(deliveries_, MPLRE, &event);
        }
    } catch (...) {
        // Out of memory, or a sink not held by a shared pointer: nothing is delivered.
    }
    CFRelease(subject_ref);
    CFRelease(text_ref);
}

void AppLogger::Release() {
    released_ = true;
    deliveries_.Cancel();
}

void* MPLRE(void* p) {
    const AppLogEvent* event = static_cast<const AppLogEvent*>(p);
    AppLogger* sink = event->sink;
    if (sink->released() || !sink->callback()) return nullptr;
    // The code's low 32 bits, as a signed number.
    const int32_t code = static_cast<int32_t>(static_cast<uint32_t>(event->code));
    sink->callback()(static_cast<::tagMsgLevel>(event->level),
                     static_cast<::tagMsgClass>(event->cls),
                     static_cast<::tagMsgOrigin>(event->origin), code, event->subject,
                     event->text, event->user_data);
    return nullptr;
}

}  // namespace kolvan
}  // namespace dorvel
