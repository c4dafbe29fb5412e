// One libavdevice input and the decoder of the stream taken from it: what
// the microphone and the camera captures share.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qvr/media/codec_ffmpeg.h"

namespace qvr {

class CaptureInput {
 public:
  using Options = std::vector<std::pair<std::string, std::string>>;

  CaptureInput() = default;
  ~CaptureInput() { close(); }
  CaptureInput(const CaptureInput&) = delete;
  CaptureInput& operator=(const CaptureInput&) = delete;

  // Throws MediaError with FFmpeg's own text; an earlier input is closed first.
  void open(const char* format, const std::string& url, const Options& options);
  // Takes the first stream of that type and opens its decoder; false when
  // the input has none (or no decoder for it).
  bool select(AVMediaType type);
  // Reads until a packet of the stream gives frames and hands each to
  // `take`; false at the end of the stream or on an error.
  bool next_frames(const std::function<void(const AVFrame&)>& take);
  void close();
  AVStream* stream() const { return stream_; }

 private:
  AVFormatContext* input_ = nullptr;
  AVStream* stream_ = nullptr;
  CodecContextPtr decoder_;
  PacketPtr packet_{av_packet_alloc()};
  FramePtr frame_{av_frame_alloc()};
};

}  // namespace qvr
