// What the C interface's event callback is called with, kept in order.
//
//   kvtest::EventRecorder rec;
//   handle = kvNewInstance(&kvtest::EventRecorder::Callback, &rec);
//
// The callback runs on the main thread; a hook, when set, sees each event
// right after it was kept, with the two strings still borrowed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "macosx/kvInterface.h"
#include "platform/Multiprocessing.h"
#include "tests/support/CFSupport.h"

namespace kvtest {

struct Delivered {
    int level, cls, origin;
    int32_t code;
    std::string subject, text;
    void* user_data;
    bool on_main;
    // The strings' reference counts during the call.
    CFIndex subject_count, text_count;
};

struct EventRecorder {
    std::vector<Delivered> events;
    std::function<void(const Delivered&, CFStringRef subject, CFStringRef text)> hook;

    // kvEventCallback; user_data is the recorder.
    static void Callback(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, int32_t code,
                         CFStringRef subject, CFStringRef text, void* user_data) {
        auto* self = static_cast<EventRecorder*>(user_data);
        self->events.push_back({level, cls, origin, code, Text(subject), Text(text), user_data,
                                dorvel::platform::MPIsMainThread(), CFGetRetainCount(subject),
                                CFGetRetainCount(text)});
        if (self->hook) self->hook(self->events.back(), subject, text);
    }
};

}  // namespace kvtest
