#include "qvr/desktop/desktopbridge.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qvr {
namespace {

std::uint32_t read_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

std::string desktop_socket_path() {
  const char* path = std::getenv("QUELVAR_DESKTOP_SOCKET");
  return path != nullptr && *path != '\0' ? std::string(path) : std::string(DESKTOP_SOCKET);
}

std::string frame_message(const Json& message, std::string_view payload) {
  const std::string body = to_wire_json(message);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size() + payload.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out += body;
  out += payload;
  return out;
}

bool read_exact(int fd, void* data, std::size_t n, int timeout_ms) {
  auto* p = static_cast<unsigned char*>(data);
  while (n > 0) {
    if (!wait_for(fd, POLLIN, timeout_ms)) return false;
    const ssize_t got = ::recv(fd, p, std::min<std::size_t>(n, MAX_REQUEST), 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, std::string_view data, int timeout_ms) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, timeout_ms)) return false;
    const ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

DesktopBridge::DesktopBridge(std::string path)
    : path_(path.empty() ? desktop_socket_path() : std::move(path)) {}

DesktopBridge::~DesktopBridge() { close(); }

void DesktopBridge::connect_locked() {
  if (fd_ >= 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.size() >= sizeof(address.sun_path))
    throw BridgeError("the desktop helper is not running (socket path too long)");
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw BridgeError(std::string("the desktop helper is not running (") +
                                std::strerror(errno) + ")");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    ::close(fd);
    throw BridgeError(std::string("the desktop helper is not running (") + std::strerror(error) +
                      ")");
  }
  fd_ = fd;
}

void DesktopBridge::close_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void DesktopBridge::close() {
  std::lock_guard lock(mutex_);
  close_locked();
}

BridgeReply DesktopBridge::request(const Json& message) {
  std::lock_guard lock(mutex_);
  connect_locked();
  // Any failure below leaves the stream at an unknown place: the connection goes.
  const auto broken = [this](const std::string& why) {
    close_locked();
    return BridgeError(why);
  };
  if (!write_all(fd_, frame_message(message), BRIDGE_TIMEOUT_MS)) {
    // A worker that refuses this user answers without reading the request
    // and hangs up, so the write can fail with the refusal already waiting.
    try {
      read_reply_locked();
    } catch (const BridgeError& e) {
      throw broken(e.what());
    }
    throw broken("the desktop helper stopped answering (write failed)");
  }
  return read_reply_locked();
}

BridgeReply DesktopBridge::read_reply_locked() {
  const auto broken = [this](const std::string& why) {
    close_locked();
    return BridgeError(why);
  };
  unsigned char head[4];
  if (!read_exact(fd_, head, sizeof head, BRIDGE_TIMEOUT_MS))
    throw broken("the desktop helper closed the connection");
  const std::uint32_t length = read_be32(head);
  if (length > MAX_REPLY)
    throw broken("the helper sent an absurd reply (" + std::to_string(length) + " bytes)");
  std::string body(length, '\0');
  if (!read_exact(fd_, body.data(), length, BRIDGE_TIMEOUT_MS))
    throw broken("the desktop helper closed the connection");
  auto reply = parse_json(body);
  if (!reply || !reply->is_object())
    throw broken("the desktop helper stopped answering (a reply that is not a JSON object)");
  BridgeReply out{std::move(*reply), {}};
  const auto bytes_field = out.reply.find("bytes");
  if (bytes_field != out.reply.end() && !bytes_field->is_null()) {
    if (!bytes_field->is_number_integer() || bytes_field->get<std::int64_t>() < 0)
      throw broken("the desktop helper stopped answering (a payload size that is not a count)");
    const auto bytes = bytes_field->get<std::int64_t>();
    if (bytes > MAX_REPLY)
      throw broken("the helper sent an absurd frame (" + std::to_string(bytes) + " bytes)");
    out.payload.resize(static_cast<std::size_t>(bytes));
    if (!read_exact(fd_, out.payload.data(), out.payload.size(), BRIDGE_TIMEOUT_MS))
      throw broken("the desktop helper closed the connection");
  }
  if (const auto error = out.reply.find("error"); error != out.reply.end())
    throw BridgeError(error->is_string() ? error->get<std::string>() : error->dump());
  return out;
}

bool DesktopBridge::available() {
  try {
    state();
    return true;
  } catch (const BridgeError& e) {
    std::lock_guard lock(mutex_);
    last_error_ = e.what();
    return false;
  }
}

std::string DesktopBridge::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

Json DesktopBridge::state() { return request(Json{{"op", "state"}}).reply; }

std::optional<BridgeReply> DesktopBridge::frame(int monitor, int quality,
                                                const std::string& format) {
  BridgeReply reply = request(
      Json{{"op", "frame"}, {"monitor", monitor}, {"quality", quality}, {"format", format}});
  const auto unchanged = reply.reply.find("unchanged");
  if ((unchanged != reply.reply.end() && unchanged->is_boolean() && unchanged->get<bool>()) ||
      reply.payload.empty())
    return std::nullopt;
  return reply;
}

void DesktopBridge::send_input(const Json& events, int monitor) {
  if (!events.is_array() || events.empty()) return;
  request(Json{{"op", "input"}, {"monitor", monitor}, {"events", events}});
}

}  // namespace qvr
