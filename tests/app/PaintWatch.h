// Whether a window (or one of its children) has been painted: the application's
// tests and its benchmark watch the first paint with it.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QWidget>

namespace kvtest {

class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
    ~PaintWatch() override { qApp->removeEventFilter(this); }
    bool painted() const { return painted_; }
    // Serves the event loop until the window has painted (a minute at most).
    void Wait() {
        QElapsedTimer t;
        t.start();
        while (!painted_ && t.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && (w == window_ || window_->isAncestorOf(w))) painted_ = true;
        }
        return false;
    }

private:
    QWidget* window_;
    bool painted_ = false;
};

}  // namespace kvtest
