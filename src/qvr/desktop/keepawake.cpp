/*
 * Holds the machine awake while a visitor is connected: one hold against sleep and idle action,
 * another against the screen saver, each produced by an opener and owned by a unique_ptr, so
 * dropping the pointer releases it.
 */
#include "qvr/desktop/keepawake.h"

#include <exception>

#include "qvr/base/log.h"

namespace qvr {
namespace {

const Logger logger("qvr.wakeup");

const char* const WHY = "Someone is connected to this machine through Quelvar";

}  // namespace

SleepBlocker::SleepBlocker()
    : SleepBlocker([] { return platform::inhibit_logind("idle:sleep", WHY); },
                   [] { return platform::suspend_screen_saver(); }) {}

SleepBlocker::SleepBlocker(Opener machine, Opener display)
    : open_machine_(std::move(machine)), open_display_(std::move(display)) {}

SleepBlocker::~SleepBlocker() { stop(); }

bool SleepBlocker::start(bool keep_display_on) {
  try {
    // The machine hold is taken once and kept over later starts; a missing opener leaves it
    // absent.
    if (!machine_ && open_machine_) machine_ = open_machine_();
    if (!keep_display_on)
      display_.reset();
    else if (!display_ && open_display_)
      display_ = open_display_();
  } catch (const std::exception&) {
    // A throwing opener does not fail start on its own: it reports success while either hold
    // exists.
    logger.exception(Level::warning, std::current_exception(),
                     "could not request that the machine stay awake");
  }
  if (!active()) {
    logger.warning("could not request that the machine stay awake");
    return false;
  }
  logger.info("sleep prevention active (display_on=%s, sleep held=%s)",
              display_ ? "true" : "false", machine_ ? "true" : "false");
  return true;
}

void SleepBlocker::stop() {
  if (!active()) return;
  // Closing what holds the locks releases them; nothing can refuse it.
  display_.reset();
  machine_.reset();
  logger.info("sleep prevention released");
}

}  // namespace qvr
