// The two call workers, host and viewer, and the path each sets up: punched, or
// through the relay when punching fails.
#include "qvr/session/connection.h"

#include <QCoreApplication>

#include "qvr/base/config.h"
#include "qvr/base/identity.h"
#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "qvr/net/natraversal.h"
#include "qvr/net/signaling.h"
#include "qvr/net/transport.h"
#include "qvr/session/connection_detail.h"
#include "qvr/session/host_session.h"
#include "qvr/session/twofactor.h"
#include "qvr/session/viewer_session.h"

namespace qvr {

namespace {

const Logger logger("qvr.connection");

}  // namespace

using namespace connection_detail;

// ---- calls -----------------------------------------------------------------

void ConnectionManager::on_relay_info(const std::string& sid) {
  {
    std::lock_guard lock(calls_mutex_);
    // Only hosts still on the direct path react; any other relay_info only waits in its slot.
    if (!direct_hosts_.count(sid)) return;
  }
  // Sessions live and die on the application's thread; looking the session
  // up there keeps it from being deleted under us.
  QMetaObject::invokeMethod(
      this, [this, sid] { follow_to_relay(sid); }, Qt::QueuedConnection);
}

void ConnectionManager::follow_to_relay(const std::string& sid) {
  // The caller gave up on the direct path after this side's Link came up:
  // both ends must use the same path, so the host leaves its direct session
  // and follows the caller to the relay.
  HostSession* host = nullptr;
  {
    // Checked again on this thread: the session may have disconnected, or an earlier relay_info
    // may have already moved it.
    std::lock_guard lock(calls_mutex_);
    auto it = direct_hosts_.find(sid);
    if (it == direct_hosts_.end()) return;
    host = static_cast<HostSession*>(it->second);
    direct_hosts_.erase(it);
  }
  logger.info("the caller moved call %s to the relay - leaving the direct path", sid.c_str());
  // The flags and caller are read from the session before it closes, so the relay host keeps the
  // same view-only, unattended and pre-authorized settings.
  const bool unattended = host->unattended();
  const bool pre_authorized = host->pre_authorized();
  const bool view_only = host->watch_only();
  const std::string caller = host->peer_device_id().toStdString();
  {
    // This session's end is not the call's end: no "bye" for it.
    std::lock_guard lock(sessions_mutex_);
    // With an empty sid, the disconnected handler's end_call returns at once, so no "bye" is sent
    // and the call's slot survives for set_up_relay.
    if (auto it = sessions_.find(host); it != sessions_.end()) it->second.clear();
  }
  host->close(QStringLiteral("falling back to relay"));
  // The relay_info that triggered this is already queued in the sid's slot, so set_up_relay finds
  // it at once. The password is read from settings again, and direct is false so the new session
  // is not registered as a direct host.
  spawn("qvr-accept", [this, sid, unattended, pre_authorized, view_only, caller] {
    const std::string password =
        settings_.get_string(unattended ? "unattended_password" : "session_password");
    start_host(sid, set_up_relay(sid, Role::responder, password), caller,
               {view_only, unattended, pre_authorized}, false);
    drop_slot(sid);
  });
}

void ConnectionManager::connect_to(const QString& device_id, const QString& password) {
  const std::string dialled = device_id.toStdString();
  // An ID that does not normalize is dialled as typed; dialled is kept for the messages shown to
  // the person.
  const std::string normalized = normalize_id(dialled).value_or(dialled);
  spawn("qvr-connect", [this, dialled, normalized, pw = password.toStdString()] {
    viewer_worker(dialled, normalized, pw);
  });
}

// A null link means set_up_path or set_up_relay failed and may have recorded the reason under the
// sid.
void ConnectionManager::start_host(const std::string& sid, std::shared_ptr<Link> link,
                                   const std::string& caller, CallFlags flags, bool direct) {
  if (!link) {
    std::string reason = take_error(sid);
    if (reason.empty()) reason = "could not establish a connection";
    logger.info("incoming call from %s failed: %s", caller.c_str(), reason.c_str());
    // Only this side's own finding counts: a caller's "wrong password"
    // message costs it nothing and must not pause anyone.
    if (take_guess(sid) && flags.unattended)
      count_failed_attempt(normalize_id(caller).value_or(std::string()));
    emit session_failed(QStringLiteral("host"), qs(reason));
    end_call(sid);
    return;
  }
  // Built with no parent on the worker thread; adopt_session moves it to the application's thread.
  auto session = std::make_unique<HostSession>(std::move(link), settings_, nullptr, &known_devices_,
                                               qs(normalize_id(caller).value_or(std::string())),
                                               flags.unattended, flags.pre_authorized);
  if (flags.view_only) session->set_watch_only(true);
  connect(session.get(), &HostSession::unattended_paused, this,
          &ConnectionManager::unattended_paused);
  // Registered before adopt_session, so a relay_info arriving afterwards finds the host.
  if (direct) {
    std::lock_guard lock(calls_mutex_);
    direct_hosts_[sid] = session.get();
  }
  adopt_session(std::move(session), sid, QStringLiteral("host"));
}

void ConnectionManager::host_worker(Json incoming) {
  const std::string sid = string_field(incoming, "sid");
  const std::string caller = string_field(incoming, "from");
  CallFlags flags;
  {
    std::lock_guard lock(calls_mutex_);
    // Flags recorded for this sid are used, and the defaults otherwise.
    if (auto it = flags_.find(sid); it != flags_.end()) flags = it->second;
  }
  const std::string password =
      settings_.get_string(flags.unattended ? "unattended_password" : "session_password");
  Connector connector;
  try {
    const auto cands = connector.gather(settings_.get_string("server_host", DEFAULT_SERVER_HOST),
                                        udp_port_.load(), random_token());
    // The "accept" carries this side's candidates, and the incoming message carries the caller's
    // candidates, which are punched next.
    signaling_->send({{"t", "accept"}, {"sid", sid}, {"cands", cands}});
    bool direct = false;
    auto link = set_up_path(sid, incoming, Role::responder, password, connector, &direct);
    start_host(sid, std::move(link), caller, flags, direct);
  } catch (const std::exception& e) {
    // On an exception the connector is closed and the call ended with "bye".
    logger.exception(Level::error, std::current_exception(), "accepting the call failed");
    emit session_failed(QStringLiteral("host"), qs(e.what()));
    connector.close();
    end_call(sid);
  }
  {
    std::lock_guard lock(calls_mutex_);
    // The flags are erased whether the call succeeded or failed.
    flags_.erase(sid);
  }
}

void ConnectionManager::viewer_worker(std::string dialled, std::string normalized,
                                      std::string password) {
  auto failed = [this](const std::string& reason) {
    emit outgoing_state(QStringLiteral("failed"), qs(reason));
  };
  // Returns before any sid exists, so there is nothing to end.
  if (!signaling_->connected()) return failed("not connected to the rendezvous server");
  std::string sid;
  Connector connector;
  try {
    emit outgoing_state(QStringLiteral("gathering"), QStringLiteral("looking up network paths"));
    const auto cands = connector.gather(settings_.get_string("server_host", DEFAULT_SERVER_HOST),
                                        udp_port_.load(), random_token());
    emit outgoing_state(QStringLiteral("calling"), qs("calling " + dialled));
    std::optional<Json> answer;
    {
      // Answers to "connect" carry no tag of their own until "calling"
      // names the call: one call at a time may wait for them.
      std::lock_guard lock(connect_mutex_);
      // Clearing removes stale "calling" and "call_failed" messages. connect_mutex_ covers the
      // send and the wait, so another connect cannot take this answer.
      clear_slot(SHARED_SLOT);
      if (!signaling_->send({{"t", "connect"}, {"to", normalized}, {"cands", cands}}))
        return failed("not connected to the rendezvous server");
      answer = wait_for(SHARED_SLOT, {"calling", "call_failed"}, timings_.server_answer);
    }
    // A timeout and "call_failed" both end the attempt before a sid exists.
    if (!answer || message_type(*answer) == "call_failed") {
      const std::string reason = answer ? string_field(*answer, "reason") : "";
      connector.close();
      return failed(reason.empty() ? "no answer from the server" : reason);
    }
    // From here on, replies arrive in the slot named by this sid.
    sid = string_field(*answer, "sid");
    emit outgoing_state(
        QStringLiteral("ringing"),
        qs("waiting for someone at " + format_id(normalized) + " to approve this connection"));
    // Waits up to callee_answer (120 s by default) for someone at the far end to decide.
    auto reply = wait_for(sid, {"accepted", "rejected", "peer_gone"}, timings_.callee_answer);
    // "rejected", "peer_gone" and a timeout all end the call. Only a timeout gets the longer
    // message; the others use the server's reason or a default.
    if (!reply || message_type(*reply) != "accepted") {
      connector.close();
      end_call(sid);
      if (!reply)
        return failed(format_id(normalized) +
                      " did not answer. Someone there has to approve the first connection from "
                      "this computer - or add this ID to that machine's Allowed IDs list so it "
                      "can accept on its own.");
      const std::string reason = string_field(*reply, "reason");
      drop_slot(sid);
      return failed(reason.empty() ? "the request was declined" : reason);
    }
    emit outgoing_state(QStringLiteral("punching"), QStringLiteral("opening a direct path"));
    // The "accepted" reply carries the host's candidates to punch.
    auto link = set_up_path(sid, *reply, Role::initiator, password, connector);
    if (!link) {
      std::string reason = take_error(sid);
      if (reason.empty()) reason = "could not establish a connection";
      logger.info("call to %s failed: %s", normalized.c_str(), reason.c_str());
      failed(reason);
      emit session_failed(QStringLiteral("viewer"), qs(reason));
      end_call(sid);
    } else {
      auto session = std::make_unique<ViewerSession>(link, settings_, nullptr, &known_devices_,
                                                     qs(normalized));
      adopt_session(std::move(session), sid, QStringLiteral("viewer"));
    }
  } catch (const std::exception& e) {
    logger.exception(Level::error, std::current_exception(), "outgoing connection failed");
    failed(e.what());
    connector.close();
    // sid is still empty if the failure came before "calling".
    if (!sid.empty()) end_call(sid);
  }
  // Also runs after success: the session no longer reads from the slot, and calls to slot(sid)
  // recreate it empty.
  if (!sid.empty()) drop_slot(sid);
}

std::shared_ptr<Link> ConnectionManager::set_up_path(const std::string& sid,
                                                     const Json& remote_message, Role role,
                                                     const std::string& password,
                                                     Connector& connector, bool* direct) {
  const std::string token = session_token(sid);
  const bool initiator = role == Role::initiator;
  // Both ends derive the token from the shared sid and punch for up to timings_.punch seconds.
  auto winner = connector.punch(candidates(remote_message), token, timings_.punch);
  if (winner && !stopping()) {
    // Drains for 0.15 s before the punched socket is handed to the Link.
    connector.drain(0.15);
    auto peer = Endpoint::parse(winner->host + ":" + std::to_string(winner->port));
    if (peer) {
      // release_socket passes the punched socket to the Link, so the connector's later close
      // leaves it alone.
      auto link = std::make_shared<Link>(UdpSocket(connector.release_socket()),
                                         std::make_unique<DirectEncap>(*peer), initiator, password);
      link->start();
      if (link->wait_established(timings_.direct_handshake)) {
        emit outgoing_state(QStringLiteral("connected"),
                            QStringLiteral("direct peer-to-peer connection"));
        if (direct) *direct = true;
        return link;
      }
      // A wrong password ends the call here, with no relay attempt.
      if (link->error() == std::optional<std::string>("wrong password")) {
        set_wrong_password(sid, *link);
        link->close("wrong password");
        connector.close();
        return nullptr;
      }
      logger.info("direct path did not complete the handshake - falling back to the relay");
      link->close("falling back to relay");
      // After a failed direct handshake the Link is closed and there is a 0.4 s pause before the
      // relay is tried.
      sleep_for(0.4);
    }
  }
  // Reached when there is no winner, when the address will not parse, or when the direct handshake
  // failed for a reason other than the password.
  connector.close();
  if (stopping()) return nullptr;
  emit outgoing_state(QStringLiteral("relaying"), QStringLiteral("using the relay server"));
  // Asks the server for relay details; its "relay_info" arrives in this sid's slot.
  signaling_->send({{"t", "relay"}, {"sid", sid}});
  return set_up_relay(sid, role, password);
}

std::shared_ptr<Link> ConnectionManager::set_up_relay(const std::string& sid, Role role,
                                                      const std::string& password) {
  // Fails with a recorded reason if relay_info does not arrive within timings_.relay_info.
  auto info = wait_for(sid, {"relay_info"}, timings_.relay_info);
  if (!info) {
    set_error(sid, "no direct path, and the relay server did not answer");
    return nullptr;
  }
  std::string host = string_field(*info, "host");
  // An empty or wildcard host falls back to the configured server host.
  if (host.empty() || host == "0.0.0.0")
    host = settings_.get_string("server_host", DEFAULT_SERVER_HOST);
  int port = udp_port_.load();
  if (auto it = info->find("port"); it != info->end() && it->is_number_integer())
    port = it->get<int>();
  auto token = hex_decode(string_field(*info, "token"));
  // An undecodable token records no error, so the caller reports its default reason.
  if (!token) return nullptr;
  auto relay = Endpoint::parse(host + ":" + std::to_string(port));
  // A host name that Endpoint::parse rejects is resolved to IPv4 and tried again.
  if (!relay)
    if (auto resolved = resolve_ipv4(host))
      relay = Endpoint::parse(*resolved + ":" + std::to_string(port));
  if (!relay) {
    set_error(sid, "could not resolve the relay server " + host);
    return nullptr;
  }
  Connector fresh;
  // The role goes out as a byte: initiator 0, responder 1.
  auto encap = std::make_unique<RelayEncap>(*relay, *token, static_cast<std::uint8_t>(role));
  const std::string header = encap->header();
  UdpSocket sock(fresh.release_socket());
  // The header is sent three times, 50 ms apart (two sleeps, about 0.1 s), before the Link starts
  // on the socket.
  for (int i = 0; i < 3; ++i) {
    sock.send_to(*relay, header);
    if (i < 2) sleep_for(0.05);
  }
  auto link =
      std::make_shared<Link>(std::move(sock), std::move(encap), role == Role::initiator, password);
  link->start();
  if (link->wait_established(timings_.relay_handshake)) {
    emit outgoing_state(QStringLiteral("connected"), QStringLiteral("connected through the relay"));
    return link;
  }
  const auto error = link->error();
  // A wrong password is recorded for start_host to count. The close reason is the Link's own
  // error, or "relay handshake failed" when there is none.
  if (error == std::optional<std::string>("wrong password")) set_wrong_password(sid, *link);
  link->close(error.value_or("relay handshake failed"));
  return nullptr;
}

void ConnectionManager::adopt_session(std::unique_ptr<PeerSession> owned, const std::string& sid,
                                      const QString& role) {
  // Ownership passes to sessions_ and to Qt parenting; the destructor deletes any session left
  // without this object as its parent.
  PeerSession* session = owned.release();
  {
    std::lock_guard lock(sessions_mutex_);
    // Entered before finish runs, so stop() and sessions() see the session at once.
    sessions_[session] = sid;
  }
  // Sessions are built on short-lived worker threads without an event loop;
  // queued signals are delivered on the owner's thread, so they must belong
  // to the application's thread before anyone connects to them.
  if (auto* app = QCoreApplication::instance(); app && session->thread() != app->thread())
    session->moveToThread(app->thread());
  // With an application, finish runs queued on this object's thread; without one, it runs
  // immediately on the calling thread.
  auto finish = [this, session, role] {
    session->setParent(this);
    connect(session, &PeerSession::disconnected, this, [this, session] {
      std::string sid;
      {
        std::lock_guard lock(sessions_mutex_);
        auto it = sessions_.find(session);
        // A session that is no longer in the map has already been handled.
        if (it == sessions_.end()) return;
        sid = it->second;
        sessions_.erase(it);
      }
      {
        std::lock_guard lock(calls_mutex_);
        // Removed only if it is still this session, so an entry registered for the same sid by
        // another session is left alone.
        if (auto it = direct_hosts_.find(sid); it != direct_hosts_.end() && it->second == session)
          direct_hosts_.erase(it);
      }
      // An empty sid, set by follow_to_relay, makes this a no-op.
      end_call(sid);
      session->deleteLater();
    });
    // Receivers connect to the session from this signal; starting it only
    // afterwards keeps them from missing its first signals.
    emit session_started(session, role);
    // Started only after session_started has been emitted.
    session->start();
  };
  if (QCoreApplication::instance())
    QMetaObject::invokeMethod(this, finish, Qt::QueuedConnection);
  else
    finish();
}

}  // namespace qvr
