// Helpers for widget tests.
#pragma once

#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QWidget>

#include <functional>

#include "support/qt_print.h"

namespace qvr::test {

// Runs the event loop until the condition holds; false when the generous
// deadline passes first. For waiting on events, not for measuring time.
inline bool wait_until(const std::function<bool()>& condition, int deadline_ms = 10000) {
  QDeadlineTimer deadline(deadline_ms);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The colour the widget paints at a point of its own coordinates.
inline QColor pixel_at(QWidget* widget, QPoint point) {
  return widget->grab().toImage().pixelColor(point * widget->devicePixelRatioF());
}

}  // namespace qvr::test
