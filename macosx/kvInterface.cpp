// The handle and its lifecycle, the version text, and the main thread's queue.
#include "macosx/kvInterface.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "engine/Kolvan.h"
#include "engine/KolvanLogger.h"
#include "macosx/AppLogger.h"
#include "macosx/MacKolvan.h"
#include "macosx/kvTesting.h"
#include "platform/Multiprocessing.h"
#include "transport/ClientIdentity.h"
#include "transport/HinClient.h"

namespace dorvel {
namespace kolvan {

namespace {

// Creates, checks and frees the instance handle, and makes the new Core Foundation strings and
// arrays that the interface answers. kvNewInstance allocates the record, lets the MacKolvan
// constructor join the shared core, the HIN client and the event sink, and enters the handle in
// the live set as its last step. kvRelease goes the other way: it takes the handle out of the live
// set first, then detaches the sink and frees the record. The live set and the wait times for the
// HIN client belong to the whole process, each under its own mutex.
std::mutex hin_waits_mutex;
// Empty means HinClient's own default waits; a value put here affects only clients built
// afterwards.
std::optional<HinClient::Waits> hin_waits;

// KV_HIN_START_WAIT_MS, when it holds a number of milliseconds from 100 to
// 600000: how long in all the HIN client is waited for after its starts (its
// own waits take about two minutes). The application's tests shorten it.
std::optional<HinClient::Waits> StartWaitFromEnvironment() {
    const char* text = std::getenv("KV_HIN_START_WAIT_MS");
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (*end != '\0' || ms < 100 || ms > 600000) return std::nullopt;
    HinClient::Waits waits;
    waits.start_interval = std::chrono::milliseconds(ms / (2 * waits.start_polls));
    return waits;
}

std::shared_ptr<HinClient> NewHinClient() {
    std::optional<HinClient::Waits> waits;
    {
        std::lock_guard<std::mutex> lock(hin_waits_mutex);
        waits = hin_waits;
    }
    if (!waits) waits = StartWaitFromEnvironment();
    return waits ? std::make_shared<HinClient>(*waits) : std::make_shared<HinClient>();
}

std::mutex live_handles_mutex;
std::unordered_set<const __kvInstance*>& LiveHandles() {
    // A plain static set would be destroyed at process exit, while another thread may still ask
    // about a handle.
    static auto* handles = new std::unordered_set<const __kvInstance*>;  // never freed
    return *handles;
}

// The records of released handles. They are never freed, so the allocator
// never gives their memory to a later handle: a released pointer can never
// become live again, and the check refuses it for the life of the process.
// (One small record per handle; an application makes one or two.)
std::vector<__kvInstance*>& ReleasedRecords() {
    static auto* records = new std::vector<__kvInstance*>;  // never freed
    return *records;
}

void KeepReleasedRecord(__kvInstance* handle) noexcept {
    std::lock_guard<std::mutex> lock(live_handles_mutex);
    try {
        ReleasedRecords().push_back(handle);
    } catch (...) {
        // Out of memory: the record is left allocated all the same.
    }
}

}  // namespace

void AddLiveHandle(const __kvInstance* handle) {
    std::lock_guard<std::mutex> lock(live_handles_mutex);
    LiveHandles().insert(handle);
}

// Compares the pointer and never reads through it, so a freed handle can be asked about.
bool IsLiveHandle(const __kvInstance* handle) {
    std::lock_guard<std::mutex> lock(live_handles_mutex);
    return LiveHandles().count(handle) != 0;
}

// Looks up and removes under one lock, so of two simultaneous releases of one handle just one gets
// true.
bool TakeLiveHandle(const __kvInstance* handle) {
    std::lock_guard<std::mutex> lock(live_handles_mutex);
    auto it = LiveHandles().find(handle);
    // Membership is tested first: the tags are read only once the pointer is known to be an
    // unreleased record.
    if (it == LiveHandles().end() || !TagsValid(handle)) return false;
    LiveHandles().erase(it);
    return true;
}

namespace testing {
void SetHinClientWaits(std::optional<HinClient::Waits> waits) {
    std::lock_guard<std::mutex> lock(hin_waits_mutex);
    hin_waits = waits;
}
}  // namespace testing

MacKolvan::MacKolvan(__kvInstance* handle) : handle_(handle) {
    // The core first: its start-up installs the diagnostic log, so that the
    // wait for the HIN client below is recorded there as well (the first start
    // of the process waits before any record could be written otherwise).
    core_ = Kolvan::Instance();
    KV_UINFO("kolvan") << "[MacKolvan::MacKolvan][waiting for the HIN client (started when its "
                          "interface does not answer)]";
    const auto waited_from = std::chrono::steady_clock::now();
    hin_client_ = NewHinClient();
    KV_UINFO("kolvan") << "[MacKolvan::MacKolvan][done waiting for the HIN client after "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - waited_from)
                              .count()
                       << " ms]";
    core_->set_sec_client(hin_client_);
    sink_ = std::make_shared<AppLogger>(handle, handle->callback, handle->user_data);
    std::shared_ptr<KolvanLogger> logger = core_->get_logger();
    if (logger) logger->AddSystemLogger(sink_);
    try {
        KV_UDEBUG("kolvan") << "MacKolvan::MacKolvan enter";
    } catch (...) {
        // No destructor runs for an object whose constructor throws, so the sink is detached here;
        // the logger would otherwise keep one whose handle kvNewInstance is about to free.
        if (logger) logger->RemoveSystemLogger(sink_);
        sink_->Release();
        throw;
    }
}

MacKolvan::~MacKolvan() = default;

CFStringRef NewString(const std::string& text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

CFStringRef NewMacRomanString(const std::string& text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingMacRoman);
}

CFArrayRef NewStringArray(const std::vector<std::string>& texts,
                          CFStringRef (*make)(const std::string&)) {
    // No texts give null, not an empty array.
    if (texts.empty()) return nullptr;
    CFMutableArrayRef array =
        CFArrayCreateMutable(kCFAllocatorDefault, CFIndex(texts.size()), &kCFTypeArrayCallBacks);
    for (const std::string& text : texts) {
        CFStringRef s = make(text);
        // A text whose bytes do not fit the encoding gives null; an empty string takes its place,
        // so the array's positions still match those of texts.
        if (!s) s = NewString("");
        CFArrayAppendValue(array, s);
        CFRelease(s);  // the array holds it
    }
    return array;
}

}  // namespace kolvan
}  // namespace dorvel

using namespace dorvel::kolvan;

namespace {

CFStringRef FrameworkDomain() { return kvCFStringMakeConstantString(kFrameworkBundleId); }

}  // namespace

extern "C" __kvInstance* kvNewInstance(kvEventCallback callback, void* user_data) {
    // Holds for the whole process: writing to a connection the other side has closed then fails
    // with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto* handle = static_cast<__kvInstance*>(std::calloc(1, sizeof(__kvInstance)));
    if (!handle) return nullptr;
    std::memcpy(handle->head_tag, kHeadTag, 4);
    std::memcpy(handle->tail_tag, kTailTag, 4);
    // Set before the MacKolvan constructor runs, which hands both values to the sink.
    handle->callback = callback;
    handle->user_data = user_data;
    try {
        // Borrowed under Core Foundation's Get rule, so kvRelease does not release it. It may be
        // null; kvGetKolvanVersion checks for that.
        handle->bundle = CFBundleGetBundleWithIdentifier(FrameworkDomain());
        handle->object = new MacKolvan(handle);
        KV_UDEBUG("kolvan") << "kvNewInstance: done";
        // The last step that can throw, so the cleanup after the handlers never frees a handle
        // that is in the live set.
        AddLiveHandle(handle);
        return handle;
    } catch (const dorvel::common::Exception& e) {
        Guarded("kvNewInstance", 0, [&] {
            KV_UERROR("kolvan") << "kvNewInstance: exception: " << e.DisplayText();
            return 0;
        });
    } catch (...) {
        Guarded("kvNewInstance", 0, [&] {
            KV_UERROR("kolvan") << "kvNewInstance: exception";
            return 0;
        });
    }
    std::memcpy(handle->head_tag, kDeadTag, 4);
    std::memcpy(handle->tail_tag, kDeadTag, 4);
    std::free(handle);
    return nullptr;
}

extern "C" int32_t kvRelease(__kvInstance* handle) {
    return Guarded("kvRelease", kvBadHandle, [&] {
        // From here on the handle is no longer live: a second release or a
        // late call is refused without reading the freed record.
        if (!handle || !TakeLiveHandle(handle)) return kvBadHandle;
        CFPreferencesAppSynchronize(FrameworkDomain());
        std::memcpy(handle->head_tag, kDeadTag, 4);
        std::memcpy(handle->tail_tag, kDeadTag, 4);
        MacKolvan* object = handle->object;
        handle->object = nullptr;
        if (object) {
            if (object->sink_) {
                if (object->core_)
                    if (std::shared_ptr<KolvanLogger> logger = object->core_->get_logger())
                        logger->RemoveSystemLogger(object->sink_);
                // Waiting deliveries call nothing and their workers go on.
                object->sink_->Release();
            }
            delete object;
        }
        KeepReleasedRecord(handle);
        return kvOK;
    });
}

extern "C" CFStringRef kvGetKolvanVersion(__kvInstance* handle) {
    return Entry("kvGetKolvanVersion", CFStringRef(nullptr), [&]() -> CFStringRef {
        if (!HandleTagsValid(handle) || !handle->bundle) return nullptr;
        CFTypeRef version = CFBundleGetValueForInfoDictionaryKey(handle->bundle,
                                                                 CFSTR("CFBundleVersion"));
        // An Info.plist value need not be a string. With "123" the answer below is "Kolvan Tamber
        // V4.2 (v123)", a new string that the caller releases.
        if (!version || CFGetTypeID(version) != CFStringGetTypeID()) return nullptr;
        return CFStringCreateWithFormat(kCFAllocatorDefault, nullptr,
                                        CFSTR("Kolvan Tamber V4.2 (v%@)"), version);
    });
}

extern "C" int kvGetMainThreadCallFd(void) { return dorvel::platform::MPRemoteCallFd(); }

extern "C" void kvProcessMainThreadCalls(void) {
    Guarded("kvProcessMainThreadCalls", 0, [] {
        dorvel::platform::MPProcessRemoteCalls();
        return 0;
    });
}
