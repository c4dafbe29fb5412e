// The session on the machine doing the controlling: it waits to be admitted,
// asks for the screen stream and the optional features, decodes screen
// frames on a thread of its own, sends mouse and keyboard events and answers
// the host's request for a one-time code.
#pragma once

#include <QImage>
#include <QSize>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "qvr/base/config.h"
#include "qvr/media/audio.h"
#include "qvr/media/codec.h"
#include "qvr/media/stagetimes.h"
#include "qvr/session/session.h"

namespace qvr {

// Encoded screen frames waiting for the decode thread; the oldest goes when
// a new one arrives at a full queue.
inline constexpr std::size_t DECODE_QUEUE_LENGTH = 3;
// Camera frames waiting for the decode thread, likewise.
inline constexpr std::size_t CAMERA_QUEUE_LENGTH = 2;
// A burst of losses must not flood the host with keyframe requests.
inline constexpr std::chrono::milliseconds KEYFRAME_REQUEST_INTERVAL{500};
// How long the idle decode thread sleeps before it looks at the Link again.
inline constexpr std::chrono::milliseconds DECODE_IDLE_WAIT{200};

// A QImage in Format_BGR888 that owns the picture and shares its pixels: the
// picture is freed when the last copy of the image goes.
QImage image_of(Picture&& picture);

class ViewerSession : public PeerSession {
  Q_OBJECT

 public:
  ViewerSession(std::shared_ptr<Link> link, Settings& settings, QObject* parent = nullptr,
                KnownDevices* known_devices = nullptr, QString peer_device_id = {});
  ~ViewerSession() override;

  void start() override;
  void close(const QString& reason = QStringLiteral("closed")) override;
  void handle_json(const Json& message) override;

  // An empty or invalid scale asks for the host's own output size. Before
  // authorization the request is kept and sent right after our "hello".
  bool request_stream(int monitor = 0, int fps = DEFAULT_FPS, int quality = 70, QSize scale = {},
                      const QString& codec_name = QStringLiteral("auto"));
  bool stop_stream();
  bool set_quality(std::optional<int> fps = std::nullopt, std::optional<int> quality = std::nullopt,
                   QSize scale = {});
  bool request_modes();
  bool match_resolution(int width, int height);
  bool restore_resolution();
  bool request_cameras();
  bool request_camera(const std::optional<QString>& name = std::nullopt);
  bool stop_camera();
  bool request_mics();
  bool request_audio(const std::optional<QString>& name = std::nullopt);
  bool stop_audio();
  bool send_totp_code(const QString& code);
  bool fs_request_roots();
  bool fs_list(const QString& path);
  // `size` is the file's size as the listing gave it: the host's offer must
  // match it as well as the name to be taken without asking (a negative
  // size: any size).
  bool fs_pull(const QString& remote_path, std::int64_t size, const QString& into_directory);
  std::optional<std::uint32_t> fs_push(const QString& local_path, const QString& remote_directory);
  // nx and ny are fractions of the remote picture; a position is sent only
  // when both are given.
  bool send_mouse(const QString& action, std::optional<double> nx = std::nullopt,
                  std::optional<double> ny = std::nullopt,
                  const QString& button = QStringLiteral("left"), int delta = 0,
                  bool horizontal = false);
  bool send_key(int vk = 0, int scan = 0, bool down = true, const QString& text = {});

  // The last "stream_info", empty until one came.
  QVariantMap remote() const;
  bool awaiting_totp() const { return awaiting_totp_.load(); }
  std::optional<std::pair<bool, QString>> last_totp_result() const;
  double measured_fps() const override { return measured_fps_.load(); }

 signals:
  // `changed`: the part of the picture that differs from the last one
  // emitted (all of it when empty).
  void frame_ready(const QImage& picture, const QRect& changed = QRect());
  void camera_frame_ready(const QImage& picture);
  void stream_info(const QVariantMap& message);
  void host_info(const QVariantMap& message);
  void modes_received(const QVariantMap& message);
  void resolution_result(const QVariantMap& message);
  void cameras_received(const QVariantMap& message);
  void camera_info(const QVariantMap& message);
  void mics_received(const QVariantMap& message);
  void audio_info(const QVariantMap& message);
  void fs_listing(const QVariantMap& message);
  void fs_error(const QString& text);
  // The same refusal with the request it answers ("fs_pull", ...) and that
  // request's path, both empty when the host did not say.
  void fs_refused(const QString& text, const QString& request, const QString& path);
  void print_job_incoming(const QString& name);
  void totp_required();
  void totp_result(bool ok, const QString& message);

 protected:
  void on_connected() override;
  void on_identity_verified(const std::string& state) override;
  bool pre_auth_inbound_allowed(std::string_view type) const override;
  bool pre_auth_outbound_allowed(std::string_view type) const override;
  bool grant_authorization() override;
  void on_media(std::uint32_t frame_id, const std::string& payload) override;
  void on_camera(std::uint32_t frame_id, const std::string& payload) override;
  void on_audio(std::uint32_t frame_id, const std::string& payload) override;

 private:
  struct QueuedFrame {
    std::string payload;
    // The frame before this one never reached the decoder, so an H.264
    // picture built on it would be smeared until the next keyframe.
    bool after_loss = false;
    std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
  };

  void decode_loop();
  void decode_camera(const std::string& payload);
  // True when a picture was shown.
  bool decode_one(const QueuedFrame& frame, bool reset, bool& awaiting_keyframe);
  void stop_decoding();
  void request_keyframe();
  void on_stream_info(const Json& message);
  void on_audio_info(const Json& message);
  void stop_playback();

  // The decode thread alone touches the decoders and their figures.
  FrameDecoder decoder_{PixelFormat::bgra};
  enum DecodeStage { QUEUED, DECODE };
  StageTimes decode_times_{"queued", "decode"};
  FrameDecoder camera_decoder_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<QueuedFrame> queue_;
  bool stop_decode_ = false;
  // Asked for by a "stream_info"; done by the decode thread between decodes.
  bool reset_pending_ = false;
  // Camera frames are taken only between a camera we asked for and its
  // end: a host cannot make this end decode pictures nobody wants.
  std::deque<std::string> camera_queue_;
  bool camera_asked_ = false;
  bool camera_streaming_ = false;
  bool camera_reset_pending_ = false;
  // The size the host announced; a frame that claims more is refused
  // before anything is decoded.
  int camera_width_ = 0;
  int camera_height_ = 0;

  // Sound plays only between a microphone we asked for and its end: a host
  // cannot make this machine's speakers play what nobody asked to hear.
  std::mutex audio_mutex_;
  bool audio_asked_ = false;
  std::unique_ptr<AudioDecoder> audio_decoder_;
  std::unique_ptr<AudioPlayer> audio_player_;
  std::optional<std::uint32_t> last_frame_id_;
  // Held while joining, so a close on the GUI thread and one on the Link's
  // thread never join at once.
  std::mutex join_mutex_;
  bool decode_started_ = false;
  std::thread decode_thread_;
  // The decode thread's id, read without the join lock: a close from that
  // thread must not wait for a join of itself, and reading the thread object
  // while another close joins it would race.
  std::atomic<std::thread::id> decode_id_{};

  std::mutex keyframe_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_keyframe_request_;

  mutable std::mutex state_mutex_;
  QVariantMap remote_;
  // The last "start_stream" asked for before our "hello" went out.
  std::optional<Json> pending_stream_;
  bool requests_open_ = false;
  std::optional<std::pair<bool, QString>> last_totp_result_;

  std::atomic<bool> awaiting_totp_{false};
  std::atomic<double> measured_fps_{0.0};
};

}  // namespace qvr
