// The ID directory and the calls that pass through it: which connection holds
// which device ID, and the messages two devices exchange to set up a call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qvr/base/json.h"
#include "server/bindings.h"
#include "server/limits.h"
#include "server/relay.h"

namespace qvr::server {

// One signaling connection as the directory sees it.
class Client {
 public:
  explicit Client(std::string peer) : peer_(std::move(peer)) {}
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues one message; a connection that cannot take it is closed instead.
  virtual void send(const Json& message) = 0;
  virtual void close() = 0;
  virtual bool closing() const = 0;

  const std::string& peer() const { return peer_; }
  std::optional<std::string> device_id;
  Clock::time_point last_seen = Clock::now();
  // What this connection was given to sign when it proves a device key;
  // empty when it was given nothing.
  std::string nonce;
  asio::ip::address address;
  int binds = 0;

 private:
  std::string peer_;
};

struct Call {
  std::shared_ptr<Client> caller;
  std::shared_ptr<Client> callee;
  Clock::time_point created;
  std::optional<Token> relay_token;
};

struct DirectoryOptions {
  double stale_seconds = STALE_HOLDER_SECONDS;
  double pending_ttl = PENDING_SESSION_TTL;
  std::string relay_host;  // what "relay_info" tells clients to use
  int udp_port = 0;
};

bool valid_device_id(std::string_view text);
bool valid_device_id(const Json& value);

class Directory {
 public:
  Directory(DirectoryOptions options, UdpHandler& udp, KeyBindings& bindings)
      : options_(std::move(options)), udp_(udp), bindings_(bindings) {}

  // One frame's body: text that is not a JSON object is skipped.
  void handle_frame(const std::shared_ptr<Client>& client, std::string_view body,
                    Clock::time_point now = Clock::now());
  void handle_message(const std::shared_ptr<Client>& client, const Json& message,
                      Clock::time_point now = Clock::now());
  // The connection has ended: its ID goes offline, its calls end.
  void drop(const std::shared_ptr<Client>& client);
  // Calls whose relay slot was reaped: nobody will end them any more.
  void forget_calls(const std::vector<std::string>& sids);

  void set_udp_port(int port) { options_.udp_port = port; }
  std::size_t online() const { return directory_.size(); }
  std::size_t call_count() const { return calls_.size(); }

 private:
  void on_register(const std::shared_ptr<Client>& client, const Json& message, Clock::time_point now);
  void bind(Client& client, const std::string& id, const DeviceKey& key, Clock::time_point now);
  void on_connect(const std::shared_ptr<Client>& client, const Json& message, Clock::time_point now);
  void on_answer(const std::shared_ptr<Client>& client, const Json& message, bool accepted);
  void on_cands(const std::shared_ptr<Client>& client, const Json& message);
  void on_relay(const std::shared_ptr<Client>& client, const Json& message, Clock::time_point now);
  void on_bye(const std::shared_ptr<Client>& client, const Json& message);

  Call* find_call(const Json& message, std::string* sid = nullptr);
  void expire_pending(Clock::time_point now);
  std::string fresh_id() const;
  std::string fresh_sid() const;

  DirectoryOptions options_;
  UdpHandler& udp_;
  KeyBindings& bindings_;
  SourceBudgets bind_budgets_{BIND_RATE, BIND_BURST, MAX_BIND_SOURCES};
  std::unordered_map<std::string, std::shared_ptr<Client>> directory_;
  std::unordered_map<std::string, Call> calls_;
};

}  // namespace qvr::server
