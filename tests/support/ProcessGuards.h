// Guards of process-wide settings that a test changes: each one sets its
// setting for the life of the object and puts back what was there before, also
// when the test ends early (a failed ASSERT, an exception).
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "tests/support/TestSupport.h"

namespace kvtest {

// The local time zone (TZ, read anew by tzset) for the life of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone) : env_(std::in_place, "TZ", zone) { tzset(); }
    ~ScopedTimeZone() {
        env_.reset();
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

}  // namespace kvtest
