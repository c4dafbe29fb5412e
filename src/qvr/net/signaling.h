// The one lasting connection to the rendezvous server: registers on every
// (re)connection, keeps itself alive, reconnects after any loss and hands
// every server message to one event callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qvr/base/json.h"

namespace qvr {

inline constexpr double RECONNECT_DELAY = 3.0;
inline constexpr double PING_INTERVAL = 20.0;
inline constexpr double CONNECT_TIMEOUT = 10.0;
// A server that accepts but never finishes the TLS handshake is given up on.
inline constexpr double TLS_HANDSHAKE_TIMEOUT = 10.0;
inline constexpr size_t MAX_SIGNAL_FRAME = 1'048'576;
// How long "register" waits for the server's nonce before it goes without a
// proof of the device key (a server that sends none never will).
inline constexpr double REGISTER_NONCE_WAIT = 2.0;

// This device's raw Ed25519 public key and its signature of a message.
struct RegisterProof {
  std::string public_key;
  std::string signature;
};
using RegisterSigner = std::function<RegisterProof(std::string_view message)>;

// Finds the first whole frame (four bytes of big-endian length, then the
// text) at the front of the bytes received so far; `used` is its length
// with the four bytes.
enum class FrameCut { frame, need_more, oversized };
FrameCut cut_signal_frame(std::string_view received, std::string_view& frame, std::size_t& used);

// The servers a server_host setting names: a comma list, blanks and empty
// entries left out.
std::vector<std::string> server_hosts(std::string_view setting);

class SignalingClient {
 public:
  using EventHandler = std::function<void(const Json& event)>;

  SignalingClient(std::string host, int port, EventHandler on_event, bool use_tls = true,
                  bool verify_tls = true, std::string fingerprint = "");
  ~SignalingClient();
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  // Where the next run connects; takes effect at the next start. The host may
  // name several servers of one deployment, "a.example,b.example": they are
  // tried in order, the next as soon as one fails. (A name with several
  // addresses is tried address by address too.)
  void set_endpoint(std::string host, int port);
  void set_tls(bool use_tls, bool verify_tls, std::string fingerprint);
  // Called with the host and the fingerprint first-use trust accepted for it.
  using PinLearned = std::function<void(const std::string& host, const std::string& fingerprint)>;
  void set_on_pin_learned(PinLearned callback);
  // With several servers and no configured pin each one has the pin it was
  // first trusted with: this gives the one kept for a host, or "".
  using PinLookup = std::function<std::string(const std::string& host)>;
  void set_pin_lookup(PinLookup lookup);
  // With a signer every "register" proves the device key to a server that
  // sent a nonce, so that the server keeps the ID for this key alone.
  void set_register_signer(RegisterSigner signer);
  // Shorter timings for tests; the defaults are the ones above.
  void set_timings(double reconnect_delay, double ping_interval);

  void start(std::optional<std::string> device_id);
  void stop();
  bool send(const Json& message);
  void want_id(const std::string& id);
  bool register_now(const std::string& id);
  bool connected() const { return connected_; }
  // The pin in force, including one learned on first use.
  std::string fingerprint() const;

 private:
  struct Run;
  struct Stream;

  enum class Attempt { lost, failed, halt };
  void run(std::shared_ptr<Run> run);
  // One connection from connect to loss.
  Attempt connect_once(const std::shared_ptr<Run>& run);
  // The pin for this one of the hosts (caller holds the mutex).
  std::string pin_for(const std::string& host, std::size_t hosts) const;
  void read_loop(const std::shared_ptr<Run>& run, const std::shared_ptr<Stream>& stream);
  void deliver(const Json& event);
  bool send_on(const std::shared_ptr<Stream>& stream, const Json& message);
  bool send_register(const std::shared_ptr<Stream>& stream, const std::optional<std::string>& id);
  void drop_stream(const std::shared_ptr<Stream>& stream);
  std::shared_ptr<Stream> current() const;

  EventHandler on_event_;
  mutable std::mutex mutex_;  // fields below, not I/O
  std::string host_;
  int port_;
  bool use_tls_;
  bool verify_tls_;
  std::string fingerprint_;
  PinLearned on_pin_learned_;
  PinLookup pin_lookup_;
  std::map<std::string, std::string> learned_pins_;  // of each host, with several
  std::size_t host_index_ = 0;                       // the one to try next
  std::optional<std::string> pending_id_;
  RegisterSigner signer_;
  std::string nonce_;  // what the server of the current stream gave us to sign
  double reconnect_delay_ = RECONNECT_DELAY;
  double ping_interval_ = PING_INTERVAL;
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<Run> run_;
  std::thread thread_;
  std::atomic<bool> connected_{false};
};

}  // namespace qvr
