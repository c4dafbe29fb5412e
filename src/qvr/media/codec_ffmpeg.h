// Ownership of the FFmpeg objects the codec uses, and FFmpeg's own messages.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

namespace qvr {

// libx264 picks its thread count from the cores (about 1.5 per core); the
// benchmark hands the same value to FFmpeg's command line.
inline constexpr int H264_THREADS = 0;

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
struct ScalerFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFree>;

std::string av_error_text(int code);

// libswscale's SIMD converters write whole vectors, up to a few dozen bytes
// past the last pixel of a row whose width is not a multiple of 16: into the
// next row, and past the end of the picture after the last one. Pictures
// that it writes into get this much room behind them (then taken back, the
// memory staying allocated), so no other allocation is overwritten.
inline constexpr std::size_t SCALER_SLACK = 256;

// Runs `scale` with the picture's buffer lengthened by SCALER_SLACK.
template <class Picture, class Scale>
void scale_into(Picture& picture, Scale&& scale) {
  const std::size_t size = picture.pixels.size();
  picture.pixels.resize(size + SCALER_SLACK);
  scale(picture.pixels.data());
  picture.pixels.resize(size);
}

// FFmpeg prints to standard error by default; a hostile stream would fill it.
// Its messages go to the "qvr.codec" logger at debug level instead.
void route_ffmpeg_log();

}  // namespace qvr
