// Microphone capture and Opus coding through FFmpeg; playback through
// PortAudio.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}
#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "qvr/base/log.h"
#include "qvr/media/audio.h"
#include "qvr/media/capture_input.h"
#include "qvr/media/codec_ffmpeg.h"

namespace qvr {
namespace {

const Logger logger("qvr.audio");

// Marks device names meant for ALSA rather than the pulse input; the prefix is stripped before the
// device is opened.
constexpr const char* ALSA_PREFIX = "alsa:";

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct SwrFree {
  // swr_free takes a pointer to a pointer, so the deleter hands it the address of its own copy.
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

std::int16_t to_s16(float v) {
  if (!std::isfinite(v)) return 0;
  // The value is clamped to [-1, 1] and scaled by 32767, so 0.5 gives lround(16383.5) = 16384 and
  // -1.0 gives -32767.
  return static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
}

// A decoded frame as interleaved stereo 16-bit; mono is doubled, other
// layouts and formats give nothing.
std::optional<Pcm> interleave(const AVFrame& frame) {
  const int channels = frame.ch_layout.nb_channels;
  if (channels != 1 && channels != 2) return std::nullopt;
  const int n = frame.nb_samples;
  // A frame longer than one second of samples is refused.
  if (n <= 0 || n > SAMPLE_RATE) return std::nullopt;
  Pcm pcm;
  pcm.samples.resize(static_cast<std::size_t>(n) * CHANNELS);
  const auto sample = [&](int i, int c) -> std::int16_t {
    // With one channel, both output channels read channel 0, which doubles mono.
    const int ch = std::min(c, channels - 1);
    switch (frame.format) {
      case AV_SAMPLE_FMT_S16:
        return reinterpret_cast<const std::int16_t*>(frame.data[0])[i * channels + ch];
      case AV_SAMPLE_FMT_S16P:
        return reinterpret_cast<const std::int16_t*>(frame.data[ch])[i];
      case AV_SAMPLE_FMT_FLT:
        return to_s16(reinterpret_cast<const float*>(frame.data[0])[i * channels + ch]);
      default:  // AV_SAMPLE_FMT_FLTP
        return to_s16(reinterpret_cast<const float*>(frame.data[ch])[i]);
    }
  };
  // Checked before the loop because the lambda's default branch reads any other format as planar
  // float.
  if (frame.format != AV_SAMPLE_FMT_S16 && frame.format != AV_SAMPLE_FMT_S16P &&
      frame.format != AV_SAMPLE_FMT_FLT && frame.format != AV_SAMPLE_FMT_FLTP)
    return std::nullopt;
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < CHANNELS; ++c) pcm.samples[static_cast<std::size_t>(i) * CHANNELS + c] = sample(i, c);
  return pcm;
}

// None when the input cannot list (for "pulse": no sound server answered).
std::optional<std::vector<MediaDevice>> list_inputs(const char* format_name,
                                                    const std::string& prefix) {
  const AVInputFormat* format = av_find_input_format(format_name);
  if (format == nullptr) return std::nullopt;
  AVDeviceInfoList* list = nullptr;
  if (avdevice_list_input_sources(format, nullptr, nullptr, &list) < 0 || list == nullptr) {
    // The list is freed on the failure path too, since avdevice_list_input_sources may have filled
    // part of it.
    avdevice_free_list_devices(&list);
    return std::nullopt;
  }
  std::vector<MediaDevice> out;
  for (int i = 0; i < list->nb_devices; ++i) {
    const AVDeviceInfo* d = list->devices[i];
    // Nameless entries are skipped; an empty description falls back to the name.
    if (d == nullptr || d->device_name == nullptr || *d->device_name == '\0') continue;
    const std::string name = d->device_name;
    const std::string description =
        d->device_description && *d->device_description ? d->device_description : name;
    out.push_back({prefix + name, description});
  }
  avdevice_free_list_devices(&list);
  return out;
}

}  // namespace

bool audio_capture_available() {
  // Devices are registered before the lookup so the pulse and alsa formats can be found.
  register_capture_devices();
  return av_find_input_format("pulse") != nullptr || av_find_input_format("alsa") != nullptr;
}

// Reports true without probing; the AudioPlayer constructor throws when no sound output can be
// opened.
bool audio_playback_available() { return true; }

std::vector<MediaDevice> list_microphones() {
  if (!audio_capture_available()) return {};
  route_ffmpeg_log();
  std::optional<std::vector<MediaDevice>> listed = list_inputs("pulse", "");
  if (!listed) {
    // No sound server: ALSA's own inputs, told apart by their prefix, one
    // per card and device. Its plug-in devices ("default", "pulse", "null")
    // lead to the server that just did not answer, or to nothing.
    std::vector<MediaDevice> inputs;
    const std::string card = std::string(ALSA_PREFIX) + "plughw:CARD=";
    // A failed ALSA listing yields an empty list, and only names starting with "alsa:plughw:CARD="
    // are kept.
    for (MediaDevice& d : list_inputs("alsa", ALSA_PREFIX).value_or(std::vector<MediaDevice>{}))
      if (d.name.rfind(card, 0) == 0) inputs.push_back(std::move(d));
    return inputs;
  }
  std::vector<MediaDevice> sources = std::move(*listed);
  // What plays on an output is no microphone; it still comes last, for
  // whoever wants to share that.
  std::stable_partition(sources.begin(), sources.end(),
                        [](const MediaDevice& d) { return !ends_with(d.name, ".monitor"); });
  return sources;
}

// -- Capture -------------------------------------------------------------------

struct MicrophoneCapture::Impl {
  CaptureInput input;
  // The sound server moves a recording whose source went away to another
  // source (the monitor of what this machine plays, say): the person allowed
  // this microphone, not that. Its presence is checked once a second.
  bool watch_source = false;
  // Counts frames read since the last source check; read resets it once it reaches SAMPLE_RATE.
  std::size_t frames_since_check = 0;
  SwrPtr resampler;
  // Layout, format and rate of the input the resampler was built for; a change in any of them
  // rebuilds it.
  AVChannelLayout layout{};
  int format = -1;
  int rate = 0;

  // The cached layout may own allocated data, so it is released here.
  ~Impl() { av_channel_layout_uninit(&layout); }

  bool convert(const AVFrame& frame, Pcm& out) {
    AVChannelLayout in_layout{};
    // An unspecified or empty layout becomes the default layout for its channel count, at least
    // one channel.
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame.ch_layout.nb_channels == 0) {
      av_channel_layout_default(&in_layout, std::max(1, frame.ch_layout.nb_channels));
    } else if (av_channel_layout_copy(&in_layout, &frame.ch_layout) < 0) {
      return false;
    }
    if (!resampler || av_channel_layout_compare(&in_layout, &layout) != 0 ||
        frame.format != format || frame.sample_rate != rate) {
      SwrContext* swr = nullptr;
      AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
      // Output is fixed to stereo 16-bit at SAMPLE_RATE whatever the input is.
      if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, SAMPLE_RATE, &in_layout,
                              static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                              nullptr) < 0 ||
          swr_init(swr) < 0) {
        swr_free(&swr);
        av_channel_layout_uninit(&in_layout);
        return false;
      }
      resampler.reset(swr);
      av_channel_layout_uninit(&layout);
      // layout takes over in_layout's contents, so in_layout is not released on this path; the
      // else branch releases it.
      layout = in_layout;
      format = frame.format;
      rate = frame.sample_rate;
    } else {
      av_channel_layout_uninit(&in_layout);
    }
    // An upper bound that includes samples the resampler still holds; zero means nothing to write
    // yet, which is not an error.
    const int room = swr_get_out_samples(resampler.get(), frame.nb_samples);
    if (room <= 0) return true;
    const std::size_t at = out.samples.size();
    // out is grown by the bound, then cut back to what swr_convert made. A negative count cuts it
    // back to where it started, and false is returned.
    out.samples.resize(at + static_cast<std::size_t>(room) * CHANNELS);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.samples.data() + at);
    const int made =
        swr_convert(resampler.get(), &dst, room, const_cast<const std::uint8_t**>(frame.extended_data),
                    frame.nb_samples);
    out.samples.resize(at + static_cast<std::size_t>(std::max(made, 0)) * CHANNELS);
    return made >= 0;
  }
};

MicrophoneCapture::MicrophoneCapture(const std::string& device_name) : device_name_(device_name) {
  if (!audio_capture_available())
    throw MediaError("audio capture is not available on this platform");
  route_ffmpeg_log();
  const bool alsa = device_name.rfind(ALSA_PREFIX, 0) == 0;
  const char* format = alsa ? "alsa" : "pulse";
  // An ALSA name loses its prefix; a pulse name is passed on as it is.
  const std::string url = alsa ? device_name.substr(std::strlen(ALSA_PREFIX)) : device_name;
  impl_ = std::make_unique<Impl>();
  // A 20 ms fragment: the server's default would hold sound back far longer.
  const CaptureInput::Options wanted = {{"sample_rate", std::to_string(SAMPLE_RATE)},
                                        {"channels", std::to_string(CHANNELS)},
                                        {"fragment_size", std::to_string(OPUS_FRAME_SAMPLES * 4)}};
  try {
    // ALSA gets only the rate and channel options; fragment_size goes to pulse alone.
    impl_->input.open(format, url, alsa ? CaptureInput::Options{wanted[0], wanted[1]} : wanted);
  } catch (const MediaError&) {
    logger.info("microphone did not accept %d Hz / %d ch, trying its default", SAMPLE_RATE, CHANNELS);
    // If the device's defaults fail too, that MediaError leaves the constructor.
    impl_->input.open(format, url, {});
  }
  if (!impl_->input.select(AVMEDIA_TYPE_AUDIO)) {
    // impl_ is reset before the throw so the opened input is released at once.
    impl_.reset();
    throw MediaError("that device exposes no audio stream");
  }
  // Only pulse sources are watched; ALSA names are never checked against a listing.
  impl_->watch_source = !alsa;
  logger.info("microphone capture open: %s", device_name.c_str());
}

MicrophoneCapture::~MicrophoneCapture() { close(); }

std::optional<Pcm> MicrophoneCapture::read() {
  if (!impl_) throw MediaError("the microphone is closed");
  Pcm pcm;
  bool failed = false;
  // Every frame from one next_frames call is converted into the same Pcm.
  const bool got = impl_->input.next_frames([&](const AVFrame& frame) {
    if (!impl_->convert(frame, pcm)) failed = true;
  });
  if (!got) throw MediaError("the microphone stopped delivering sound");
  impl_->frames_since_check += pcm.frames();
  // After about a second of frames, the pulse sources are listed again.
  if (impl_->watch_source && impl_->frames_since_check >= static_cast<std::size_t>(SAMPLE_RATE)) {
    impl_->frames_since_check = 0;
    const auto sources = list_inputs("pulse", "");
    // A failed listing skips the check; only a successful listing that lacks this device ends
    // capture.
    if (sources && std::none_of(sources->begin(), sources->end(),
                                [&](const MediaDevice& d) { return d.name == device_name_; }))
      throw MediaError("the microphone went away");
  }
  // One failed conversion discards the whole read, including frames that did convert.
  if (failed) {
    logger.debug("microphone frame conversion failed");
    return std::nullopt;
  }
  return pcm;
}

// Later reads throw because impl_ is empty; calling close again changes nothing.
void MicrophoneCapture::close() { impl_.reset(); }

// -- Opus ------------------------------------------------------------------------

struct AudioEncoder::Impl {
  CodecContextPtr context;
  FramePtr frame{av_frame_alloc()};
  PacketPtr packet{av_packet_alloc()};
  // Samples that do not yet fill a whole encoder frame are held here for the next call.
  std::vector<std::int16_t> pending;
  // Counted in samples per channel, matching the time base of 1/SAMPLE_RATE.
  std::int64_t pts = 0;
};

AudioEncoder::AudioEncoder(int bitrate) : impl_(std::make_unique<Impl>()) {
  route_ffmpeg_log();
  const AVCodec* codec = avcodec_find_encoder_by_name("libopus");
  if (codec == nullptr) throw MediaError("no Opus encoder is available");
  impl_->context.reset(avcodec_alloc_context3(codec));
  AVCodecContext* c = impl_->context.get();
  // A failed av_frame_alloc or av_packet_alloc in Impl is caught here as well.
  if (c == nullptr || !impl_->frame || !impl_->packet) throw MediaError("out of memory");
  c->sample_rate = SAMPLE_RATE;
  c->sample_fmt = AV_SAMPLE_FMT_S16;
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  av_channel_layout_copy(&c->ch_layout, &stereo);
  c->bit_rate = bitrate;
  c->time_base = {1, SAMPLE_RATE};
  if (const int rc = avcodec_open2(c, codec, nullptr); rc < 0)
    throw MediaError("cannot open the Opus encoder: " + av_error_text(rc));
}

AudioEncoder::~AudioEncoder() = default;

std::vector<std::string> AudioEncoder::encode(const Pcm& pcm) {
  Impl& e = *impl_;
  AVCodecContext* c = e.context.get();
  // The encoder's own frame size is used when it reports one.
  const int frame_samples = c->frame_size > 0 ? c->frame_size : OPUS_FRAME_SAMPLES;
  e.pending.insert(e.pending.end(), pcm.samples.begin(), pcm.samples.end());
  std::vector<std::string> packets;
  std::size_t used = 0;
  const std::size_t step = static_cast<std::size_t>(frame_samples) * CHANNELS;
  // Only whole frames are encoded: with a step of 1920 values and 5000 pending, two frames go out
  // and 1160 values stay pending.
  while (e.pending.size() - used >= step) {
    AVFrame* f = e.frame.get();
    // The frame is unreferenced before reuse so av_frame_get_buffer gives a fresh buffer, not one
    // the encoder may still hold.
    av_frame_unref(f);
    f->nb_samples = frame_samples;
    f->format = AV_SAMPLE_FMT_S16;
    f->sample_rate = SAMPLE_RATE;
    av_channel_layout_copy(&f->ch_layout, &c->ch_layout);
    if (av_frame_get_buffer(f, 0) < 0) throw MediaError("out of memory");
    std::memcpy(f->data[0], e.pending.data() + used, step * sizeof(std::int16_t));
    used += step;
    f->pts = e.pts;
    e.pts += frame_samples;
    if (const int rc = avcodec_send_frame(c, f); rc < 0)
      throw MediaError("Opus encoding failed: " + av_error_text(rc));
    // Every packet ready now is drained; the loop ends when the encoder wants more input.
    while (avcodec_receive_packet(c, e.packet.get()) == 0) {
      packets.emplace_back(reinterpret_cast<const char*>(e.packet->data), e.packet->size);
      av_packet_unref(e.packet.get());
    }
  }
  // Consumed samples are erased once, after the loop, rather than per frame.
  e.pending.erase(e.pending.begin(), e.pending.begin() + static_cast<std::ptrdiff_t>(used));
  return packets;
}

struct AudioDecoder::Impl {
  CodecContextPtr context;
  FramePtr frame{av_frame_alloc()};
  PacketPtr packet{av_packet_alloc()};
};

AudioDecoder::AudioDecoder() : impl_(std::make_unique<Impl>()) {
  route_ffmpeg_log();
  const AVCodec* codec = avcodec_find_decoder_by_name("libopus");
  // libopus is preferred by name; any other Opus decoder is the fallback.
  if (codec == nullptr) codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
  if (codec == nullptr) throw MediaError("no Opus decoder is available");
  impl_->context.reset(avcodec_alloc_context3(codec));
  AVCodecContext* c = impl_->context.get();
  if (c == nullptr || !impl_->frame || !impl_->packet) throw MediaError("out of memory");
  c->sample_rate = SAMPLE_RATE;
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  av_channel_layout_copy(&c->ch_layout, &stereo);
  // Only a request: interleave also accepts the float formats a decoder may give instead.
  c->request_sample_fmt = AV_SAMPLE_FMT_S16;
  if (const int rc = avcodec_open2(c, codec, nullptr); rc < 0)
    throw MediaError("cannot open the Opus decoder: " + av_error_text(rc));
}

AudioDecoder::~AudioDecoder() = default;

std::vector<Pcm> AudioDecoder::decode(std::string_view packet) {
  std::vector<Pcm> out;
  // Empty or oversized packets yield no sound and never reach the decoder.
  if (packet.empty() || packet.size() > MAX_OPUS_PACKET) {
    logger.debug("opus decode failed: a packet of %zu bytes", packet.size());
    return out;
  }
  Impl& d = *impl_;
  AVPacket* p = d.packet.get();
  // av_new_packet allocates a padded buffer, and the bytes are copied into it.
  if (av_new_packet(p, static_cast<int>(packet.size())) < 0) return out;
  std::memcpy(p->data, packet.data(), packet.size());
  const int rc = avcodec_send_packet(d.context.get(), p);
  av_packet_unref(p);
  if (rc < 0) {
    logger.debug("opus decode failed: %s", av_error_text(rc).c_str());
    // A decoder that refused a packet may hold on to that state.
    avcodec_flush_buffers(d.context.get());
    return out;
  }
  while (avcodec_receive_frame(d.context.get(), d.frame.get()) == 0) {
    // Frames that interleave rejects, such as more than two channels, are dropped without a
    // message.
    if (auto pcm = interleave(*d.frame)) out.push_back(std::move(*pcm));
    av_frame_unref(d.frame.get());
  }
  return out;
}

// -- Playback -----------------------------------------------------------------------

PlaybackQueue::PlaybackQueue(std::size_t max_chunks) : max_chunks_(std::max<std::size_t>(1, max_chunks)) {}

void PlaybackQueue::push(Pcm pcm) {
  // Empty chunks are ignored so they never count against max_chunks_.
  if (pcm.frames() == 0) return;
  std::lock_guard lock(mutex_);
  queued_ += pcm.frames();
  queue_.push_back(std::move(pcm));
  while (queue_.size() > max_chunks_) {
    // Only the unplayed part of the oldest chunk leaves queued_: a 960-frame chunk with 300 played
    // takes away 660.
    queued_ -= queue_.front().frames() - head_used_;
    head_used_ = 0;
    queue_.pop_front();
  }
}

// Called from fill with mutex_ already held; it takes no lock itself.
void PlaybackQueue::drop_front(std::size_t frames) {
  while (frames > 0 && !queue_.empty()) {
    const std::size_t left = queue_.front().frames() - head_used_;
    if (frames < left) {
      // A partial drop stays within the front chunk by moving head_used_.
      head_used_ += frames;
      queued_ -= frames;
      return;
    }
    frames -= left;
    queued_ -= left;
    head_used_ = 0;
    queue_.pop_front();
  }
}

std::size_t PlaybackQueue::fill(std::int16_t* out, std::size_t frames) {
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  while (done < frames && !queue_.empty()) {
    const Pcm& front = queue_.front();
    // Each pass copies from the front chunk as much as is left in it or still wanted.
    const std::size_t take = std::min(frames - done, front.frames() - head_used_);
    std::memcpy(out + done * CHANNELS, front.samples.data() + head_used_ * CHANNELS,
                take * CHANNELS * sizeof(std::int16_t));
    done += take;
    head_used_ += take;
    queued_ -= take;
    if (head_used_ == front.frames()) {
      head_used_ = 0;
      queue_.pop_front();
    }
  }
  // Frames the queue could not supply are played as silence, and the count returned excludes them.
  std::memset(out + done * CHANNELS, 0, (frames - done) * CHANNELS * sizeof(std::int16_t));
  // The least sound left over a second of playing is delay nothing needs:
  // the network's jitter has passed. Cut it back to the target.
  window_low_ = std::min(window_low_, queued_);
  window_played_ += frames;
  if (window_played_ >= static_cast<std::size_t>(SAMPLE_RATE)) {
    // SIZE_MAX means no level was seen this window. If the lowest level in the last second was
    // 4800 frames and the target were 1920, the 2880 oldest frames would be dropped.
    if (window_low_ != SIZE_MAX && window_low_ > PLAYBACK_TARGET_FRAMES)
      drop_front(window_low_ - PLAYBACK_TARGET_FRAMES);
    window_played_ = 0;
    window_low_ = SIZE_MAX;
  }
  return done;
}

std::size_t PlaybackQueue::chunks() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t PlaybackQueue::queued_frames() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

namespace {

// PortAudio's set-up and tear-down are process-wide and counted.
std::mutex portaudio_mutex;

int play_callback(const void* /*input*/, void* output, unsigned long frames,
                  const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags /*flags*/,
                  void* user) {
  // Runs on PortAudio's thread; an empty queue plays silence, and the stream always continues.
  static_cast<PlaybackQueue*>(user)->fill(static_cast<std::int16_t*>(output), frames);
  return paContinue;
}

}  // namespace

AudioPlayer::AudioPlayer(std::size_t max_buffer_chunks) : queue_(max_buffer_chunks) {
  // Held from Pa_Initialize to the end of set-up, so it cannot interleave with another player's
  // close.
  std::lock_guard lock(portaudio_mutex);
  if (const PaError rc = Pa_Initialize(); rc != paNoError)
    throw MediaError(std::string("sound output is not available: ") + Pa_GetErrorText(rc));
  initialised_ = true;
  const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
  const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
  if (info == nullptr) {
    // Each failure after a successful Pa_Initialize calls Pa_Terminate to keep PortAudio's count
    // balanced.
    Pa_Terminate();
    initialised_ = false;
    throw MediaError("this machine has no sound output");
  }
  PaStreamParameters out{};
  out.device = device;
  out.channelCount = CHANNELS;
  out.sampleFormat = paInt16;
  out.suggestedLatency = info->defaultLowOutputLatency;
  PaStream* stream = nullptr;
  // queue_ is the callback's user data, so the stream must be stopped before the queue is
  // destroyed; the destructor's close does that.
  PaError rc = Pa_OpenStream(&stream, nullptr, &out, SAMPLE_RATE, paFramesPerBufferUnspecified,
                             paNoFlag, play_callback, &queue_);
  if (rc == paNoError) rc = Pa_StartStream(stream);
  if (rc != paNoError) {
    if (stream != nullptr) Pa_CloseStream(stream);
    Pa_Terminate();
    initialised_ = false;
    throw MediaError(std::string("cannot play sound: ") + Pa_GetErrorText(rc));
  }
  // stream_ is set only after the stream started, so close never aborts one that failed to open.
  stream_ = stream;
  logger.info("audio playback open on %s", info->name ? info->name : "the default output");
}

AudioPlayer::~AudioPlayer() { close(); }

void AudioPlayer::close() {
  std::lock_guard lock(portaudio_mutex);
  if (stream_ != nullptr) {
    auto* stream = static_cast<PaStream*>(stream_);
    // stream_ is cleared before the abort, so a second close skips it.
    stream_ = nullptr;
    // Aborting drops what is buffered instead of waiting for it to play.
    Pa_AbortStream(stream);
    Pa_CloseStream(stream);
  }
  if (initialised_) {
    // Cleared before termination, so each successful initialisation is matched by one
    // Pa_Terminate.
    initialised_ = false;
    Pa_Terminate();
  }
}

}  // namespace qvr
