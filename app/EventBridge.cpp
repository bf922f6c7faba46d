/*
 * Sorts each event by class and sends the outcome to the sink. Count events reset the progress,
 * module events move it, and events of other classes go straight to the log line. The fields carry
 * the current step from one event to the next, so events must be passed in the order they occur.
 * The static helpers build the line and use none of this state.
 */
#include "app/EventBridge.h"

#include <utility>

#include "app/Strings.h"
#include "macosx/kvInterface.h"

namespace kvapp {

kvEventBridge::kvEventBridge(BridgeSink& sink, std::function<bool()> debug)
    : sink_(sink), debug_(std::move(debug)) {}

QString kvEventBridge::l2s(int level, bool withFile) {
    const char* format = nullptr;
    switch (unsigned(level)) {
        case mlDebug: format = withFile ? "    %@DEBUG: %@: %@" : "    %@DEBUG: %@"; break;
        case mlInfo: format = withFile ? "    %@%@: %@" : "    %@%@"; break;
        case mlWarning: format = withFile ? "    %@WARNUNG: %@: %@" : "    %@WARNUNG: %@"; break;
        case mlError: format = withFile ? "    %@FEHLER: %@: %@" : "    %@FEHLER: %@"; break;
        case mlFatal:
            format = withFile ? "    %@FATALER FEHLER: %@: %@" : "    %@FATALER FEHLER: %@";
            break;
        default:
            return QString::fromUtf8(withFile ? "    %@ ???? : %@: %@" : "    %@ ???? : %@");
    }
    // The format text is itself the key for the strings tables, so a changed literal here needs
    // the same change there.
    return Localized(format);
}

QString kvEventBridge::c2s(int cls) {
    switch (unsigned(cls)) {
        case mcSystem: return Localized("SYSTEM ");
        case mcAsas: return Localized("ASAS ");
        case mcModule:
        case mcCount: return QString();
        default: return QStringLiteral("???? ");
    }
}

QString kvEventBridge::FormatLine(int level, int cls, const QString& file, const QString& text) {
    // The arguments follow the order of the placeholders: an mlError event of class mcAsas for
    // "a.xml" with the text "t" gives "    ASAS FEHLER: a.xml: t" when nothing is translated.
    if (!file.isEmpty()) return FillPlaceholders(l2s(level, true), {c2s(cls), file, text});
    return FillPlaceholders(l2s(level, false), {c2s(cls), text});
}

void kvEventBridge::Event(int level, int cls, int origin, int32_t number, const QString& file,
                          const QString& text) {
    // Compared as unsigned, a level of -1 becomes the largest value and passes the error test
    // below.
    const unsigned L = unsigned(level);
    const unsigned C = unsigned(cls);
    if (C == unsigned(mcCount)) {
        // A step announces its number of files: its progress starts afresh. The
        // last file name goes too, so that the step's first file is counted even
        // when it is the file the step before ended with.
        cO_ = origin;
        cC_ = 0;
        cM_ = number;
        lastFile_.clear();
        sink_.Counter(origin, 0, number, level);
        if (!debug_()) return;
    } else if (C == unsigned(mcModule)) {
        if (L == unsigned(mlInfo) && (number == kStepOpenCode || number == kStepSummaryCode)) {
            sink_.Line(text);
            if (number == kStepSummaryCode) {
                // A summary without a positive count still fills the bar, as 1 of 1 instead of 0
                // of 0.
                if (cM_ <= 0) cM_ = 1;
                sink_.Counter(cO_, cM_, cM_, int(mlInfo));
                sink_.StepEnded(origin);
            }
            return;
        }
        if (L >= unsigned(mlError)) {
            // With no count there is no bar to mark, so the sink gets a full one; cC_ and cM_ keep
            // their values.
            if (cM_ == 0) {
                cO_ = origin;
                sink_.Counter(origin, 1, 1, level);
            }
            cO_ = origin;
            sink_.State(origin, cC_, cM_, level);
        }
        if (!file.isEmpty()) {
            // Consecutive events about one file count once. After a count of 3, the files a, a, b
            // give 1 of 3, a state update at 1 of 3, then 2 of 3.
            if (file == lastFile_) {
                sink_.State(cO_, cC_, cM_, level);
            } else {
                lastFile_ = file;
                ++cC_;
                sink_.Counter(cO_, cC_, cM_, level);
            }
        }
        // This test comes after the counting, so progress is the same whether debug lines are
        // wanted or not.
        if (L <= unsigned(mlDebug) && number > kStepSummaryCode && !debug_()) return;
    }
    sink_.Line(FormatLine(level, cls, file, text));
}

}  // namespace kvapp
