/*
 * Turns text into a QR module grid with libqrencode and paints such a grid black on white at a
 * whole number of pixels per module. encode_qr copies the library's matrix into a QrMatrix and
 * frees it, so nothing of the library outlives the call. QrCodeView keeps the optional grid, and
 * both paintEvent and render go through paint_code, so the widget and an exported image are laid
 * out the same way.
 */
#include "qvr/ui/qrcode.h"

#include <qrencode.h>

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <string>

namespace qvr::ui {

std::optional<QrMatrix> encode_qr(std::string_view text) {
  // qrencode needs a NUL-terminated string, which a string_view need not be.
  const std::string copy(text);
  // Version 0 lets the encoder choose the smallest symbol that fits.
  QRcode* code = QRcode_encodeString8bit(copy.c_str(), 0, QR_ECLEVEL_M);
  if (code == nullptr) return std::nullopt;
  QrMatrix matrix;
  matrix.size = code->width;
  matrix.dark.resize(static_cast<std::size_t>(code->width) * code->width);
  // Only bit 0 of each qrencode byte, the module's darkness, is kept; its other bits are ignored.
  for (std::size_t i = 0; i < matrix.dark.size(); ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
  QRcode_free(code);
  return matrix;
}

namespace {

// Whole pixels per module so that no module is smeared over a pixel edge.
int pixels_per_module(const QrMatrix& code, int side) {
  // Example: 25 modules plus 4 quiet modules on each side make 33; 200 pixels give 6 pixels per
  // module, with 2 pixels to spare.
  return std::max(0, side / (code.size + 2 * QR_QUIET_MODULES));
}

void paint_code(QPainter& painter, const QrMatrix& code, int side) {
  painter.fillRect(0, 0, side, side, Qt::white);
  const int unit = pixels_per_module(code, side);
  // With less than one pixel per module, only the white background is painted.
  if (unit == 0) return;
  // Centres the code itself, so the spare pixels split evenly around it: 200 pixels, 25 modules at
  // 6 pixels start the code at 25.
  const int origin = (side - unit * code.size) / 2;
  for (int y = 0; y < code.size; ++y)
    for (int x = 0; x < code.size; ++x)
      if (code.at(x, y))
        painter.fillRect(origin + x * unit, origin + y * unit, unit, unit, Qt::black);
}

}  // namespace

QrCodeView::QrCodeView(QWidget* parent) : QWidget(parent) {}

void QrCodeView::set_code(std::optional<QrMatrix> code) {
  code_ = std::move(code);
  update();
}

int QrCodeView::module_pixels() const {
  // Measured on the shorter side, the same square that paintEvent fills.
  return code_ ? pixels_per_module(*code_, std::min(width(), height())) : 0;
}

QImage QrCodeView::render(int side) const {
  QImage image(side, side, QImage::Format_RGB32);
  // A new QImage's pixels are undefined, and paint_code is skipped without a code, so the image is
  // filled white here.
  image.fill(Qt::white);
  if (code_) {
    QPainter painter(&image);
    paint_code(painter, *code_, side);
  }
  return image;
}

void QrCodeView::paintEvent(QPaintEvent*) {
  if (!code_) return;
  const int side = std::min(width(), height());
  QPainter painter(this);
  // Moves the origin so the square of the shorter side sits centred in the widget.
  painter.translate((width() - side) / 2, (height() - side) / 2);
  paint_code(painter, *code_, side);
}

}  // namespace qvr::ui
