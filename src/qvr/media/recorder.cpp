#include "qvr/media/recorder.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <stdexcept>

#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "qvr/base/unique_fd.h"
#include "qvr/media/codec_ffmpeg.h"

namespace qvr {
namespace fs = std::filesystem;
namespace {

const Logger logger("qvr.recorder");

// How long the worker waits for a picture before it looks at the stop flag.
constexpr auto POLL = std::chrono::milliseconds(200);
// Everything written is pushed to the disk at least this often, and a
// keyframe (hence a new fragment) comes at least every this many frames'
// worth of seconds: what a power cut can take.
constexpr auto SYNC_EVERY = std::chrono::seconds(2);
constexpr int KEYFRAME_SECONDS = 2;
constexpr int MAX_PEER_LABEL = 40;
// Buffers kept for the next pictures, so a big screen is not allocated anew
// (and its pages faulted in) on the capture thread for every frame.
constexpr std::size_t SPARE_BUFFERS = 2;
// The file's clock: milliseconds from the first picture.
constexpr AVRational TIME_BASE{1, 1000};

struct FormatFree {
  void operator()(AVFormatContext* f) const { avformat_free_context(f); }
};
struct IoFree {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

long long millis(SessionRecorder::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

[[noreturn]] void fail(const std::string& what, int code) {
  throw std::runtime_error(what + ": " + av_error_text(code));
}

}  // namespace

// The open file: muxer, encoder and converter. Writes go through our own
// descriptor so that the worker can sync them to disk.
class SessionRecorder::Output {
 public:
  Output(const fs::path& path, const Picture& first, int fps)
      : width_(first.width & ~1), height_(first.height & ~1), period_ms_(1000 / fps) {
    if (width_ < 2 || height_ < 2) throw std::runtime_error("the picture is too small to record");
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) throw std::runtime_error("the H.264 encoder is missing");

    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());

    AVFormatContext* format = nullptr;
    if (const int rc = avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr); rc < 0)
      fail("cannot make the MP4 writer", rc);
    format_.reset(format);
    constexpr int IO_BUFFER = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER));
    if (!buffer) throw std::bad_alloc();
    AVIOContext* io = avio_alloc_context(buffer, IO_BUFFER, 1, this, nullptr, &Output::write, nullptr);
    if (!io) {
      av_free(buffer);
      throw std::bad_alloc();
    }
    io_.reset(io);
    format_->pb = io;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;

    context_.reset(avcodec_alloc_context3(codec));
    if (!context_) throw std::bad_alloc();
    context_->width = width_;
    context_->height = height_;
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    context_->time_base = TIME_BASE;
    context_->framerate = AVRational{fps, 1};
    context_->gop_size = fps * KEYFRAME_SECONDS;
    // Packets in the order of the pictures, so each one's length is known
    // when it is written; one thread, so recording never takes the second
    // core from the live stream's encoder.
    context_->max_b_frames = 0;
    context_->thread_count = 1;
    if (format_->oformat->flags & AVFMT_GLOBALHEADER)
      context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // "ultrafast" rather than "veryfast": a film of a desktop loses little
    // by it, and the host's processor is shared with the live stream.
    av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(context_->priv_data, "crf", "26", 0);
    if (const int rc = avcodec_open2(context_.get(), codec, nullptr); rc < 0)
      fail("cannot open the H.264 encoder", rc);

    stream_ = avformat_new_stream(format_.get(), nullptr);
    if (!stream_) throw std::bad_alloc();
    stream_->time_base = TIME_BASE;
    if (const int rc = avcodec_parameters_from_context(stream_->codecpar, context_.get()); rc < 0)
      fail("cannot describe the video stream", rc);

    // A fragment at every keyframe after an empty header: the file is a
    // film from its first fragment on, whenever the writing stops.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    const int rc = avformat_write_header(format_.get(), &options);
    av_dict_free(&options);
    if (rc < 0) fail("cannot write the MP4 header", rc);

    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) throw std::bad_alloc();
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = width_;
    frame_->height = height_;
    if (const int rc2 = av_frame_get_buffer(frame_.get(), 0); rc2 < 0)
      fail("cannot make a video frame", rc2);
    last_sync_ = Clock::now();
  }

  // Converts and encodes one picture at `pts` (ms from the first).
  void add(const Picture& picture, long long pts) {
    if (const int rc = av_frame_make_writable(frame_.get()); rc < 0) fail("cannot reuse the video frame", rc);
    // A larger picture is cut to the film's size from the top-left corner,
    // a smaller one is stretched to it.
    const int src_w = std::min(picture.width, width_);
    const int src_h = std::min(picture.height, height_);
    const AVPixelFormat src_format =
        picture.format == PixelFormat::bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24;
    scaler_.reset(sws_getCachedContext(scaler_.release(), src_w, src_h, src_format, width_,
                                       height_, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr,
                                       nullptr, nullptr));
    if (!scaler_) throw std::runtime_error("cannot convert the picture");
    const std::uint8_t* planes[4] = {picture.pixels.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(picture.stride()), 0, 0, 0};
    sws_scale(scaler_.get(), planes, strides, 0, src_h, frame_->data, frame_->linesize);
    encode(pts);
  }

  // The last picture again at `pts`, as a frame of no length: the film
  // runs on to that moment, whether a player honours the length of a last
  // frame or not.
  void repeat(long long pts) {
    end_pts_ = pts;
    encode(pts);
  }

  long long last_pts() const { return last_pts_; }
  int width() const { return width_; }
  int height() const { return height_; }

  void sync_now_and_then() {
    if (Clock::now() - last_sync_ < SYNC_EVERY) return;
    avio_flush(format_->pb);
    sync();
  }

  // Drains the encoder into the file.
  void flush() {
    if (const int rc = avcodec_send_frame(context_.get(), nullptr); rc < 0 && rc != AVERROR_EOF)
      fail("cannot flush the encoder", rc);
    drain();
  }

  // Finishes the file and lets go of it.
  void close() {
    const int rc = av_write_trailer(format_.get());
    avio_flush(format_->pb);
    sync();
    if (::close(fd_.release()) != 0 && rc >= 0)
      throw std::system_error(errno, std::generic_category(), "cannot close the file");
    if (rc < 0) fail("cannot finish the MP4 file", rc);
  }

 private:
  static int write(void* opaque, std::uint8_t* data, int size) {
    auto* self = static_cast<Output*>(opaque);
    int done = 0;
    while (done < size) {
      const ssize_t n = ::write(self->fd_.get(), data + done, static_cast<std::size_t>(size - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      done += static_cast<int>(n);
    }
    return size;
  }

  void sync() {
    // A pipe or a file system without sync still got the bytes.
    if (fd_ && ::fdatasync(fd_.get()) != 0 && errno != EINVAL && errno != EROFS)
      logger.debug("could not sync the recording: %s", std::strerror(errno));
    last_sync_ = Clock::now();
  }

  void encode(long long pts) {
    frame_->pts = pts;
    if (const int rc = avcodec_send_frame(context_.get(), frame_.get()); rc < 0)
      fail("cannot encode the picture", rc);
    last_pts_ = pts;
    drain();
  }

  void drain() {
    for (;;) {
      const int rc = avcodec_receive_packet(context_.get(), packet_.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) fail("cannot encode the picture", rc);
      // Each frame lasts until the next one's time; the muxer takes this
      // length only for the last frame of a fragment, the one that shows
      // until the film ends.
      packet_->duration = packet_->pts == end_pts_ ? 1 : period_ms_;
      packet_->stream_index = stream_->index;
      av_packet_rescale_ts(packet_.get(), TIME_BASE, stream_->time_base);
      const int written = av_interleaved_write_frame(format_.get(), packet_.get());
      av_packet_unref(packet_.get());
      if (written < 0) fail("cannot write to the recording", written);
    }
  }

  const int width_;
  const int height_;
  const int period_ms_;
  UniqueFd fd_;
  std::unique_ptr<AVFormatContext, FormatFree> format_;
  std::unique_ptr<AVIOContext, IoFree> io_;
  CodecContextPtr context_;
  AVStream* stream_ = nullptr;
  FramePtr frame_;
  PacketPtr packet_;
  ScalerPtr scaler_;
  long long last_pts_ = -1;
  long long end_pts_ = -1;
  Clock::time_point last_sync_;
};

bool SessionRecorder::available() {
  return avcodec_find_encoder_by_name("libx264") != nullptr &&
         av_guess_format("mp4", nullptr, nullptr) != nullptr;
}

fs::path SessionRecorder::default_directory() {
  QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
  if (videos.isEmpty()) {
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / "Videos" / "Quelvar";
  }
  return fs::path(videos.toStdString()) / "Quelvar";
}

fs::path SessionRecorder::resolve_directory(const std::optional<fs::path>& configured) {
  fs::path dir = configured && !configured->empty() ? *configured : default_directory();
  fs::create_directories(dir);
  return dir;
}

std::string SessionRecorder::sanitise_peer_id(std::string_view peer_id) {
  QString out;
  int count = 0;
  for (const char32_t c : QString::fromUtf8(peer_id.data(), static_cast<qsizetype>(peer_id.size())).toUcs4()) {
    if (count == MAX_PEER_LABEL) break;
    const bool keep = QChar::isLetterOrNumber(c) || c == U'-' || c == U'_';
    const char32_t kept = keep ? c : U'_';
    out += QString::fromUcs4(&kept, 1);
    ++count;
  }
  return out.isEmpty() ? std::string("peer") : out.toStdString();
}

std::string SessionRecorder::file_name(std::string_view peer_id, std::time_t start) {
  std::tm local{};
  localtime_r(&start, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string(stamp) + "_" + sanitise_peer_id(peer_id) + ".mp4";
}

SessionRecorder::SessionRecorder(std::string_view peer_id,
                                 const std::optional<fs::path>& directory, int fps)
    : fps_(std::clamp(fps, MIN_FPS, MAX_FPS)) {
  if (!available()) throw std::runtime_error("recording needs FFmpeg with the H.264 encoder");
  route_ffmpeg_log();
  path_ = resolve_directory(directory) / file_name(peer_id, std::time(nullptr));
  worker_ = start_thread("qvr-record", [this] { run(); });
}

SessionRecorder::~SessionRecorder() {
  stop();
  join_thread(worker_);
}

void SessionRecorder::submit(const Picture& picture, Clock::time_point captured) {
  if (picture.empty() || failed_.load()) return;
  const auto period = std::chrono::milliseconds(1000 / fps_);
  Item item;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!queue_.empty() && captured < slot_start_ + period) {
      // Within the frame the newest waiting picture will fill: this one
      // replaces it (its buffer is reused), so a screen that changes faster
      // than the film's frame rate costs no more than one copy a picture.
      item = std::move(queue_.back());
      queue_.pop_back();
    } else if (queue_.size() >= QUEUE_SIZE) {
      if (dropped_.fetch_add(1) == 0)
        logger.warning("the recording cannot keep up with the screen - pictures are left out of it");
      return;
    } else {
      slot_start_ = captured;
      if (!spare_.empty()) {
        item.picture = std::move(spare_.back());
        spare_.pop_back();
      }
    }
  }
  // The copy is made outside the lock; this thread is the only submitter.
  item.picture.width = picture.width;
  item.picture.height = picture.height;
  item.picture.format = picture.format;
  item.picture.pixels.assign(picture.pixels.begin(), picture.pixels.end());
  item.captured = captured;
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(item));
  wake_.notify_one();
}

std::size_t SessionRecorder::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void SessionRecorder::recycle(Picture&& picture) {
  std::lock_guard lock(mutex_);
  if (spare_.size() < SPARE_BUFFERS) spare_.push_back(std::move(picture));
}

bool SessionRecorder::next(Item& item, std::optional<Clock::time_point> last) {
  std::unique_lock lock(mutex_);
  while (queue_.empty()) {
    if (stopping_) return false;
    wake_.wait_for(lock, POLL);
  }
  item = std::move(queue_.front());
  queue_.pop_front();
  if (!last) return true;
  const auto due = *last + std::chrono::milliseconds(1000 / fps_);
  // Too soon after the last frame: wait for its end, keeping the newest.
  while (item.captured < due) {
    if (!queue_.empty()) {
      Item newer = std::move(queue_.front());
      queue_.pop_front();
      if (spare_.size() < SPARE_BUFFERS) spare_.push_back(std::move(item.picture));
      item = std::move(newer);
      continue;
    }
    if (stopping_ || Clock::now() >= due) break;
    wake_.wait_until(lock, due);
  }
  return true;
}

void SessionRecorder::run() {
  std::unique_ptr<Output> output;
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> last;
  bool broken = false;
  try {
    Item item;
    while (next(item, last)) {
      if (!output) {
        output = std::make_unique<Output>(path_, item.picture, fps_);
        first = item.captured;
        logger.info("recording %dx%d at up to %d frames a second into %s", output->width(),
                    output->height(), fps_, path_.c_str());
      }
      // Strictly later than the frame before, even from the same millisecond.
      const long long pts = std::max(millis(item.captured - *first), output->last_pts() + 1);
      output->add(item.picture, pts);
      last = item.captured;
      written_.fetch_add(1);
      recycle(std::move(item.picture));
      output->sync_now_and_then();
    }
  } catch (const std::exception&) {
    logger.exception(Level::error, std::current_exception(), "session recording failed");
    failed_ = true;
    broken = true;
  }
  if (output) {
    try {
      if (!broken) {
        Clock::time_point end;
        {
          std::lock_guard lock(mutex_);
          end = stop_time_;
        }
        // The last picture stays on screen until the recording stopped.
        const long long end_pts = millis(end - *first);
        if (end_pts > output->last_pts()) output->repeat(end_pts);
      }
      output->flush();
    } catch (const std::exception&) {
      logger.exception(Level::warning, std::current_exception(), "could not flush the recording");
    }
    try {
      output->close();
    } catch (const std::exception&) {
      logger.exception(Level::warning, std::current_exception(), "could not close the recording");
    }
    logger.info("recording saved: %s (%lld frames, %lld dropped)", path_.c_str(), written_.load(),
                dropped_.load());
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  queue_.clear();
  finished_cv_.notify_all();
}

std::optional<fs::path> SessionRecorder::stop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (answer_) return *answer_;
  if (!stopping_) {
    stopping_ = true;
    stop_time_ = Clock::now();
    wake_.notify_all();
  }
  if (!finished_cv_.wait_for(lock, timeout, [this] { return finished_; })) {
    // The disk hangs: the worker is joined when the recorder goes.
    logger.warning("the recording did not finish within %lld s", static_cast<long long>(timeout.count() / 1000));
    return std::nullopt;
  }
  lock.unlock();
  join_thread(worker_);
  std::optional<fs::path> result;
  if (written_.load() > 0) {
    result = path_;
  } else {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  lock.lock();
  answer_ = result;
  return result;
}

}  // namespace qvr
