#include "server/cluster.h"

#include <hiredis/hiredis.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "qvr/base/digest.h"
#include "qvr/base/encoding.h"
#include "qvr/base/log.h"

namespace qvr::server {
namespace {

const Logger logger("qvr.server");

// Keys: "qvr:id:ID" names the node holding the ID; "qvr:key:ID" is the
// device key (base64) the ID is bound to; "qvr:node:NODE" is a node's
// heartbeat; "qvr:addr:ADDRESS" maps nodes to their connections from the
// address. A node listens on "qvr:to:NODE".
const std::string ID_KEY = "qvr:id:";
const std::string BOUND_KEY = "qvr:key:";
const std::string NODE_KEY = "qvr:node:";
const std::string ADDRESS_KEY = "qvr:addr:";
const std::string CHANNEL = "qvr:to:";

// A node is alive while its heartbeat lasts and it listens: a node that was
// killed stops listening at once, one that hangs loses its heartbeat.
const std::string LIVE = R"(
local function live(n)
  return redis.call('EXISTS', 'qvr:node:' .. n) == 1 and
         redis.call('PUBSUB', 'NUMSUB', 'qvr:to:' .. n)[2] > 0
end
)";

// KEYS: the ID's entry and its binding. ARGV: this node, the entry's time to
// live in ms, the key the registering device proved (or "").
const std::string CLAIM = LIVE + R"(
local bound = redis.call('GET', KEYS[2])
if bound and bound ~= ARGV[3] then return {'bound', 1} end
local b = bound and 1 or 0
local owner = redis.call('GET', KEYS[1])
if owner and owner ~= ARGV[1] and not live(owner) then owner = false end
if not owner then
  redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
  return {'taken', b}
end
if owner == ARGV[1] then return {'mine', b} end
return {'held', b}
)";

const std::string OWNER = LIVE + R"(
local owner = redis.call('GET', KEYS[1])
if owner and (owner == ARGV[1] or live(owner)) then return owner end
return ''
)";

const std::string RELEASE = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 0
)";

// KEYS: the entries of this node's IDs. ARGV: this node, then each entry's
// time to live in ms (0 or less: the holder fell silent, let it lapse).
// Gives the positions of the IDs a live node took meanwhile.
const std::string RENEW = LIVE + R"(
local lost = {}
for i, k in ipairs(KEYS) do
  local owner = redis.call('GET', k)
  local ttl = tonumber(ARGV[i + 1])
  if owner and owner ~= ARGV[1] and live(owner) then
    lost[#lost + 1] = i
  elseif ttl > 0 then
    redis.call('SET', k, ARGV[1], 'PX', ttl)
  end
end
return lost
)";

const std::string DEAD = LIVE + R"(
local dead = {}
for i, n in ipairs(ARGV) do
  if not live(n) then dead[#dead + 1] = n end
end
return dead
)";

// KEYS: the address's counts. ARGV: this node, the limit, this node's count
// with the new connection, the entry's time to live in ms. Gives -1 when the
// connection is admitted, else how many are open from the address.
const std::string ADMIT = LIVE + R"(
local others = 0
local f = redis.call('HGETALL', KEYS[1])
for i = 1, #f, 2 do
  if f[i] ~= ARGV[1] then
    if live(f[i]) then others = others + tonumber(f[i + 1])
    else redis.call('HDEL', KEYS[1], f[i]) end
  end
end
local mine = tonumber(ARGV[3])
if others + mine > tonumber(ARGV[2]) then return others + mine - 1 end
redis.call('HSET', KEYS[1], ARGV[1], mine)
redis.call('PEXPIRE', KEYS[1], ARGV[4])
return -1
)";

// How many IDs one renewal script covers, so no single script holds Redis long.
constexpr std::size_t RENEW_BATCH = 256;

std::string millis(double seconds) {
  return std::to_string(std::max<long long>(1, std::llround(seconds * 1000.0)));
}

std::string fresh_node_id() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a node");
  return hex_encode({reinterpret_cast<char*>(bytes), sizeof bytes});
}

std::string text_of(const redisReply* reply) {
  return reply && (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS)
             ? std::string(reply->str, reply->len)
             : std::string();
}

bool failed(const redisReply* reply) { return !reply || reply->type == REDIS_REPLY_ERROR; }

}  // namespace

RedisDirectory::RedisDirectory(asio::io_context& io, RedisAddress address, Directory& directory,
                               double stale_seconds, std::string relay)
    : io_(io),
      address_(std::move(address)),
      directory_(directory),
      stale_seconds_(stale_seconds),
      relay_(std::move(relay)),
      node_(fresh_node_id()),
      commands_link_(io, address_, "directory"),
      messages_link_(io, address_, "messages"),
      tick_timer_(io) {
  double renewal = std::clamp(stale_seconds_ / 3.0, NODE_TICK, LONGEST_RENEWAL);
  renew_every_ = std::max(1, static_cast<int>(renewal / NODE_TICK));
}

RedisDirectory::~RedisDirectory() { stop(); }

void RedisDirectory::start() {
  stopped_ = false;
  logger.info("cluster node %s: directory in %s", node_.c_str(), address_.text().c_str());
  commands_link_.start([this] { link_up(); }, [this] { link_down(); });
  messages_link_.start([this] { link_up(); }, [this] { link_down(); });
  schedule_tick();
}

void RedisDirectory::stop() {
  if (stopped_) return;
  stopped_ = true;
  tick_timer_.cancel();
  // Its IDs and its heartbeat go with it, so other nodes need not wait for
  // them to lapse.
  if (commands_link_.up()) {
    for (const auto& held : directory_.held()) release(held.id);
    command({"DEL", NODE_KEY + node_});
  }
  messages_link_.stop();
  commands_link_.stop();
}

bool RedisDirectory::up() const { return synced_; }

void RedisDirectory::when_up(std::function<void()> then) {
  if (synced_) return then();
  waiting_.push_back(std::move(then));
}

void RedisDirectory::command(const std::vector<std::string>& args, RedisLink::Reply done) {
  ++commands_;
  commands_link_.command(args, std::move(done));
}

void RedisDirectory::link_up() {
  if (messages_link_.up() && !subscribed_) {
    if (subscribing_) return;
    subscribing_ = true;
    messages_link_.command({"SUBSCRIBE", CHANNEL + node_}, [this](redisReply* reply) {
      if (!reply) {
        subscribing_ = false;
        return;
      }
      if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3) return;
      std::string kind = text_of(reply->element[0]);
      if (kind == "subscribe") {
        subscribed_ = true;
        subscribing_ = false;
        if (commands_link_.up()) resync();
      } else if (kind == "message") {
        on_message({reply->element[2]->str, reply->element[2]->len});
      }
    });
    return;
  }
  if (commands_link_.up() && subscribed_ && !synced_) resync();
}

void RedisDirectory::link_down() {
  if (!messages_link_.up()) subscribed_ = false;
  synced_ = false;
}

// After a start or an outage: Redis may have lost everything (a restart
// without persistence), so this node states again what it holds, before any
// registration that waited for it is answered.
void RedisDirectory::resync() {
  if (synced_ || stopped_) return;
  heartbeat();
  renew(true);
  synced_ = true;
  if (address_counts_)
    for (const auto& [address, count] : address_counts_()) address_count(address, count);
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& then : waiting) then();
}

void RedisDirectory::schedule_tick() {
  tick_timer_.expires_after(seconds(NODE_TICK));
  tick_timer_.async_wait([this](const asio::error_code& ec) {
    if (ec || stopped_) return;
    tick();
    schedule_tick();
  });
}

void RedisDirectory::tick() {
  if (!synced_) return;
  heartbeat();
  check_peers();
  if (++ticks_ % renew_every_ != 0) return;
  renew(false);
  if (address_counts_)
    for (const auto& [address, count] : address_counts_()) address_count(address, count);
}

void RedisDirectory::heartbeat() {
  command({"SET", NODE_KEY + node_, relay_, "PX", millis(NODE_HEARTBEAT_TTL)});
}

void RedisDirectory::renew(bool reclaim) {
  std::vector<Directory::Held> held = directory_.held();
  for (std::size_t start = 0; start < held.size(); start += RENEW_BATCH) {
    std::size_t end = std::min(held.size(), start + RENEW_BATCH);
    std::vector<std::string> args = {"EVAL", RENEW, std::to_string(end - start)};
    std::vector<std::string> ids;
    for (std::size_t i = start; i < end; ++i) {
      args.push_back(ID_KEY + held[i].id);
      ids.push_back(held[i].id);
    }
    args.push_back(node_);
    for (std::size_t i = start; i < end; ++i) args.push_back(millis(held[i].ttl));
    command(args, [this, ids = std::move(ids)](redisReply* reply) {
      if (failed(reply) || reply->type != REDIS_REPLY_ARRAY) return;
      for (std::size_t i = 0; i < reply->elements; ++i) {
        long long at = reply->element[i]->integer;
        if (at >= 1 && static_cast<std::size_t>(at) <= ids.size()) directory_.id_lost(ids[at - 1]);
      }
    });
    // A binding lost with Redis's memory is stated again by the device that
    // proved its key; one already there stays as it is.
    if (reclaim)
      for (std::size_t i = start; i < end; ++i)
        if (held[i].key) bind(held[i].id, *held[i].key);
  }
}

void RedisDirectory::check_peers() {
  std::vector<std::string> nodes = directory_.peer_nodes();
  if (nodes.empty()) return;
  std::vector<std::string> args = {"EVAL", DEAD, "0"};
  args.insert(args.end(), nodes.begin(), nodes.end());
  command(args, [this](redisReply* reply) {
    if (failed(reply) || reply->type != REDIS_REPLY_ARRAY) return;
    for (std::size_t i = 0; i < reply->elements; ++i) {
      std::string node = text_of(reply->element[i]);
      if (!node.empty() && node != node_) directory_.node_lost(node);
    }
  });
}

void RedisDirectory::claim(const std::string& id, const std::optional<DeviceKey>& proven_key,
                           std::function<void(Claimed)> done) {
  std::string key = proven_key ? base64_encode({reinterpret_cast<const char*>(proven_key->data()),
                                                proven_key->size()})
                               : std::string();
  command({"EVAL", CLAIM, "2", ID_KEY + id, BOUND_KEY + id, node_, millis(stale_seconds_), key},
          [done = std::move(done)](redisReply* reply) {
            Claimed claimed;
            if (!failed(reply) && reply->type == REDIS_REPLY_ARRAY && reply->elements == 2) {
              std::string result = text_of(reply->element[0]);
              claimed.bound = reply->element[1]->integer != 0;
              if (result == "taken") claimed.result = Claim::taken;
              else if (result == "mine") claimed.result = Claim::mine;
              else if (result == "held") claimed.result = Claim::held;
              else if (result == "bound") claimed.result = Claim::bound;
            } else if (reply && reply->type == REDIS_REPLY_ERROR) {
              logger.error("cluster directory refused a claim: %s", reply->str);
            }
            done(claimed);
          });
}

void RedisDirectory::keep(const std::string& id, double ttl) {
  command({"SET", ID_KEY + id, node_, "PX", millis(ttl)});
}

void RedisDirectory::release(const std::string& id) {
  command({"EVAL", RELEASE, "1", ID_KEY + id, node_});
}

void RedisDirectory::bind(const std::string& id, const DeviceKey& key) {
  std::string_view raw(reinterpret_cast<const char*>(key.data()), key.size());
  command({"SET", BOUND_KEY + id, base64_encode(raw), "NX"},
          [id, fingerprint = sha256_hex(raw).substr(0, 16)](redisReply* reply) {
            if (text_of(reply) == "OK")
              logger.info("device %s bound to device key %s", id.c_str(), fingerprint.c_str());
          });
}

void RedisDirectory::owner_of(const std::string& id,
                              std::function<void(std::optional<std::string>)> done) {
  if (!synced_) return done(std::nullopt);
  command({"EVAL", OWNER, "1", ID_KEY + id, node_}, [done = std::move(done)](redisReply* reply) {
    if (failed(reply)) return done(std::nullopt);
    done(text_of(reply));
  });
}

void RedisDirectory::forward(const std::string& node, const Json& message,
                             std::function<void(bool)> heard) {
  Json carried = message;
  carried["node"] = node_;
  RedisLink::Reply done;
  if (heard)
    done = [heard = std::move(heard)](redisReply* reply) {
      heard(reply && reply->type == REDIS_REPLY_INTEGER && reply->integer > 0);
    };
  command({"PUBLISH", CHANNEL + node, to_wire_json(carried)}, std::move(done));
}

void RedisDirectory::on_message(std::string_view payload) {
  std::optional<Json> message = parse_json(payload);
  if (!message || !message->is_object()) return;
  auto from = message->find("node");
  if (from == message->end() || !from->is_string()) return;
  directory_.on_node_message(from->get<std::string>(), *message);
}

void RedisDirectory::admit(const std::string& address, int here, int limit,
                           std::function<void(bool, int)> done) {
  if (!synced_) return done(true, here);
  command({"EVAL", ADMIT, "1", ADDRESS_KEY + address, node_, std::to_string(limit),
           std::to_string(here), millis(3 * LONGEST_RENEWAL + stale_seconds_)},
          [done = std::move(done), here](redisReply* reply) {
            if (failed(reply) || reply->type != REDIS_REPLY_INTEGER || reply->integer < 0)
              return done(true, here);
            done(false, static_cast<int>(reply->integer));
          });
}

void RedisDirectory::address_count(const std::string& address, int here) {
  if (!synced_) return;
  if (here <= 0) {
    command({"HDEL", ADDRESS_KEY + address, node_});
    return;
  }
  command({"HSET", ADDRESS_KEY + address, node_, std::to_string(here)});
  command({"PEXPIRE", ADDRESS_KEY + address, millis(3 * LONGEST_RENEWAL + stale_seconds_)});
}

}  // namespace qvr::server
