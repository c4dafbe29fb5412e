// Every "qvr-" thread starts here: it gets its name (cut to the kernel's 15
// characters, the log keeps the whole name) and nothing escapes it unlogged.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace qvr {

std::thread start_thread(std::string name, std::function<void()> body);

// The name given to start_thread, or "MainThread" elsewhere.
const std::string& current_thread_name();

// Joins when joinable and not the calling thread itself (an owner stopping
// from inside its own thread must not deadlock); true when it joined.
bool join_thread(std::thread& thread);

}  // namespace qvr
