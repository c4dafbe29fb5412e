/*
 * Names pixel formats, allocates zero-filled (black) pictures, and converts any BGR view, three or
 * four bytes per pixel, into a gapless three-byte copy.
 */
#include "qvr/base/picture.h"

#include <cstring>

namespace qvr {

std::string_view pixel_format_name(PixelFormat format) {
  return format == PixelFormat::bgra ? "bgra" : "bgr24";
}

Picture::Picture(int w, int h, PixelFormat f)
    : width(w),
      height(h),
      format(f),
      pixels(static_cast<std::size_t>(w) * h * bytes_per_pixel(f), 0) {}

BgrView as_bgr(const Picture& picture) {
  return {picture.pixels.data(), picture.width, picture.height, picture.channels(),
          picture.stride()};
}

Picture copy_bgr(const BgrView& view) {
  Picture out(view.width, view.height);
  for (int y = 0; y < view.height; ++y) {
    const std::uint8_t* src = view.row(y);
    std::uint8_t* dst = out.row(y);
    // For three-byte pixels, each row is one memcpy of width*3 bytes. Rows are still copied one by
    // one, because the view's stride may include padding.
    if (view.pixel_step == 3) {
      std::memcpy(dst, src, out.stride());
      continue;
    }
    // Four-byte pixels are copied channel by channel, dropping the fourth byte.
    for (int x = 0; x < view.width; ++x, src += view.pixel_step, dst += 3) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
  }
  return out;
}

}  // namespace qvr
