// The client's side of the lock-screen worker: a local Unix socket to the
// worker the helper service keeps running on the display that has the seat
// (a user switch, the login screen), which this session's own X connection
// cannot see. Through it the host gets pictures of that display and sends
// input to it. The protocol is described here once, for both ends.
//
// Framing, both ways: a 4-byte big-endian length, then that many bytes of
// UTF-8 JSON (one object). A reply whose integer `bytes` is not 0 is followed
// by exactly that many raw bytes of payload, outside the length.
//
// Requests (`op`):
//   "state": reply `desktop` (the name of what is in front) and `locked`.
//   "frame": `monitor` (0..MAX_MONITOR_NUMBER, the display's last monitor
//     when past it), `quality` (JPEG quality; 0 or missing: 70; clamped to
//     20..95), `format` ("jpeg", the default, or "raw": the display's own
//     pixels, rows top to bottom without gaps, described in the reply's
//     `format` as "bgra" or "bgr24"). Reply `desktop`, `width`, `height`, `format`,
//     `bytes` and the payload; or `unchanged` true and `bytes` 0 when the
//     picture is the one this connection was sent last.
//   "input": `monitor` as above (positions are fractions of it) and `events`,
//     a list of at most MAX_EVENTS event objects; reply `desktop`, `ok`.
// Every reply may instead be {"error": text}; the connection stays in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qvr/base/json.h"

namespace qvr {

inline constexpr const char* DESKTOP_SOCKET = "/run/quelvar/desktop.sock";
inline constexpr std::uint32_t MAX_REQUEST = 1'048'576;
inline constexpr std::uint32_t MAX_REPLY = 67'108'864;
inline constexpr int MAX_EVENTS = 256;
inline constexpr int MAX_MONITOR_NUMBER = 63;
// How long the client waits for one reply.
inline constexpr int BRIDGE_TIMEOUT_MS = 4000;

inline constexpr const char* ERROR_MALFORMED_BATCH = "malformed input batch";
inline constexpr const char* ERROR_NO_CAPTURE = "the desktop could not be captured";

class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The socket the client looks for: $QUELVAR_DESKTOP_SOCKET when set (a
// worker run by hand), else DESKTOP_SOCKET.
std::string desktop_socket_path();

// One framed message: the length, the JSON and the payload.
std::string frame_message(const Json& message, std::string_view payload = {});

// Reads exactly n bytes from a socket, waiting at most timeout_ms for each
// piece (-1: no limit). False on end of stream, error or time-out.
bool read_exact(int fd, void* data, std::size_t n, int timeout_ms);
// Writes everything, waiting at most timeout_ms for room each time.
bool write_all(int fd, std::string_view data, int timeout_ms);

struct BridgeReply {
  Json reply;
  std::vector<std::uint8_t> payload;
};

// Any thread may use it: one request at a time holds the connection from
// the first byte written to the last byte read.
class DesktopBridge {
 public:
  explicit DesktopBridge(std::string path = {});
  ~DesktopBridge();
  DesktopBridge(const DesktopBridge&) = delete;
  DesktopBridge& operator=(const DesktopBridge&) = delete;

  // True when the worker answers "state"; otherwise last_error() says why.
  bool available();
  std::string last_error() const;

  Json state();
  // A picture of `monitor` on the display in front: the reply (`width`,
  // `height`, `format`) and the payload; none when unchanged.
  std::optional<BridgeReply> frame(int monitor, int quality, const std::string& format);
  // An empty batch sends nothing.
  void send_input(const Json& events, int monitor);
  // The connection goes; a later request connects again.
  void close();

  // One request and its reply. Throws BridgeError.
  BridgeReply request(const Json& message);

 private:
  void connect_locked();
  // The reply to the request just written. Throws BridgeError.
  BridgeReply read_reply_locked();
  void close_locked();

  const std::string path_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::string last_error_;
};

}  // namespace qvr
