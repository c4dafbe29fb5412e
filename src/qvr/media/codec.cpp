/*
 * Shared codec helpers: FFmpeg error texts and log routing, the size check for peer-supplied
 * frames, quality clamping, BGR resizing, the choice of encoder, and the decoder's dispatch on a
 * payload's first byte. FFmpeg's warnings and worse go to the qvr.codec logger at debug level.
 * Resizing falls back to an unscaled copy, and encoder choice falls back from H.264 to JPEG tiles.
 */
#include "qvr/media/codec.h"

extern "C" {
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdarg>
#include <mutex>

#include "qvr/base/log.h"
#include "qvr/media/codec_ffmpeg.h"

namespace qvr {
namespace {

const Logger logger("qvr.codec");

void ffmpeg_log(void* object, int level, const char* fmt, va_list args) {
  // FFmpeg levels grow less severe as they rise, so this keeps warnings, errors and fatals, and
  // only while debug logging is on.
  if (level > AV_LOG_WARNING || !logger.enabled(Level::debug)) return;
  char line[1024];
  int print_prefix = 1;
  // Formats into a fixed 1024-byte line, so a longer message is cut; the trailing newlines FFmpeg
  // puts on its lines are stripped below.
  av_log_format_line2(object, level, fmt, args, line, sizeof line, &print_prefix);
  std::string text(line);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  logger.debug("ffmpeg: %s", text.c_str());
}

}  // namespace

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(ffmpeg_log); });
}

bool plausible_frame(std::int64_t width, std::int64_t height, std::int64_t tile,
                     std::int64_t count) {
  // Products are taken in 64 bits, so even 8192 x 8192 cannot overflow before the comparison. For
  // example, 4096 x 2304 passes, and 4096 x 2305 (9441280 pixels) fails on pixels alone.
  return width > 0 && width <= MAX_DIMENSION && height > 0 && height <= MAX_DIMENSION &&
         width * height <= MAX_PIXELS && tile > 0 && tile <= MAX_DIMENSION && count >= 0 &&
         count <= MAX_TILES;
}

// For example, 10 becomes 15, 50 stays 50, and 100 becomes 95.
int clamp_quality(int quality) { return std::clamp(quality, 15, 95); }

namespace {

// Packed RGB is scaled by libswscale's slowest path, about three times the
// time of scaling planar GBR and packing that afterwards. None when the
// scaler refuses the sizes.
std::optional<Picture> scale_through_planes(const BgrView& bgr, int width, int height) {
  // A four-byte pixel step is read as BGR0, so the fourth byte is ignored. The resize happens in
  // this first pass; the second only packs the planes.
  ScalerPtr to_planes(sws_getContext(
      bgr.width, bgr.height, bgr.pixel_step == 4 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_BGR24, width,
      height, AV_PIX_FMT_GBRP, SWS_BICUBIC, nullptr, nullptr, nullptr));
  ScalerPtr to_packed(sws_getContext(width, height, AV_PIX_FMT_GBRP, width, height,
                                     AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr));
  FramePtr planes(av_frame_alloc());
  if (!to_planes || !to_packed || !planes) return std::nullopt;
  planes->format = AV_PIX_FMT_GBRP;
  planes->width = width;
  planes->height = height;
  if (av_frame_get_buffer(planes.get(), 0) < 0) return std::nullopt;
  const std::uint8_t* src[1] = {bgr.data};
  const int src_stride[1] = {static_cast<int>(bgr.stride)};
  sws_scale(to_planes.get(), src, src_stride, 0, bgr.height, planes->data, planes->linesize);
  Picture out(width, height);
  const int dst_stride[1] = {static_cast<int>(out.stride())};
  scale_into(out, [&](std::uint8_t* pixels) {
    std::uint8_t* dst[1] = {pixels};
    sws_scale(to_packed.get(), planes->data, planes->linesize, 0, height, dst, dst_stride);
  });
  return out;
}

}  // namespace

Picture resize_bgr(const BgrView& bgr, int width, int height) {
  if (width <= 0 || height <= 0) throw CodecError("cannot scale to an empty picture");
  // An equal size skips libswscale entirely.
  if (bgr.width == width && bgr.height == height) return copy_bgr(bgr);
  if (std::optional<Picture> scaled = scale_through_planes(bgr, width, height)) return *scaled;
  logger.debug("the scaler failed for %dx%d to %dx%d; the picture stays unscaled", bgr.width,
               bgr.height, width, height);
  return copy_bgr(bgr);
}

std::unique_ptr<VideoEncoder> make_encoder(std::string_view codec, int width, int height, int fps,
                                           int quality) {
  // "auto", "h264" and "mixed" all try H.264 when it is available, but only "mixed" allows tiles
  // inside the H.264 stream. Any exception from the H.264 constructor falls back to tiles at the
  // same quality.
  if ((codec == "auto" || codec == "h264" || codec == "mixed") && h264_available()) {
    try {
      auto encoder = std::make_unique<H264Encoder>(width, height, fps, quality);
      encoder->allow_tiles(codec == "mixed");
      return encoder;
    } catch (const std::exception&) {
      logger.exception(Level::warning, std::current_exception(),
                       "H.264 encoder unavailable, using JPEG tiles");
    }
  }
  return std::make_unique<TileEncoder>(quality);
}

FrameDecoder::FrameDecoder(PixelFormat h264_format) : h264_format_(h264_format) {}
FrameDecoder::~FrameDecoder() = default;

void FrameDecoder::reset() {
  canvas_.reset();
  h264_.reset();
  needs_keyframe_ = true;
}

std::optional<Picture> FrameDecoder::decode(ByteSpan payload) {
  // The first byte names the kind. An empty payload or an unknown kind gives none and leaves the
  // canvas and the keyframe flag untouched.
  if (payload.empty()) return std::nullopt;
  switch (payload[0]) {
    case KIND_TILES:
      return decode_tiles(payload);
    case KIND_H264:
      return decode_h264(payload);
    default:
      return std::nullopt;
  }
}

}  // namespace qvr
