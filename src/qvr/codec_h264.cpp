// H.264 through libavcodec: libx264 for encoding, FFmpeg's own decoder for
// decoding, libswscale for the colour conversion on both ends.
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

#include "qvr/codec.h"
#include "qvr/codec_ffmpeg.h"
#include "qvr/log.h"

namespace qvr {
namespace {

const Logger logger("qvr.codec");

constexpr std::uint8_t IDR_SLICE[] = {0, 0, 1, 0x65};
constexpr std::uint8_t SEQUENCE_PARAMETERS[] = {0, 0, 1, 0x67};

bool contains(const Bytes& data, std::size_t from, const std::uint8_t (&needle)[4]) {
  return std::search(data.begin() + static_cast<std::ptrdiff_t>(from), data.end(),
                     std::begin(needle), std::end(needle)) != data.end();
}

AVPixelFormat av_format(const BgrView& view) {
  return view.pixel_step == 4 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_BGR24;
}

// BGRA screen frames at the encoder's own size, the common case, converted
// here: libswscale has a fast path for 24-bit BGR but runs its generic
// filter chain for 32-bit pixels, about three times slower at 1080p. The
// matrix is the one libswscale uses by default (BT.601, limited range), so
// the decoder's conversion back matches. One pair of rows at a time: a pair
// that did not change since the last frame keeps its converted pixels.
void bgrx_rows_to_yuv420p(const BgrView& src, int y, AVFrame& dst) {
  const int w = src.width;
  const std::uint8_t* rows[2] = {src.row(y), src.row(y + 1)};
  std::uint8_t* luma[2] = {dst.data[0] + static_cast<std::ptrdiff_t>(y) * dst.linesize[0],
                           dst.data[0] + static_cast<std::ptrdiff_t>(y + 1) * dst.linesize[0]};
  std::uint8_t* u = dst.data[1] + static_cast<std::ptrdiff_t>(y / 2) * dst.linesize[1];
  std::uint8_t* v = dst.data[2] + static_cast<std::ptrdiff_t>(y / 2) * dst.linesize[2];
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

}  // namespace

int h264_crf(int quality) {
  return static_cast<int>(std::lround(38.0 - clamp_quality(quality) / 95.0 * 20.0));
}

bool h264_available() {
  return avcodec_find_encoder_by_name("libx264") != nullptr &&
         avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr;
}

struct H264Encoder::Context {
  CodecContextPtr encoder;
  FramePtr picture{av_frame_alloc()};
  PacketPtr packet{av_packet_alloc()};
  SwsContext* scaler = nullptr;  // cached across frames of the same size and layout
  // A BGRX frame of another size than the encoder's, converted at its own
  // size and then scaled as YUV: scaling planar YUV costs libswscale half
  // of what scaling BGRX does, and unchanged rows need no converting.
  FramePtr source;
  // The BGRX rows behind the pixels of `converted_into` when they came from
  // the row converter, so that unchanged rows are not converted again.
  Bytes converted_from;
  const AVFrame* converted_into = nullptr;
  int converted_width = 0;
  ~Context() { sws_freeContext(scaler); }

  // Converts the rows of `frame` (even width and height) that differ from
  // the last frame's.
  void convert(const BgrView& frame, AVFrame& into) {
    const std::size_t row_bytes = static_cast<std::size_t>(frame.width) * 4;
    const std::size_t bytes = row_bytes * static_cast<std::size_t>(frame.height);
    const bool known =
        converted_into == &into && converted_width == frame.width && converted_from.size() == bytes;
    converted_from.resize(bytes);
    converted_into = &into;
    converted_width = frame.width;
    for (int y = 0; y < frame.height; y += 2) {
      std::uint8_t* before = converted_from.data() + static_cast<std::size_t>(y) * row_bytes;
      if (known && std::memcmp(before, frame.row(y), row_bytes) == 0 &&
          std::memcmp(before + row_bytes, frame.row(y + 1), row_bytes) == 0) {
        continue;
      }
      bgrx_rows_to_yuv420p(frame, y, into);
      std::memcpy(before, frame.row(y), row_bytes);
      std::memcpy(before + row_bytes, frame.row(y + 1), row_bytes);
    }
  }

  void forget_conversion() {
    converted_from.clear();
    converted_into = nullptr;
  }

  AVFrame& source_of(int width, int height) {
    if (!source || source->width != width || source->height != height) {
      forget_conversion();
      source.reset(av_frame_alloc());
      if (!source) throw CodecError("out of memory for the H.264 encoder");
      source->format = AV_PIX_FMT_YUV420P;
      source->width = width;
      source->height = height;
      if (av_frame_get_buffer(source.get(), 0) < 0) {
        source.reset();
        throw CodecError("out of memory for the H.264 encoder");
      }
    }
    return *source;
  }

  void scale(const AVFrame& from) {
    scaler = sws_getCachedContext(scaler, from.width, from.height, AV_PIX_FMT_YUV420P,
                                  picture->width, picture->height, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                  nullptr, nullptr, nullptr);
    if (scaler == nullptr) throw CodecError("cannot scale the frame for H.264");
    sws_scale(scaler, from.data, from.linesize, 0, from.height, picture->data, picture->linesize);
  }
};

H264Encoder::H264Encoder(int width, int height, int fps, int quality)
    : width_(width & ~1), height_(height & ~1), fps_(fps), ctx_(std::make_unique<Context>()) {
  route_ffmpeg_log();
  if (width_ < 2 || height_ < 2 || width_ > MAX_DIMENSION || height_ > MAX_DIMENSION) {
    throw CodecError("cannot encode H.264 at " + std::to_string(width) + "x" +
                     std::to_string(height));
  }
  if (!ctx_->picture || !ctx_->packet) throw CodecError("out of memory for the H.264 encoder");
  ctx_->picture->format = AV_PIX_FMT_YUV420P;
  ctx_->picture->width = width_;
  ctx_->picture->height = height_;
  if (av_frame_get_buffer(ctx_->picture.get(), 0) < 0) {
    throw CodecError("out of memory for the H.264 encoder");
  }
  open(quality);
}

H264Encoder::~H264Encoder() = default;

void H264Encoder::open(int quality) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) throw CodecError("the libx264 encoder is not available");
  CodecContextPtr encoder(avcodec_alloc_context3(codec));
  if (!encoder) throw CodecError("out of memory for the H.264 encoder");
  const int rate = std::max(1, fps_);
  encoder->width = width_;
  encoder->height = height_;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = AVRational{1, rate};
  encoder->framerate = AVRational{rate, 1};
  encoder->max_b_frames = 0;
  encoder->thread_count = H264_THREADS;
  crf_ = h264_crf(quality);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "ultrafast", 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  av_dict_set(&options, "crf", std::to_string(crf_).c_str(), 0);
  // A forced keyframe must be an IDR picture with its parameter sets in front,
  // so that a viewer that lost the stream can start again right there.
  av_dict_set(&options, "forced-idr", "1", 0);
  // No keyframes but those asked for: the viewer asks whenever it lost a
  // frame, and a still desktop's keyframe costs more than a minute of
  // typing. A wider motion search than the preset's: scrolled text moves
  // further than 16 pixels a frame, and a vector that finds it costs a
  // fraction of coding the text again.
  av_dict_set(&options, "x264-params", "repeat-headers=1:keyint=infinite:me=umh:merange=64", 0);
  const int rc = avcodec_open2(encoder.get(), codec, &options);
  av_dict_free(&options);
  if (rc < 0) throw CodecError("cannot open the H.264 encoder: " + av_error_text(rc));
  ctx_->encoder = std::move(encoder);
  want_keyframe_ = true;
}

void H264Encoder::set_quality(int quality) { open(quality); }

std::optional<EncodedFrame> H264Encoder::encode_view(const BgrView& frame) {
  if (frame.width <= 0 || frame.height <= 0) throw CodecError("cannot encode an empty frame");
  Context& c = *ctx_;
  if (av_frame_make_writable(c.picture.get()) < 0) throw CodecError("H.264 frame not writable");
  const bool by_rows = frame.pixel_step == 4 && frame.width % 2 == 0 && frame.height % 2 == 0;
  if (by_rows && frame.width == width_ && frame.height == height_) {
    c.convert(frame, *c.picture);
  } else if (by_rows) {
    AVFrame& source = c.source_of(frame.width, frame.height);
    c.convert(frame, source);
    c.scale(source);
  } else {
    c.forget_conversion();
    c.scaler =
        sws_getCachedContext(c.scaler, frame.width, frame.height, av_format(frame), width_, height_,
                             AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (c.scaler == nullptr) throw CodecError("cannot convert the frame for H.264");
    const std::uint8_t* planes[1] = {frame.data};
    const int strides[1] = {static_cast<int>(frame.stride)};
    sws_scale(c.scaler, planes, strides, 0, frame.height, c.picture->data, c.picture->linesize);
  }
  c.picture->pts = pts_++;
  c.picture->pict_type = want_keyframe_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  want_keyframe_ = false;
  int rc = avcodec_send_frame(c.encoder.get(), c.picture.get());
  if (rc < 0) throw CodecError("H.264 encoding failed: " + av_error_text(rc));
  Bytes out(H264_HEADER_BYTES, 0);
  while ((rc = avcodec_receive_packet(c.encoder.get(), c.packet.get())) >= 0) {
    out.insert(out.end(), c.packet->data, c.packet->data + c.packet->size);
    av_packet_unref(c.packet.get());
  }
  if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) {
    throw CodecError("H.264 encoding failed: " + av_error_text(rc));
  }
  if (out.size() == H264_HEADER_BYTES) return std::nullopt;
  const bool keyframe = contains(out, H264_HEADER_BYTES, IDR_SLICE) ||
                        contains(out, H264_HEADER_BYTES, SEQUENCE_PARAMETERS);
  out[0] = KIND_H264;
  out[1] = keyframe ? FLAG_KEYFRAME : 0;
  put_le(&out[2], static_cast<std::uint32_t>(width_), 2);
  put_le(&out[4], static_cast<std::uint32_t>(height_), 2);
  put_le(&out[6], static_cast<std::uint32_t>(out.size() - H264_HEADER_BYTES), 4);
  return EncodedFrame{std::move(out), keyframe};
}

struct FrameDecoder::H264Context {
  CodecContextPtr decoder;
  FramePtr picture{av_frame_alloc()};
  PacketPtr packet{av_packet_alloc()};
  SwsContext* scaler = nullptr;
  ~H264Context() { sws_freeContext(scaler); }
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
      c.scaler = sws_getCachedContext(
          c.scaler, f.width, f.height, static_cast<AVPixelFormat>(f.format), f.width, f.height,
          bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
      if (c.scaler == nullptr) {
        refused = true;
      } else {
        Picture out(f.width, f.height, h264_format_);
        std::uint8_t* planes[1] = {out.pixels.data()};
        const int strides[1] = {static_cast<int>(out.stride())};
        sws_scale(c.scaler, f.data, f.linesize, 0, f.height, planes, strides);
        result = std::move(out);
      }
    }
    av_frame_unref(c.picture.get());
  }
  if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) refused = true;
  if (refused) {
    needs_keyframe_ = true;
    return std::nullopt;
  }
  if (!result) return std::nullopt;
  // Tiles must not paint on top of an H.264 picture: they wait for a
  // keyframe of their own.
  canvas_.reset();
  needs_keyframe_ = false;
  return result;
}

}  // namespace qvr
