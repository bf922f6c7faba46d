// Inside the C interface: the handle record, the object behind it, the handle
// check and the guard that keeps exceptions inside every entry point.
//
// Threads: everything here runs on the application's main thread, except the
// event sink's Log (AppLogger.h) and the worker bodies (kvRuns.cpp), which
// never touch a handle, the MacKolvan constructor, which runs on the thread
// that calls kvNewInstance, and the HIN client queries (kvGetAsasLogins,
// kvGetAsasVersion), which only read the handle record and the object's
// references, which stay as they are until kvRelease.
#pragma once

#include <cstring>
#include <memory>

#include "engine/EngineLog.h"
#include "foundation/Exception.h"
#include "macosx/kvInterface.h"
#include "platform/CFBundle.h"

namespace dorvel {
namespace kolvan {
class AppLogger;
class HinClient;
class Kolvan;
class MacKolvan;
}  // namespace kolvan
}  // namespace dorvel

// The record behind the opaque handle; allocated with the C allocator.
struct __kvInstance {
    char head_tag[4];  // "1061" while valid
    kvEventCallback callback;
    void* user_data;
    CFBundleRef bundle;  // the framework's bundle, not owned; null when not found
    dorvel::kolvan::MacKolvan* object;  // owned
    char tail_tag[4];  // "4691" while valid
};

namespace dorvel {
namespace kolvan {

inline constexpr char kHeadTag[4] = {'1', '0', '6', '1'};
inline constexpr char kTailTag[4] = {'4', '6', '9', '1'};
inline constexpr char kDeadTag[4] = {'X', 'X', 'X', 'X'};

// The object behind a handle: the handle's HIN client, the core, and the event
// sink it registered with the core's message logger.
class MacKolvan {
public:
    // Takes the core (starting it on the first call, which installs the
    // diagnostic log), creates the HIN client (which may start it and wait for
    // it) and registers the event sink. Throws what the core's start-up throws;
    // nothing stays registered then.
    explicit MacKolvan(__kvInstance* handle);
    // Releases the references only; the sink must have been removed first.
    ~MacKolvan();
    MacKolvan(const MacKolvan&) = delete;
    MacKolvan& operator=(const MacKolvan&) = delete;

    std::shared_ptr<HinClient> hin_client_;
    std::shared_ptr<Kolvan> core_;
    __kvInstance* handle_;
    // Shared with the message logger and every delivery still under way.
    std::shared_ptr<AppLogger> sink_;
};

// The handles that kvNewInstance answered and kvRelease has not yet released,
// kept under a lock (kvNewInstance may run on another thread than the calls
// that use its handle). A pointer that is not in the set is never read: it may
// be a released handle (a second kvRelease, a late call) or point at no record
// at all. kvRelease keeps the record of a released handle allocated for the
// life of the process, so no later handle gets its address: a released
// handle never becomes live again.
void AddLiveHandle(const __kvInstance* handle);
bool IsLiveHandle(const __kvInstance* handle);
// Takes a live handle whose tags are valid out of the set; false (and nothing
// changed) for any other pointer. Exactly one of two calls with the same
// handle answers true.
bool TakeLiveHandle(const __kvInstance* handle);

// Both tags read as they should (the record must be readable).
inline bool TagsValid(const __kvInstance* handle) {
    return std::memcmp(handle->head_tag, kHeadTag, 4) == 0 &&
           std::memcmp(handle->tail_tag, kTailTag, 4) == 0;
}

// A live handle whose tags read as they should; the set is asked first, so a
// released or foreign pointer is refused without reading through it.
inline bool HandleTagsValid(const __kvInstance* handle) {
    return handle && IsLiveHandle(handle) && TagsValid(handle);
}

// The handle's object when the handle is valid and (with need_core) its object
// holds a core; else null.
inline MacKolvan* CheckedObject(const __kvInstance* handle, bool need_core = true) {
    if (!HandleTagsValid(handle) || !handle->object) return nullptr;
    if (need_core && !handle->object->core_) return nullptr;
    return handle->object;
}

// Runs body and answers its result; an exception answers failure (with an ERROR
// record naming the entry point).
template <class R, class Body>
R Guarded(const char* name, R failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const dorvel::common::Exception& e) {
        try {
            KV_UERROR("kolvan") << name << ": exception: " << e.DisplayText();
        } catch (...) {
        }
    } catch (const std::exception& e) {
        try {
            KV_UERROR("kolvan") << name << ": exception: " << e.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            KV_UERROR("kolvan") << name << ": exception";
        } catch (...) {
        }
    }
    return failure;
}

// The DEBUG record that opens an entry point, then the guarded body.
template <class R, class Body>
R Entry(const char* name, R failure, Body&& body) noexcept {
    return Guarded(name, failure, [&]() -> R {
        KV_UDEBUG("kolvan") << name;
        return body();
    });
}

// A new string of the UTF-8 text; null when the bytes are not UTF-8.
CFStringRef NewString(const std::string& text);
// A new string of the text in Mac Roman.
CFStringRef NewMacRomanString(const std::string& text);
// A new array owning one string per text (an empty string for text that does
// not convert), made with the given maker; null when texts is empty.
CFArrayRef NewStringArray(const std::vector<std::string>& texts,
                          CFStringRef (*make)(const std::string&));

}  // namespace kolvan
}  // namespace dorvel
