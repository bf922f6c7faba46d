#include "app/InfoTexts.h"

#include "platform/Gestalt.h"

namespace kvapp {

QString GuiVersionText(const QString& version) {
    return QStringLiteral("Kolvan Tamber GUI V3.0 (v") + version + QStringLiteral(")");
}

QString OsVersionText(int32_t packedVersion, const QString& systemName, const QString& machine) {
    const unsigned v = unsigned(packedVersion);
    const unsigned major = ((v >> 12) & 0xF) * 10 + ((v >> 8) & 0xF);
    return systemName + u' ' + QString::number(major) + u'.' + QString::number((v >> 4) & 0xF) + u'.' +
           QString::number(v & 0xF) + QStringLiteral(" (") + machine + u')';
}

QString RunningOsVersionText() {
    SInt32 packed = 0;
    if (Gestalt(gestaltSystemVersion, &packed) != noErr) return QString();
    dorvel::platform::SystemInfo info;
    if (!dorvel::platform::GetSystemInfo(info)) {
        info.name = dorvel::platform::BuildSystemName();
        info.machine = dorvel::platform::BuildMachine();
    }
    return OsVersionText(packed, QString::fromStdString(info.name), QString::fromStdString(info.machine));
}

QString TrustCenterText(const QString& name, const QString& telephone) {
    if (name.isEmpty()) return QStringLiteral("");
    if (telephone.isEmpty()) return name;
    return name + QStringLiteral(" (Tel: ") + telephone + QStringLiteral(")");
}

}  // namespace kvapp
