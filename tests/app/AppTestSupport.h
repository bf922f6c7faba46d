// What the application's test programs share: one QApplication per program
// on Qt's offscreen platform, and waiting for the event loop.
#pragma once

#include <QApplication>
#include <QtTest/QTest>

#include <ostream>

#include "app/LeakSuppressions.h"

// Readable texts in the tests' messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace kvtest {

// The program's QApplication, made on first use.
inline QApplication& App() {
    static int argc = 1;
    static char name[] = "kolvan-app-test";
    static char* argv[] = {name, nullptr};
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = [] {
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

// Generous time-outs: the machine running the tests is busy.
inline constexpr int kWaitMs = 60000;

}  // namespace kvtest
