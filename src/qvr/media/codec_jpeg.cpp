// JPEG pictures and the tile encoding built on them.
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "qvr/base/log.h"
#include "qvr/media/codec.h"

namespace qvr {
namespace {

const Logger logger("qvr.codec");

struct TjDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDestroy>;

// One decompressor per thread: handles are not thread-safe, and the decode and
// secure-desktop threads each decode on their own.
TjHandle& thread_decompressor() {
  thread_local TjHandle handle(tjInitDecompress());
  return handle;
}

// A handle that failed on bad data may refuse good data afterwards; the next
// picture gets a fresh one.
std::nullopt_t discard_decompressor() {
  thread_decompressor().reset(tjInitDecompress());
  return std::nullopt;
}

tjhandle thread_compressor() {
  thread_local TjHandle handle(tjInitCompress());
  return handle.get();
}

int tj_format(const BgrView& view) { return view.pixel_step == 4 ? TJPF_BGRX : TJPF_BGR; }

// Compresses the view and appends the JPEG bytes to out; returns their count.
std::size_t compress_into(tjhandle handle, const BgrView& view, int quality, Bytes& out) {
  if (handle == nullptr) throw CodecError("no JPEG encoder is available");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(handle, view.data, view.width, static_cast<int>(view.stride), view.height,
                       tj_format(view), &jpeg, &size, TJSAMP_420, std::clamp(quality, 1, 100), 0);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(jpeg, &tjFree);
  if (rc != 0) throw CodecError(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle));
  out.insert(out.end(), jpeg, jpeg + size);
  return size;
}

bool blocks_equal(const BgrView& a, const Picture& b, int x, int y, int w, int h) {
  const std::size_t offset = static_cast<std::size_t>(x) * a.pixel_step;
  const std::size_t bytes = static_cast<std::size_t>(w) * a.pixel_step;
  for (int row = y; row < y + h; ++row) {
    if (std::memcmp(a.row(row) + offset, b.row(row) + offset, bytes) != 0) return false;
  }
  return true;
}

void copy_block(const BgrView& from, Picture& to, int x, int y, int w, int h) {
  const std::size_t offset = static_cast<std::size_t>(x) * from.pixel_step;
  const std::size_t bytes = static_cast<std::size_t>(w) * from.pixel_step;
  for (int row = y; row < y + h; ++row) {
    std::memcpy(to.row(row) + offset, from.row(row) + offset, bytes);
  }
}

// The size a JPEG's header declares, once it passed the plausibility limits
// and the given ones; none for anything else.
std::optional<std::pair<int, int>> jpeg_size(ByteSpan data, int max_width, int max_height) {
  if (data.size() < 2 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
  tjhandle handle = thread_decompressor().get();
  if (handle == nullptr) return discard_decompressor();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, data.data(), data.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return discard_decompressor();
  }
  if (!plausible_frame(width, height, 1, 0) || width > max_width || height > max_height) {
    logger.warning("refusing a %dx%d tile image", width, height);
    return std::nullopt;
  }
  return std::pair{width, height};
}

// Decodes a JPEG whose size jpeg_size() gave into `out`, rows of width x 3
// bytes. Warnings (a truncated scan, corrupt data) count as failures, and the
// scan limit keeps a hostile progressive file from burning the decode thread.
bool jpeg_decode_into(ByteSpan data, int width, int height, std::uint8_t* out) {
  if (tjDecompress2(thread_decompressor().get(), data.data(), data.size(), out, width, 0, height,
                    TJPF_BGR, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
    discard_decompressor();
    return false;
  }
  return true;
}

}  // namespace

Bytes jpeg_encode(const BgrView& bgr, int quality) {
  if (bgr.width <= 0 || bgr.height <= 0) throw CodecError("cannot encode an empty picture");
  Bytes out;
  compress_into(thread_compressor(), bgr, quality, out);
  return out;
}

std::optional<Picture> jpeg_decode(ByteSpan data, int max_width, int max_height) {
  const auto size = jpeg_size(data, max_width, max_height);
  if (!size) return std::nullopt;
  Picture out(size->first, size->second);
  if (!jpeg_decode_into(data, out.width, out.height, out.pixels.data())) return std::nullopt;
  return out;
}

std::size_t jpeg_append_yuv420(const YuvBlock& block, int quality, Bytes& out) {
  if (block.width <= 0 || block.height <= 0 || block.width % 2 || block.height % 2)
    throw CodecError("cannot encode a block of odd size");
  // JPEG's YCbCr spans the whole byte; the planes are in studio range
  // (16-235, 16-240), as libswscale and the H.264 decoder take them.
  static const auto tables = [] {
    std::array<std::array<std::uint8_t, 256>, 2> t{};
    for (int v = 0; v < 256; ++v) {
      t[0][v] = static_cast<std::uint8_t>(std::clamp((v - 16) * 255 / 219, 0, 255));
      t[1][v] = static_cast<std::uint8_t>(std::clamp((v - 128) * 255 / 224 + 128, 0, 255));
    }
    return t;
  }();
  thread_local std::vector<std::uint8_t> scratch;
  const int w = block.width, h = block.height;
  const std::size_t luma = static_cast<std::size_t>(w) * h;
  scratch.resize(luma + luma / 2);
  std::uint8_t* planes[3] = {scratch.data(), scratch.data() + luma, scratch.data() + luma * 5 / 4};
  for (int p = 0; p < 3; ++p) {
    const int pw = p == 0 ? w : w / 2, ph = p == 0 ? h : h / 2;
    const auto& table = tables[p == 0 ? 0 : 1];
    for (int y = 0; y < ph; ++y) {
      const std::uint8_t* from = block.data[p] + static_cast<std::ptrdiff_t>(y) * block.stride[p];
      std::uint8_t* to = planes[p] + static_cast<std::size_t>(y) * pw;
      for (int x = 0; x < pw; ++x) to[x] = table[from[x]];
    }
  }
  tjhandle handle = thread_compressor();
  if (handle == nullptr) throw CodecError("no JPEG encoder is available");
  const unsigned char* sources[3] = {planes[0], planes[1], planes[2]};
  const int strides[3] = {w, w / 2, w / 2};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompressFromYUVPlanes(handle, sources, w, strides, h, TJSAMP_420, &jpeg, &size,
                                         std::clamp(quality, 1, 100), 0);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(jpeg, &tjFree);
  if (rc != 0) throw CodecError(std::string("JPEG encoding failed: ") + tjGetErrorStr2(handle));
  out.insert(out.end(), jpeg, jpeg + size);
  return size;
}

TileEncoder::TileEncoder(int quality) : quality_(quality), compressor_(tjInitCompress()) {
  if (compressor_ == nullptr) throw CodecError("no JPEG encoder is available");
}

TileEncoder::~TileEncoder() { tjDestroy(compressor_); }

std::optional<EncodedFrame> TileEncoder::encode_view(const BgrView& frame) {
  const int w = frame.width;
  const int h = frame.height;
  // Nothing a decoder would refuse is sent.
  const std::int64_t tiles =
      static_cast<std::int64_t>((w + TILE - 1) / TILE) * ((h + TILE - 1) / TILE);
  if (!plausible_frame(w, h, TILE, tiles)) {
    throw CodecError("cannot tile a " + std::to_string(w) + "x" + std::to_string(h) + " frame");
  }
  const bool keyframe = !previous_ || previous_->width != w || previous_->height != h ||
                        previous_->format != frame.format();
  Bytes out(TILE_HEADER_BYTES, 0);
  int count = 0;
  try {
    for (int ty = 0; ty < h; ty += TILE) {
      for (int tx = 0; tx < w; tx += TILE) {
        const int bw = std::min(TILE, w - tx);
        const int bh = std::min(TILE, h - ty);
        if (!keyframe && blocks_equal(frame, *previous_, tx, ty, bw, bh)) continue;
        const std::size_t at = out.size();
        out.resize(at + TILE_RECORD_HEADER_BYTES);
        const std::size_t n =
            compress_into(compressor_, frame.block(tx, ty, bw, bh), quality_, out);
        put_le(&out[at], static_cast<std::uint32_t>(tx / TILE), 2);
        put_le(&out[at + 2], static_cast<std::uint32_t>(ty / TILE), 2);
        put_le(&out[at + 4], static_cast<std::uint32_t>(n), 4);
        ++count;
        if (!keyframe) copy_block(frame, *previous_, tx, ty, bw, bh);
      }
    }
  } catch (...) {
    // Some changed tiles may already be in previous_ although they were never
    // sent: start over from a keyframe.
    previous_.reset();
    throw;
  }
  if (count == 0) return std::nullopt;
  if (keyframe) {
    Picture copy(w, h, frame.format());
    copy_block(frame, copy, 0, 0, w, h);
    previous_ = std::move(copy);
  }
  out[0] = KIND_TILES;
  out[1] = keyframe ? FLAG_KEYFRAME : 0;
  put_le(&out[2], static_cast<std::uint32_t>(w), 2);
  put_le(&out[4], static_cast<std::uint32_t>(h), 2);
  put_le(&out[6], TILE, 2);
  put_le(&out[8], static_cast<std::uint32_t>(count), 2);
  return EncodedFrame{std::move(out), keyframe};
}

std::optional<Picture> FrameDecoder::decode_tiles(ByteSpan payload) {
  if (payload.size() < TILE_HEADER_BYTES + 1) return std::nullopt;
  const std::uint8_t* p = payload.data();
  const int flags = p[1];
  const int width = static_cast<int>(read_le(p + 2, 2));
  const int height = static_cast<int>(read_le(p + 4, 2));
  const int tile = static_cast<int>(read_le(p + 6, 2));
  const int count = static_cast<int>(read_le(p + 8, 2));
  // Hosts tile by TILE; a larger edge would only let each record decode more.
  if (!plausible_frame(width, height, tile, count) || tile > TILE) {
    logger.warning("refusing a frame declaring %dx%d, tile %d, %d tiles", width, height, tile,
                   count);
    needs_keyframe_ = true;
    return std::nullopt;
  }
  if (!canvas_ || canvas_->width != width || canvas_->height != height) {
    if (!(flags & FLAG_KEYFRAME)) {
      needs_keyframe_ = true;
      return std::nullopt;
    }
    canvas_ = Picture(width, height);
  }
  // What the tiles painted, as one rectangle: [x0, x1) x [y0, y1).
  int x0 = width, y0 = height, x1 = 0, y1 = 0;
  Picture& canvas = *canvas_;
  // A frame decodes no more pixels than its grid of tiles holds, however its
  // records repeat: each tile's size is counted from its header, before
  // decoding.
  std::int64_t budget = static_cast<std::int64_t>((width + tile - 1) / tile) *
                        ((height + tile - 1) / tile) * tile * tile;
  // Tiles decode into this, not into a fresh picture: nothing is allocated
  // or cleared for data that libjpeg may still refuse.
  thread_local std::vector<std::uint8_t> block(static_cast<std::size_t>(TILE) * TILE * 3);
  std::size_t offset = TILE_HEADER_BYTES;
  for (int i = 0; i < count; ++i) {
    if (payload.size() - offset < TILE_RECORD_HEADER_BYTES) break;
    const std::uint8_t* record = p + offset;
    const std::int64_t x = static_cast<std::int64_t>(read_le(record, 2)) * tile;
    const std::int64_t y = static_cast<std::int64_t>(read_le(record + 2, 2)) * tile;
    const std::uint32_t length = read_le(record + 4, 4);
    offset += TILE_RECORD_HEADER_BYTES;
    if (length > MAX_TILE_BYTES || length > payload.size() - offset) break;
    const ByteSpan jpeg = payload.subspan(offset, length);
    offset += length;
    if (x >= width || y >= height) continue;
    const auto size = jpeg_size(jpeg, tile, tile);
    if (!size) continue;
    const auto [bw, bh] = *size;
    if (static_cast<std::int64_t>(bw) * bh > budget) {
      logger.warning("refusing the rest of a %dx%d frame: its tiles hold more pixels than it does",
                     width, height);
      break;
    }
    budget -= static_cast<std::int64_t>(bw) * bh;
    if (!jpeg_decode_into(jpeg, bw, bh, block.data())) continue;
    const int cw = std::min<int>(bw, width - static_cast<int>(x));
    const int ch = std::min<int>(bh, height - static_cast<int>(y));
    x0 = std::min(x0, static_cast<int>(x));
    y0 = std::min(y0, static_cast<int>(y));
    x1 = std::max(x1, static_cast<int>(x) + cw);
    y1 = std::max(y1, static_cast<int>(y) + ch);
    for (int row = 0; row < ch; ++row) {
      const std::uint8_t* from = block.data() + static_cast<std::size_t>(row) * bw * 3;
      std::uint8_t* to = canvas.row(static_cast<int>(y) + row) + x * canvas.channels();
      if (canvas.format == PixelFormat::bgr24) {
        std::memcpy(to, from, static_cast<std::size_t>(cw) * 3);
        continue;
      }
      // The last H.264 picture of a mixed stream, 32 bits a pixel.
      for (int i = 0; i < cw; ++i, to += 4, from += 3) {
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
        to[3] = 255;
      }
    }
  }
  needs_keyframe_ = false;
  changed_ = (flags & FLAG_KEYFRAME) ? Region{0, 0, width, height}
             : x1 > x0           ? Region{x0, y0, x1 - x0, y1 - y0}
                                 : Region{};
  return canvas;
}

}  // namespace qvr
