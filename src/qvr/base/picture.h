// Pictures as they travel between capture, codec and the screen widget: rows
// top to bottom without gaps, blue-green-red order, with or without a fourth
// byte that is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qvr {

enum class PixelFormat { bgr24, bgra };

std::string_view pixel_format_name(PixelFormat format);
inline int bytes_per_pixel(PixelFormat format) { return format == PixelFormat::bgra ? 4 : 3; }

// A borrowed BGR picture: `pixel_step` is 3, or 4 when each pixel carries an
// ignored fourth byte, so BGRA frames are read in place instead of copied.
struct BgrView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int pixel_step = 3;
  std::size_t stride = 0;  // bytes from one row to the next

  const std::uint8_t* row(int y) const { return data + static_cast<std::size_t>(y) * stride; }
  PixelFormat format() const { return pixel_step == 4 ? PixelFormat::bgra : PixelFormat::bgr24; }
  // The w x h block whose top-left pixel is (x, y); the caller keeps it inside.
  BgrView block(int x, int y, int w, int h) const {
    return {row(y) + static_cast<std::size_t>(x) * pixel_step, w, h, pixel_step, stride};
  }
};

// An owned picture (height x width x 3 for "bgr24", x 4 for "bgra").
struct Picture {
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::bgr24;
  std::vector<std::uint8_t> pixels;

  Picture() = default;
  // All black.
  Picture(int w, int h, PixelFormat f = PixelFormat::bgr24);

  bool empty() const { return width <= 0 || height <= 0; }
  int channels() const { return bytes_per_pixel(format); }
  std::size_t stride() const { return static_cast<std::size_t>(width) * channels(); }
  std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * stride(); }
  const std::uint8_t* row(int y) const {
    return pixels.data() + static_cast<std::size_t>(y) * stride();
  }
};

// The BGR pixels of a picture as a view; a BGRA picture keeps its fourth byte
// in memory and the view steps over it.
BgrView as_bgr(const Picture& picture);

// A gapless "bgr24" copy of any view.
Picture copy_bgr(const BgrView& view);

}  // namespace qvr
