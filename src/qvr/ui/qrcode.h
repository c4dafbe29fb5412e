// A QR code as its grid of modules, and a widget that paints one crisply:
// every module is a whole number of pixels, whatever size the widget has.
#pragma once

#include <QWidget>

#include <optional>
#include <string_view>
#include <vector>

namespace qvr::ui {

struct QrMatrix {
  int size = 0;            // modules per side
  std::vector<bool> dark;  // row by row, size * size entries
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
};

// The text as a QR code with error correction level M; none when it cannot
// be encoded (too long, or the encoder failed).
std::optional<QrMatrix> encode_qr(std::string_view text);

// Quiet zone around the code, in modules, as scanners expect.
inline constexpr int QR_QUIET_MODULES = 4;

class QrCodeView : public QWidget {
  Q_OBJECT

 public:
  explicit QrCodeView(QWidget* parent = nullptr);

  void set_code(std::optional<QrMatrix> code);
  bool has_code() const { return code_.has_value(); }
  // Pixels per module at the current size; 0 without a code or room.
  int module_pixels() const;
  // The code as painted at `side` x `side` pixels, black on white.
  QImage render(int side) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QrMatrix> code_;
};

}  // namespace qvr::ui
