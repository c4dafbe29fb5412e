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

// FFmpeg prints to standard error by default; a hostile stream would fill it.
// Its messages go to the "qvr.codec" logger at debug level instead.
void route_ffmpeg_log();

}  // namespace qvr
