// The event bridge: turns each engine event into lines of the running event
// log and into counter and state updates of the step progress bars.
//
// It keeps the step being counted (origin, files counted, files announced and
// the name of the last file counted) across events, the way the engine reports
// a run: a count announcement (class mcCount) opens a step's progress, every
// module event about a new file name advances it, the summary (mlInfo,
// kStepSummaryCode) fills it, and an error marks it failed.
//
// Main thread only: the framework delivers every event there.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>

namespace kvapp {

// The engine's event codes that the application relies on. Module events
// (class mcModule) of level mlInfo: a step opens with a line of code
// kStepOpenCode and ends with its summary, code kStepSummaryCode; the codes
// above them are about single files. A count event (class mcCount) carries
// the number of files the step is about to handle as its code.
inline constexpr int32_t kStepOpenCode = 0;
inline constexpr int32_t kStepSummaryCode = 1;

// Where the bridge's results go.
class BridgeSink {
public:
    virtual ~BridgeSink() = default;
    virtual void Line(const QString& line) = 0;
    virtual void Counter(int origin, int cur, int max, int level) = 0;
    virtual void State(int origin, int cur, int max, int level) = 0;
    // A step's summary arrived (its display is complete).
    virtual void StepEnded(int origin) { (void)origin; }
};

class kvEventBridge {
public:
    // debug answers whether debug output is wanted; it is asked only for the
    // events that depend on it.
    kvEventBridge(BridgeSink& sink, std::function<bool()> debug);

    void Event(int level, int cls, int origin, int32_t number, const QString& file, const QString& text);

    // The line format for a level, with or without a file name (localised).
    static QString l2s(int level, bool withFile);
    // The class prefix (localised).
    static QString c2s(int cls);
    // One event-log line.
    static QString FormatLine(int level, int cls, const QString& file, const QString& text);

    int countedOrigin() const { return cO_; }
    int counted() const { return cC_; }
    int announced() const { return cM_; }

private:
    BridgeSink& sink_;
    std::function<bool()> debug_;
    int cO_ = -1;
    int cC_ = 0;
    int cM_ = 0;
    QString lastFile_;
};

}  // namespace kvapp
