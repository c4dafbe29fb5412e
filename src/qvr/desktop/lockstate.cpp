/*
 * Tells whether this session is locked and whether its display has the seat. The first primary
 * opener that yields a source is used; the extra source is asked only while the primary reports
 * unlocked and in front. state() caches readings for REFRESH and logs changes, and read_locked
 * replaces a vanished primary at most once per REOPEN, all under one mutex.
 */
#include "qvr/desktop/lockstate.h"

#include <algorithm>
#include <cctype>

#include "qvr/base/log.h"

namespace qvr {
namespace {

const Logger logger("qvr.desktop");

using Clock = std::chrono::steady_clock;

}  // namespace

bool is_locked_desktop(std::string_view name) {
  constexpr std::string_view plain = "default";
  // std::equal with both ranges also compares lengths, so "DEFAULT" is unlocked while "Defaults"
  // or "" is locked.
  return !std::equal(name.begin(), name.end(), plain.begin(), plain.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

std::string DesktopState::name() const {
  if (!here) return {};
  return locked ? DESKTOP_LOCKER : DESKTOP_DEFAULT;
}

DesktopLock::DesktopLock()
    : DesktopLock({platform::open_logind_lock_source, platform::open_screensaver_lock_source},
                  platform::open_grab_lock_source) {}

DesktopLock::DesktopLock(std::vector<Opener> primary, Opener extra)
    : primary_openers_(std::move(primary)), extra_opener_(std::move(extra)) {}

DesktopLock::~DesktopLock() = default;

void DesktopLock::open_locked() {
  opened_ = true;
  opened_at_ = Clock::now();
  for (const auto& open : primary_openers_) {
    // The loop stops at the first source that opens; later openers are not tried.
    if ((primary_ = open())) break;
  }
  // A dropped extra source comes back only when open_locked runs again.
  if (!extra_ && extra_opener_) extra_ = extra_opener_();
  logger.info("lock state from %s%s", primary_ ? primary_->name() : "no session service",
              extra_ ? (std::string(" and a locker's ") + extra_->name()).c_str() : "");
}

DesktopState DesktopLock::read_locked() {
  // A source that stopped answering is replaced, though not on every round
  // while nothing answers.
  if (!opened_ || (!primary_ && Clock::now() - opened_at_ >= REOPEN)) open_locked();
  DesktopState state;
  // With no primary the defaults stand: unlocked, in front, no source.
  if (primary_) {
    if (const auto reading = primary_->read()) {
      state.locked = reading->locked;
      state.here = reading->active;
      state.source = primary_->name();
    } else {
      logger.info("%s stopped answering about the lock state", primary_->name());
      primary_.reset();
      // Resetting opened_at_ starts the REOPEN wait at the failure.
      opened_at_ = Clock::now();
    }
  }
  // The extra source can only add a lock, never lift one or change who is in front.
  if (!state.locked && state.here && extra_) {
    if (const auto reading = extra_->read()) {
      if (reading->locked) {
        state.locked = true;
        state.source = extra_->name();
      }
    } else {
      extra_.reset();
    }
  }
  return state;
}

DesktopState DesktopLock::state() {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  // A reading at 0 ms answers a call at 200 ms from cache; a call at 250 ms reads again.
  if (read_once_ && now - read_at_ < REFRESH) return last_;
  const DesktopState state = read_locked();
  read_at_ = Clock::now();
  if (!read_once_ || state.locked != last_.locked || state.here != last_.here) {
    if (!state.here) {
      logger.info("another display has the seat (seen by %s)", state.source.c_str());
    } else if (state.locked) {
      logger.info("the desktop is locked (seen by %s)", state.source.c_str());
    } else if (read_once_) {
      logger.info("the desktop is unlocked");
    }
  }
  read_once_ = true;
  last_ = state;
  return state;
}

}  // namespace qvr
