/*
 * Starts named threads whose escaping exceptions are logged at critical level instead of ending
 * the process.
 */
#include "qvr/base/threads.h"

#include <pthread.h>

#include "qvr/base/log.h"

namespace qvr {
namespace {
// Any thread not started through start_thread reports this name.
thread_local std::string t_name = "MainThread";
}

const std::string& current_thread_name() { return t_name; }

std::thread start_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    t_name = name;
    // The OS thread name is cut to 15 characters; t_name keeps the whole name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      body();
    } catch (...) {
      // After logging, the exception is swallowed and the thread ends normally.
      Logger("qvr").exception(Level::critical, std::current_exception(),
                              "unhandled exception in thread %s", name.c_str());
    }
  });
}

bool join_thread(std::thread& thread) {
  // A thread joining itself is refused, since that join would fail.
  if (!thread.joinable() || thread.get_id() == std::this_thread::get_id()) return false;
  thread.join();
  return true;
}

}  // namespace qvr
