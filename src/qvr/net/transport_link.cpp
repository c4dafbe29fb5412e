// The Link's lifecycle, sending, receiving, handshake and timers.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "qvr/net/transport.h"

namespace qvr {
namespace {

const Logger logger("qvr.transport");

// RECV_BATCH and SEND_BATCH are the most datagrams moved by one recvmmsg or sendmmsg call. 65536
// bytes holds any UDP datagram whole.
constexpr int RECV_BATCH = 32;
constexpr int SEND_BATCH = 64;
constexpr std::size_t RECV_BUFFER = 65536;

}  // namespace

// Seconds from steady_clock as a double. Only differences between these values mean anything; they
// drive every timeout, retransmission and RTT.
double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


// --- lifecycle -------------------------------------------------------------

Link::Link(UdpSocket sock, std::unique_ptr<Encap> encap, bool is_initiator, std::string password,
           LinkCallbacks callbacks, LinkTimings timings)
    : is_initiator_(is_initiator),
      password_(std::move(password)),
      encap_(std::move(encap)),
      timings_(timings),
      fd_(sock.release()),
      nonce_(random_nonce(NONCE_LEN)) {
  raise_socket_buffers(fd_);
  on_message_ = std::move(callbacks.on_message);
  // With a callback given up front, messages are delivered live from the start; otherwise they are
  // held until one is attached.
  message_active_ = static_cast<bool>(on_message_);
  // The order of on_frame_ matches unreliable_index: media, camera, audio.
  on_frame_ = {std::move(callbacks.on_media), std::move(callbacks.on_camera),
               std::move(callbacks.on_audio)};
  on_state_ = std::move(callbacks.on_state);
}

Link::~Link() {
  // close must come first. It sets closed_ and wakes the receive thread, so both loops exit and
  // the joins return.
  close("closed");
  join_thread(timer_thread_);
  join_thread(rx_thread_);
}

// Only the first call does anything, and not after close. start_time_ starts the handshake
// timeout, and last_recv_ starts the peer timeout.
void Link::start() {
  const double now = monotonic_now();
  {
    std::lock_guard lock(mutex_);
    if (closed_ || started_) return;
    started_ = true;
    rx_running_ = true;
    start_time_ = now;
    last_recv_ = now;
  }
  timeval tv{};
  // The receive timeout makes recvmmsg return periodically, so receive_loop rechecks closed_. Only
  // tv_usec is set, so RECV_TIMEOUT is taken to be under one second.
  tv.tv_usec = static_cast<suseconds_t>(RECV_TIMEOUT * 1e6);
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  rx_thread_ = start_thread("qvr-link-rx", [this] { receive_loop(); });
  timer_thread_ = start_thread("qvr-link-tm", [this] { timer_loop(); });
  // Only the initiator speaks first; timer_loop repeats the HELLO every HELLO_INTERVAL until an
  // answer arrives.
  if (is_initiator_) send_hello(now);
}

// Returns true only if the handshake completed. Both mark_established and close notify state_cv_,
// so a failed handshake ends the wait early with false.
bool Link::wait_established(double timeout) {
  std::unique_lock lock(mutex_);
  state_cv_.wait_for(lock, std::chrono::duration<double>(timeout),
                     [this] { return established_.load() || closed_.load(); });
  return established_.load();
}

// Only the first call acts. While the receive thread runs, the descriptor is shut for reading
// under the shared lock so a blocked recvmmsg returns. Otherwise it is closed here under the
// exclusive lock, which waits for any send in progress.
void Link::close(const std::string& reason) {
  bool receiver_running;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    receiver_running = rx_running_;
  }
  state_cv_.notify_all();
  if (receiver_running) {
    // Wakes the receive thread at once; it closes the descriptor when it
    // has left its last receive, so the number cannot be reused under it.
    std::shared_lock fd_lock(fd_mutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
  } else {
    std::unique_lock fd_lock(fd_mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // With no on_state callback yet, "closed" is queued for attach_callbacks.
  deliver_state("closed", reason);
}

std::optional<std::string> Link::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::string Link::channel_binding() const {
  std::lock_guard lock(mutex_);
  return binding_;
}

// Events raised before a state callback exists are kept in order in undelivered_states_.
void Link::deliver_state(const std::string& state, const std::string& detail) {
  StateFn callback;
  {
    std::lock_guard lock(mutex_);
    if (!on_state_) {
      undelivered_states_.push_back({state, detail});
      return;
    }
    callback = on_state_;
  }
  try {
    callback(state, detail);
  } catch (...) {
    logger.exception(Level::error, std::current_exception(), "on_state callback failed");
  }
}

// --- sending ---------------------------------------------------------------

void Link::send_packet(std::string_view packet) {
  // Handshake packets go out in the clear: the encapsulation prefix followed by the packet, whose
  // first byte is its type.
  std::string datagram = encap_->prefix();
  datagram.append(packet);
  send_datagrams({std::move(datagram)});
}

// The shared lock keeps the descriptor open for the whole send. With 150 datagrams, the calls
// carry 64, 64 and 22.
void Link::send_datagrams(const std::vector<std::string>& datagrams) {
  if (datagrams.empty()) return;
  std::shared_lock fd_lock(fd_mutex_);
  if (fd_ < 0) return;
  sockaddr_in to = encap_->addr().to_sockaddr();
  mmsghdr msgs[SEND_BATCH];
  iovec iov[SEND_BATCH];
  std::size_t i = 0;
  std::uint64_t sent_bytes = 0;
  while (i < datagrams.size()) {
    const std::size_t n = std::min<std::size_t>(SEND_BATCH, datagrams.size() - i);
    for (std::size_t k = 0; k < n; ++k) {
      iov[k].iov_base = const_cast<char*>(datagrams[i + k].data());
      iov[k].iov_len = datagrams[i + k].size();
      msgs[k] = mmsghdr{};
      msgs[k].msg_hdr.msg_name = &to;
      msgs[k].msg_hdr.msg_namelen = sizeof to;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    // When fewer than n are accepted, i advances by r and the rest go into the next call. EINTR
    // retries the same batch.
    const int r = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      ++i;  // this datagram is lost; retransmission or the time-outs take over
      continue;
    }
    for (int k = 0; k < r; ++k) sent_bytes += datagrams[i + k].size();
    i += static_cast<std::size_t>(r);
  }
  // Counts only bytes the kernel accepted.
  bytes_sent_ += sent_bytes;
}

// The caller must hold mutex_. The layout is the prefix, the PKT_RECORD byte, then the sealed
// record.
std::string Link::seal_datagram_locked(std::string_view frame) {
  std::string datagram;
  datagram.reserve(encap_->prefix().size() + 1 + RECORD_OVERHEAD + frame.size());
  datagram = encap_->prefix();
  datagram.push_back(static_cast<char>(PKT_RECORD));
  record_->seal_into(datagram, frame);
  return datagram;
}

// --- receiving -------------------------------------------------------------

void Link::receive_loop() {
  // The 32 buffers are allocated once. The headers are rebuilt every round because the kernel
  // rewrites msg_namelen and msg_len.
  std::vector<std::string> buffers(RECV_BATCH, std::string(RECV_BUFFER, '\0'));
  mmsghdr msgs[RECV_BATCH];
  iovec iov[RECV_BATCH];
  sockaddr_in from[RECV_BATCH];
  while (!closed_) {
    for (int k = 0; k < RECV_BATCH; ++k) {
      iov[k].iov_base = buffers[k].data();
      iov[k].iov_len = RECV_BUFFER;
      msgs[k] = mmsghdr{};
      msgs[k].msg_hdr.msg_name = &from[k];
      msgs[k].msg_hdr.msg_namelen = sizeof from[k];
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    // MSG_WAITFORONE blocks only until the first datagram arrives, then takes whatever else is
    // already queued, up to RECV_BATCH.
    const int n = ::recvmmsg(fd_, msgs, RECV_BATCH, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      // A receive timeout or an interrupt just loops back to recheck closed_.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      logger.warning("receive failed: %s", std::strerror(errno));
      break;
    }
    const double now = monotonic_now();
    for (int k = 0; k < n && !closed_; ++k) {
      const std::string_view datagram(buffers[k].data(), msgs[k].msg_len);
      // The encapsulation decides whether a datagram from this source is ours. Only accepted
      // packets count as traffic and refresh last_recv_ for the peer timeout.
      const auto packet = encap_->unwrap(Endpoint::from_sockaddr(from[k]), datagram);
      if (!packet || packet->empty()) continue;
      bytes_recv_ += datagram.size();
      last_recv_ = now;
      // One failing packet is logged, and the rest of the batch still runs.
      try {
        dispatch(*packet, now);
      } catch (...) {
        logger.exception(Level::warning, std::current_exception(), "packet handling failed");
      }
    }
    try {
      // Reliable data and ACKs queued during the batch are processed once for the whole batch.
      flush_batch();
    } catch (...) {
      logger.exception(Level::warning, std::current_exception(), "packet handling failed");
    }
  }
  // The receive thread closes the descriptor itself after its last recvmmsg, under the exclusive
  // lock so no send is still using it.
  std::unique_lock fd_lock(fd_mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Link::dispatch(std::string_view packet, double now) {
  if (packet.empty()) return;
  const auto type = static_cast<std::uint8_t>(packet[0]);
  const std::string_view body = packet.substr(1);
  switch (type) {
    case PKT_RECORD:
      // record_ is only ever set on this thread, so reading it here is safe.
      if (record_ && (is_initiator_ || established_)) on_record(body, now);
      break;
    case PKT_HELLO:
      if (!is_initiator_) on_hello(body, now);
      break;
    case PKT_HELLO_ACK:
      if (is_initiator_) on_hello_ack(body);
      break;
    case PKT_AUTH:
      if (!is_initiator_) on_auth(body);
      break;
    case PKT_AUTH_OK:
      if (is_initiator_) on_auth_ok(body);
      break;
    case PKT_AUTH_FAIL:
      on_auth_fail(body);
      break;
    default:
      break;
  }
}

// --- handshake -------------------------------------------------------------

namespace {
// The fields are the type byte, the SPAKE2 message, the nonce and the public key, in the order
// on_hello and on_hello_ack read them at fixed offsets.
std::string hello_packet(std::uint8_t type, const std::string& spake_msg, const std::string& nonce,
                         const std::string& pub) {
  std::string packet(1, static_cast<char>(type));
  packet += spake_msg;
  packet += nonce;
  packet += pub;
  return packet;
}
}  // namespace

void Link::send_hello(double now) {
  std::string packet;
  {
    std::lock_guard lock(mutex_);
    if (established_ || closed_) return;
    // The SPAKE2 state is created once, so every repeated HELLO carries the same message. The
    // responder relies on that to tell a repeat from a new initiator.
    if (!spake_) {
      spake_ = std::make_unique<Spake2State>(password_, true);
      spake_msg_ = spake_->message();
    }
    last_hello_sent_ = now;
    packet = hello_packet(PKT_HELLO, spake_msg_, nonce_, keypair_.public_key());
  }
  send_packet(packet);
}

std::string Link::transcript_locked() const {
  const std::string& own_pub = keypair_.public_key();
  if (is_initiator_) {
    // Both roles put the initiator's values first, so the two sides build the same transcript and
    // their confirmations can match.
    return spake_msg_ + peer_spake_msg_ + nonce_ + peer_nonce_ + own_pub + peer_pub_;
  }
  return peer_spake_msg_ + spake_msg_ + peer_nonce_ + nonce_ + peer_pub_ + own_pub;
}

void Link::install_keys_locked(const std::string& dh_shared) {
  // The salt is also ordered initiator first, so both sides derive the same keys.
  const std::string salt = is_initiator_ ? nonce_ + peer_nonce_ : peer_nonce_ + nonce_;
  SessionKeys keys = derive_session_keys_v2(spake_key_, dh_shared, salt);
  binding_ = sha256("Quelvar/binding" + spake_key_ + salt);
  // Each side sends with its own role's key and opens with the other's.
  record_ = is_initiator_ ? std::make_unique<RecordCrypto>(keys.initiator_tx, keys.responder_tx)
                          : std::make_unique<RecordCrypto>(keys.responder_tx, keys.initiator_tx);
  // The key copies in keys are wiped once RecordCrypto has been built from them.
  OPENSSL_cleanse(keys.initiator_tx.data(), keys.initiator_tx.size());
  OPENSSL_cleanse(keys.responder_tx.data(), keys.responder_tx.size());
}

void Link::on_hello(std::string_view body, double now) {
  // Fields are read at fixed offsets; bytes beyond HELLO_LEN are ignored.
  if (body.size() < HELLO_LEN) return;
  const std::string_view msg = body.substr(0, SPAKE_MSG_LEN);
  const std::string_view nonce = body.substr(SPAKE_MSG_LEN, NONCE_LEN);
  const std::string_view pub = body.substr(SPAKE_MSG_LEN + NONCE_LEN, DH_PUB_LEN);
  std::string reply;
  bool malformed = false;
  {
    std::lock_guard lock(mutex_);
    if (established_) {
      // Our AUTH_OK was lost and the initiator is still asking.
      if (!latched_ || msg != peer_spake_msg_ || auth_ok_packet_.empty()) return;
      reply = auth_ok_packet_;
    } else {
      if (latched_ && msg != peer_spake_msg_) {
        // Another initiator: only once the latched one has fallen silent.
        if (now - latch_time_ < HELLO_RELATCH_GRACE) return;
        spake_.reset();
        spake_key_.clear();
      }
      // finish runs once per initiator message. A repeated HELLO just gets the same HELLO_ACK
      // again.
      const bool fresh = !latched_ || msg != peer_spake_msg_;
      peer_spake_msg_.assign(msg);
      peer_nonce_.assign(nonce);
      peer_pub_.assign(pub);
      latched_ = true;
      latch_time_ = now;
      if (!spake_) {
        spake_ = std::make_unique<Spake2State>(password_, false);
        spake_msg_ = spake_->message();
      }
      if (fresh) {
        try {
          spake_key_ = spake_->finish(msg);
        } catch (const AuthError&) {
          malformed = true;
        }
      }
      if (!malformed)
        reply = hello_packet(PKT_HELLO_ACK, spake_msg_, nonce_, keypair_.public_key());
    }
  }
  if (malformed) {
    fail_handshake("malformed handshake");
    return;
  }
  send_packet(reply);
}

// A repeated HELLO_ACK carrying the message already finished gets the saved AUTH again. The peer's
// values are stored only after finish succeeds.
void Link::on_hello_ack(std::string_view body) {
  if (body.size() < HELLO_LEN) return;
  const std::string_view msg = body.substr(0, SPAKE_MSG_LEN);
  std::string reply;
  bool malformed = false;
  {
    std::lock_guard lock(mutex_);
    if (established_ || !spake_) return;
    if (!spake_key_.empty() && msg == peer_spake_msg_) {
      reply = auth_packet_;
    } else {
      // A second, different HELLO_ACK lands here too: the state finishes once.
      try {
        spake_key_ = spake_->finish(msg);
        peer_spake_msg_.assign(msg);
        peer_nonce_.assign(body.substr(SPAKE_MSG_LEN, NONCE_LEN));
        peer_pub_.assign(body.substr(SPAKE_MSG_LEN + NONCE_LEN, DH_PUB_LEN));
        auth_packet_ = std::string(1, static_cast<char>(PKT_AUTH)) +
                       confirmation(spake_key_, "initiator", transcript_locked());
        reply = auth_packet_;
        // timer_loop resends this AUTH every HELLO_INTERVAL until AUTH_OK arrives.
        last_auth_sent_ = monotonic_now();
      } catch (const AuthError&) {
        malformed = true;
      }
    }
  }
  if (malformed) {
    fail_handshake("malformed handshake");
    return;
  }
  if (!reply.empty()) send_packet(reply);
}

void Link::on_auth(std::string_view body) {
  if (body.size() < CONFIRM_LEN) return;
  std::string reply;
  bool mismatch = false;
  bool now_established = false;
  {
    std::lock_guard lock(mutex_);
    // AUTH is considered only after a HELLO has been latched and finished.
    if (!latched_ || spake_key_.empty()) return;
    const std::string transcript = transcript_locked();
    const std::string expected = confirmation(spake_key_, "initiator", transcript);
    try {
      verify_auth(expected, body.substr(0, CONFIRM_LEN));
    } catch (const AuthError&) {
      // Once established, a bad AUTH is ignored, so a stray packet cannot end the session.
      if (established_) return;
      mismatch = true;
    }
    if (mismatch) {
      // handled outside the lock
    } else if (established_) {
      reply = auth_ok_packet_;  // our AUTH_OK was lost
    } else {
      install_keys_locked(keypair_.exchange(peer_pub_));
      // The AUTH_OK is kept so a repeated AUTH, or a repeated HELLO from the same initiator, can
      // be answered with it.
      auth_ok_packet_ = std::string(1, static_cast<char>(PKT_AUTH_OK)) +
                        confirmation(spake_key_, "responder", transcript);
      reply = auth_ok_packet_;
      now_established = true;
    }
  }
  if (mismatch) {
    password_mismatch_ = true;
    fail_handshake("wrong password");
    return;
  }
  if (!reply.empty()) send_packet(reply);
  // AUTH_OK goes out before the link counts as established.
  if (now_established) mark_established();
}

void Link::on_auth_ok(std::string_view body) {
  if (body.size() < CONFIRM_LEN) return;
  bool mismatch = false;
  {
    std::lock_guard lock(mutex_);
    // Requires a completed HELLO_ACK exchange. After establishment, repeated AUTH_OKs are ignored.
    if (established_ || spake_key_.empty() || peer_spake_msg_.empty()) return;
    const std::string expected = confirmation(spake_key_, "responder", transcript_locked());
    try {
      verify_auth(expected, body.substr(0, CONFIRM_LEN));
    } catch (const AuthError&) {
      mismatch = true;
    }
    if (!mismatch) {
      install_keys_locked(keypair_.exchange(peer_pub_));
      // Clearing the AUTH stops timer_loop from resending it.
      auth_packet_.clear();
    }
  }
  if (mismatch) {
    password_mismatch_ = true;
    fail_handshake("wrong password");
    return;
  }
  mark_established();
}

void Link::on_auth_fail(std::string_view body) {
  // Accepted from either role, but only during the handshake. The peer's reason becomes error_,
  // and close delivers "closed" after "auth_failed".
  if (established_ || closed_) return;
  const std::string reason = auth_fail_reason(body);
  {
    std::lock_guard lock(mutex_);
    error_ = reason;
  }
  deliver_state("auth_failed", reason);
  close(reason);
}

void Link::fail_handshake(const std::string& reason) {
  if (closed_) return;
  {
    std::lock_guard lock(mutex_);
    error_ = reason;
  }
  // The peer is told before close; without a running receive thread, close would shut the
  // descriptor and this send would be skipped.
  send_packet(make_auth_fail(reason));
  deliver_state("auth_failed", reason);
  close(reason);
}

void Link::mark_established() {
  // The detail says whether the encapsulation goes through a relay.
  const std::string detail = encap_->relayed() ? "relay" : "direct";
  StateFn callback;
  {
    // Deciding under the same lock as attach_callbacks means exactly one of
    // the two delivers "connected".
    std::lock_guard lock(mutex_);
    if (established_ || closed_) return;
    established_ = true;
    if (on_state_) {
      callback = on_state_;
    } else {
      undelivered_states_.push_back({"connected", detail});
    }
  }
  state_cv_.notify_all();
  if (callback) {
    try {
      callback("connected", detail);
    } catch (...) {
      logger.exception(Level::error, std::current_exception(), "on_state callback failed");
    }
  }
  // Sends anything queued before the handshake finished.
  pump();
}

// --- timer -----------------------------------------------------------------

void Link::timer_loop() {
  // Every check below happens at most once per TIMER_TICK.
  const auto tick = std::chrono::duration<double>(TIMER_TICK);
  while (!closed_) {
    std::this_thread::sleep_for(tick);
    if (closed_) break;
    const double now = monotonic_now();
    if (!established_) {
      std::string auth;
      bool timed_out = false, hello_due = false;
      std::string reason;
      {
        std::lock_guard lock(mutex_);
        // The handshake timeout counts from start. An earlier error_, such as an auth failure, is
        // kept as the reason.
        if (now - start_time_ > timings_.handshake_timeout) {
          if (!error_) error_ = "handshake timed out";
          reason = *error_;
          timed_out = true;
        } else if (is_initiator_) {
          // Once the responder's values are in, the AUTH is what is
          // missing; repeating it makes good a lost AUTH or AUTH_OK.
          if (!auth_packet_.empty()) {
            if (now - last_auth_sent_ >= HELLO_INTERVAL) {
              auth = auth_packet_;
              last_auth_sent_ = now;
            }
          } else {
            // The responder only answers, so only the initiator repeats its HELLO or AUTH.
            hello_due = now - last_hello_sent_ >= HELLO_INTERVAL;
          }
        }
      }
      if (timed_out) {
        close(reason);
        break;
      }
      if (!auth.empty()) send_packet(auth);
      if (hello_due) send_hello(now);
      continue;
    }
    // Any accepted datagram refreshes last_recv_, so keepalive pongs alone keep the link open.
    if (now - last_recv_.load() > timings_.peer_timeout) {
      close("peer timed out");
      break;
    }
    // A peer that keeps the path alive but acknowledges nothing would hold
    // everything we queued for it for good.
    bool stalled;
    {
      std::lock_guard lock(mutex_);
      stalled = !outgoing_.empty() && now - last_ack_progress_ > timings_.peer_timeout;
    }
    if (stalled) {
      close("the peer stopped acknowledging");
      break;
    }
    bool ping_due = false;
    {
      std::lock_guard lock(mutex_);
      // A ping carries now, so its pong yields the RTT in on_record.
      if (now - last_ping_sent_ >= timings_.keepalive_interval) {
        last_ping_sent_ = now;
        ping_due = true;
      }
    }
    if (ping_due) send_control_frame(make_ping_frame(now));
    // Runs every tick once established.
    retransmit(now);
  }
}

}  // namespace qvr
