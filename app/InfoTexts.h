// Texts of the information panel that do not come from the framework as they
// stand.
#pragma once

#include <QString>

namespace kvapp {

// "Kolvan Tamber GUI V3.0 (v<version>)".
QString GuiVersionText(const QString& version);

// The operating system from its release numbers, its name and its machine:
// "Linux 6.18.44 (x86_64)". The release text's leading dotted numbers are
// taken as they stand ("6.18.44-1-amd64" gives 6.18.44), so no number is cut
// to a single digit; null when the release starts with no number.
QString OsVersionText(const QString& release, const QString& systemName, const QString& machine);
// The running system's text; null when the system reports no version.
QString RunningOsVersionText();

// The trust centre's name, followed by " (Tel: <number>)" when it has one;
// empty without a name.
QString TrustCenterText(const QString& name, const QString& telephone);

}  // namespace kvapp
