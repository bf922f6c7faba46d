/*
 * Converts between QString and CFString by way of UTF-8. FromCF leaves ownership with the caller,
 * the TakeCF overloads copy through it before they release their argument, and CFText keeps a
 * created string until its destructor runs.
 */
#include "app/CFText.h"

#include <vector>

namespace kvapp {

QString FromCF(CFStringRef string) {
    if (!string) return QString();
    if (const char* utf8 = CFStringGetCStringPtr(string, kCFStringEncodingUTF8)) return QString::fromUtf8(utf8);
    // CFStringGetCStringPtr may answer null for a valid string, which is then copied; the maximum
    // size excludes the terminating zero, hence the + 1.
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
    std::vector<char> buffer(size_t(size > 0 ? size : 1));
    if (!CFStringGetCString(string, buffer.data(), CFIndex(buffer.size()), kCFStringEncodingUTF8)) return QStringLiteral("");
    return QString::fromUtf8(buffer.data());
}

QString TakeCF(CFStringRef string) {
    QString text = FromCF(string);
    if (string) CFRelease(string);
    return text;
}

QStringList TakeCF(CFArrayRef array) {
    QStringList out;
    if (!array) return out;
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i)
        out << FromCF(static_cast<CFStringRef>(CFArrayGetValueAtIndex(array, i)));
    // The elements are borrowed from the array, so it is released only after the last copy.
    CFRelease(array);
    return out;
}

CFText::CFText(const QString& text)
    : string_(CFStringCreateWithCString(kCFAllocatorDefault, text.toUtf8().constData(), kCFStringEncodingUTF8)) {}

CFText::~CFText() {
    if (string_) CFRelease(string_);
}

}  // namespace kvapp
