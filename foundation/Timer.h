// A stopwatch.
#pragma once

#include <sys/time.h>

namespace dorvel {
namespace common {

class HRTimer {
public:
    HRTimer();
    // Takes the current time as the start.
    void Start();
    // Seconds elapsed since Start().
    double Stop() const;

private:
    struct timeval start_;
};

}  // namespace common
}  // namespace dorvel
