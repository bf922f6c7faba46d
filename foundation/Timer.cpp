/*
 * Measures elapsed wall-clock time by subtracting a stored gettimeofday reading from a fresh one.
 */
#include "foundation/Timer.h"

namespace dorvel {
namespace common {

HRTimer::HRTimer() : start_{} {}

void HRTimer::Start() { gettimeofday(&start_, nullptr); }

double HRTimer::Stop() const {
    struct timeval now;
    gettimeofday(&now, nullptr);
    const double seconds = static_cast<double>(now.tv_sec - start_.tv_sec);
    // May be negative: from 1.9 s to 2.1 s gives 1 s and -800000, together 0.2 s.
    const double micros = static_cast<double>(now.tv_usec - start_.tv_usec);
    return (seconds * 1000.0 + micros / 1000.0) / 1000.0;
}

}  // namespace common
}  // namespace dorvel
