// Collects the diagnostic log for the life of the object.
#pragma once

#include <string>

#include "foundation/Log.h"

namespace kvtest {

// Puts its own string sink in place of the process-wide logger and reinstates the earlier logger
// at the end. Nested captures must therefore end in reverse order. Text and Clear hold the
// logger's lock while they touch the sink.
class LogCapture {
public:
    LogCapture() : previous_(dorvel::log::Logger::getLogger()) {
        dorvel::log::Logger::initLogger(&sink_);
    }
    ~LogCapture() { dorvel::log::Logger::initLogger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() {
        std::lock_guard<std::recursive_mutex> guard(dorvel::log::Logger::lock());
        return sink_.getString();
    }
    bool Contains(const std::string& part) { return Text().find(part) != std::string::npos; }
    void Clear() {
        std::lock_guard<std::recursive_mutex> guard(dorvel::log::Logger::lock());
        sink_.clear();
    }

private:
    // Borrowed; it must outlive this object.
    dorvel::log::BaseLogger* previous_;
    dorvel::log::StringLogger sink_;
};

}  // namespace kvtest
