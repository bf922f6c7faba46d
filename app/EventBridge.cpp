#include "app/EventBridge.h"

#include <utility>

#include "app/Strings.h"

namespace kvapp {
namespace {

// The engine's values (the C interface's enumerations).
constexpr unsigned kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kFatal = 4;
constexpr unsigned kSystem = 0, kAsas = 1, kModule = 2, kCount = 3;

}  // namespace

kvEventBridge::kvEventBridge(BridgeSink& sink, std::function<bool()> debug)
    : sink_(sink), debug_(std::move(debug)) {}

QString kvEventBridge::l2s(int level, bool withFile) {
    const char* format = nullptr;
    switch (unsigned(level)) {
        case kDebug: format = withFile ? "    %@DEBUG: %@: %@" : "    %@DEBUG: %@"; break;
        case kInfo: format = withFile ? "    %@%@: %@" : "    %@%@"; break;
        case kWarning: format = withFile ? "    %@WARNUNG: %@: %@" : "    %@WARNUNG: %@"; break;
        case kError: format = withFile ? "    %@FEHLER: %@: %@" : "    %@FEHLER: %@"; break;
        case kFatal:
            format = withFile ? "    %@FATALER FEHLER: %@: %@" : "    %@FATALER FEHLER: %@";
            break;
        default:
            return QString::fromUtf8(withFile ? "    %@ ???? : %@: %@" : "    %@ ???? : %@");
    }
    return Localized(format);
}

QString kvEventBridge::c2s(int cls) {
    switch (unsigned(cls)) {
        case kSystem: return Localized("SYSTEM ");
        case kAsas: return Localized("ASAS ");
        case kModule:
        case kCount: return QString();
        default: return QStringLiteral("???? ");
    }
}

QString kvEventBridge::FormatLine(int level, int cls, const QString& file, const QString& text) {
    if (!file.isEmpty()) return FillPlaceholders(l2s(level, true), {c2s(cls), file, text});
    return FillPlaceholders(l2s(level, false), {c2s(cls), text});
}

void kvEventBridge::Event(int level, int cls, int origin, int32_t number, const QString& file,
                          const QString& text) {
    const unsigned L = unsigned(level);
    const unsigned C = unsigned(cls);
    if (C == kCount) {
        // A step announces its number of files: its progress starts afresh. The
        // last file name goes too, so that the step's first file is counted even
        // when it is the file the step before ended with.
        cO_ = origin;
        cC_ = 0;
        cM_ = number;
        lastFile_.clear();
        sink_.Counter(origin, 0, number, level);
        if (!debug_()) return;
    } else if (C == kModule) {
        if (L == kInfo && (number == 0 || number == 1)) {
            sink_.Line(text);
            if (number == 1) {
                if (cM_ <= 0) cM_ = 1;
                sink_.Counter(cO_, cM_, cM_, int(kInfo));
                sink_.StepEnded(origin);
            }
            return;
        }
        if (L >= kError) {
            if (cM_ == 0) {
                cO_ = origin;
                sink_.Counter(origin, 1, 1, level);
            }
            cO_ = origin;
            sink_.State(origin, cC_, cM_, level);
        }
        if (!file.isEmpty()) {
            if (file == lastFile_) {
                sink_.State(cO_, cC_, cM_, level);
            } else {
                lastFile_ = file;
                ++cC_;
                sink_.Counter(cO_, cC_, cM_, level);
            }
        }
        if (L <= kDebug && number > 1 && !debug_()) return;
    }
    sink_.Line(FormatLine(level, cls, file, text));
}

}  // namespace kvapp
