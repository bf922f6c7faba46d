// The main panel: one button per run and a cancel button, one progress bar
// per step and the running event log. It starts runs through the framework's
// starters and follows them only through the application's notifications
// "log", "counter" and "state".
//
// Main thread only.
#pragma once

#include <QWidget>

#include <array>

#include "app/StepBars.h"

class MultiColorProgress;
class QListView;
class QPushButton;

namespace kvapp {
class LogLinesModel;
}

class kvMainCtrl : public QWidget {
    Q_OBJECT
public:
    enum Button { kAuto, kRead, kCheck, kAnon, kSend, kWrite, kCancel, kButtonCount };

    explicit kvMainCtrl(QWidget* parent = nullptr);
    ~kvMainCtrl() override;

    // Without an engine the buttons are of no use and are disabled.
    void setEngineAvailable(bool available);

    // Whether a run may go to the current trust centre: a centre whose ESR is
    // "69" is asked about first.
    bool checkTestTCOK();

    MultiColorProgress* bar(int index) const { return pbars_[size_t(index)]; }
    QPushButton* button(Button which) const { return buttons_[size_t(which)]; }
    QListView* logView() const { return log_; }

public slots:
    void autoRun();
    void read();
    void check();
    void anon();
    void send();
    void write();
    void cancel();

    void updateView();
    void updateCounter(int origin, int cur, int max, int level);
    void updateState(int origin, int cur, int max, int level);

private:
    void showBars();

    kvapp::StepBars bars_;
    std::array<MultiColorProgress*, kvapp::StepBars::kBarCount> pbars_{};
    std::array<QPushButton*, kButtonCount> buttons_{};
    kvapp::LogLinesModel* model_ = nullptr;
    QListView* log_ = nullptr;
};
