/*
 * Builds display strings by plain joining, with no state between calls. RunningOsVersionText
 * fetches the system's details and leaves the formatting to OsVersionText, which can thus be
 * called with any release text.
 */
#include "app/InfoTexts.h"

#include "platform/Gestalt.h"

namespace kvapp {

QString GuiVersionText(const QString& version) {
    return QStringLiteral("Kolvan Tamber GUI V3.0 (v") + version + QStringLiteral(")");
}

QString OsVersionText(const QString& release, const QString& systemName, const QString& machine) {
    // Up to three numbers, each followed by a dot when another comes.
    QString numbers;
    int pos = 0;
    for (int part = 0; part < 3; ++part) {
        const int begin = pos;
        while (pos < release.size() && release[pos] >= u'0' && release[pos] <= u'9') ++pos;
        if (pos == begin) {
            if (part == 0) return QString();
            // A dot was added in the hope of another number: "6.x" has become "6." by now and ends
            // as "6".
            numbers.chop(1);  // the dot before
            break;
        }
        numbers += release.mid(begin, pos - begin);
        if (part == 2 || pos >= release.size() || release[pos] != u'.') break;
        numbers += u'.';
        ++pos;
    }
    return systemName + u' ' + numbers + QStringLiteral(" (") + machine + u')';
}

QString RunningOsVersionText() {
    dorvel::platform::SystemInfo info;
    // A failed query gives the same null text as a release without a leading number, so callers
    // have one case to test.
    if (!dorvel::platform::GetSystemInfo(info)) return QString();
    return OsVersionText(QString::fromStdString(info.release), QString::fromStdString(info.name),
                         QString::fromStdString(info.machine));
}

QString TrustCenterText(const QString& name, const QString& telephone) {
    // A telephone number without a name is dropped, and the result is empty but not null.
    if (name.isEmpty()) return QStringLiteral("");
    if (telephone.isEmpty()) return name;
    return name + QStringLiteral(" (Tel: ") + telephone + QStringLiteral(")");
}

}  // namespace kvapp
