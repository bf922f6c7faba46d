// The C interface's event sink: every message that the engine's message logger
// accepts reaches the application's callback on the main thread, while the
// worker thread that logged it waits.
//
// Threads: Log runs on the thread that logged (a run's worker); it hands the
// event to the main thread's queue and waits until the delivery has run there.
// Release runs on the main thread (kvRelease): afterwards the callback is never
// called again, a delivery that already waits for the main thread calls
// nothing, and its worker goes on at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/KolvanLogger.h"
#include "macosx/kvInterface.h"
#include "platform/Multiprocessing.h"

namespace dorvel {
namespace kolvan {

class AppLogger final : public IKolvanSystemLogger,
                        public std::enable_shared_from_this<AppLogger> {
public:
    // handle identifies the events' handle; callback and user_data are kept here,
    // so that a delivery never reads the handle record.
    AppLogger(__kvInstance* handle, kvEventCallback callback, void* user_data);
    ~AppLogger();
    AppLogger(const AppLogger&) = delete;
    AppLogger& operator=(const AppLogger&) = delete;

    void Log(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, long code,
             std::string subject, std::string text) noexcept override;

    // Main thread: no callback from now on; waiting deliveries are let go.
    void Release();
    bool released() const { return released_.load(); }

    __kvInstance* handle() const { return handle_; }
    kvEventCallback callback() const { return callback_; }
    void* user_data() const { return user_data_; }

    // Out-of-range values as the callback receives them (compared unsigned): a
    // level above fatal as error, an unknown class as system, an unknown origin
    // as the reader.
    static uint32_t MapLevel(uint32_t level) {
        return level > uint32_t(::mlFatal) ? uint32_t(::mlError) : level;
    }
    static uint32_t MapClass(uint32_t cls) {
        return cls > uint32_t(::mcCount) ? uint32_t(::mcSystem) : cls;
    }
    static uint32_t MapOrigin(uint32_t origin) {
        return origin > uint32_t(::moPWriter) ? uint32_t(::moPReader) : origin;
    }

private:
    __kvInstance* const handle_;
    const kvEventCallback callback_;
    void* const user_data_;
    std::atomic<bool> released_{false};
    dorvel::platform::RemoteCallGroup deliveries_;
};

// What Log hands to the main thread; lives on the logging thread's stack.
struct AppLogEvent {
    __kvInstance* handle;
    uint32_t level;
    uint32_t cls;
    uint32_t origin;
    int64_t code;
    CFStringRef subject;
    CFStringRef text;
    void* user_data;
    AppLogger* sink;  // kept alive by the logging thread for the call
};

// The delivery, run on the main thread: calls the callback unless the sink was
// released or has no callback. Answers null.
void* MPLRE(void* event);

}  // namespace kolvan
}  // namespace dorvel
