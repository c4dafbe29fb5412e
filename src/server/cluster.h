// The directory several server nodes share through Redis. Each device ID is
// an entry naming the node whose connection holds it, kept alive by that node
// only while the connection speaks, so a node that dies frees its IDs; device
// keys are bound to IDs there for good. Every node listens on a channel of its
// own, through which the others pass it the messages of calls it holds. A node
// counts as alive while its heartbeat entry lasts and it listens on its channel.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "server/directory.h"
#include "server/redis_link.h"

namespace qvr::server {

// How long a node's heartbeat lasts, and how often it is renewed.
inline constexpr double NODE_HEARTBEAT_TTL = 5.0;
inline constexpr double NODE_TICK = 1.0;
// Registrations held in Redis are renewed this often at most.
inline constexpr double LONGEST_RENEWAL = 15.0;

class RedisDirectory final : public SharedDirectory {
 public:
  // relay: the address and port this node's relay answers on (for operators
  // reading Redis: the heartbeat names it).
  RedisDirectory(asio::io_context& io, RedisAddress address, Directory& directory,
                 double stale_seconds, std::string relay);
  ~RedisDirectory() override;

  void start();
  void stop();

  // The node's open connections per source address, for the cluster-wide cap.
  using AddressCounts = std::function<std::vector<std::pair<std::string, int>>()>;
  void count_addresses_with(AddressCounts counts) { address_counts_ = std::move(counts); }
  // Whether one more connection from the address (this node's count
  // including it) keeps the cluster within the limit; done(false, open)
  // otherwise. Admitted when Redis cannot be asked.
  void admit(const std::string& address, int here, int limit,
             std::function<void(bool, int)> done);
  // This node's connections from the address changed.
  void address_count(const std::string& address, int here);

  bool up() const override;
  void when_up(std::function<void()> then) override;
  void claim(const std::string& id, const std::optional<DeviceKey>& proven_key,
             std::function<void(Claimed)> done) override;
  void keep(const std::string& id, double ttl) override;
  void release(const std::string& id) override;
  void bind(const std::string& id, const DeviceKey& key) override;
  void owner_of(const std::string& id,
                std::function<void(std::optional<std::string>)> done) override;
  const std::string& node() const override { return node_; }
  void forward(const std::string& node, const Json& message,
               std::function<void(bool)> heard = {}) override;

  std::uint64_t commands_sent() const { return commands_; }

 private:
  void command(const std::vector<std::string>& args, RedisLink::Reply done = {});
  void link_up();
  void link_down();
  void resync();
  void schedule_tick();
  void tick();
  void heartbeat();
  void renew(bool reclaim);
  void check_peers();
  void on_message(std::string_view payload);

  asio::io_context& io_;
  RedisAddress address_;
  Directory& directory_;
  double stale_seconds_;
  std::string relay_;
  std::string node_;
  RedisLink commands_link_;
  RedisLink messages_link_;
  asio::steady_timer tick_timer_;
  AddressCounts address_counts_;
  std::vector<std::function<void()>> waiting_;
  std::uint64_t commands_ = 0;
  int ticks_ = 0;
  int renew_every_ = 1;
  bool subscribed_ = false;
  bool subscribing_ = false;
  bool synced_ = false;
  bool stopped_ = true;
};

}  // namespace qvr::server
