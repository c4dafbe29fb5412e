// Screen content the benchmarks replay at 1920 x 1080: a desktop picture and
// five kinds of change to it, from nothing at all to full-screen motion. Each
// step also says which rectangle it touched, so a scene painted onto a live
// display damages only what really changed.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "qvr/base/picture.h"

namespace qvr::bench {

inline constexpr int W = 1920;
inline constexpr int H = 1080;
inline constexpr int GLYPH_W = 8;
inline constexpr int GLYPH_H = 16;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
};

// Pseudo-glyphs: a fixed 8 x 16 bitmap per character code with about the ink
// of real text: strokes in the middle ten rows and six columns, blank margins.
struct Font {
  std::vector<std::uint16_t> rows;  // 8 bits per row, 16 rows per glyph
  Font() : rows(256 * GLYPH_H) {
    std::mt19937 r(7);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::size_t row = i % GLYPH_H;
      if (row < 3 || row > 12) continue;
      rows[i] = static_cast<std::uint16_t>((r() & r()) & 0x7E);
    }
  }
  void draw(Picture& p, int x, int y, int code, std::uint32_t ink, std::uint32_t paper) const {
    for (int gy = 0; gy < GLYPH_H; ++gy) {
      const std::uint16_t bits = code == ' ' ? 0 : rows[(code & 0xFF) * GLYPH_H + gy];
      std::uint8_t* px = p.row(y + gy) + x * 4;
      for (int gx = 0; gx < GLYPH_W; ++gx, px += 4) {
        const std::uint32_t c = (bits >> gx) & 1 ? ink : paper;
        px[0] = c & 0xFF;
        px[1] = (c >> 8) & 0xFF;
        px[2] = (c >> 16) & 0xFF;
      }
    }
  }
};

inline void fill(Picture& p, int x, int y, int w, int h, std::uint32_t c) {
  for (int row = y; row < y + h; ++row) {
    std::uint8_t* px = p.row(row) + x * 4;
    for (int col = 0; col < w; ++col, px += 4) {
      px[0] = c & 0xFF;
      px[1] = (c >> 8) & 0xFF;
      px[2] = (c >> 16) & 0xFF;
    }
  }
}

inline int text_char(std::mt19937& r) {
  return (r() % 6 == 0) ? ' ' : 'a' + static_cast<int>(r() % 26);
}

// A desktop: gradient background, a text window and a terminal (BGRA).
inline Picture desktop(const Font& font) {
  Picture p(W, H, PixelFormat::bgra);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      std::uint8_t* px = p.row(y) + x * 4;
      px[0] = static_cast<std::uint8_t>(120 + y * 60 / H);
      px[1] = static_cast<std::uint8_t>(80 + x * 40 / W);
      px[2] = 40;
    }
  }
  std::mt19937 r(3);
  fill(p, 100, 80, 1000, 700, 0xFFFFFF);
  for (int line = 0; line < 40; ++line) {
    for (int c = 0; c < 110; ++c)
      font.draw(p, 110 + c * GLYPH_W, 100 + line * GLYPH_H, text_char(r), 0x202020, 0xFFFFFF);
  }
  fill(p, 1200, 300, 660, 600, 0x101010);
  return p;
}

struct Content {
  const char* name;
  // Turns frame t-1 into frame t (t from 1) and returns what it touched.
  std::function<Rect(Picture&, int)> step;
};

inline std::vector<Content> contents(const Font& font) {
  return {
      {"still", [](Picture&, int) { return Rect{}; }},
      {"typing",
       [&font](Picture& p, int t) {
         // One character a frame in the terminal.
         const int col = t % 80, line = (t / 80) % 36;
         const int x = 1210 + col * GLYPH_W, y = 310 + line * GLYPH_H;
         font.draw(p, x, y, 'a' + t % 26, 0xD0FFD0, 0x101010);
         return Rect{x, y, GLYPH_W, GLYPH_H};
       }},
      {"one line",
       [&font](Picture& p, int t) {
         // A whole line of the text window rewritten each frame.
         std::mt19937 r(static_cast<unsigned>(t));
         const int y = 100 + 20 * GLYPH_H;
         for (int c = 0; c < 110; ++c)
           font.draw(p, 110 + c * GLYPH_W, y, text_char(r), 0x202020, 0xFFFFFF);
         return Rect{110, y, 110 * GLYPH_W, GLYPH_H};
       }},
      {"scrolling",
       [&font](Picture& p, int t) {
         // A full-screen document scrolled by three lines a frame.
         const int shift = 3 * GLYPH_H;
         if (t == 1) fill(p, 0, 0, W, H, 0xFFFFFF);
         std::memmove(p.row(0), p.row(shift), p.stride() * (H - shift));
         std::mt19937 r(static_cast<unsigned>(t));
         fill(p, 0, H - shift, W, shift, 0xFFFFFF);
         for (int line = 0; line < 3; ++line) {
           for (int c = 0; c < 200; ++c)
             font.draw(p, 20 + c * GLYPH_W, H - shift + line * GLYPH_H, text_char(r), 0x000000,
                       0xFFFFFF);
         }
         return Rect{0, 0, W, H};
       }},
      {"motion",
       [](Picture& p, int t) {
         // Video-like: a smooth texture panning and changing colour.
         for (int y = 0; y < H; ++y) {
           std::uint8_t* px = p.row(y);
           for (int x = 0; x < W; ++x, px += 4) {
             const int u = x + 9 * t, v = y + 5 * t;
             px[0] = static_cast<std::uint8_t>(((u * u / 97 + v * 3) ^ (v * v / 131)) + t * 3);
             px[1] = static_cast<std::uint8_t>((u / 3 + (v * u) / 401) & 0xFF);
             px[2] = static_cast<std::uint8_t>(((u ^ v) >> 2) + 64);
           }
         }
         return Rect{0, 0, W, H};
       }},
  };
}

// The motion scene's first frames over `base`, made once: the benches replay
// them in a loop, since drawing them live would eat a core.
inline std::vector<Picture> motion_frames(const Font& font, const Picture& base, int count = 60) {
  std::vector<Picture> frames;
  Picture p = base;
  const auto step = contents(font).back().step;
  for (int t = 1; t <= count; ++t) {
    step(p, t);
    frames.push_back(p);
  }
  return frames;
}

}  // namespace qvr::bench
