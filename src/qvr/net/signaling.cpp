/*
 * Keeps a client connected to a rendezvous server on a background thread. start launches run,
 * which repeats connect_once over a comma-separated host list, pausing between rounds. Each
 * attempt dials TCP, optionally wraps it in TLS against a pinned or learned fingerprint, then
 * read_loop cuts length-prefixed JSON frames, pings, and registers once the server's nonce arrives
 * or a wait ends. The reader and any sender share the current Stream through shared_ptr, while
 * mutex_ guards the settings and stream_. Events reach on_event_, including the synthetic
 * _connected, _disconnected and _tls_error.
 */
#include "qvr/net/signaling.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstring>

#include "qvr/base/encoding.h"
#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "qvr/net/registration.h"
#include "qvr/net/tlsutil.h"

namespace qvr {
namespace {

const Logger logger("qvr.signaling");
using Clock = std::chrono::steady_clock;

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A TCP connection to host:port within the timeout, or an exception with the
// system's own words for why not.
int connect_tcp(const std::string& host, int port, double timeout,
                const std::function<bool()>& cancelled) {
  // AF_UNSPEC lets every resolved address, IPv4 or IPv6, be tried in order until one connects.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) throw std::runtime_error(gai_strerror(rc));
  std::string last_error = "no address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    // Non-blocking so the connect can be bounded by the timeout and the cancel check.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // In slices, so that stopping the client does not wait out the timeout.
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(timeout));
        int ready = 0;
        while (ready == 0 && Clock::now() < deadline && !cancelled()) {
          pollfd p{fd, POLLOUT, 0};
          ready = ::poll(&p, 1, 200);
        }
        socklen_t len = sizeof err;
        // Zero means the deadline passed or the run was cancelled, both reported as a timeout;
        // otherwise SO_ERROR holds the connect's own result.
        if (ready <= 0) err = ETIMEDOUT;
        else ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      freeaddrinfo(found);
      // Blocking again for the caller; connect_once makes it non-blocking once the TLS step is
      // over.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    // Only the last address's error reaches the exception.
    last_error = err == ETIMEDOUT ? "timed out" : std::strerror(err);
    ::close(fd);
  }
  freeaddrinfo(found);
  throw std::runtime_error(last_error);
}

void tune_socket(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The kernel notices a dead peer even when we have nothing to say.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Probes start after 30 s idle and repeat every 10 s; three unanswered, about 60 s in all, end
  // the connection.
  int idle = 30, interval = 10, count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Four bytes of big-endian length, then the JSON text: a 300-byte text is preceded by 00 00 01 2C.
// Unlike the UDP wire, this length is big-endian.
std::string frame(const Json& message) {
  std::string text = to_wire_json(message);
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(text.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + text;
}

}  // namespace

// Splits on commas and trims spaces and tabs, dropping blank entries: " a, ,b " gives a and b, and
// an empty setting gives none.
std::vector<std::string> server_hosts(std::string_view setting) {
  std::vector<std::string> hosts;
  while (!setting.empty()) {
    std::size_t comma = setting.find(',');
    std::string_view one = setting.substr(0, comma);
    const auto first = one.find_first_not_of(" \t");
    if (first != std::string_view::npos)
      hosts.emplace_back(one.substr(first, one.find_last_not_of(" \t") - first + 1));
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  return hosts;
}

FrameCut cut_signal_frame(std::string_view received, std::string_view& frame, std::size_t& used) {
  if (received.size() < 4) return FrameCut::need_more;
  const auto* b = reinterpret_cast<const unsigned char*>(received.data());
  const size_t length = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
  // The length is judged before waiting for the body, so a huge declared size is refused without
  // buffering it.
  if (length > MAX_SIGNAL_FRAME) return FrameCut::oversized;
  if (received.size() < 4 + length) return FrameCut::need_more;
  frame = received.substr(4, length);
  // used covers header and body, letting the caller step to the next frame; frame views into
  // received.
  used = 4 + length;
  return FrameCut::frame;
}

// Shared by the reader and any sender. OpenSSL must never see a read and a
// write of one connection at the same time, so every SSL call (and every
// plain read or write) happens under io; a whole frame is written under send
// so two senders never interleave.
struct SignalingClient::Stream {
  TlsSocket tls;     // when TLS is used
  int plain_fd = -1;  // when it is not
  std::mutex io;
  std::mutex send;
  std::atomic<bool> open{true};

  int fd() const { return tls.is_open() ? tls.fd() : plain_fd; }

  // >0 bytes, 0 nothing available now, -1 closed or failed.
  long read_some(char* buf, size_t size) {
    std::lock_guard lock(io);
    if (!open) return -1;
    if (tls.is_open()) {
      // SSL_get_error reads this thread's error queue, so leftovers from an earlier call would
      // misclassify this one.
      ERR_clear_error();
      int n = SSL_read(tls.ssl(), buf, static_cast<int>(size));
      if (n > 0) return n;
      int err = SSL_get_error(tls.ssl(), n);
      // WANT_READ or WANT_WRITE means no complete record yet; anything else, a clean close
      // included, ends the stream.
      return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    ssize_t n = ::recv(plain_fd, buf, size, MSG_DONTWAIT);
    if (n > 0) return n;
    // recv returning 0 is an orderly close and falls through to -1.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;
  }

  bool pending() {
    std::lock_guard lock(io);
    // OpenSSL may hold decrypted bytes that poll on the descriptor will not report, so the reader
    // skips its wait when this is true.
    return tls.is_open() && SSL_pending(tls.ssl()) > 0;
  }

  bool write_all(std::string_view data) {
    std::lock_guard whole(send);
    BrokenPipeGuard no_sigpipe;
    // One deadline for the whole frame: a peer that stops reading fails the send after about 10 s.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!data.empty()) {
      long n;
      bool retry = false;
      {
        std::lock_guard lock(io);
        if (!open) return false;
        if (tls.is_open()) {
          ERR_clear_error();
          int r = SSL_write(tls.ssl(), data.data(), static_cast<int>(data.size()));
          n = r;
          if (r <= 0) {
            int err = SSL_get_error(tls.ssl(), r);
            retry = err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ;
          }
        } else {
          n = ::send(plain_fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          retry = n < 0 && (errno == EAGAIN || errno == EINTR);
        }
      }
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      // A failure other than would-block, or an expired deadline, gives false, and send_on then
      // drops the stream.
      if (!retry || Clock::now() > deadline) return false;
      // The wait happens outside io, so the reader keeps its turn while a sender waits for room.
      pollfd p{fd(), POLLOUT, 0};
      ::poll(&p, 1, 200);
    }
    return true;
  }

  // Wakes the reader; the descriptor itself is released by close.
  void shut() {
    // Cleared first so any later read or write under io sees the stream closed.
    open = false;
    // shutdown rather than close: the descriptor stays valid for whoever still holds the stream,
    // while the reader's poll wakes.
    if (fd() >= 0) ::shutdown(fd(), SHUT_RDWR);
  }

  ~Stream() {
    if (plain_fd >= 0) ::close(plain_fd);
  }
};

struct SignalingClient::Run {
  std::mutex mutex;
  std::condition_variable wake;
  // Each start makes a fresh Run, so an old thread keeps seeing its own stop and a stopped Run is
  // never reused.
  bool stopped = false;

  bool stop_requested() {
    std::lock_guard lock(mutex);
    return stopped;
  }
  // Pauses; true when the run was stopped meanwhile.
  bool pause(double seconds) {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns the predicate's value, so true means stopped, before or
    // during the wait.
    return wake.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopped; });
  }
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    wake.notify_all();
  }
};

SignalingClient::SignalingClient(std::string host, int port, EventHandler on_event, bool use_tls,
                                 bool verify_tls, std::string fingerprint)
    : on_event_(std::move(on_event)),
      host_(std::move(host)),
      port_(port),
      use_tls_(use_tls),
      verify_tls_(verify_tls),
      fingerprint_(normalise_fingerprint(fingerprint)) {}

SignalingClient::~SignalingClient() {
  // Stopping first wakes the thread from its pause or read loop, so the join does not wait out a
  // full reconnect delay.
  stop();
  join_thread(thread_);
}

void SignalingClient::set_endpoint(std::string host, int port) {
  std::lock_guard lock(mutex_);
  // A pin belongs to one server: another host starts without the old one
  // until set_tls gives it its own.
  if (host != host_) {
    // The index belonged to the old host list.
    fingerprint_.clear();
    host_index_ = 0;
  }
  host_ = std::move(host);
  port_ = port;
}

void SignalingClient::set_tls(bool use_tls, bool verify_tls, std::string fingerprint) {
  std::lock_guard lock(mutex_);
  use_tls_ = use_tls;
  verify_tls_ = verify_tls;
  fingerprint_ = normalise_fingerprint(fingerprint);
}

void SignalingClient::set_on_pin_learned(PinLearned callback) {
  std::lock_guard lock(mutex_);
  on_pin_learned_ = std::move(callback);
}

void SignalingClient::set_pin_lookup(PinLookup lookup) {
  std::lock_guard lock(mutex_);
  pin_lookup_ = std::move(lookup);
}

std::string SignalingClient::pin_for(const std::string& host, std::size_t hosts) const {
  // One server: its pin is the one in force. Several: a configured pin is
  // the certificate they share; otherwise each keeps its own.
  if (hosts <= 1 || !fingerprint_.empty()) return fingerprint_;
  auto learned = learned_pins_.find(host);
  if (learned != learned_pins_.end()) return learned->second;
  return pin_lookup_ ? normalise_fingerprint(pin_lookup_(host)) : std::string();
}

void SignalingClient::set_register_signer(RegisterSigner signer) {
  std::lock_guard lock(mutex_);
  signer_ = std::move(signer);
}

void SignalingClient::set_timings(double reconnect_delay, double ping_interval) {
  std::lock_guard lock(mutex_);
  reconnect_delay_ = reconnect_delay;
  ping_interval_ = ping_interval;
}

std::string SignalingClient::fingerprint() const {
  std::lock_guard lock(mutex_);
  return fingerprint_;
}

void SignalingClient::start(std::optional<std::string> device_id) {
  // The previous thread is stopped and joined first, so at most one run loop exists.
  stop();
  join_thread(thread_);
  auto run = std::make_shared<Run>();
  {
    std::lock_guard lock(mutex_);
    pending_id_ = std::move(device_id);
    run_ = run;
  }
  // The thread holds its own Run, which stop reaches through run_.
  thread_ = start_thread("qvr-signal", [this, run] { this->run(run); });
}

void SignalingClient::stop() {
  // Copies are taken under the lock and used after it: drop_stream takes mutex_ itself, so calling
  // it while holding the lock would deadlock.
  std::shared_ptr<Run> run;
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mutex_);
    run = run_;
    stream = stream_;
  }
  if (run) run->stop();
  if (stream) drop_stream(stream);
}

std::shared_ptr<SignalingClient::Stream> SignalingClient::current() const {
  std::lock_guard lock(mutex_);
  return stream_;
}

void SignalingClient::drop_stream(const std::shared_ptr<Stream>& stream) {
  stream->shut();
  std::lock_guard lock(mutex_);
  // Only the stream still current is cleared, so an old stream failing late cannot disconnect a
  // newer one.
  if (stream_ == stream) {
    stream_.reset();
    connected_ = false;
  }
}

bool SignalingClient::send(const Json& message) { return send_on(current(), message); }

bool SignalingClient::send_on(const std::shared_ptr<Stream>& stream, const Json& message) {
  if (!stream) return false;
  // A failed write drops the stream; the reader then sees it closed, returns, and the run
  // reconnects.
  if (stream->write_all(frame(message))) return true;
  drop_stream(stream);
  return false;
}

bool SignalingClient::send_register(const std::shared_ptr<Stream>& stream,
                                    const std::optional<std::string>& id) {
  // A null id asks the server for none.
  Json message = {{"t", "register"}, {"id", id ? Json(*id) : Json()}};
  RegisterSigner signer;
  std::string nonce;
  {
    std::lock_guard lock(mutex_);
    signer = signer_;
    // A nonce is good on the connection it came on only.
    if (stream == stream_) nonce = nonce_;
  }
  // Without a signer, or without a nonce for this very stream, the register goes out unproven.
  if (signer && !nonce.empty()) {
    try {
      RegisterProof proof = signer(register_proof_message(nonce, id.value_or("")));
      message["pubkey"] = base64_encode(proof.public_key);
      message["sig"] = base64_encode(proof.signature);
    } catch (...) {
      logger.exception(Level::error, std::current_exception(),
                       "could not sign the registration; registering without the device key");
    }
  }
  return send_on(stream, message);
}

void SignalingClient::want_id(const std::string& id) {
  std::lock_guard lock(mutex_);
  pending_id_ = id;
}

bool SignalingClient::register_now(const std::string& id) {
  // Recorded first so a later reconnect registers the same id; false when no stream is current.
  want_id(id);
  return send_register(current(), id);
}

void SignalingClient::deliver(const Json& event) {
  try {
    // Handler exceptions are logged and swallowed so the signaling thread survives them.
    if (on_event_) on_event_(event);
  } catch (...) {
    logger.exception(Level::error, std::current_exception(), "signaling event handler failed");
  }
}

void SignalingClient::run(std::shared_ptr<Run> run) {
  // Failed attempts since the last connection or pause: with several
  // servers the next is tried at once, until each has had its turn.
  std::size_t failed = 0;
  while (!run->stop_requested()) {
    Attempt attempt = connect_once(run);
    if (attempt == Attempt::halt) return;
    double delay;
    std::size_t hosts;
    {
      std::lock_guard lock(mutex_);
      delay = reconnect_delay_;
      hosts = std::max<std::size_t>(1, server_hosts(host_).size());
      // Only a failed attempt moves to the next host; a lost connection retries the same one. The
      // list is re-read each time, so a changed endpoint takes effect.
      if (attempt == Attempt::failed) host_index_ = (host_index_ + 1) % hosts;
    }
    failed = attempt == Attempt::failed ? failed + 1 : 0;
    // With three hosts, failures one and two move straight on and the third pauses for delay. With
    // one host every failure pauses; a lost connection resets the count and pauses.
    if (attempt == Attempt::failed && failed % hosts != 0) continue;
    if (run->pause(delay)) return;
  }
}

SignalingClient::Attempt SignalingClient::connect_once(const std::shared_ptr<Run>& run) {
  std::string host, pin;
  int port;
  bool use_tls, verify, several;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::string> hosts = server_hosts(host_);
    // A blank list falls back to the setting as given; the modulo keeps the index valid when the
    // list has shrunk.
    host = hosts.empty() ? host_ : hosts[host_index_ % hosts.size()];
    several = hosts.size() > 1;
    port = port_;
    use_tls = use_tls_;
    verify = verify_tls_;
    pin = pin_for(host, hosts.size());
  }
  auto stream = std::make_shared<Stream>();
  try {
    const auto stopped = [&run] { return run->stop_requested(); };
    int fd = connect_tcp(host, port, CONNECT_TIMEOUT, stopped);
    tune_socket(fd);
    if (use_tls) {
      // host and several are copied in, since the callback may run after the settings change.
      auto learned = [this, host, several](const std::string& fp) {
        PinLearned callback;
        {
          std::lock_guard lock(mutex_);
          // Learned for this host only: the endpoint may have changed meanwhile.
          if (several) learned_pins_[host] = fp;
          else if (host_ == host) fingerprint_ = fp;
          callback = on_pin_learned_;
        }
        // The callback runs outside mutex_, and its failure does not spoil the connection.
        try {
          if (callback) callback(host, fp);
        } catch (...) {
          logger.exception(Level::error, std::current_exception(),
                           "could not store the server fingerprint");
        }
      };
      stream->tls = wrap_and_verify(fd, host, pin, verify, learned,
                                    HandshakeLimits{TLS_HANDSHAKE_TIMEOUT, stopped});
    } else {
      stream->plain_fd = fd;
    }
  } catch (const PinMismatch& e) {
    logger.error("refusing to talk to the rendezvous server: %s", e.what());
    deliver({{"t", "_tls_error"}, {"message", e.what()}});
    // A pin mismatch ends the run outright: no further attempt is made on any host.
    return Attempt::halt;
  } catch (const TlsError& e) {
    logger.error("TLS handshake with the rendezvous server failed: %s", e.what());
    deliver({{"t", "_disconnected"}, {"reason", e.what()}});
    return Attempt::failed;
  } catch (const std::exception& e) {
    if (several) logger.info("rendezvous server %s: %s", host.c_str(), e.what());
    deliver({{"t", "_disconnected"}, {"reason", e.what()}});
    return Attempt::failed;
  }
  // Reads never block from here on: the reader polls, so a sender always
  // gets its turn at the connection.
  ::fcntl(stream->fd(), F_SETFL, ::fcntl(stream->fd(), F_GETFL) | O_NONBLOCK);
  // A stop that came during the connect or handshake ends the run before the stream becomes
  // current.
  if (run->stop_requested()) return Attempt::halt;
  {
    std::lock_guard lock(mutex_);
    stream_ = stream;
    // A nonce from the previous connection is worth nothing on this one.
    nonce_.clear();
    connected_ = true;
  }
  deliver({{"t", "_connected"}});
  // "register" follows from the read loop, once it knows whether the server
  // sends a nonce.
  read_loop(run, stream);
  drop_stream(stream);
  // No disconnect event when the loss came from our own stop.
  if (!run->stop_requested()) deliver({{"t", "_disconnected"}, {"reason", "connection lost"}});
  return Attempt::lost;
}

void SignalingClient::read_loop(const std::shared_ptr<Run>& run,
                                const std::shared_ptr<Stream>& stream) {
  double ping_interval;
  {
    std::lock_guard lock(mutex_);
    ping_interval = ping_interval_;
  }
  // The server answers every ping: this much silence means the path is gone
  // even when the socket has not noticed.
  const auto silence_limit = std::chrono::duration<double>(2 * ping_interval + 10);
  auto last_heard = Clock::now();
  auto next_ping = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(ping_interval));
  // With a key to prove, "register" waits for the nonce the server sends
  // first thing; a server that sends none gets it unproven a little later.
  bool register_due = true;
  // Without a signer register_by is now, so register goes out on the first pass.
  auto register_by = Clock::now();
  {
    std::lock_guard lock(mutex_);
    if (signer_)
      register_by += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(REGISTER_NONCE_WAIT));
  }
  std::string buffer;
  char chunk[65536];
  while (!run->stop_requested() && stream->open) {
    int wait_ms = 500;
    if (register_due) {
      std::optional<std::string> wanted;
      bool have_nonce;
      {
        std::lock_guard lock(mutex_);
        wanted = pending_id_;
        have_nonce = !nonce_.empty();
      }
      const auto left = register_by - Clock::now();
      if (have_nonce || left <= Clock::duration::zero()) {
        register_due = false;
        // A failed register has already dropped the stream; the loop ends and the run reconnects.
        if (!send_register(stream, wanted)) return;
      } else {
        // The poll is shortened to the time left, rounded up so it does not wake early and spin:
        // 120 ms left gives a 120 ms wait.
        wait_ms = static_cast<int>(std::min<long long>(
            wait_ms, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
    }
    if (!stream->pending()) {
      pollfd p{stream->fd(), POLLIN, 0};
      ::poll(&p, 1, wait_ms);
    }
    long n = 0;
    bool got_any = false;
    // Bounded: a server that never stops sending still gets its frames cut.
    while (buffer.size() <= 2 * MAX_SIGNAL_FRAME &&
           (n = stream->read_some(chunk, sizeof chunk)) > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      got_any = true;
    }
    // n is negative only when read_some reported close or failure.
    if (n < 0) return;
    auto now = Clock::now();
    if (got_any) last_heard = now;
    if (now - last_heard > silence_limit) {
      logger.warning("the rendezvous server has been silent too long; reconnecting");
      return;
    }
    if (now >= next_ping) {
      next_ping = now + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(ping_interval));
      // A failed ping send ends the loop just like a failed read.
      if (!send({{"t", "ping"}, {"ts", wall_clock_seconds()}})) return;
    }
    // Frames are cut where they lie and the buffer shortened once: many
    // small frames in one read must not cost a move of the rest each.
    std::size_t at = 0, used = 0;
    std::string_view text;
    for (FrameCut cut;
         (cut = cut_signal_frame(std::string_view(buffer).substr(at), text, used)) !=
         FrameCut::need_more;) {
      // An oversized declared length ends the connection, since the stream can no longer be split
      // into frames.
      if (cut == FrameCut::oversized) {
        logger.warning("the rendezvous server sent an oversized frame");
        return;
      }
      at += used;
      auto message = parse_json(text);
      // Unparsable or non-object frames are consumed and skipped.
      if (!message || !message->is_object()) continue;
      if (message->value("t", Json()) == "challenge") {
        // Ours to sign when registering on this connection; nobody else's business.
        auto nonce = message->find("nonce");
        if (nonce != message->end() && nonce->is_string() &&
            valid_register_nonce(nonce->get_ref<const std::string&>())) {
          std::lock_guard lock(mutex_);
          // Kept only while this stream is current; a malformed nonce is ignored, so register may
          // later go unproven.
          if (stream_ == stream) nonce_ = nonce->get<std::string>();
        }
        continue;
      }
      if (message->value("t", Json()) == "registered") {
        auto id = message->find("id");
        if (id != message->end() && id->is_string()) {
          std::lock_guard lock(mutex_);
          // The granted id becomes the one asked for on the next connection, and the message is
          // still delivered.
          pending_id_ = id->get<std::string>();
        }
      }
      deliver(*message);
    }
    // Bytes of a partial frame stay at the front for the next read.
    buffer.erase(0, at);
  }
}

}  // namespace qvr
