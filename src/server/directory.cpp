/*
 * Routes signaling: frames are screened, parsed and dispatched by "t" to handlers that keep
 * directory_, from device ID to connection, and calls_, from sid to Call. On one node, IDs are
 * bound to keys locally. With a shared directory, registration claims IDs across the cluster, and
 * calls to devices on other nodes travel as node messages: the caller's side keeps a note whose
 * away names the callee's node, and that node holds the call with a StandIn as caller. Each
 * asynchronous wait holds the client and resumes it, and its callback checks closing() first.
 */
#include "server/directory.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "qvr/base/digest.h"
#include "qvr/base/encoding.h"
#include "qvr/base/identity.h"
#include "qvr/base/log.h"
#include "qvr/net/registration.h"

namespace qvr::server {
namespace {

const Logger logger("qvr.server");

Json cands_of(const Json& message) {
  // The contents pass through unchecked (clients filter them); only the
  // shape is kept, so the other side always finds a list.
  auto it = message.find("cands");
  return it != message.end() && it->is_array() ? *it : Json::array();
}

std::string type_text(const Json& message) {
  auto it = message.find("t");
  // A missing or null type reads "None", and any other non-string type reads as its JSON text, so
  // the error names what arrived.
  if (it == message.end() || it->is_null()) return "None";
  return it->is_string() ? it->get<std::string>() : to_wire_json(*it);
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string_view key_view(const DeviceKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// The device key a "register" offers in "pubkey", when that is one.
std::optional<DeviceKey> offered_key(const Json& message) {
  auto it = message.find("pubkey");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  // Anything that does not decode to exactly 32 bytes counts as no key offered, not as a failure.
  auto raw = base64_decode(it->get_ref<const std::string&>());
  if (!raw || raw->size() != DeviceKey().size()) return std::nullopt;
  DeviceKey key;
  std::memcpy(key.data(), raw->data(), key.size());
  return key;
}

// Whether "sig" signs this connection's nonce and the ID asked for with the key.
bool proves(const Client& client, const Json& message, const DeviceKey& key) {
  // A connection that was given no nonce has nothing to sign, so no key can be proven on it.
  if (client.nonce.empty()) return false;
  auto sig = message.find("sig");
  if (sig == message.end() || !sig->is_string()) return false;
  auto raw = base64_decode(sig->get_ref<const std::string&>());
  auto id = message.find("id");
  // A missing or non-string ID is checked as an empty one, which is how a request for a fresh ID
  // is proven.
  std::string_view id_text = id != message.end() && id->is_string()
                                 ? std::string_view(id->get_ref<const std::string&>())
                                 : std::string_view();
  return raw && verify_ed25519(key_view(key), *raw, register_proof_message(client.nonce, id_text));
}

// More than `limit` values, counting the commas and opening brackets outside
// strings: a look at a few bytes per value, where parsing would build each.
// Stops as soon as it knows.
bool too_many_values(std::string_view text, int limit) {
  // Example: {"t":"ping","ts":[1,2]} counts the opening brace, the comma after "ping", the bracket
  // and the comma inside it, which gives 4 values.
  int values = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash skips the next byte, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if ((c == ',' || c == '[' || c == '{') && ++values > limit) {
      return true;
    }
  }
  return false;
}

// The caller of a call whose callee is on this node, as this node sees it
// when the caller is connected to another node: what it is sent goes there.
class StandIn final : public Client {
 public:
  StandIn(SharedDirectory& shared, std::string node, std::string sid, const std::string& device)
      : Client("device " + device + " on node " + node),
        shared_(shared),
        node_(std::move(node)),
        sid_(std::move(sid)) {}
  void send(const Json& message) override {
    shared_.forward(node_, {{"k", "down"}, {"sid", sid_}, {"m", message}});
  }
  void close() override {}
  bool closing() const override { return false; }

 private:
  SharedDirectory& shared_;
  std::string node_;
  std::string sid_;
};

bool valid_sid(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // Exactly the form fresh_sid makes: 16 lowercase hex characters from 8 random bytes.
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

bool valid_device_id(std::string_view text) {
  // Nine digits with the first not zero: "100000000" passes, while "012345678" and "12345678" do
  // not.
  if (text.size() != 9 || text[0] < '1' || text[0] > '9') return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool valid_device_id(const Json& value) {
  return value.is_string() &&
         valid_device_id(std::string_view(value.get_ref<const std::string&>()));
}

void Directory::handle_frame(const std::shared_ptr<Client>& client, std::string_view body,
                             Clock::time_point now) {
  // Frames come at up to 20 a second from every connection: one the server
  // will not use must cost it less than reading it did.
  if (too_many_values(body, MAX_MESSAGE_VALUES)) return;
  std::optional<Json> message = parse_json(body);
  // A body that fails to parse, or is not a JSON object, is dropped without any reply.
  if (!message || !message->is_object()) return;
  handle_message(client, *message, now);
}

void Directory::handle_message(const std::shared_ptr<Client>& client, const Json& message,
                               Clock::time_point now) {
  // Any message, even an unknown one, counts as the connection speaking, which keeps its ID from
  // going stale.
  client->last_seen = now;
  auto t = message.find("t");
  std::string type = t != message.end() && t->is_string() ? t->get<std::string>() : std::string();
  // Messages for a call held on another node are passed there and go no further here.
  if (shared_ && forward_for_note(client, type, message)) return;
  if (type == "register") on_register(client, message, now);
  else if (type == "ping") client->send({{"t", "pong"}, {"ts", message.value("ts", Json())}});
  else if (type == "connect") on_connect(client, message, now);
  else if (type == "accept") on_answer(client, message, true);
  else if (type == "reject") on_answer(client, message, false);
  else if (type == "cands") on_cands(client, message);
  else if (type == "relay") on_relay(client, message, now);
  else if (type == "bye") on_bye(client, message);
  else client->send({{"t", "error"}, {"reason", "unknown message '" + type_text(message) + "'"}});
}

void Directory::on_register(const std::shared_ptr<Client>& client, const Json& message,
                            Clock::time_point now) {
  if (shared_) return register_shared(client, message, now);
  const Json wanted = message.value("id", Json());
  const std::optional<DeviceKey> key = offered_key(message);
  // A signature costs a verification: checked at most once, and only when
  // the answer depends on it.
  std::optional<bool> proven;
  auto proves_key = [&] {
    if (!proven) proven = key && proves(*client, message, *key);
    return *proven;
  };
  bool free = false;
  if (valid_device_id(wanted)) {
    const std::string& id = wanted.get_ref<const std::string&>();
    // The holder and the binding are looked up together because the branches below weigh both.
    auto holder = directory_.find(id);
    const DeviceKey* bound = bindings_.find(id);
    if (holder != directory_.end() && holder->second == client) {
      // It proved the key, if the ID has one, when it got the ID.
      free = true;
    } else if (bound && !(key && *key == *bound && proves_key())) {
      // Online holder or none, a stranger hears the same: anything else
      // would tell it which machines are up.
      logger.debug("device %s: %s did not prove the key the ID is bound to", id.c_str(),
                   client->peer().c_str());
    } else {
      // A holder that has spoken within stale_seconds keeps the ID, and the newcomer gets a fresh
      // one.
      free = holder == directory_.end() || evict_if_stale(id, now);
    }
  }
  // A fresh ID must be neither held here nor bound, so a bound ID is never handed to a stranger.
  std::string assigned;
  if (free) {
    assigned = wanted.get<std::string>();
  } else {
    // A bound ID stays with its key even while nobody holds it.
    do assigned = fresh_id();
    while (directory_.count(assigned) || bindings_.find(assigned));
  }
  // A key is bound only when the connection gets the ID it asked for, or asked for none, and that
  // ID has no binding yet. proves_key runs last so the signature is checked only when everything
  // else allows a binding. The value is passed on twice, negated as already_bound and plain as
  // proven.
  bool bind_it = key && (free || wanted.is_null()) && !bindings_.find(assigned) && proves_key();
  registered(client, assigned, free, wanted.is_null(), !bind_it, key, bind_it, now);
}

bool Directory::evict_if_stale(const std::string& id, Clock::time_point now) {
  auto holder = directory_.find(id);
  if (holder == directory_.end()) return true;
  std::shared_ptr<Client> old = holder->second;
  double silent = seconds_between(old->last_seen, now);
  // A closing holder gives up the ID at once, however recently it spoke.
  if (!old->closing() && silent <= options_.stale_seconds) return false;
  logger.info("device %s: previous connection from %s silent for %.0fs - handing the ID to the new connection",
              id.c_str(), old->peer().c_str(), silent);
  // Cleared first, so the old connection no longer names this ID when it is closed and later
  // dropped.
  old->device_id.reset();
  directory_.erase(holder);
  old->close();
  return true;
}

void Directory::registered(const std::shared_ptr<Client>& client, const std::string& assigned,
                           bool free, bool wanted_none, bool already_bound,
                           const std::optional<DeviceKey>& key, bool proven, Clock::time_point now) {
  // A connection re-registering under another ID gives up its old one, here and in the cluster,
  // but only if its entry still points at it.
  if (client->device_id && *client->device_id != assigned) {
    auto old = directory_.find(*client->device_id);
    if (old != directory_.end() && old->second == client) {
      directory_.erase(old);
      if (shared_) shared_->release(*client->device_id);
    }
  }
  client->device_id = assigned;
  directory_[assigned] = client;
  logger.info("device %s online from %s", assigned.c_str(), client->peer().c_str());
  // The ID a device asked for, or the first one of a device that asked for
  // none, is its own; a stand-in for a held ID is not.
  if (key && proven) {
    // already_bound stops a second binding; proven_key is recorded even when an existing binding
    // made a new one unnecessary.
    if (!already_bound && (free || wanted_none)) bind(*client, assigned, *key, now);
    if (free || wanted_none) client->proven_key = key;
  }
  // reassigned is true whenever the connection did not get the ID it asked for, including when it
  // asked for none.
  client->send({{"t", "registered"},
                {"id", assigned},
                {"reassigned", !free},
                {"udp_port", options_.udp_port}});
}

void Directory::register_shared(const std::shared_ptr<Client>& client, const Json& message,
                                Clock::time_point now) {
  // Without the shared directory no ID can be given safely: another node
  // might give the same one. The connection waits until it is back.
  if (!shared_->up()) {
    // hold and resume bracket every wait. on_register runs again with a fresh time because the
    // wait may have been long.
    client->hold();
    shared_->when_up([this, client, message] {
      client->resume();
      if (!client->closing()) on_register(client, message, Clock::now());
    });
    return;
  }
  const Json wanted = message.value("id", Json());
  // A missing or malformed ID goes straight to a random ID claimed in the cluster.
  if (!valid_device_id(wanted)) return register_fresh(client, message, 0);
  const std::string id = wanted.get<std::string>();
  const std::optional<DeviceKey> key = offered_key(message);
  // The signature is checked at once here, because the claim script needs to know whether the key
  // was proven.
  const bool proven = key && proves(*client, message, *key);
  auto holder = directory_.find(id);
  if (holder != directory_.end() && holder->second == client) {
    // It proved the key, if the ID has one, when it got the ID.
    shared_->keep(id, options_.stale_seconds);
    return registered(client, id, true, false, false, key, proven, now);
  }
  client->hold();
  // Only a proven key is sent. An unproven offer goes as an empty string, which the claim script
  // answers with "bound" for any ID that has a binding.
  shared_->claim(id, proven ? key : std::nullopt,
                 [this, client, message, id, key, proven](SharedDirectory::Claimed claimed) {
                   client->resume();
                   Clock::time_point now = Clock::now();
                   if (claimed.result == SharedDirectory::Claim::failed) {
                     if (client->closing()) return;
                     // A failed claim starts over, which waits again if the shared directory went
                     // down in the meantime.
                     return register_shared(client, message, now);
                   }
                   if (client->closing()) {
                     // An ID taken for a connection that closed while asking is given back at once
                     // rather than left to lapse.
                     if (claimed.result == SharedDirectory::Claim::taken) shared_->release(id);
                     return;
                   }
                   bool free = false;
                   switch (claimed.result) {
                     case SharedDirectory::Claim::taken:
                       free = true;
                       break;
                     // Redis already names this node. The ID is free if the local holder is this
                     // connection, or a stale holder that can be evicted, and then its entry's
                     // lifetime is renewed.
                     case SharedDirectory::Claim::mine: {
                       auto holder = directory_.find(id);
                       free = (holder != directory_.end() && holder->second == client) ||
                              evict_if_stale(id, now);
                       if (free) shared_->keep(id, options_.stale_seconds);
                       break;
                     }
                     case SharedDirectory::Claim::bound:
                       logger.debug("device %s: %s did not prove the key the ID is bound to",
                                    id.c_str(), client->peer().c_str());
                       break;
                     default:
                       break;
                   }
                   if (!free) return register_fresh(client, message, 0);
                   // claimed.bound is passed as already_bound, so a key is bound here only when
                   // Redis had none for the ID.
                   registered(client, id, true, false, claimed.bound, key, proven, now);
                 });
}

void Directory::register_fresh(const std::shared_ptr<Client>& client, const Json& message,
                               int tries) {
  std::string candidate;
  // Only local IDs are skipped here; a clash with another node shows up as a claim that is not
  // "taken".
  do candidate = fresh_id();
  while (directory_.count(candidate));
  client->hold();
  shared_->claim(candidate, std::nullopt,
                 [this, client, message, candidate, tries](SharedDirectory::Claimed claimed) {
                   client->resume();
                   if (client->closing()) {
                     if (claimed.result == SharedDirectory::Claim::taken) shared_->release(candidate);
                     return;
                   }
                   // A random ID is almost always free; a directory that keeps
                   // saying otherwise is not answering sensibly, so wait for it.
                   if (claimed.result == SharedDirectory::Claim::failed || tries >= 16)
                     return register_shared(client, message, Clock::now());
                   if (claimed.result != SharedDirectory::Claim::taken)
                     return register_fresh(client, message, tries + 1);
                   const Json wanted = message.value("id", Json());
                   const std::optional<DeviceKey> key = offered_key(message);
                   // Only a device that asked for no ID gets its key bound to the random one. A
                   // device refused the ID it wanted leaves its key unbound and unrecorded.
                   bool proven = wanted.is_null() && key && proves(*client, message, *key);
                   registered(client, candidate, false, wanted.is_null(), false, key, proven,
                              Clock::now());
                 });
}

void Directory::bind(Client& client, const std::string& id, const DeviceKey& key,
                     Clock::time_point now) {
  // Two limits apply: a count per connection and a rate budget per source address. The count is
  // checked first, so a connection that has used up its count spends no budget.
  if (client.binds >= MAX_BINDS_PER_CONNECTION ||
      !bind_budgets_.take(budget_source(client.address), now)) {
    logger.debug("device %s stays unbound for now: %s has bound its share", id.c_str(),
                 client.peer().c_str());
    return;
  }
  ++client.binds;
  if (shared_) {
    // Shared by the nodes; a binding already there is kept as it is.
    shared_->bind(id, key);
    return;
  }
  if (!bindings_.bind(id, key)) {
    // A bind the full table refused does not count against the connection.
    --client.binds;
    logger.warning("device %s stays unbound: %zu IDs are bound already", id.c_str(),
                   bindings_.size());
    return;
  }
  logger.info("device %s bound to device key %s", id.c_str(),
              sha256_hex(key_view(key)).substr(0, 16).c_str());
}

void Directory::on_connect(const std::shared_ptr<Client>& client, const Json& message,
                           Clock::time_point now) {
  auto fail = [&](const char* reason) { client->send({{"t", "call_failed"}, {"reason", reason}}); };
  if (!client->device_id) return fail("not registered");
  const Json to = message.value("to", Json());
  if (!valid_device_id(to)) return fail("invalid id");
  const std::string callee_id = to.get<std::string>();
  if (callee_id == *client->device_id) return fail("cannot connect to yourself");
  // On a single node, any local entry is called. In a cluster, only a holder that is not closing
  // and spoke within stale_seconds is called directly; any other case asks the shared directory.
  auto callee = directory_.find(callee_id);
  // A holder here that is still speaking holds the ID for the whole
  // cluster: its entry there cannot have lapsed.
  if (callee != directory_.end() &&
      (!shared_ || (!callee->second->closing() &&
                    seconds_between(callee->second->last_seen, now) < options_.stale_seconds)))
    return place_call(client, callee_id, cands_of(message), {}, now);
  if (!shared_) return fail("device is offline");
  // A remembered node is used without asking Redis. The call is flagged unchecked, so "device is
  // offline" from there, or nobody listening, triggers a fresh lookup.
  auto seen = last_seen_on_.find(callee_id);
  if (seen != last_seen_on_.end() && shared_->up())
    return place_call(client, callee_id, cands_of(message), seen->second, now, true);
  look_up_and_call(client, callee_id, cands_of(message));
}

void Directory::look_up_and_call(const std::shared_ptr<Client>& client,
                                 const std::string& callee_id, const Json& cands) {
  client->hold();
  shared_->owner_of(callee_id, [this, client, callee_id, cands](std::optional<std::string> owner) {
    client->resume();
    // A connection that lost its ID while waiting can no longer place calls.
    if (client->closing() || !client->device_id) return;
    auto fail = [&](const char* reason) { client->send({{"t", "call_failed"}, {"reason", reason}}); };
    // Unknown for now: the cluster cannot say where the device is, which is
    // the cluster's passing trouble, not the device's.
    if (!owner) return fail("the server is busy");
    if (owner->empty()) return fail("device is offline");
    // Redis names this node, so the entry must still be here, or the device has gone since.
    if (*owner == shared_->node()) {
      if (!directory_.count(callee_id)) return fail("device is offline");
      return place_call(client, callee_id, cands, {}, Clock::now());
    }
    // When full, the memory is emptied whole; a forgotten device only costs a lookup.
    if (last_seen_on_.size() >= MAX_REMEMBERED_NODES) last_seen_on_.clear();
    last_seen_on_[callee_id] = *owner;
    place_call(client, callee_id, cands, *owner, Clock::now());
  });
}

void Directory::recheck(const std::string& sid) {
  auto call = calls_.find(sid);
  // Only an unchecked note is retried; once "calling" has arrived, answers belong to the device.
  if (call == calls_.end() || !call->second.unchecked) return;
  std::shared_ptr<Client> caller = call->second.caller;
  auto unchecked = call->second.unchecked;
  // The note and the remembered node are both dropped before looking up again, so the retry uses
  // neither.
  calls_.erase(call);
  last_seen_on_.erase(unchecked->callee_id);
  if (!caller->closing() && caller->device_id)
    look_up_and_call(caller, unchecked->callee_id, unchecked->cands);
}

void Directory::place_call(const std::shared_ptr<Client>& client, const std::string& callee_id,
                           const Json& cands, const std::string& node, Clock::time_point now,
                           bool unchecked) {
  auto fail = [&](const char* reason) { client->send({{"t", "call_failed"}, {"reason", reason}}); };
  // Expired calls are swept first, so they do not count against the limits below.
  expire_pending(now);
  if (calls_.size() >= MAX_SESSIONS_TOTAL) return fail("the server is busy");
  // Every call of a device has its record on the device's own node, so this
  // count is the device's count across the cluster too.
  int mine = 0;
  for (const auto& [sid, call] : calls_)
    if (call.caller == client || call.callee == client) ++mine;
  if (mine >= MAX_SESSIONS_PER_CLIENT) return fail("too many sessions from this device");

  std::string sid = fresh_sid();
  // A non-empty node means the callee lives there. Only a note is kept here, with a null callee
  // and away set to that node.
  if (!node.empty()) {
    // The callee's node answers with "calling" (or "call_failed") itself.
    auto& note = calls_.emplace(sid, Call{client, nullptr, now, std::nullopt, node, {}, false, {}})
                     .first->second;
    std::function<void(bool)> heard;
    if (unchecked) {
      note.unchecked = std::make_shared<Call::Unchecked>(Call::Unchecked{callee_id, cands});
      // Nobody listening: that node is gone, and the callee with it.
      heard = [this, sid](bool listened) {
        if (!listened) recheck(sid);
      };
    }
    shared_->forward(node,
                     {{"k", "call"},
                      {"sid", sid},
                      {"from", *client->device_id},
                      {"to", callee_id},
                      {"cands", cands}},
                     std::move(heard));
    return;
  }
  // Both paths that reach here with an empty node have just found the callee in directory_.
  std::shared_ptr<Client> callee_client = directory_.at(callee_id);
  calls_.emplace(sid, Call{client, callee_client, now, std::nullopt, {}, {}, false, {}});
  callee_client->send(
      {{"t", "incoming"}, {"sid", sid}, {"from", *client->device_id}, {"cands", cands}});
  client->send({{"t", "calling"}, {"sid", sid}, {"to", callee_id}});
}

void Directory::on_answer(const std::shared_ptr<Client>& client, const Json& message, bool accepted) {
  std::string sid;
  Call* call = find_call(message, &sid);
  // Only the callee may answer; an answer from anyone else is ignored without a reply.
  if (!call || call->callee != client) return;
  if (accepted) {
    // Accepting keeps the call; only a rejection removes it, after closing any relay slot.
    call->caller->send({{"t", "accepted"}, {"sid", sid}, {"cands", cands_of(message)}});
    return;
  }
  const Json reason = message.value("reason", Json());
  std::shared_ptr<Client> caller = call->caller;
  if (call->relay_token) udp_.close_slot(*call->relay_token);
  calls_.erase(sid);
  // An empty or non-string reason is sent as "declined".
  caller->send({{"t", "rejected"},
                {"sid", sid},
                {"reason", reason.is_string() && !reason.get_ref<const std::string&>().empty()
                               ? reason
                               : Json("declined")}});
}

void Directory::on_cands(const std::shared_ptr<Client>& client, const Json& message) {
  std::string sid;
  Call* call = find_call(message, &sid);
  if (!call) return;
  if (call->caller != client && call->callee != client) {
    logger.warning("%s sent candidates for a session it is not part of", client->peer().c_str());
    return;
  }
  const auto& other = call->caller == client ? call->callee : call->caller;
  other->send({{"t", "cands"}, {"sid", sid}, {"cands", cands_of(message)}});
}

void Directory::on_relay(const std::shared_ptr<Client>& client, const Json& message,
                         Clock::time_point now) {
  std::string sid;
  Call* call = find_call(message, &sid);
  if (!call || (call->caller != client && call->callee != client)) return;
  // The slot opens on the first request from either side. Later requests reuse its token, and each
  // request tells both parties again, the caller as role 0 and the callee as role 1.
  if (!call->relay_token) call->relay_token = udp_.open_slot(sid, now);
  std::string token = token_hex(*call->relay_token);
  for (int role = 0; role < 2; ++role)
    (role == 0 ? call->caller : call->callee)
        ->send({{"t", "relay_info"},
                {"sid", sid},
                {"host", options_.relay_host},
                {"port", options_.udp_port},
                {"token", token},
                {"role", role}});
}

void Directory::on_bye(const std::shared_ptr<Client>& client, const Json& message) {
  std::string sid;
  Call* call = find_call(message, &sid);
  if (!call) return;
  if (call->caller != client && call->callee != client) {
    logger.warning("%s tried to end a session it is not part of", client->peer().c_str());
    return;
  }
  std::shared_ptr<Client> other = call->caller == client ? call->callee : call->caller;
  // The relay slot is closed before the call record goes, so no slot outlives its call.
  if (call->relay_token) udp_.close_slot(*call->relay_token);
  calls_.erase(sid);
  other->send({{"t", "peer_gone"}, {"sid", sid}});
}

void Directory::drop(const std::shared_ptr<Client>& client) {
  // Only an entry still pointing at this connection is removed, so a connection evicted from its
  // ID leaves the new holder's entry alone.
  if (client->device_id) {
    auto entry = directory_.find(*client->device_id);
    if (entry != directory_.end() && entry->second == client) {
      directory_.erase(entry);
      if (shared_) shared_->release(*client->device_id);
      logger.info("device %s went offline", client->device_id->c_str());
    }
  }
  end_calls([&](const Call& call) { return call.caller == client || call.callee == client; },
            client);
}

void Directory::end_calls(const std::function<bool(const Call&)>& ended,
                          const std::shared_ptr<Client>& except) {
  // Every matching call is taken out of calls_ before anyone is told, so the walk and the notices
  // stay apart.
  std::vector<std::pair<std::string, Call>> gone;
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (ended(it->second)) {
      gone.emplace_back(it->first, std::move(it->second));
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [sid, call] : gone) {
    // A call held by another node hears of it there; its other party gets
    // "peer_gone" from that node.
    if (!call.away.empty()) {
      // When the local caller itself went, the holding node hears "gone"; when that node went, the
      // caller here hears "peer_gone".
      if (call.caller == except) shared_->forward(call.away, {{"k", "gone"}, {"sid", sid}});
      else call.caller->send({{"t", "peer_gone"}, {"sid", sid}});
      continue;
    }
    // A stand-in caller is only told when its callee here went; when it is
    // the stand-in's own node that went, only the callee is.
    const auto& other =
        call.caller == except || (!call.caller_node.empty() && call.callee != except)
            ? call.callee
            : call.caller;
    if (other != except) other->send({{"t", "peer_gone"}, {"sid", sid}});
  }
}

void Directory::forget_calls(const std::vector<std::string>& sids) {
  for (const auto& sid : sids) {
    auto call = calls_.find(sid);
    if (call == calls_.end()) continue;
    // The caller's node keeps a note of the call; it can go now.
    if (!call->second.caller_node.empty())
      shared_->forward(call->second.caller_node, {{"k", "forget"}, {"sid", sid}});
    // Calls whose sid is unknown here were already ended and are skipped.
    calls_.erase(call);
  }
}

bool Directory::forward_for_note(const std::shared_ptr<Client>& client, const std::string& type,
                                 const Json& message) {
  // Only messages about an existing call qualify; register, ping and connect are always handled on
  // this node.
  if (type != "accept" && type != "reject" && type != "cands" && type != "relay" && type != "bye")
    return false;
  auto sid = message.find("sid");
  if (sid == message.end() || !sid->is_string()) return false;
  auto call = calls_.find(sid->get_ref<const std::string&>());
  // Only the caller can forward through a note, since a note has no callee here.
  if (call == calls_.end() || call->second.away.empty() || call->second.caller != client)
    return false;
  // Only what the node holding the call needs; the rest stays here.
  Json passed = {{"t", type}, {"sid", call->first}};
  if (type == "cands") passed["cands"] = cands_of(message);
  shared_->forward(call->second.away, {{"k", "up"}, {"sid", call->first}, {"m", passed}});
  // A bye ends the note here at once; the holding node ends its side when the forwarded bye
  // arrives.
  if (type == "bye") calls_.erase(call);
  return true;
}

void Directory::on_node_message(const std::string& from, const Json& message,
                                Clock::time_point now) {
  if (!message.is_object()) return;
  const Json kind = message.value("k", Json());
  const Json sid_value = message.value("sid", Json());
  // Every node message must carry a string kind and a well-formed sid, checked before any lookup.
  if (!kind.is_string() || !valid_sid(sid_value)) return;
  const std::string& k = kind.get_ref<const std::string&>();
  const std::string& sid = sid_value.get_ref<const std::string&>();
  if (k == "call") return call_from_node(from, message, now);
  auto call = calls_.find(sid);
  if (call == calls_.end()) return;
  Call& c = call->second;
  // Each kind is acted on only when it comes from the node recorded for this call: down and forget
  // from away, up and gone from caller_node.
  if (k == "down" && c.away == from) {
    // To the caller of a call held by the node that sent it.
    const Json inner = message.value("m", Json());
    if (!inner.is_object()) return;
    std::string t = inner.value("t", std::string());
    // Only an unchecked note retries; after "calling", an offline answer reaches the device as it
    // is.
    if (t == "call_failed" && c.unchecked && inner.value("reason", std::string()) == "device is offline")
      return recheck(sid);
    // Found there: later "device is offline" answers are the device's own.
    if (t == "calling") c.unchecked.reset();
    std::shared_ptr<Client> caller = c.caller;
    // relayed keeps the note from expiring as pending once a relay is set up on the holding node.
    if (t == "relay_info") c.relayed = true;
    // Final answers end the note before the caller hears them.
    if (t == "rejected" || t == "peer_gone" || t == "call_failed") calls_.erase(call);
    caller->send(inner);
  } else if (k == "up" && c.caller_node == from) {
    // From the caller of a call held here, as if it had come on this node.
    const Json inner = message.value("m", Json());
    if (!inner.is_object()) return;
    std::string t = inner.value("t", std::string());
    if (t == "accept" || t == "reject" || t == "cands" || t == "relay" || t == "bye")
      handle_message(c.caller, inner, now);
  } else if (k == "gone" && c.caller_node == from) {
    std::shared_ptr<Client> caller = c.caller;
    end_calls([&](const Call& other) { return other.caller == caller; }, caller);
  } else if (k == "forget" && c.away == from) {
    calls_.erase(call);
  }
}

void Directory::call_from_node(const std::string& from, const Json& message, Clock::time_point now) {
  const std::string sid = message.value("sid", std::string());
  const Json caller_id = message.value("from", Json());
  const Json callee_id = message.value("to", Json());
  auto fail = [&](const char* reason) {
    shared_->forward(from, {{"k", "down"},
                            {"sid", sid},
                            {"m", {{"t", "call_failed"}, {"reason", reason}}}});
  };
  // Malformed IDs get no answer at all, not even call_failed.
  if (!valid_device_id(caller_id) || !valid_device_id(callee_id)) return;
  auto callee = directory_.find(callee_id.get_ref<const std::string&>());
  if (callee == directory_.end() || callee->second->closing()) return fail("device is offline");
  expire_pending(now);
  // A sid already in use here is refused as busy rather than overwritten.
  if (calls_.size() >= MAX_SESSIONS_TOTAL || calls_.count(sid)) return fail("the server is busy");
  auto caller = std::make_shared<StandIn>(*shared_, from, sid, caller_id.get<std::string>());
  std::shared_ptr<Client> callee_client = callee->second;
  calls_.emplace(sid, Call{caller, callee_client, now, std::nullopt, {}, from, false, {}});
  callee_client->send({{"t", "incoming"},
                       {"sid", sid},
                       {"from", caller_id},
                       {"cands", cands_of(message)}});
  caller->send({{"t", "calling"}, {"sid", sid}, {"to", callee_id}});
}

void Directory::node_lost(const std::string& node) {
  logger.warning("cluster node %s is gone: ending the calls it took part in", node.c_str());
  // With no exception given, every party still connected here is told.
  end_calls([&](const Call& call) { return call.away == node || call.caller_node == node; },
            nullptr);
}

std::vector<std::string> Directory::peer_nodes() const {
  std::vector<std::string> nodes;
  for (const auto& [sid, call] : calls_) {
    // A call involves at most one other node: away on the caller's side, caller_node on the
    // callee's side.
    const std::string& node = call.away.empty() ? call.caller_node : call.away;
    if (!node.empty() && std::find(nodes.begin(), nodes.end(), node) == nodes.end())
      nodes.push_back(node);
  }
  return nodes;
}

void Directory::id_lost(const std::string& id) {
  auto holder = directory_.find(id);
  if (holder == directory_.end()) return;
  std::shared_ptr<Client> old = holder->second;
  logger.info("device %s: another node holds the ID now - closing the connection from %s",
              id.c_str(), old->peer().c_str());
  old->device_id.reset();
  directory_.erase(holder);
  old->close();
}

std::vector<Directory::Held> Directory::held(Clock::time_point now) const {
  std::vector<Held> out;
  out.reserve(directory_.size());
  for (const auto& [id, client] : directory_) {
    if (client->closing()) continue;
    // ttl is what is left of stale_seconds since the device last spoke: with stale_seconds at 90
    // and a device last seen 30 s ago, it is 60. A silent holder's value falls to zero or below,
    // which the renewal lets lapse.
    out.push_back({id, options_.stale_seconds - seconds_between(client->last_seen, now),
                   client->proven_key});
  }
  return out;
}

Call* Directory::find_call(const Json& message, std::string* sid) {
  auto it = message.find("sid");
  if (it == message.end() || !it->is_string()) return nullptr;
  auto call = calls_.find(it->get_ref<const std::string&>());
  if (call == calls_.end()) return nullptr;
  if (sid) *sid = call->first;
  return &call->second;
}

void Directory::expire_pending(Clock::time_point now) {
  int expired = 0;
  for (auto it = calls_.begin(); it != calls_.end();) {
    // A call with a relay slot, or one marked relayed, never expires here. Any other call goes
    // once pending_ttl has passed since it was created.
    if (!it->second.relay_token && !it->second.relayed &&
        now - it->second.created > seconds(options_.pending_ttl)) {
      it = calls_.erase(it);
      ++expired;
    } else {
      ++it;
    }
  }
  if (expired) logger.info("expired %d unanswered session(s)", expired);
}

std::string Directory::fresh_id() const { return generate_id(); }

std::string Directory::fresh_sid() const {
  std::string sid;
  do {
    unsigned char bytes[8];
    // An 8-byte sid is redrawn until it is unused among this node's calls.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a call");
    sid = hex_encode({reinterpret_cast<char*>(bytes), sizeof bytes});
  } while (calls_.count(sid));
  return sid;
}

}  // namespace qvr::server
