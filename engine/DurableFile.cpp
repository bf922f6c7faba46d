/*
 * Sets a file aside under a time-stamped name in its own folder; the foundation's move helper does
 * the rename and is handed a generator of candidate names.
 */
#include "engine/DurableFile.h"

#include <fcntl.h>

#include <cerrno>
#include <ctime>

#include "engine/Clock.h"

namespace dorvel {
namespace kolvan {

std::string RenameAside(const std::string& file) {
    const std::time_t now = Now();
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);

    const size_t slash = file.find_last_of('/');
    // A bare name gives ".", "/x" gives "/" and "/a/b" gives "/a", so the open below gets a real
    // folder in each case.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::string();
    const std::string first = name + "." + stamp;
    const auto names = [&first](int n) -> std::string {
        // From 1000 on the generator yields an empty name, so the last candidate ends in "-999".
        if (n >= 1000) return std::string();
        return n == 0 ? first : first + "-" + std::to_string(n);
    };
    std::string used;
    if (const int error = common::durable::MoveWithoutReplacing(dir.get(), name, dir.get(), names, 0600, &used)) {
        errno = error;
        return std::string();
    }
    return (slash == std::string::npos ? std::string() : file.substr(0, slash + 1)) + used;
}

}  // namespace kolvan
}  // namespace dorvel
