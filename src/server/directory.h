// The ID directory and the calls that pass through it: which connection holds
// which device ID, and the messages two devices exchange to set up a call.
#pragma once

#include <array>
#include <functional>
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
  // While the directory waits for the shared directory on this connection's
  // behalf, the connection reads no further message: its messages are
  // handled in the order they came.
  virtual void hold() {}
  virtual void resume() {}

  const std::string& peer() const { return peer_; }
  std::optional<std::string> device_id;
  Clock::time_point last_seen = Clock::now();
  // What this connection was given to sign when it proves a device key;
  // empty when it was given nothing.
  std::string nonce;
  asio::ip::address address;
  int binds = 0;
  // The device key this connection proved for its ID, so the binding can be
  // stated again to a shared directory that lost it.
  std::optional<DeviceKey> proven_key;

 private:
  std::string peer_;
};

// A call between two devices on different nodes lives on the callee's node,
// with its relay slot; there the caller is a stand-in that passes messages to
// the caller's node. The caller's node keeps a note of the call (`away`, no
// callee) so that it knows where the caller's messages about it go.
struct Call {
  std::shared_ptr<Client> caller;
  std::shared_ptr<Client> callee;
  Clock::time_point created;
  std::optional<Token> relay_token;
  std::string away;         // the node that holds the call, for the caller's note
  std::string caller_node;  // the node of a stand-in caller
  bool relayed = false;     // a note whose call has a relay slot over there
  // A note placed where the callee was last seen, without asking Redis:
  // what is needed to ask and place it again when the callee is not there.
  struct Unchecked {
    std::string callee_id;
    Json cands;
  };
  std::shared_ptr<Unchecked> unchecked;
};

// What several server nodes share: which node holds each device ID, the
// device keys IDs are bound to, and a message channel to every node. Absent
// for a lone server, whose directory is this process's memory.
class SharedDirectory {
 public:
  virtual ~SharedDirectory() = default;

  enum class Claim { taken, mine, held, bound, failed };
  struct Claimed {
    Claim result = Claim::failed;
    bool bound = false;  // the ID is bound to a key (to the one proven, unless `bound`)
  };
  // Whether the shared directory can be asked at all right now.
  virtual bool up() const = 0;
  // Runs once it can (at once when it is up).
  virtual void when_up(std::function<void()> then) = 0;
  // Takes the ID for this node unless a live node holds it or it is bound
  // to another key than proven_key.
  virtual void claim(const std::string& id, const std::optional<DeviceKey>& proven_key,
                     std::function<void(Claimed)> done) = 0;
  // This node holds the ID for the connection; keep it for ttl seconds.
  virtual void keep(const std::string& id, double ttl) = 0;
  virtual void release(const std::string& id) = 0;
  virtual void bind(const std::string& id, const DeviceKey& key) = 0;
  // The live node holding the ID: "" when none, nothing when unknown now.
  virtual void owner_of(const std::string& id,
                        std::function<void(std::optional<std::string>)> done) = 0;
  virtual const std::string& node() const = 0;
  // Sends a message to another node, in order after the ones before it;
  // heard (if given) learns whether a node was listening.
  virtual void forward(const std::string& node, const Json& message,
                       std::function<void(bool)> heard = {}) = 0;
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

  // With several nodes: the shared directory, and what other nodes send.
  void share(SharedDirectory* shared) { shared_ = shared; }
  void on_node_message(const std::string& from, const Json& message,
                       Clock::time_point now = Clock::now());
  // The node is gone: the calls it took part in end.
  void node_lost(const std::string& node);
  // Nodes that calls of this one depend on.
  std::vector<std::string> peer_nodes() const;
  // Another node holds the ID now: the connection here loses it.
  void id_lost(const std::string& id);
  struct Held {
    std::string id;
    double ttl;  // seconds until the holder counts as silent
    std::optional<DeviceKey> key;
  };
  std::vector<Held> held(Clock::time_point now = Clock::now()) const;

  void set_udp_port(int port) { options_.udp_port = port; }
  std::size_t online() const { return directory_.size(); }
  std::size_t call_count() const { return calls_.size(); }

 private:
  void on_register(const std::shared_ptr<Client>& client, const Json& message, Clock::time_point now);
  void register_shared(const std::shared_ptr<Client>& client, const Json& message, Clock::time_point now);
  void register_fresh(const std::shared_ptr<Client>& client, const Json& message, int tries);
  // Enters the connection under the ID and answers it.
  void registered(const std::shared_ptr<Client>& client, const std::string& assigned, bool free,
                  bool wanted_none, bool already_bound, const std::optional<DeviceKey>& key,
                  bool proven, Clock::time_point now);
  // A holder of the ID on this node that has fallen silent gives it up.
  bool evict_if_stale(const std::string& id, Clock::time_point now);
  void bind(Client& client, const std::string& id, const DeviceKey& key, Clock::time_point now);
  void on_connect(const std::shared_ptr<Client>& client, const Json& message, Clock::time_point now);
  void place_call(const std::shared_ptr<Client>& client, const std::string& callee_id,
                  const Json& cands, const std::string& node, Clock::time_point now,
                  bool unchecked = false);
  void look_up_and_call(const std::shared_ptr<Client>& client, const std::string& callee_id,
                        const Json& cands);
  // The callee was not where it was last seen: ask Redis and place it again.
  void recheck(const std::string& sid);
  bool forward_for_note(const std::shared_ptr<Client>& client, const std::string& type,
                        const Json& message);
  void call_from_node(const std::string& from, const Json& message, Clock::time_point now);
  void end_calls(const std::function<bool(const Call&)>& ended, const std::shared_ptr<Client>& except);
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
  SharedDirectory* shared_ = nullptr;
  SourceBudgets bind_budgets_{BIND_RATE, BIND_BURST, MAX_BIND_SOURCES};
  std::unordered_map<std::string, std::shared_ptr<Client>> directory_;
  std::unordered_map<std::string, Call> calls_;
  // Where devices on other nodes were last found, so a call to them need
  // not ask Redis first; their node says when they have gone.
  std::unordered_map<std::string, std::string> last_seen_on_;
};

}  // namespace qvr::server
