// Incoming calls: whether one may skip the prompt, and the person's answer.
#include "qvr/session/connection.h"

#include "qvr/base/config.h"
#include "qvr/base/identity.h"
#include "qvr/base/log.h"
#include "qvr/net/signaling.h"
#include "qvr/session/connection_detail.h"
#include "qvr/session/twofactor.h"

namespace qvr {

namespace {

const Logger logger("qvr.connection");

}  // namespace

using namespace connection_detail;

// Unattended access counts as ready only when all four checks pass: the switch is on, the password
// after trimmed() has at least MIN_UNATTENDED_PASSWORD characters, the TOTP requirement is on
// (unset counts as on) and a TOTP secret is stored.
bool unattended_ready(const Settings& settings) {
  return settings.get_bool("allow_unattended", false) &&
         trimmed(settings.get_string("unattended_password")).size() >= MIN_UNATTENDED_PASSWORD &&
         settings.get_bool("require_totp_unattended", true) &&
         !settings.get_string("totp_secret").empty();
}

// The caller ID must normalize, or the answer is false. A paired device is accepted before the
// Allowed IDs list is looked at. Any other caller must appear, in normalized form, in allowed_ids.
bool may_accept_unattended(const Settings& settings, const KnownDevices& known,
                           std::string_view caller_id) {
  auto caller = normalize_id(caller_id);
  if (!caller) return false;
  if (known.is_paired(*caller)) return true;
  const auto list = allowed_ids(settings);
  return std::find(list.begin(), list.end(), *caller) != list.end();
}

// Builds the log text for why a call needs approval. With ready true, only the caller can be the
// cause, so the text names the Allowed IDs list. Otherwise each missing requirement is joined with
// " and ". For example, a 10-character password and no TOTP secret give "...missing an unattended
// password of at least 14 characters and two-factor authentication".
std::string approval_reason(const Settings& settings, bool ready) {
  if (!settings.get_bool("allow_unattended", false)) return "unattended access is off";
  if (ready)
    return "unattended access is on, but this ID is not on the Allowed IDs list, which names "
           "the only callers that may skip this prompt";
  std::vector<std::string> missing;
  if (trimmed(settings.get_string("unattended_password")).size() < MIN_UNATTENDED_PASSWORD)
    missing.emplace_back("an unattended password of at least 14 characters");
  if (!settings.get_bool("require_totp_unattended", true) ||
      settings.get_string("totp_secret").empty())
    missing.emplace_back("two-factor authentication");
  std::string reason = "unattended access is incomplete - missing ";
  for (size_t i = 0; i < missing.size(); ++i) reason += (i ? " and " : "") + missing[i];
  return reason;
}

// Ends in one of three ways: refuse, accept unattended, or ask the person at the machine. A
// message without a sid is dropped silently, because no reject could be addressed to it. A missing
// "from" is handled and logged as "?".
void ConnectionManager::on_incoming(const Json& message) {
  const std::string sid = string_field(message, "sid");
  const std::string from = string_field(message, "from");
  const std::string caller = from.empty() ? std::string("?") : from;
  if (sid.empty()) return;
  // A refused caller gets a reject and never enters pending_, so a later accept_incoming for its
  // sid does nothing.
  if (!is_allowed(settings_, caller)) {
    logger.info("refusing an incoming call from %s: not in the allowed list", caller.c_str());
    signaling_->send({{"t", "reject"}, {"sid", sid}, {"reason", "not permitted by this machine"}});
    emit incoming_refused(qs(caller));
    return;
  }
  {
    // The message must be in pending_ before either outcome below, because accept_incoming looks
    // it up by sid. calls_mutex_ also guards pending_ in accept_incoming and reject_incoming.
    std::lock_guard lock(calls_mutex_);
    pending_[sid] = message;
  }
  const bool ready = unattended_ready(settings_);
  if (ready && may_accept_unattended(settings_, known_devices_, caller)) {
    // paused_for is in seconds. A positive value holds back automatic acceptance, and std::ceil
    // rounds it up for the log, so 0.2 seconds shows as 1.
    const double paused = twofactor::UnattendedGuard::instance().paused_for(
        normalize_id(caller).value_or(std::string("?")));
    if (paused <= 0) {
      logger.info(
          "incoming call from %s accepted unattended: it still needs the unattended "
          "password and a one-time code",
          caller.c_str());
      // This call passes view_only false, unattended true and pre_authorized true. It only starts
      // the host worker; the log notes that the password and code are still required.
      accept_incoming(qs(sid), false, true, true);
      return;
    }
    // Someone may be guessing: the person at the machine can still let the
    // caller in, but nothing opens by itself.
    logger.warning(
        "incoming call from %s needs approval here: unattended access is paused for "
        "%d more second(s) after repeated failures",
        caller.c_str(), static_cast<int>(std::ceil(paused)));
    emit incoming_request(qs(sid), qs(caller));
    return;
  }
  logger.info("incoming call from %s needs approval here: %s", caller.c_str(),
              approval_reason(settings_, ready).c_str());
  emit incoming_request(qs(sid), qs(caller));
}



// The message is taken out of pending_ and the three flags are recorded under the same lock. A
// second accept, or a reject that races this one, therefore finds nothing and returns. The host
// worker gets its own moved copy of the message through spawn.
void ConnectionManager::accept_incoming(const QString& sid_text, bool view_only, bool unattended,
                                        bool pre_authorized) {
  const std::string sid = sid_text.toStdString();
  Json message;
  {
    std::lock_guard lock(calls_mutex_);
    auto it = pending_.find(sid);
    if (it == pending_.end()) return;
    message = std::move(it->second);
    pending_.erase(it);
    flags_[sid] = {view_only, unattended, pre_authorized};
  }
  spawn("qvr-accept", [this, message = std::move(message)] { host_worker(message); });
}

// Clears both the pending message and any recorded flags. The reject is sent even when the sid was
// not pending.
void ConnectionManager::reject_incoming(const QString& sid_text, const QString& reason) {
  const std::string sid = sid_text.toStdString();
  {
    std::lock_guard lock(calls_mutex_);
    pending_.erase(sid);
    flags_.erase(sid);
  }
  signaling_->send({{"t", "reject"}, {"sid", sid}, {"reason", reason.toStdString()}});
}

}  // namespace qvr
