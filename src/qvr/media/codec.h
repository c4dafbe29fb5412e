// The video codec: raw frames become self-describing byte strings for the
// media and camera channels (changed JPEG tiles, or H.264), and one decoder
// turns either kind back into full pictures. Everything a decoder reads comes
// from a peer, so every size is checked before anything is allocated from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvr/base/picture.h"

namespace qvr {

// The tile edge hosts use, and the largest a decoder accepts.
inline constexpr int TILE = 128;
inline constexpr int FLAG_KEYFRAME = 1;
inline constexpr int MAX_DIMENSION = 8192;
inline constexpr std::int64_t MAX_PIXELS = 9437184;  // 4096 x 2304
inline constexpr int MAX_TILES = 4096;
inline constexpr std::uint32_t MAX_TILE_BYTES = 4194304;
inline constexpr std::uint32_t MAX_FRAME_BYTES = 25165824;

inline constexpr std::uint8_t KIND_TILES = 0x54;  // 'T'
inline constexpr std::uint8_t KIND_H264 = 0x48;   // 'H'
inline constexpr std::size_t TILE_HEADER_BYTES = 10;
inline constexpr std::size_t TILE_RECORD_HEADER_BYTES = 8;
inline constexpr std::size_t H264_HEADER_BYTES = 10;

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct EncodedFrame {
  Bytes payload;
  bool keyframe = false;
};

bool plausible_frame(std::int64_t width, std::int64_t height, std::int64_t tile,
                     std::int64_t count);

// JPEG bytes of a BGR picture at quality 1 to 100; throws CodecError.
Bytes jpeg_encode(const BgrView& bgr, int quality);
// A BGR picture, or none when the data is not an acceptable JPEG. The size in
// the header is checked before any pixel is decoded, against the plausibility
// limits and, when given, against max_width x max_height.
std::optional<Picture> jpeg_decode(ByteSpan data, int max_width = MAX_DIMENSION,
                                   int max_height = MAX_DIMENSION);

// A block of 4:2:0 planes in studio range (BT.601, as the H.264 encoder is
// given them): luma, then the two chroma planes at half the size.
struct YuvBlock {
  const std::uint8_t* data[3];
  int stride[3];
  int width = 0, height = 0;  // even, in luma pixels
};
// Appends the JPEG bytes of the block to `out` and returns their count;
// throws CodecError.
std::size_t jpeg_append_yuv420(const YuvBlock& block, int quality, Bytes& out);

// A "bgr24" picture of the requested size (the fourth byte of a BGRA view is
// dropped); a copy of the input when it already has that size.
Picture resize_bgr(const BgrView& bgr, int width, int height);

// Encoders are used by one thread at a time; their owner serialises
// set_quality, force_keyframe and encode.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // None when there is nothing to send. Throws CodecError.
  std::optional<EncodedFrame> encode(const BgrView& frame) { return encode_view(frame); }
  std::optional<EncodedFrame> encode(const Picture& frame) { return encode_view(as_bgr(frame)); }
  virtual void set_quality(int quality) = 0;
  virtual void force_keyframe() = 0;
  virtual std::string_view name() const = 0;
  // Whether the caller may pass frames of any size (the encoder scales them).
  virtual bool scales_internally() const = 0;

 protected:
  virtual std::optional<EncodedFrame> encode_view(const BgrView& frame) = 0;
};

int clamp_quality(int quality);

class TileEncoder final : public VideoEncoder {
 public:
  explicit TileEncoder(int quality);
  ~TileEncoder() override;
  void set_quality(int quality) override { quality_ = clamp_quality(quality); }
  void force_keyframe() override { previous_.reset(); }
  std::string_view name() const override { return "jpeg"; }
  bool scales_internally() const override { return false; }
  int quality() const { return quality_; }

 protected:
  std::optional<EncodedFrame> encode_view(const BgrView& frame) override;

 private:
  int quality_;
  // The last frame sent, in the layout it arrived in: unchanged tiles are found
  // by comparing raw rows, without converting anything.
  std::optional<Picture> previous_;
  void* compressor_ = nullptr;
};

// The x264 rate factor for a quality: 15 gives 35, 70 gives 23, 95 gives 18.
int h264_crf(int quality);

// True when FFmpeg can decode H.264 (libx264, the encoder, is linked in).
bool h264_available();

class H264Encoder final : public VideoEncoder {
 public:
  // Odd sizes are rounded down to even. Throws CodecError.
  H264Encoder(int width, int height, int fps, int quality);
  ~H264Encoder() override;
  void set_quality(int quality) override;
  void force_keyframe() override { want_keyframe_ = true; }
  std::string_view name() const override { return tiles_ ? "mixed" : "h264"; }
  bool scales_internally() const override { return true; }
  // A "mixed" stream: a frame whose changes touch few tiles (see
  // MIXED_MAX_TILES) goes out as JPEG tiles of the encoder's own input, at a
  // fraction of an H.264 frame's time, and the blocks they cover are coded
  // into the next H.264 frame, still predicted from the last one: the viewer
  // paints tiles on its last picture, whichever kind made it.
  void allow_tiles(bool on) { tiles_ = on; }
  int width() const { return width_; }
  int height() const { return height_; }
  int fps() const { return fps_; }
  int crf() const { return crf_; }

 protected:
  std::optional<EncodedFrame> encode_view(const BgrView& frame) override;

 private:
  struct Context;
  void open(int quality);
  // A tile frame of the input planes' tiles at these (column, row) places.
  EncodedFrame encode_tiles(const std::vector<std::pair<int, int>>& tiles);
  int width_;
  int height_;
  int fps_;
  int crf_ = 0;
  std::int64_t pts_ = 0;
  bool want_keyframe_ = true;
  bool tiles_ = false;
  int quality_ = 0;
  std::unique_ptr<Context> ctx_;
};

// The most tiles a frame of a "mixed" stream may change and still go out as
// tiles: a handful of 128 x 128 JPEGs costs less time than the H.264 encoder
// spends walking an unchanged 1080p picture, and beyond that H.264 is both
// cheaper and smaller. On a small picture, no more than a quarter of its
// tiles.
inline constexpr int MIXED_MAX_TILES = 8;
inline constexpr int MIXED_MAX_SHARE = 4;

// codec is "auto", "h264", "mixed" or "jpeg"; anything else means JPEG tiles.
// "mixed" is H.264 with small changes in JPEG tiles (a viewer must say it
// takes them).
std::unique_ptr<VideoEncoder> make_encoder(std::string_view codec, int width, int height, int fps,
                                           int quality);

class FrameDecoder {
 public:
  // H.264 pictures come out in `h264_format` ("bgra" suits a screen that
  // paints 32-bit pixels: their fourth byte is 255); tile pictures are
  // always "bgr24".
  explicit FrameDecoder(PixelFormat h264_format = PixelFormat::bgr24);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // A full BGR picture, or none (then needs_keyframe() tells whether a
  // keyframe is wanted). Never throws on bad input.
  std::optional<Picture> decode(ByteSpan payload);
  void reset();
  bool needs_keyframe() const { return needs_keyframe_; }
  // The last picture, which the next tile frame paints on.
  const std::optional<Picture>& canvas() const { return canvas_; }
  // The part of the picture the last decode that gave one may have changed
  // (all of it for H.264 and tile keyframes), so a screen repaints no more.
  struct Region {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Region&) const = default;
  };
  const Region& changed() const { return changed_; }

 private:
  struct H264Context;
  struct H264ContextDeleter {
    void operator()(H264Context* context) const;
  };
  std::optional<Picture> decode_tiles(ByteSpan payload);
  std::optional<Picture> decode_h264(ByteSpan payload);

  PixelFormat h264_format_;
  std::optional<Picture> canvas_;
  Region changed_;
  std::unique_ptr<H264Context, H264ContextDeleter> h264_;
  bool needs_keyframe_ = true;
};

// Little-endian field access shared by the encoders and the decoder.
inline std::uint32_t read_le(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void put_le(std::uint8_t* p, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace qvr
