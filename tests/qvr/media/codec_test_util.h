// Pictures and hand-built frames shared by the codec tests and the fuzz seeds.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "qvr/media/codec.h"

namespace qvr::test {

// Smooth gradients with a few hard-edged boxes: content JPEG and H.264 keep
// well, with enough detail that a misplaced tile shows.
inline Picture sample_picture(int width, int height, int seed = 0,
                              PixelFormat format = PixelFormat::bgr24) {
  // Each pixel gets a blue ramp along x, a green ramp along y and a red checkerboard, so
  // neighbouring tiles differ.
  Picture p(width, height, format);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = p.row(y);
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = row + static_cast<std::size_t>(x) * p.channels();
      // The seed shifts the ramp by 7 per step; values past 255 wrap through the byte cast. With
      // width 100 and seed 0, x=99 gives 99*255/100 = 252.
      px[0] = static_cast<std::uint8_t>((x + seed * 7) * 255 / std::max(1, width));
      px[1] = static_cast<std::uint8_t>((y + seed * 3) * 255 / std::max(1, height));
      // 40-pixel squares alternate 200 and 60; at x=45, y=10, seed 0 the sum is 1, so red is 200.
      px[2] = static_cast<std::uint8_t>(((x / 40 + y / 40 + seed) % 2) ? 200 : 60);
      if (format == PixelFormat::bgra) px[3] = 0xAB;
    }
  }
  return p;
}

// Only the first three channels are compared, so alpha is ignored; b is read at a's size and must
// be at least as large.
inline double psnr(const Picture& a, const Picture& b) {
  double sum = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double d = double(a.row(y)[x * a.channels() + c]) - b.row(y)[x * b.channels() + c];
        sum += d * d;
      }
    }
  }
  const double mse = sum / (3.0 * a.width * a.height);
  // Identical pictures give 99 instead of infinity; an error of 65.025 per channel gives
  // 10*log10(1000) = 30.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct TileRecord {
  int column = 0;
  int row = 0;
  Bytes data;
  std::uint32_t declared_length = 0;  // 0: the real length
};

// The count is written as given and is not checked against records.size().
inline Bytes tile_frame(int flags, int width, int height, int tile, int count,
                        const std::vector<TileRecord>& records) {
  Bytes out(TILE_HEADER_BYTES);
  out[0] = KIND_TILES;
  out[1] = static_cast<std::uint8_t>(flags);
  put_le(&out[2], width, 2);
  put_le(&out[4], height, 2);
  put_le(&out[6], tile, 2);
  put_le(&out[8], count, 2);
  for (const TileRecord& r : records) {
    const std::size_t at = out.size();
    out.resize(at + TILE_RECORD_HEADER_BYTES);
    put_le(&out[at], r.column, 2);
    put_le(&out[at + 2], r.row, 2);
    // A nonzero declared_length is written even when it differs from the bytes appended after it.
    put_le(&out[at + 4], r.declared_length ? r.declared_length : r.data.size(), 4);
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return out;
}

inline Picture solid(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  Picture p(width, height);
  // Steps by three, so the picture must use the three-channel default format.
  for (std::size_t i = 0; i < p.pixels.size(); i += 3) {
    p.pixels[i] = b;
    p.pixels[i + 1] = g;
    p.pixels[i + 2] = r;
  }
  return p;
}

}  // namespace qvr::test
