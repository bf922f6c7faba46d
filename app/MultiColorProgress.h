// A step's progress bar: a strip 10 pixels high, filled to the steps done,
// blue while the step goes well and red once it has failed.
#pragma once

#include <QColor>
#include <QWidget>

#include "app/StepBars.h"

class MultiColorProgress : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int maxstep READ maxstep WRITE setMaxstep)
public:
    explicit MultiColorProgress(QWidget* parent = nullptr);

    void reset();
    void step(int current, bool ok);
    void state(bool ok);
    int maxstep() const { return state_.maxstep(); }
    void setMaxstep(int maxstep);

    // Draws the bar from a state kept elsewhere.
    void display(const kvapp::MultiColorProgressState& state);
    const kvapp::MultiColorProgressState& progress() const { return state_; }
    QColor fillColor() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    kvapp::MultiColorProgressState state_;
};
