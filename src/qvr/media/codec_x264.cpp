// H.264 encoding with libx264, called directly rather than through
// libavcodec: screen content is mostly unchanged from one frame to the next,
// and libx264 can be told which macroblocks are, so that it skips them
// instead of searching each one again. Colour conversion of BGRX frames is
// ours (unchanged rows are not converted again); libswscale converts other
// layouts and scales.
#include <cstdint>
extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
#include <x264.h>
}

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "qvr/base/log.h"
#include "qvr/media/codec.h"
#include "qvr/media/codec_ffmpeg.h"

namespace qvr {
namespace {

const Logger logger("qvr.codec");

constexpr int MB = 16;  // the macroblock's edge
// A frame with at most one macroblock in this many changed gets the finer analysis.
constexpr std::size_t DETAIL_SHARE = 8;

constexpr std::uint8_t IDR_SLICE[] = {0, 0, 1, 0x65};
constexpr std::uint8_t SEQUENCE_PARAMETERS[] = {0, 0, 1, 0x67};

bool contains(const Bytes& data, std::size_t from, const std::uint8_t (&needle)[4]) {
  return std::search(data.begin() + static_cast<std::ptrdiff_t>(from), data.end(),
                     std::begin(needle), std::end(needle)) != data.end();
}

void x264_log(void*, int level, const char* fmt, va_list args) {
  if (level > X264_LOG_WARNING || !logger.enabled(Level::debug)) return;
  char line[512];
  std::vsnprintf(line, sizeof line, fmt, args);
  std::string text(line);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  logger.debug("x264: %s", text.c_str());
}

// Three planes of a 4:2:0 picture.
struct Planes {
  std::uint8_t* data[3];
  int stride[3];
};

// BGRA screen frames, the common case, are converted here: libswscale runs
// its generic filter chain for 32-bit pixels, about three times slower at
// 1080p. The matrix is the one libswscale uses by default (BT.601, limited
// range), so the decoder's conversion back matches.
void bgrx_rows_to_yuv420p(const BgrView& src, int y, const Planes& dst) {
  const int w = src.width;
  const std::uint8_t* rows[2] = {src.row(y), src.row(y + 1)};
  std::uint8_t* luma[2] = {dst.data[0] + static_cast<std::ptrdiff_t>(y) * dst.stride[0],
                           dst.data[0] + static_cast<std::ptrdiff_t>(y + 1) * dst.stride[0]};
  std::uint8_t* u = dst.data[1] + static_cast<std::ptrdiff_t>(y / 2) * dst.stride[1];
  std::uint8_t* v = dst.data[2] + static_cast<std::ptrdiff_t>(y / 2) * dst.stride[2];
  for (int x = 0; x < w; x += 2) {
    int b = 0, g = 0, r = 0;
    for (int k = 0; k < 2; ++k) {
      for (int dx = 0; dx < 2; ++dx) {
        const std::uint8_t* px = rows[k] + (x + dx) * 4;
        luma[k][x + dx] =
            static_cast<std::uint8_t>(((66 * px[2] + 129 * px[1] + 25 * px[0] + 128) >> 8) + 16);
        b += px[0];
        g += px[1];
        r += px[2];
      }
    }
    // Sums of four pixels: the averaging divide folds into the shift.
    u[x / 2] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 512) >> 10) + 128);
    v[x / 2] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 512) >> 10) + 128);
  }
}

// Which 16 x 16 blocks of a picture changed since the last one; every block
// when the last one is unknown.
struct ChangeMap {
  int columns = 0, rows = 0;
  std::vector<std::uint8_t> changed;

  void reset(int width, int height, bool all) {
    columns = (width + MB - 1) / MB;
    rows = (height + MB - 1) / MB;
    changed.assign(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), all);
  }
  void mark(int x, int y) {
    changed[static_cast<std::size_t>(y / MB) * static_cast<std::size_t>(columns) +
            static_cast<std::size_t>(x / MB)] = 1;
  }
  // Any block touching the pixel rectangle [x0, x1) x [y0, y1), clipped.
  bool any(int x0, int y0, int x1, int y1) const {
    const int c0 = std::max(0, x0 / MB), c1 = std::min(columns - 1, (x1 - 1) / MB);
    const int r0 = std::max(0, y0 / MB), r1 = std::min(rows - 1, (y1 - 1) / MB);
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c)
        if (changed[static_cast<std::size_t>(r) * static_cast<std::size_t>(columns) +
                    static_cast<std::size_t>(c)])
          return true;
    return false;
  }
};

// One plane of a 4:2:0 picture as a refcounted grey picture, which
// libswscale can scale in horizontal slices.
FramePtr grey_plane(int width, int height) {
  FramePtr plane(av_frame_alloc());
  if (!plane) throw CodecError("out of memory for the H.264 encoder");
  plane->format = AV_PIX_FMT_GRAY8;
  plane->width = width;
  plane->height = height;
  if (av_frame_get_buffer(plane.get(), 0) < 0)
    throw CodecError("out of memory for the H.264 encoder");
  return plane;
}

// How many rows (or columns) beyond a changed one the bicubic scaler reads
// when scaling by `scale`, with one to spare.
int scaler_reach(double scale) {
  return static_cast<int>(std::ceil(2.0 / std::min(scale, 1.0))) + 2;
}

struct PlaneSet {
  FramePtr plane[3];

  void allocate(int width, int height) {
    plane[0] = grey_plane(width, height);
    plane[1] = grey_plane(width / 2, height / 2);
    plane[2] = grey_plane(width / 2, height / 2);
  }
  bool fits(int width, int height) const {
    return plane[0] && plane[0]->width == width && plane[0]->height == height;
  }
  Planes planes() const {
    return {{plane[0]->data[0], plane[1]->data[0], plane[2]->data[0]},
            {plane[0]->linesize[0], plane[1]->linesize[0], plane[2]->linesize[0]}};
  }
};

}  // namespace

int h264_crf(int quality) {
  return static_cast<int>(std::lround(38.0 - clamp_quality(quality) / 95.0 * 20.0));
}

struct H264Encoder::Context {
  x264_t* encoder = nullptr;
  // The settings the encoder was opened with, and the same with a finer
  // analysis for frames where little changed: it costs twice the time per
  // changed block, which only a small change can afford, and shrinks small
  // changes of text and edges by a third.
  x264_param_t fast{};
  x264_param_t detailed{};
  bool in_detail = false;
  PlaneSet input;                     // what the encoder is given, at its size
  std::vector<std::uint8_t> mb_info;  // per macroblock of the input
  // A BGRX frame of another size than the encoder's is converted at its own
  // size and then scaled plane by plane, only where it changed: libswscale
  // scales planar pictures at a fraction of the cost of packed ones, and
  // can write a slice of its output.
  PlaneSet source;
  ScalerPtr plane_scaler[2];  // luma, chroma
  ScalerPtr scaler;           // other layouts
  // The BGRX rows behind the converted pixels, so that unchanged rows are
  // not converted again; empty when those pixels came from libswscale.
  Bytes converted_from;
  int converted_width = 0;
  bool converted_scaled = false;
  ChangeMap changes;  // of the last frame, in its own pixels
  // Per macroblock of the input: changed since the last H.264 picture (and
  // sent as tiles meanwhile), so the next one must code it.
  std::vector<std::uint8_t> owed;

  ~Context() {
    if (encoder) x264_encoder_close(encoder);
  }

  // Converts the row pairs of `frame` (even width and height) that differ
  // from the last frame's, noting the changed blocks.
  void convert(const BgrView& frame, const Planes& into, bool scaled) {
    const std::size_t row_bytes = static_cast<std::size_t>(frame.width) * 4;
    const std::size_t bytes = row_bytes * static_cast<std::size_t>(frame.height);
    const bool known = converted_scaled == scaled && converted_width == frame.width &&
                       converted_from.size() == bytes;
    converted_from.resize(bytes);
    converted_width = frame.width;
    converted_scaled = scaled;
    changes.reset(frame.width, frame.height, !known);
    for (int y = 0; y < frame.height; y += 2) {
      std::uint8_t* before = converted_from.data() + static_cast<std::size_t>(y) * row_bytes;
      const std::uint8_t* now[2] = {frame.row(y), frame.row(y + 1)};
      if (known && std::memcmp(before, now[0], row_bytes) == 0 &&
          std::memcmp(before + row_bytes, now[1], row_bytes) == 0) {
        continue;
      }
      if (known) {
        for (int x = 0; x < frame.width; x += MB) {
          const std::size_t at = static_cast<std::size_t>(x) * 4;
          const std::size_t n = std::min<std::size_t>(MB * 4, row_bytes - at);
          if (std::memcmp(before + at, now[0] + at, n) != 0 ||
              std::memcmp(before + row_bytes + at, now[1] + at, n) != 0) {
            changes.mark(x, y);
          }
        }
      }
      bgrx_rows_to_yuv420p(frame, y, into);
      std::memcpy(before, now[0], row_bytes);
      std::memcpy(before + row_bytes, now[1], row_bytes);
    }
  }

  // Scales the source planes into the input planes, only the output rows
  // that changed source rows reach.
  void scale_changes() {
    const int source_height = source.plane[0]->height;
    // Changed luma rows, in runs.
    std::vector<std::pair<int, int>> runs;
    for (int r = 0; r < changes.rows; ++r) {
      bool changed = false;
      for (int c = 0; c < changes.columns && !changed; ++c)
        changed = changes.changed[static_cast<std::size_t>(r) * changes.columns + c] != 0;
      if (!changed) continue;
      const int y0 = r * MB, y1 = std::min(source_height, (r + 1) * MB);
      if (!runs.empty() && runs.back().second == y0)
        runs.back().second = y1;
      else
        runs.emplace_back(y0, y1);
    }
    if (runs.empty()) return;
    for (int p = 0; p < 3; ++p) {
      AVFrame& from = *source.plane[p];
      AVFrame& to = *input.plane[p];
      auto& scaler = plane_scaler[p == 0 ? 0 : 1];
      scaler.reset(sws_getCachedContext(scaler.release(), from.width, from.height, AV_PIX_FMT_GRAY8,
                                        to.width, to.height, AV_PIX_FMT_GRAY8, SWS_BICUBIC, nullptr,
                                        nullptr, nullptr));
      if (!scaler) throw CodecError("cannot scale the frame for H.264");
      const double scale = static_cast<double>(to.height) / from.height;
      const int reach = scaler_reach(scale);
      const int shift = p == 0 ? 0 : 1;
      if (sws_frame_start(scaler.get(), &to, &from) < 0 ||
          sws_send_slice(scaler.get(), 0, static_cast<unsigned>(from.height)) < 0) {
        sws_frame_end(scaler.get());
        throw CodecError("cannot scale the frame for H.264");
      }
      int done = 0;  // output rows below this one are written
      for (const auto& [y0, y1] : runs) {
        const int top =
            std::max(done, static_cast<int>(std::floor(((y0 >> shift) - reach) * scale)));
        const int bottom =
            std::min(to.height, static_cast<int>(std::ceil(((y1 >> shift) + reach) * scale)));
        if (bottom <= top) continue;
        if (sws_receive_slice(scaler.get(), static_cast<unsigned>(top),
                              static_cast<unsigned>(bottom - top)) < 0) {
          sws_frame_end(scaler.get());
          throw CodecError("cannot scale the frame for H.264");
        }
        done = bottom;
      }
      sws_frame_end(scaler.get());
    }
  }

  void convert_other(const BgrView& frame) {
    converted_from.clear();
    scaler.reset(sws_getCachedContext(scaler.release(), frame.width, frame.height,
                                      frame.pixel_step == 4 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_BGR24,
                                      input.plane[0]->width, input.plane[0]->height,
                                      AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler) throw CodecError("cannot convert the frame for H.264");
    const std::uint8_t* planes[1] = {frame.data};
    const int strides[1] = {static_cast<int>(frame.stride)};
    const Planes out = input.planes();
    sws_scale(scaler.get(), planes, strides, 0, frame.height, out.data, out.stride);
  }

  // Marks the macroblocks whose input pixels did not change. `scale` is the
  // encoder's size over the changes' size; a scaled macroblock also depends
  // on the source pixels within the scaler's reach around it (twice as far
  // for chroma, which has half the rows).
  void mark_constant(int width, int height, double scale_x, double scale_y) {
    const int columns = (width + MB - 1) / MB, rows = (height + MB - 1) / MB;
    mb_info.assign(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), 0);
    const bool scaled = scale_x != 1.0 || scale_y != 1.0;
    const int reach_x = scaled ? 2 * scaler_reach(scale_x) : 0;
    const int reach_y = scaled ? 2 * scaler_reach(scale_y) : 0;
    for (int r = 0; r < rows; ++r) {
      const int y0 = static_cast<int>(std::floor(r * MB / scale_y)) - reach_y;
      const int y1 = static_cast<int>(std::ceil((r + 1) * MB / scale_y)) + reach_y;
      for (int c = 0; c < columns; ++c) {
        const int x0 = static_cast<int>(std::floor(c * MB / scale_x)) - reach_x;
        const int x1 = static_cast<int>(std::ceil((c + 1) * MB / scale_x)) + reach_x;
        if (!changes.any(x0, y0, x1, y1))
          mb_info[static_cast<std::size_t>(r) * static_cast<std::size_t>(columns) +
                  static_cast<std::size_t>(c)] = X264_MBINFO_CONSTANT;
      }
    }
  }
};

namespace {

// The tiles (TILE pixels square) of a width x height picture holding a
// macroblock that `mb_info` does not mark constant, in row-major order.
std::vector<std::pair<int, int>> changed_tiles(const std::vector<std::uint8_t>& mb_info, int width,
                                               int height) {
  const int columns = (width + MB - 1) / MB, rows = (height + MB - 1) / MB;
  constexpr int PER_TILE = TILE / MB;
  std::vector<std::pair<int, int>> tiles;
  for (int ty = 0; ty * PER_TILE < rows; ++ty) {
    for (int tx = 0; tx * PER_TILE < columns; ++tx) {
      bool changed = false;
      for (int r = ty * PER_TILE; r < std::min(rows, (ty + 1) * PER_TILE) && !changed; ++r)
        for (int c = tx * PER_TILE; c < std::min(columns, (tx + 1) * PER_TILE) && !changed; ++c)
          changed = mb_info[static_cast<std::size_t>(r) * columns + c] != X264_MBINFO_CONSTANT;
      if (changed) tiles.emplace_back(tx, ty);
    }
  }
  return tiles;
}

}  // namespace

H264Encoder::H264Encoder(int width, int height, int fps, int quality)
    : width_(width & ~1), height_(height & ~1), fps_(fps), ctx_(std::make_unique<Context>()) {
  if (width_ < 2 || height_ < 2 || width_ > MAX_DIMENSION || height_ > MAX_DIMENSION) {
    throw CodecError("cannot encode H.264 at " + std::to_string(width) + "x" +
                     std::to_string(height));
  }
  ctx_->input.allocate(width_, height_);
  open(quality);
}

H264Encoder::~H264Encoder() = default;

void H264Encoder::open(int quality) {
  x264_param_t param;
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) {
    throw CodecError("the libx264 encoder has no ultrafast preset");
  }
  const int rate = std::max(1, fps_);
  crf_ = h264_crf(quality);
  quality_ = clamp_quality(quality);
  param.i_width = width_;
  param.i_height = height_;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = static_cast<std::uint32_t>(rate);
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = static_cast<std::uint32_t>(rate);
  param.i_threads = H264_THREADS;
  param.i_bframe = 0;
  param.rc.i_rc_method = X264_RC_CRF;
  param.rc.f_rf_constant = static_cast<float>(crf_);
  // Never finer than the quality asked for: a frame with a few changed
  // blocks would otherwise get a far lower quantiser and spend its bytes
  // polishing them (twice the bytes of a typing stream).
  param.rc.i_qp_min = crf_;
  // No keyframes but those asked for: the viewer asks whenever it lost a
  // frame, and a still desktop's keyframe costs more than a minute of
  // typing. A forced keyframe is an IDR picture with its parameter sets in
  // front, so that a viewer that lost the stream can start again there.
  param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  // A wider motion search than the preset's: scrolled text moves further
  // than 16 pixels a frame, and a vector that finds it costs a fraction of
  // coding the text again. Vectors in quarter pixels: a picture scaled to
  // the viewer's window moves by fractions of a pixel, and whole-pixel
  // vectors miss it (half the bytes of a scaled scroll, in the same time).
  param.analyse.i_me_method = X264_ME_UMH;
  param.analyse.i_me_range = 64;
  param.analyse.i_subpel_refine = 2;
  param.analyse.b_mb_info = 1;
  param.pf_log = x264_log;
  param.i_log_level = X264_LOG_WARNING;
  x264_t* encoder = x264_encoder_open(&param);
  if (encoder == nullptr) throw CodecError("cannot open the H.264 encoder");
  if (ctx_->encoder) x264_encoder_close(ctx_->encoder);
  ctx_->encoder = encoder;
  ctx_->fast = param;
  ctx_->detailed = param;
  ctx_->detailed.analyse.inter = X264_ANALYSE_I4x4 | X264_ANALYSE_PSUB16x16;
  ctx_->in_detail = false;
  want_keyframe_ = true;
}

void H264Encoder::set_quality(int quality) { open(quality); }

std::optional<EncodedFrame> H264Encoder::encode_view(const BgrView& frame) {
  if (frame.width <= 0 || frame.height <= 0) throw CodecError("cannot encode an empty frame");
  Context& c = *ctx_;
  const bool by_rows = frame.pixel_step == 4 && frame.width % 2 == 0 && frame.height % 2 == 0;
  if (by_rows && frame.width == width_ && frame.height == height_) {
    c.convert(frame, c.input.planes(), false);
    c.mark_constant(width_, height_, 1.0, 1.0);
  } else if (by_rows) {
    if (!c.source.fits(frame.width, frame.height)) {
      c.source.allocate(frame.width, frame.height);
      c.converted_from.clear();
    }
    c.convert(frame, c.source.planes(), true);
    c.scale_changes();
    c.mark_constant(width_, height_, static_cast<double>(width_) / frame.width,
                    static_cast<double>(height_) / frame.height);
  } else {
    c.convert_other(frame);
    c.mb_info.clear();
  }
  if (tiles_ && !c.mb_info.empty()) {
    if (c.owed.size() != c.mb_info.size()) c.owed.assign(c.mb_info.size(), 0);
    if (!want_keyframe_) {
      const auto tiles = changed_tiles(c.mb_info, width_, height_);
      if (tiles.empty()) return std::nullopt;
      const std::size_t all = static_cast<std::size_t>((width_ + TILE - 1) / TILE) *
                              static_cast<std::size_t>((height_ + TILE - 1) / TILE);
      if (tiles.size() <= static_cast<std::size_t>(MIXED_MAX_TILES) &&
          tiles.size() * MIXED_MAX_SHARE <= all) {
        try {
          EncodedFrame out = encode_tiles(tiles);
          for (std::size_t i = 0; i < c.owed.size(); ++i)
            c.owed[i] |= c.mb_info[i] != X264_MBINFO_CONSTANT;
          return out;
        } catch (...) {
          // The converted rows are ahead of what any frame carried.
          c.converted_from.clear();
          throw;
        }
      }
    }
    for (std::size_t i = 0; i < c.owed.size(); ++i)
      if (c.owed[i]) c.mb_info[i] = 0;
  }
  x264_picture_t picture;
  x264_picture_init(&picture);
  picture.img.i_csp = X264_CSP_I420;
  picture.img.i_plane = 3;
  const Planes in = c.input.planes();
  for (int p = 0; p < 3; ++p) {
    picture.img.plane[p] = in.data[p];
    picture.img.i_stride[p] = in.stride[p];
  }
  picture.i_pts = pts_++;
  picture.i_type = want_keyframe_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
  picture.prop.mb_info = c.mb_info.empty() ? nullptr : c.mb_info.data();
  const auto changed = static_cast<std::size_t>(std::count(c.mb_info.begin(), c.mb_info.end(), 0));
  const bool detail =
      !want_keyframe_ && !c.mb_info.empty() && changed * DETAIL_SHARE <= c.mb_info.size();
  if (detail != c.in_detail) {
    picture.param = detail ? &c.detailed : &c.fast;  // applied from this frame on
    c.in_detail = detail;
  }
  want_keyframe_ = false;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out_picture;
  const int size = x264_encoder_encode(c.encoder, &nals, &count, &picture, &out_picture);
  if (size < 0) {
    // The next frame's unchanged blocks would be judged against a picture
    // the encoder never took.
    c.converted_from.clear();
    throw CodecError("H.264 encoding failed");
  }
  std::fill(c.owed.begin(), c.owed.end(), 0);
  if (size == 0 || count == 0) return std::nullopt;
  // The NAL units of one call lie one after the other in the encoder's buffer.
  Bytes out(H264_HEADER_BYTES + static_cast<std::size_t>(size), 0);
  std::memcpy(out.data() + H264_HEADER_BYTES, nals[0].p_payload, static_cast<std::size_t>(size));
  const bool keyframe = contains(out, H264_HEADER_BYTES, IDR_SLICE) ||
                        contains(out, H264_HEADER_BYTES, SEQUENCE_PARAMETERS);
  out[0] = KIND_H264;
  out[1] = keyframe ? FLAG_KEYFRAME : 0;
  put_le(&out[2], static_cast<std::uint32_t>(width_), 2);
  put_le(&out[4], static_cast<std::uint32_t>(height_), 2);
  put_le(&out[6], static_cast<std::uint32_t>(size), 4);
  return EncodedFrame{std::move(out), keyframe};
}

}  // namespace qvr

namespace qvr {

EncodedFrame H264Encoder::encode_tiles(const std::vector<std::pair<int, int>>& tiles) {
  const Planes in = ctx_->input.planes();
  Bytes out(TILE_HEADER_BYTES, 0);
  for (const auto& [column, row] : tiles) {
    const int x = column * TILE, y = row * TILE;
    YuvBlock block{};
    block.width = std::min(TILE, width_ - x);
    block.height = std::min(TILE, height_ - y);
    for (int p = 0; p < 3; ++p) {
      const int shift = p == 0 ? 0 : 1;
      block.data[p] = in.data[p] + static_cast<std::ptrdiff_t>(y >> shift) * in.stride[p] +
                      (x >> shift);
      block.stride[p] = in.stride[p];
    }
    const std::size_t at = out.size();
    out.resize(at + TILE_RECORD_HEADER_BYTES);
    const std::size_t n = jpeg_append_yuv420(block, quality_, out);
    put_le(&out[at], static_cast<std::uint32_t>(column), 2);
    put_le(&out[at + 2], static_cast<std::uint32_t>(row), 2);
    put_le(&out[at + 4], static_cast<std::uint32_t>(n), 4);
  }
  out[0] = KIND_TILES;
  out[1] = 0;
  put_le(&out[2], static_cast<std::uint32_t>(width_), 2);
  put_le(&out[4], static_cast<std::uint32_t>(height_), 2);
  put_le(&out[6], TILE, 2);
  put_le(&out[8], static_cast<std::uint32_t>(tiles.size()), 2);
  return EncodedFrame{std::move(out), false};
}

}  // namespace qvr
