// Texts of the information panel that do not come from the framework as they
// stand.
#pragma once

#include <QString>

#include <cstdint>

namespace kvapp {

// "Kolvan Tamber GUI V3.0 (v<version>)".
QString GuiVersionText(const QString& version);

// The operating system from its version as four decimal digits packed in
// 4-bit groups (major tens, major units, minor, bug fix), the system's name
// and its machine: "Linux 6.1.0 (x86_64)"; the major number without a leading
// zero.
QString OsVersionText(int32_t packedVersion, const QString& systemName, const QString& machine);
// The running system's text; null when the system reports no version.
QString RunningOsVersionText();

// The trust centre's name, followed by " (Tel: <number>)" when it has one;
// empty without a name.
QString TrustCenterText(const QString& name, const QString& telephone);

}  // namespace kvapp
