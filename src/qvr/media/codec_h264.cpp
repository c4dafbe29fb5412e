// H.264 decoding with FFmpeg's own decoder, and libswscale for the colour
// conversion of its pictures.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "qvr/base/log.h"
#include "qvr/media/codec.h"
#include "qvr/media/codec_ffmpeg.h"

namespace qvr {
namespace {

const Logger logger("qvr.codec");

}  // namespace

bool h264_available() { return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr; }

struct FrameDecoder::H264Context {
  CodecContextPtr decoder;
  FramePtr picture{av_frame_alloc()};
  PacketPtr packet{av_packet_alloc()};
  ScalerPtr scaler;
};

void FrameDecoder::H264ContextDeleter::operator()(H264Context* context) const { delete context; }

namespace {

// A decoder for one stream; none when libavcodec cannot provide one.
CodecContextPtr open_h264_decoder() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return nullptr;
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder) return nullptr;
  // Frame threading would hold pictures back; slices (the encoder cuts one
  // per thread) are decoded side by side with no delay.
  decoder->thread_type = FF_THREAD_SLICE;
  decoder->thread_count = 2;
  decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // The stream's own parameter sets come from the peer too: the decoder must
  // not allocate pictures larger than the frame header could declare.
  decoder->max_pixels = MAX_PIXELS;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return nullptr;
  return decoder;
}

}  // namespace

std::optional<Picture> FrameDecoder::decode_h264(ByteSpan payload) {
  if (payload.size() < H264_HEADER_BYTES) return std::nullopt;
  const std::uint8_t* p = payload.data();
  const int flags = p[1];
  const int width = static_cast<int>(read_le(p + 2, 2));
  const int height = static_cast<int>(read_le(p + 4, 2));
  const std::uint32_t length = read_le(p + 6, 4);
  if (!plausible_frame(width, height, 1, 0) || length > MAX_FRAME_BYTES) {
    logger.warning("refusing an H.264 frame declaring %dx%d (%u bytes)", width, height, length);
    needs_keyframe_ = true;
    return std::nullopt;
  }
  const ByteSpan data = payload.subspan(
      H264_HEADER_BYTES, std::min<std::size_t>(length, payload.size() - H264_HEADER_BYTES));
  if (!h264_) {
    if (!(flags & FLAG_KEYFRAME)) {
      needs_keyframe_ = true;
      return std::nullopt;
    }
    route_ffmpeg_log();
    auto context = std::unique_ptr<H264Context, H264ContextDeleter>(new H264Context);
    context->decoder = open_h264_decoder();
    if (!context->decoder || !context->picture || !context->packet) {
      logger.warning("no H.264 decoder is available");
      needs_keyframe_ = true;
      return std::nullopt;
    }
    h264_ = std::move(context);
  }
  H264Context& c = *h264_;
  // An empty packet would tell the decoder that the stream ended, and it
  // would refuse everything after it until a reset.
  if (data.empty()) {
    needs_keyframe_ = true;
    return std::nullopt;
  }
  if (av_new_packet(c.packet.get(), static_cast<int>(data.size())) < 0) {
    needs_keyframe_ = true;
    return std::nullopt;
  }
  std::memcpy(c.packet->data, data.data(), data.size());
  int rc = avcodec_send_packet(c.decoder.get(), c.packet.get());
  av_packet_unref(c.packet.get());
  if (rc < 0) {
    needs_keyframe_ = true;
    return std::nullopt;
  }
  std::optional<Picture> result;
  bool refused = false;
  while ((rc = avcodec_receive_frame(c.decoder.get(), c.picture.get())) >= 0) {
    const AVFrame& f = *c.picture;
    const std::int64_t pixels = static_cast<std::int64_t>(f.width) * f.height;
    if (pixels <= 0 || pixels > MAX_PIXELS || f.width != width || f.height != height) {
      logger.warning("refusing a decoded %dx%d picture in a frame declaring %dx%d", f.width,
                     f.height, width, height);
      refused = true;
    } else {
      const bool bgra = h264_format_ == PixelFormat::bgra;
      c.scaler.reset(sws_getCachedContext(c.scaler.release(), f.width, f.height,
                                          static_cast<AVPixelFormat>(f.format), f.width, f.height,
                                          bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24, SWS_BICUBIC,
                                          nullptr, nullptr, nullptr));
      if (!c.scaler) {
        refused = true;
      } else {
        // Into the canvas, whose buffer is reused from picture to picture:
        // tiles of a mixed stream paint on it until the next picture.
        if (!canvas_ || canvas_->width != f.width || canvas_->height != f.height ||
            canvas_->format != h264_format_) {
          canvas_ = Picture(f.width, f.height, h264_format_);
        }
        const int strides[1] = {static_cast<int>(canvas_->stride())};
        scale_into(*canvas_, [&](std::uint8_t* pixels) {
          std::uint8_t* planes[1] = {pixels};
          sws_scale(c.scaler.get(), f.data, f.linesize, 0, f.height, planes, strides);
        });
        result = *canvas_;
      }
    }
    av_frame_unref(c.picture.get());
  }
  if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) refused = true;
  if (refused) {
    // Whatever the canvas holds now is not a picture the host made.
    canvas_.reset();
    needs_keyframe_ = true;
    return std::nullopt;
  }
  if (!result) return std::nullopt;
  changed_ = {0, 0, result->width, result->height};
  needs_keyframe_ = false;
  return result;
}

}  // namespace qvr
