#pragma once
// Serves the calling thread's Qt events until pred holds; false when the limit
// (generous: it only counts when something is broken) passes first.

#include <QCoreApplication>
#include <QElapsedTimer>

namespace testsupport {

template <class Pred> bool PumpUntil(Pred pred, int limitMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace testsupport
