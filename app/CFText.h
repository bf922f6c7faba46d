// Strings and arrays across the framework's C interface: what it answers is
// owned by the application and released here; what the application passes is
// made here and released after the call.
#pragma once

#include <QString>
#include <QStringList>

#include "platform/CoreFoundation.h"

namespace kvapp {

// The text of a borrowed string; a null QString for a null string.
QString FromCF(CFStringRef string);
// The text of an owned string, which is released.
QString TakeCF(CFStringRef string);
// The texts of an owned array of strings, which is released; empty for null.
QStringList TakeCF(CFArrayRef array);

// A new string with the text for the duration of a call.
class CFText {
public:
    explicit CFText(const QString& text);
    ~CFText();
    CFText(const CFText&) = delete;
    CFText& operator=(const CFText&) = delete;
    CFStringRef get() const { return string_; }

private:
    CFStringRef string_;
};

}  // namespace kvapp
