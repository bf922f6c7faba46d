/*
 * Passes progress events on to a state object and schedules a repaint, after which painting
 * derives the filled width and the colour from that state alone. Events that arrive before Qt
 * repaints may be merged into one paint.
 */
#include "app/MultiColorProgress.h"

#include <QPainter>

MultiColorProgress::MultiColorProgress(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void MultiColorProgress::reset() {
    state_.reset();
    update();
}

void MultiColorProgress::step(int current, bool ok) {
    state_.step(current, ok);
    update();
}

void MultiColorProgress::state(bool ok) {
    state_.state(ok);
    update();
}

// Schedules no repaint; a new maximum shows when the next paint happens.
void MultiColorProgress::setMaxstep(int maxstep) { state_.setMaxstep(maxstep); }

void MultiColorProgress::display(const kvapp::MultiColorProgressState& state) {
    state_ = state;
    update();
}

QColor MultiColorProgress::fillColor() const { return state_.status() ? QColor(Qt::blue) : QColor(Qt::red); }

QSize MultiColorProgress::sizeHint() const { return QSize(240, 10); }

void MultiColorProgress::paintEvent(QPaintEvent*) {
    const int width = state_.FillWidth(this->width());
    if (width <= 0) return;
    QPainter painter(this);
    painter.fillRect(QRect(0, 0, width, 10), fillColor());
}
