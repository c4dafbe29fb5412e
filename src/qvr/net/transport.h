// The Link: one UDP socket carrying an authenticated, encrypted connection
// between two peers, with one reliable ordered message channel and three
// unreliable frame channels (screen, webcam, microphone).
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qvr/net/crypto.h"
#include "qvr/net/protocol.h"
#include "qvr/net/spake2.h"

namespace qvr {

inline constexpr std::size_t MAX_INFLIGHT_FRAGS = 256;
inline constexpr double RTO_INITIAL = 0.18;
inline constexpr double RTO_MAX = 1.5;
inline constexpr double RTO_BACKOFF = 1.3;
inline constexpr double TIMER_TICK = 0.02;
inline constexpr double HELLO_INTERVAL = 0.3;
inline constexpr double HELLO_RELATCH_GRACE = 1.5;
inline constexpr double RECV_TIMEOUT = 0.3;
inline constexpr std::size_t MAX_PENDING_MESSAGES = 64;
inline constexpr std::size_t MAX_PENDING_BYTES = 64 * 1024 * 1024;
inline constexpr std::size_t MAX_UNRELIABLE_FRAMES = 8;
inline constexpr std::size_t UNRELIABLE_EVICT_KEEP = 4;
inline constexpr std::size_t MAX_UNRELIABLE_BYTES = 32 * 1024 * 1024;
inline constexpr std::size_t MAX_PRE_CALLBACK_MESSAGES = 64;
inline constexpr std::size_t MAX_PRE_CALLBACK_BYTES = 2 * 1024 * 1024;
// Reliable bytes a Link keeps for the peer, queued or unacknowledged: a peer
// that asks for much and acknowledges nothing costs no more than this.
inline constexpr std::size_t MAX_QUEUED_BYTES = 64 * 1024 * 1024;
inline constexpr std::size_t PACE_THRESHOLD = 32;
inline constexpr std::size_t PACE_EVERY = 16;
inline constexpr double PACE_SLEEP = 0.0006;
inline constexpr int LINK_SOCKET_BUFFER = 4 * 1024 * 1024;

// Close reason of the Link's own making besides the handshake's.
inline constexpr const char* REASON_PRE_SESSION_OVERFLOW = "pre-session message queue overflow";

// Seconds on the monotonic clock: every Link time and the PING payload.
double monotonic_now();

// IPv4 host and port.
struct Endpoint {
  std::uint32_t ip = 0;    // network byte order
  std::uint16_t port = 0;  // host byte order

  // "a.b.c.d:port"; nothing for anything else.
  static std::optional<Endpoint> parse(std::string_view host_port);
  static Endpoint from_sockaddr(const sockaddr_in& sa);
  sockaddr_in to_sockaddr() const;
  std::string to_string() const;
  bool operator==(const Endpoint&) const = default;
};

// An owned UDP descriptor; closed when the owner goes.
class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.release()) {}
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A socket bound to host:port (port 0 picks a free one); throws
  // std::system_error on failure.
  static UdpSocket bind(std::string_view host = "127.0.0.1", std::uint16_t port = 0);
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  Endpoint local_endpoint() const;
  // Best effort, one datagram to an address.
  bool send_to(const Endpoint& to, std::string_view datagram) const;

 private:
  int fd_ = -1;
};

// Asks for bytes of send and receive buffer, forcing past the system limit
// where the process may; logs and gives the sizes obtained.
std::pair<int, int> raise_socket_buffers(int fd, int bytes = LINK_SOCKET_BUFFER);

// How datagrams of one path are wrapped and recognised.
class Encap {
 public:
  virtual ~Encap() = default;
  virtual bool relayed() const = 0;
  const Endpoint& addr() const { return addr_; }
  // What goes before every outgoing packet.
  const std::string& prefix() const { return prefix_; }
  // The packet inside a datagram from `from`, or nothing when this path does
  // not accept it.
  virtual std::optional<std::string_view> unwrap(const Endpoint& from,
                                                 std::string_view datagram) const = 0;

 protected:
  Encap(Endpoint addr, std::string prefix) : addr_(addr), prefix_(std::move(prefix)) {}

 private:
  Endpoint addr_;
  std::string prefix_;
};

class DirectEncap final : public Encap {
 public:
  explicit DirectEncap(Endpoint peer) : Encap(peer, {}) {}
  bool relayed() const override { return false; }
  std::optional<std::string_view> unwrap(const Endpoint& from,
                                         std::string_view datagram) const override;
};

class RelayEncap final : public Encap {
 public:
  // The token is cut or zero-padded to 16 bytes; role 0 initiator, 1 responder.
  RelayEncap(Endpoint relay, std::string_view session_token, std::uint8_t role);
  bool relayed() const override { return true; }
  // The 21-byte header alone binds this side's relay slot.
  const std::string& header() const { return prefix(); }
  std::optional<std::string_view> unwrap(const Endpoint& from,
                                         std::string_view datagram) const override;
};

// Signed distance of a 32-bit ID from a reference across the wrap; negative
// means older.
std::int64_t id_distance(std::uint32_t id, std::uint32_t reference);
bool id_behind(std::uint32_t id, std::uint32_t reference);

// Reassembly of one unreliable channel: a frame is handed over whole or
// never, and never after a newer one.
class UnreliableReassembler {
 public:
  struct Frame {
    std::uint32_t id;
    std::string data;
  };
  std::optional<Frame> feed(std::uint32_t id, std::uint16_t index, std::uint16_t count,
                            std::string_view data);
  std::size_t incomplete_frames() const { return entries_.size(); }
  std::size_t bytes_held() const { return bytes_; }
  std::vector<std::uint32_t> incomplete_ids() const;

 private:
  struct Entry {
    std::vector<std::string> fragments;
    std::vector<bool> have;
    std::size_t received = 0;
  };
  std::map<std::uint32_t, Entry> entries_;
  std::optional<std::uint32_t> newest_;
  std::size_t bytes_ = 0;
};

// Reassembly and in-order delivery of the reliable channel.
class ReliableReceiver {
 public:
  struct Result {
    bool ack = false;                // acknowledge this fragment
    std::vector<std::string> ready;  // messages now deliverable, in order
  };
  Result feed(std::uint32_t id, std::uint16_t index, std::uint16_t count, std::string_view data);
  std::uint32_t cursor() const { return cursor_; }
  std::size_t pending_messages() const { return pending_.size(); }
  std::size_t pending_bytes() const { return bytes_; }
  // Tests start near the wrap.
  void set_cursor(std::uint32_t id) { cursor_ = id; }

 private:
  struct Pending {
    std::vector<std::string> fragments;
    std::vector<bool> have;
    std::size_t received = 0;
  };
  std::uint32_t cursor_ = 0;
  std::map<std::uint32_t, Pending> pending_;
  std::size_t bytes_ = 0;
  bool refusing_ = false;  // one warning per stretch of refusals
};

struct LinkCallbacks {
  std::function<void(const std::string& data)> on_message;
  std::function<void(std::uint32_t frame_id, const std::string& data)> on_media;
  std::function<void(std::uint32_t frame_id, const std::string& data)> on_camera;
  std::function<void(std::uint32_t frame_id, const std::string& data)> on_audio;
  std::function<void(const std::string& state, const std::string& detail)> on_state;
};

// A state transition the attaching party delivers itself.
struct StateEvent {
  std::string state;
  std::string detail;
  bool operator==(const StateEvent&) const = default;
};

// Time limits of a Link; tests shorten them.
struct LinkTimings {
  double handshake_timeout = HANDSHAKE_TIMEOUT;
  double peer_timeout = PEER_TIMEOUT;
  double keepalive_interval = KEEPALIVE_INTERVAL;
};

class Link {
 public:
  // The Link owns the socket from now on and is the only one to close it.
  Link(UdpSocket sock, std::unique_ptr<Encap> encap, bool is_initiator, std::string password,
       LinkCallbacks callbacks = {}, LinkTimings timings = {});
  // Closes with "closed" and joins both threads. Must not run on one of them.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void start();
  // True once established; returns early when the Link closes.
  bool wait_established(double timeout = HANDSHAKE_TIMEOUT);
  void close(const std::string& reason = "closed");

  // Queues one reliable message; false (logged) when closed, larger than the
  // receiver takes, or beyond what the peer left unacknowledged.
  bool send_message(std::string payload);
  // The same, giving the message's number for is_pending.
  std::optional<std::uint32_t> queue_message(std::string payload);
  // Whether the message is still queued or not yet wholly acknowledged.
  bool is_pending(std::uint32_t message) const;
  // The frame ID used, or -1 when nothing was sent.
  std::int64_t send_media(std::string_view payload);
  std::int64_t send_camera(std::string_view payload);
  std::int64_t send_audio(std::string_view payload);
  std::size_t backlog() const;

  // Installing a message callback makes it active at once: held messages are
  // handed to it, in order, before this returns. An empty one holds again.
  void set_on_message(std::function<void(const std::string&)> callback);
  // Installs what is given. Gives back the state transitions that happened
  // while nobody listened, for the caller to deliver once it is fully built.
  std::vector<StateEvent> attach_callbacks(LinkCallbacks callbacks, bool activate_messages);
  void activate_message_callback();

  std::string channel_binding() const;
  bool established() const { return established_.load(); }
  bool closed() const { return closed_.load(); }
  std::optional<std::string> error() const;
  // This side found the peer's password proof wrong. A "wrong password"
  // that the peer merely reported is not one: anyone can send that text.
  bool password_mismatch() const { return password_mismatch_.load(); }
  const Encap& encap() const { return *encap_; }
  bool is_initiator() const { return is_initiator_; }
  double rtt() const { return rtt_.load(); }
  std::uint64_t bytes_sent() const { return bytes_sent_.load(); }
  std::uint64_t bytes_recv() const { return bytes_recv_.load(); }
  std::uint64_t retransmissions() const { return retransmissions_.load(); }

 private:
  // The datagram fuzzer drives the packet handlers without threads.
  friend struct LinkFuzzAccess;

  struct OutMessage {
    std::string payload;
    std::uint16_t count = 0;
    std::vector<bool> unacked;
    std::vector<double> sent_at;
    std::size_t remaining = 0;
    double rto = RTO_INITIAL;
  };
  using MessageFn = std::function<void(const std::string&)>;
  using FrameFn = std::function<void(std::uint32_t, const std::string&)>;
  using StateFn = std::function<void(const std::string&, const std::string&)>;

  // Handshake (receive thread).
  void receive_loop();
  void dispatch(std::string_view packet, double now);
  void on_hello(std::string_view body, double now);
  void on_hello_ack(std::string_view body);
  void on_auth(std::string_view body);
  void on_auth_ok(std::string_view body);
  void on_auth_fail(std::string_view body);
  void send_hello(double now);
  std::string transcript_locked() const;
  void install_keys_locked(const std::string& dh_shared);
  void mark_established();
  void fail_handshake(const std::string& reason);
  void deliver_state(const std::string& state, const std::string& detail);

  // Channels.
  void timer_loop();
  void on_record(std::string_view record, double now);
  void on_unreliable(const FragmentFrame& frame);
  void deliver_message(std::string message);
  void drain_held();
  void pump();
  void retransmit(double now);
  std::int64_t send_frame(std::uint8_t channel, std::string_view payload);
  void send_control_frame(std::string_view frame);

  // Sealing into a datagram (prefix, record type, record); caller holds mutex_.
  std::string seal_datagram_locked(std::string_view frame);
  void send_packet(std::string_view packet);
  void send_datagrams(const std::vector<std::string>& datagrams);
  // Handles the reliable frames and ACKs gathered from one receive batch.
  void flush_batch();

  const bool is_initiator_;
  const std::string password_;
  const std::unique_ptr<Encap> encap_;
  const LinkTimings timings_;

  // The descriptor: senders hold it shared, the receive thread takes it
  // exclusively to close it once it has left its last receive.
  mutable std::shared_mutex fd_mutex_;
  int fd_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable state_cv_;
  std::atomic<bool> established_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> started_{false};
  bool rx_running_ = false;
  std::optional<std::string> error_;
  std::atomic<bool> password_mismatch_{false};

  // Handshake values.
  KeyPair keypair_;
  const std::string nonce_;
  std::unique_ptr<Spake2State> spake_;
  std::string spake_msg_;
  bool latched_ = false;
  double latch_time_ = 0;
  std::string peer_spake_msg_, peer_nonce_, peer_pub_;
  std::string spake_key_;
  std::string auth_packet_;     // initiator: repeated until AUTH_OK
  std::string auth_ok_packet_;  // responder: repeated for a repeated HELLO or AUTH
  std::string binding_;
  std::unique_ptr<RecordCrypto> record_;
  double start_time_ = 0;
  double last_hello_sent_ = -1e9;
  double last_auth_sent_ = -1e9;
  double last_ping_sent_ = -1e9;
  std::atomic<double> last_recv_{0};

  // Reliable sender.
  std::deque<std::string> send_queue_;
  std::uint32_t next_message_id_ = 0;
  std::map<std::uint32_t, OutMessage> outgoing_;
  std::size_t inflight_frags_ = 0;
  std::size_t queued_bytes_ = 0;  // payloads in send_queue_ and outgoing_
  bool queue_full_ = false;       // one warning per stretch of refusals
  // When the peer last acknowledged anything while something was outstanding.
  double last_ack_progress_ = 0;
  // Reliable receiver and the messages held for the session.
  ReliableReceiver receiver_;
  std::deque<std::string> held_;
  std::size_t held_bytes_ = 0;
  bool message_active_ = false;
  bool draining_ = false;
  // Unreliable channels: screen, webcam, microphone.
  std::array<UnreliableReassembler, 3> reassemblers_;
  std::array<std::uint32_t, 3> next_frame_id_{};

  // Callbacks; copied under the lock, called outside it.
  MessageFn on_message_;
  std::array<FrameFn, 3> on_frame_;
  StateFn on_state_;
  std::vector<StateEvent> undelivered_states_;

  // Reliable frames and ACKs of one receive batch (receive thread only).
  std::vector<std::string> data_in_;
  std::vector<AckFrame> acks_in_;

  std::atomic<double> rtt_{0};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> bytes_recv_{0};
  std::atomic<std::uint64_t> retransmissions_{0};

  std::thread rx_thread_;
  std::thread timer_thread_;
};

}  // namespace qvr
