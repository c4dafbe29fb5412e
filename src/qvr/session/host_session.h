// The session on the machine being watched and controlled: the capabilities
// it announces, the screen stream (host_stream.cpp), and the admission of its
// viewer, the viewer's requests, input and the closing order
// (host_session.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvr/base/config.h"
#include "qvr/base/picture.h"
#include "qvr/desktop/desktopbridge.h"
#include "qvr/desktop/inputinject.h"
#include "qvr/desktop/lockstate.h"
#include "qvr/desktop/resolution.h"
#include "qvr/session/session.h"

namespace qvr {

class ScreenCapture;
class SessionRecorder;
class VideoEncoder;
struct EncodedFrame;

inline constexpr double MIN_FRAME_INTERVAL = 1.0 / 60.0;
inline constexpr double IDLE_REFRESH = 2.0;
// An unchanged screen is refreshed ever more rarely, up to this interval.
inline constexpr double IDLE_REFRESH_MAX = 30.0;
inline constexpr int MAX_CAPTURE_RECOVERIES = 3;
inline constexpr double MEDIA_CONSENT_TIMEOUT = 90.0;
inline constexpr int MAX_WRONG_CODES = 3;
// The smallest screen a viewer may ask the host's monitor to switch to.
inline constexpr int MIN_RES_WIDTH = 640;
inline constexpr int MIN_RES_HEIGHT = 480;

// What the viewer is told while the machine is locked and nothing can show
// its lock screen; the viewer recognises the notice by this text, and by the
// earlier wording that hosts of older versions still send.
inline constexpr const char* LOCKED_NOTICE =
    "The remote computer is locked. Quelvar cannot show or control its lock screen, so the "
    "picture will return as soon as someone unlocks it there.";
inline constexpr const char* LOCKED_NOTICE_BEFORE =
    "The remote computer is locked. Windows does not let Quelvar show or control its lock "
    "screen, so the picture will return as soon as someone unlocks it there.";

// Sent as the "stream_info" error when capture died and could not be reopened.
inline constexpr const char* CAPTURE_GAVE_UP =
    "screen capture stopped working and could not be reopened";

inline constexpr const char* REASON_NOT_CONFIGURED = "unattended access is not fully configured";
inline constexpr const char* REASON_TOO_MANY_CODES = "too many incorrect two-factor codes";
inline constexpr const char* REASON_KEY_REPLACED =
    "the two-factor key was replaced while the code was awaited";

// The output size of a stream: the capture size, or scaled down to fit
// within `scale_to` keeping the aspect ratio, then rounded down to even.
std::pair<int, int> stream_output_size(int width, int height,
                                       std::optional<std::pair<int, int>> scale_to);

// A field of a peer's message that must be a number when present.
class BadNumber : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The field as an integer (fractions cut, huge values limited); none when
// missing or null; BadNumber for anything that is not a number.
std::optional<long long> read_int(const Json& message, const char* key);

class HostSession : public PeerSession {
  Q_OBJECT

 public:
  HostSession(std::shared_ptr<Link> link, Settings& settings, QObject* parent = nullptr,
              KnownDevices* known_devices = nullptr, QString peer_device_id = {},
              bool unattended = false, bool pre_authorized = false);
  ~HostSession() override;

  // Unattended callers must give a one-time code before they are admitted;
  // a pre-authorised call may present a device key not seen before.
  bool unattended() const { return unattended_; }
  bool pre_authorized() const { return pre_authorized_; }

  // This session's remote control. Switching it off lets go of every key
  // and button the viewer holds; either way the viewer is told at once. A
  // watch-only visitor stays without control whatever is asked.
  void set_input_allowed(bool allowed);
  // The person who accepted the call let this visitor watch only.
  void set_watch_only(bool watch_only);
  bool watch_only() const { return watch_only_.load(); }
  bool input_allowed() const { return injector_.enabled(); }

  // Sends "hello" to an authorized viewer; nothing before that or once closed.
  void announce_capabilities();

  void start_stream(const Json& message);
  void stop_stream();
  void apply_quality(const Json& message);
  bool streaming() const;
  // The monitor the stream shows (or would show), as set.
  int monitor_index() const;

  // Media consent: false until someone is there to answer the questions.
  void set_consent_available(bool available) { consent_available_ = available; }
  // The local user's answer to the question `id` of `media_consent_requested`;
  // an answer to any other question (one that timed out, or was withdrawn)
  // is ignored.
  void answer_media_consent(int id, bool granted);
  // How long a consent question stays open (tests shorten it).
  void set_consent_timeout(double seconds) { consent_timeout_ = seconds; }

  // Records every new screen picture of this session's stream into a file
  // named after `peer_id` (else the caller's ID, else "peer") in
  // `directory` (none: the recorder's default) at up to `fps` pictures a
  // second; gives the file's path, or none when a recording runs already or
  // cannot start.
  std::optional<QString> start_recording(const QString& peer_id = {},
                                         const std::optional<QString>& directory = std::nullopt,
                                         int fps = 12);
  // The finished file's path; none when nothing was recorded.
  std::optional<QString> stop_recording();
  bool recording() const;

  void close(const QString& reason = QStringLiteral("closed")) override;
  void handle_json(const Json& message) override;

  InputInjector& injector() { return injector_; }

 signals:
  void resolution_changed(int width, int height);
  // A question for the local user; its answer names the same id.
  void media_consent_requested(const QString& kind, int id);
  // The question `id` is void (it timed out, or the session closed); its
  // dialog goes.
  void media_consent_withdrawn(const QString& kind, int id);
  // Wrong one-time codes paused unattended access: for the caller named, or
  // for everyone when it is empty.
  void unattended_paused(const QString& caller, int minutes, int failures);

 protected:
  void on_connected() override;
  void on_link_closed(const std::string& reason) override;
  void on_identity_verified(const std::string& state) override;
  bool accept_first_seen_identity() override;
  bool pairs_on_authorization() const override { return true; }
  // A watch-only visitor neither reads nor fills this machine's clipboard.
  bool clipboard_allowed() const override;
  bool pre_auth_inbound_allowed(std::string_view type) const override;
  bool pre_auth_outbound_allowed(std::string_view type) const override;
  bool grant_authorization() override;
  double measured_fps() const override { return measured_fps_.load(); }

  // Whether the desktop that takes input is one this session's own capture
  // cannot show (another display has the seat), and its name. A locker on
  // this session's own display is not: the stream shows it and input
  // reaches it like any window.
  virtual bool desktop_locked() const;
  virtual std::string input_desktop_name() const;
  // Whether a camera or a microphone ("camera", "microphone") can be
  // captured here: the capture exists and lists a device.
  virtual bool media_available(const std::string& kind) const;

  // Stops everything the session runs, once; every later stream start is
  // refused. Subclasses that override the desktop hooks call it first in
  // their destructor.
  void shut_down();

 private:
  struct Stream;
  struct MediaLoop;
  struct ConsentRequest {
    std::string kind;
    std::function<void(bool)> then;
  };

  bool closing() const;
  void send_stream_info(Stream& stream, const Json& info);
  Json describe(Stream& stream);
  void capture_loop(const std::shared_ptr<Stream>& stream);
  bool first_grab(Stream& stream);
  bool send_picture(Stream& stream, const Picture& picture, bool keyframe);
  // A new encoder at the size the step-down level allows (capture thread).
  void restep(Stream& stream);
  std::optional<EncodedFrame> encode_scaled(Stream& stream, VideoEncoder& encoder,
                                            const Picture& picture);
  std::optional<EncodedFrame> refit(Stream& stream, std::shared_ptr<VideoEncoder> encoder,
                                    const Picture& picture, std::size_t size);
  bool recover(Stream& stream, const std::shared_ptr<ScreenCapture>& failed);
  bool wait_for_unlock(Stream& stream, const std::shared_ptr<ScreenCapture>& failed);
  bool pause(Stream& stream, double seconds);
  // The lock-screen worker, looked up once per session and again after it
  // failed; null when there is none.
  std::shared_ptr<DesktopBridge> helper();
  void drop_helper(const std::shared_ptr<DesktopBridge>& failed);
  // A picture of the display in front from the worker; none without one,
  // when it did not change, or when the worker failed.
  std::optional<Picture> lock_screen_picture(int monitor);
  // Sends one input event to the worker while another display is in front;
  // false when it did not go there (the injector takes it instead).
  bool send_to_helper(const Json& event);
  void want_keyframe();
  // The one place the stream hands its pictures to a running recording.
  void tap_recording(const Picture& picture, std::chrono::steady_clock::time_point captured);

  void check_code(const Json& message);
  // The key unattended callers are asked about, while unattended access is
  // fully configured; none otherwise.
  std::optional<std::string> configured_secret();
  // The caller as the unattended guard counts it: its ID, or "?".
  std::string guard_caller() const;
  void apply_mouse(const Json& message);
  void apply_key(const Json& message);
  void ask_consent(const std::string& kind, std::function<void(bool)> then);
  void consent_loop();
  std::optional<bool>& consent_answer(const std::string& kind);
  void start_media(const std::string& kind, const Json& message);
  // Under the camera or audio lock, once the local user answered.
  void open_media(bool camera, bool granted, const std::string& name, unsigned generation);
  void stop_media(bool camera);
  void camera_loop(MediaLoop& loop);
  void audio_loop(MediaLoop& loop);
  void handle_shared_folders(const std::string& type, const Json& message);

  // The monitor the stream shows, as a number into the monitor list.
  int display_index();
  bool resolution_allowed(int index);
  void send_modes();
  void change_resolution(const Json& message);
  void restart_stream_for_new_size();
  void restore_resolution_at_end();

  const bool unattended_;
  const bool pre_authorized_;
  std::atomic<bool> watch_only_{false};
  std::atomic<bool> closing_{false};
  std::once_flag shut_down_once_;

  InputInjector injector_;
  // Asked from the capture and the receive thread; it locks itself.
  mutable DesktopLock desktop_lock_;

  // Serialises start, stop and quality changes; recursive because the
  // restart paths stop the stream from inside a start.
  mutable std::recursive_mutex stream_mutex_;
  std::shared_ptr<Stream> stream_;
  int monitor_index_ = 0;
  std::atomic<int> fps_{DEFAULT_FPS};
  // The viewer's "hello" said it paints tiles on H.264 pictures.
  std::atomic<bool> viewer_takes_mixed_{false};
  std::atomic<int> quality_{70};
  std::optional<std::pair<int, int>> scale_to_;
  std::atomic<double> measured_fps_{0.0};
  // Threads that outlived their 3 s stop; joined at the end of the session.
  std::vector<std::thread> stale_threads_;
  // Never taken by a stop, which holds stream_mutex_ while it waits for the
  // capture thread: the capture thread may hold this one while it asks the
  // worker.
  std::mutex helper_mutex_;
  // Taken for a moment per picture by the capture thread; the recorder's
  // own stop runs outside it.
  mutable std::mutex recorder_mutex_;
  std::shared_ptr<SessionRecorder> recorder_;
  std::shared_ptr<DesktopBridge> helper_;
  bool helper_looked_up_ = false;

  int wrong_codes_ = 0;
  std::mutex code_mutex_;
  std::string asked_secret_;  // the key in force when the code was asked for

  std::atomic<bool> consent_available_{false};
  std::mutex consent_mutex_;
  std::condition_variable consent_cv_;
  std::deque<ConsentRequest> consent_queue_;
  std::optional<bool> camera_consent_;
  std::optional<bool> audio_consent_;
  std::string consent_open_;  // the kind being asked now, "" when none
  int consent_open_id_ = 0;   // its question's id
  int consent_ids_ = 0;
  std::atomic<double> consent_timeout_{MEDIA_CONSENT_TIMEOUT};
  std::optional<bool> consent_reply_;
  bool consent_closed_ = false;
  bool consent_running_ = false;
  std::thread consent_thread_;
  // The one monitor this session changed, or none; its mode goes back when
  // another monitor is changed and when the session ends, however it ends.
  std::mutex resolution_mutex_;
  std::unique_ptr<ResolutionManager> resolution_;
  bool resolution_closed_ = false;

  // A stop request voids the answer to a start still waiting for consent.
  std::atomic<unsigned> camera_generation_{0};
  std::atomic<unsigned> audio_generation_{0};
  // Each serialises the start and stop of its stream; their threads never
  // take them. Recursive: a start stops the running stream first.
  std::recursive_mutex camera_mutex_;
  std::recursive_mutex audio_mutex_;
  std::shared_ptr<MediaLoop> camera_;
  std::shared_ptr<MediaLoop> audio_;
  // Camera and audio threads that outlived their stop; joined at the end.
  std::mutex media_stale_mutex_;
  std::vector<std::thread> media_stale_threads_;
};

}  // namespace qvr
