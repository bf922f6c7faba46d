// StandinConfig (StandinEngine.h). Apart from the stand-in engine: the
// application's tests use it, and they reach the framework only through
// libkolvan's exports.
#include <string>

#include "tests/support/StandinEngine.h"

namespace kvtest {

namespace {

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::string StandinConfig(std::string text, const std::string& base) {
    text = Replace(text, "http://localhost:8098/kolvan/down", base + "/down");
    text = Replace(text, "http://localhost:8098/kolvan/certs", base + "/certs");
    text = Replace(text, "http://localhost:8098/kolvan/tc1/velcrest", base + "/rpc/center");
    text = Replace(text, "http://localhost:8098/kolvan/tc2/velcrest", base + "/rpc/center");
    return text;
}

}  // namespace kvtest
