// The half of the directory that takes part in a cluster: calls whose two
// ends are connected to different nodes, and the IDs other nodes take over.
#include <algorithm>

#include "qvr/base/log.h"
#include "server/directory.h"

namespace qvr::server {
namespace {

const Logger logger("qvr.server");

// The caller of a call whose callee is on this node, as this node sees it
// when the caller is connected to another node: what it is sent goes there.
class StandIn final : public Client {
 public:
  // The label passed to Client names the caller's device and the node it is connected to.
  StandIn(SharedDirectory& shared, std::string node, std::string sid, const std::string& device)
      : Client("device " + device + " on node " + node),
        shared_(shared),
        node_(std::move(node)),
        sid_(std::move(sid)) {}
  void send(const Json& message) override {
    // Each message for the caller goes to its node as a "down" note carrying the call's sid, and
    // that node hands the inner message to the caller connected there.
    shared_.forward(node_, {{"k", "down"}, {"sid", sid_}, {"m", message}});
  }
  // There is no local connection behind this client, so closing it here has nothing to end; the
  // caller's own node owns the real connection.
  void close() override {}
  bool closing() const override { return false; }

 private:
  SharedDirectory& shared_;
  std::string node_;
  std::string sid_;
};

// Only a string of exactly 16 lowercase hex digits passes: "00ff00ff00ff00ff" does, while
// "00FF00FF00FF00FF" and a 15-digit string do not.
bool valid_sid(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// Returns true when the message was sent on to the node holding the call. That needs one of the
// five types, a string sid, a call that is held elsewhere (away is set), and the sender being that
// call's caller. Any other message returns false and is left to the caller of this method.
bool Directory::forward_for_note(const std::shared_ptr<Client>& client, const std::string& type,
                                 const Json& message) {
  if (type != "accept" && type != "reject" && type != "cands" && type != "relay" && type != "bye")
    return false;
  auto sid = message.find("sid");
  if (sid == message.end() || !sid->is_string()) return false;
  auto call = calls_.find(sid->get_ref<const std::string&>());
  if (call == calls_.end() || call->second.away.empty() || call->second.caller != client)
    return false;
  // Only what the node holding the call needs; the rest stays here.
  Json passed = {{"t", type}, {"sid", call->first}};
  // Of the message's own fields, only the candidate list is passed on.
  if (type == "cands") passed["cands"] = cands_of(message);
  shared_->forward(call->second.away, {{"k", "up"}, {"sid", call->first}, {"m", passed}});
  // A bye ends this node's record of the call; the holding node is told through the forwarded
  // note.
  if (type == "bye") calls_.erase(call);
  return true;
}

void Directory::on_node_message(const std::string& from, const Json& message,
                                Clock::time_point now) {
  // Messages from other nodes are checked before use: they need a string kind and a well-formed
  // sid, or they are dropped without an answer.
  if (!message.is_object()) return;
  const Json kind = message.value("k", Json());
  const Json sid_value = message.value("sid", Json());
  if (!kind.is_string() || !valid_sid(sid_value)) return;
  const std::string& k = kind.get_ref<const std::string&>();
  const std::string& sid = sid_value.get_ref<const std::string&>();
  // A new call has no record here yet, so it is handled before the lookup by sid.
  if (k == "call") return call_from_node(from, message, now);
  auto call = calls_.find(sid);
  if (call == calls_.end()) return;
  Call& c = call->second;
  // Each kind is accepted only from the node its record names: "down" and "forget" from the
  // holding node, "up" and "gone" from the caller's node.
  if (k == "down" && c.away == from) {
    // To the caller of a call held by the node that sent it.
    const Json inner = message.value("m", Json());
    if (!inner.is_object()) return;
    std::string t = inner.value("t", std::string());
    // While the call is unchecked, an offline answer from the holding node goes to recheck instead
    // of reaching the caller.
    if (t == "call_failed" && c.unchecked && inner.value("reason", std::string()) == "device is offline")
      return recheck(sid);
    // Found there: later "device is offline" answers are the device's own.
    if (t == "calling") c.unchecked.reset();
    // The caller is copied first because the erase below destroys the Call that holds it.
    std::shared_ptr<Client> caller = c.caller;
    if (t == "relay_info") c.relayed = true;
    // These replies end the call, so this node's record of it goes.
    if (t == "rejected" || t == "peer_gone" || t == "call_failed") calls_.erase(call);
    caller->send(inner);
  } else if (k == "up" && c.caller_node == from) {
    // From the caller of a call held here, as if it had come on this node.
    const Json inner = message.value("m", Json());
    if (!inner.is_object()) return;
    std::string t = inner.value("t", std::string());
    // Only the five types forward_for_note sends are replayed, as if the caller had sent them on
    // this node; anything else is dropped.
    if (t == "accept" || t == "reject" || t == "cands" || t == "relay" || t == "bye")
      handle_message(c.caller, inner, now);
  } else if (k == "gone" && c.caller_node == from) {
    // Copied because end_calls may erase this call while its predicate still compares against the
    // caller.
    std::shared_ptr<Client> caller = c.caller;
    end_calls([&](const Call& other) { return other.caller == caller; }, caller);
  } else if (k == "forget" && c.away == from) {
    // The holding node has dropped the call; the record is removed without telling the caller.
    calls_.erase(call);
  }
}

void Directory::call_from_node(const std::string& from, const Json& message, Clock::time_point now) {
  const std::string sid = message.value("sid", std::string());
  const Json caller_id = message.value("from", Json());
  const Json callee_id = message.value("to", Json());
  // A failure goes back to the asking node as a "down" note, which that node hands to its local
  // caller.
  auto fail = [&](const char* reason) {
    shared_->forward(from, {{"k", "down"},
                            {"sid", sid},
                            {"m", {{"t", "call_failed"}, {"reason", reason}}}});
  };
  // Bad device IDs get no answer at all.
  if (!valid_device_id(caller_id) || !valid_device_id(callee_id)) return;
  auto callee = directory_.find(callee_id.get_ref<const std::string&>());
  if (callee == directory_.end() || callee->second->closing()) return fail("device is offline");
  // Expired pending calls are cleared before the capacity check so they do not count against
  // MAX_SESSIONS_TOTAL.
  expire_pending(now);
  // A sid already in use is refused just as a full table is.
  if (calls_.size() >= MAX_SESSIONS_TOTAL || calls_.count(sid)) return fail("the server is busy");
  auto caller = std::make_shared<StandIn>(*shared_, from, sid, caller_id.get<std::string>());
  std::shared_ptr<Client> callee_client = callee->second;
  calls_.emplace(sid, Call{caller, callee_client, now, std::nullopt, {}, from, false, {}});
  callee_client->send({{"t", "incoming"},
                       {"sid", sid},
                       {"from", caller_id},
                       {"cands", cands_of(message)}});
  // This "calling" reply reaches the asking node as a "down" note, which clears its unchecked
  // state.
  caller->send({{"t", "calling"}, {"sid", sid}, {"to", callee_id}});
}

void Directory::node_lost(const std::string& node) {
  logger.warning("cluster node %s is gone: ending the calls it took part in", node.c_str());
  // Calls held on the lost node and calls whose caller was connected there are both ended.
  end_calls([&](const Call& call) { return call.away == node || call.caller_node == node; },
            nullptr);
}

// Lists each node that some call here depends on, once each, in the order calls_ yields them: the
// holding node if the call is held elsewhere, else the caller's node.
std::vector<std::string> Directory::peer_nodes() const {
  std::vector<std::string> nodes;
  for (const auto& [sid, call] : calls_) {
    const std::string& node = call.away.empty() ? call.caller_node : call.away;
    if (!node.empty() && std::find(nodes.begin(), nodes.end(), node) == nodes.end())
      nodes.push_back(node);
  }
  return nodes;
}

// Does nothing if this node does not hold the ID. Otherwise the local connection gives up the ID,
// leaves the directory and is closed.
void Directory::id_lost(const std::string& id) {
  auto holder = directory_.find(id);
  if (holder == directory_.end()) return;
  std::shared_ptr<Client> old = holder->second;
  logger.info("device %s: another node holds the ID now - closing the connection from %s",
              id.c_str(), old->peer().c_str());
  // The device_id is cleared before close so the closing connection no longer carries the ID.
  old->device_id.reset();
  directory_.erase(holder);
  old->close();
}

// Reports each ID held by an open connection, with the seconds left before it counts as stale.
// With stale_seconds 45 and last_seen 10 s ago, the value is 35; a client silent for longer than
// stale_seconds gives a negative value.
std::vector<Directory::Held> Directory::held(Clock::time_point now) const {
  std::vector<Held> out;
  out.reserve(directory_.size());
  for (const auto& [id, client] : directory_) {
    if (client->closing()) continue;
    out.push_back({id, options_.stale_seconds - seconds_between(client->last_seen, now),
                   client->proven_key});
  }
  return out;
}

}  // namespace qvr::server
