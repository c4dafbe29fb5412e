// Helpers for widget tests.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QImageWriter>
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

// The image as PNG bytes; quality 0 to 100 picks Qt's compression, -1 its default.
inline QByteArray png_of(const QImage& image, int quality = -1) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "PNG");
  writer.setQuality(quality);
  writer.write(image);
  return bytes;
}

}  // namespace qvr::test
