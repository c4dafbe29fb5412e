extern "C" {
#include <libavdevice/avdevice.h>
}

#include <mutex>

#include "qvr/media/capture_input.h"
#include "qvr/media/devices.h"

namespace qvr {

void register_capture_devices() {
  // call_once registers the devices once even when the camera and the microphone open on different
  // threads.
  static std::once_flag once;
  std::call_once(once, [] { avdevice_register_all(); });
}

void CaptureInput::open(const char* format, const std::string& url, const Options& options) {
  close();
  register_capture_devices();
  route_ffmpeg_log();
  const AVInputFormat* input_format = av_find_input_format(format);
  if (input_format == nullptr) throw MediaError(std::string("FFmpeg has no \"") + format + "\" input");
  AVDictionary* dict = nullptr;
  // Each option is passed as a string pair; av_dict_set copies both the key and the value.
  for (const auto& [key, value] : options) av_dict_set(&dict, key.c_str(), value.c_str(), 0);
  AVFormatContext* context = nullptr;
  const int rc = avformat_open_input(&context, url.c_str(), input_format, &dict);
  // An option the input does not know is left in the dictionary: that is a
  // refusal of the mode too.
  const bool unused = dict != nullptr && av_dict_count(dict) > 0;
  av_dict_free(&dict);
  // The dictionary is freed before either throw, so no path leaks it. On failure,
  // avformat_open_input has already freed the context itself.
  if (rc < 0) throw MediaError(av_error_text(rc));
  input_ = context;
  // The input is stored before the check so that close() releases it when unused options reject
  // the mode.
  if (unused) {
    close();
    throw MediaError("the device does not take the requested options");
  }
}

bool CaptureInput::select(AVMediaType type) {
  if (input_ == nullptr || !packet_ || !frame_) return false;
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(input_, type, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr) return false;
  CodecContextPtr decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), input_->streams[index]->codecpar) < 0)
    return false;
  // Caps decoded pictures at 4096 x 4096, the same bound as MAX_CAMERA_SIDE.
  decoder->max_pixels = 4096 * 4096;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
  stream_ = input_->streams[index];
  decoder_ = std::move(decoder);
  return true;
}

bool CaptureInput::next_frames(const std::function<void(const AVFrame&)>& take) {
  if (input_ == nullptr || !decoder_) return false;
  for (;;) {
    if (av_read_frame(input_, packet_.get()) < 0) return false;
    // Packets of other streams are discarded without decoding.
    if (packet_->stream_index != stream_->index) {
      av_packet_unref(packet_.get());
      continue;
    }
    const int rc = avcodec_send_packet(decoder_.get(), packet_.get());
    av_packet_unref(packet_.get());
    // One broken packet (a damaged MJPEG picture) costs that packet only.
    if (rc < 0 && rc != AVERROR(EAGAIN)) continue;
    bool any = false;
    // Drains every frame the packet produced. When it produced none, because the decoder is still
    // buffering, reading goes on, so the call returns true only after `take` has run.
    while (avcodec_receive_frame(decoder_.get(), frame_.get()) == 0) {
      any = true;
      take(*frame_);
      av_frame_unref(frame_.get());
    }
    if (any) return true;
  }
}

void CaptureInput::close() {
  decoder_.reset();
  stream_ = nullptr;
  if (input_ != nullptr) avformat_close_input(&input_);
}

}  // namespace qvr
