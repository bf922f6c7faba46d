// Who the client is: build date, version, name, the system it runs on, and an
// identifier of the machine that survives restarts.
#pragma once

#include <string>

namespace dorvel {
namespace platform {
struct SystemInfo;
}

namespace kolvan {

// The framework's bundle identifier: the preferences domain of the user's
// settings and of the machine id.
inline constexpr char kFrameworkBundleId[] = "ch.dorvel.kolvan";

// "201410131".
std::string GetClientBuildDate();
// "4.2.21".
std::string GetClientVersion();
// "Kolvan Tamber V 4.2.21".
std::string GetClientName();
// The running system: its name, release and machine, e.g.
// "Linux 6.1.0-18-amd64 (x86_64)"; the system's name alone when it cannot be asked.
std::string GetOSDisplayString();
// GetClientName(), " / ", GetOSDisplayString().
std::string GetLibVersion();
// The C library's text for an error number (in the "C" locale).
std::string SysErrText(int errnum);
// The machine id kept under "machineID" for any user on the current host in the
// framework's domain; a new UUID is made and stored (and written out) when none is
// kept. "ABCDEF00-1111-2222-3333-444444444444" when the kept value is no text of at
// most 63 bytes.
std::string GetMachineId();

// The platform and machine words that the Trust Center's version query names:
// the running system's name in lower case ("linux") and its machine ("x86_64").
std::string GetOSPlatform();
std::string GetOSMachine();

namespace detail {
// The operating-system text for what uname gave, or for a failed query (null).
std::string OSDisplayStringFor(const dorvel::platform::SystemInfo* info);
}  // namespace detail

}  // namespace kolvan
}  // namespace dorvel
