// The lock-screen helper as a systemd system unit: its status and the four
// management commands, each one systemctl run with a fixed argument vector.
// The settings tab shows the status; `quelvar --service-*` (through pkexec)
// runs the commands.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qvr/platform/process.h"

namespace qvr {

inline constexpr const char* HELPER_UNIT = "quelvar-helper.service";

using CommandRunner = std::function<platform::CommandResult(const std::vector<std::string>&)>;

// systemctl's path when systemd runs this machine, "" otherwise.
std::string systemctl_path();

// The systemctl arguments (after the program) of "install", "remove",
// "start" or "stop"; none for anything else.
std::optional<std::vector<std::string>> helper_command(const std::string& command);

// "running", "stopped", "not installed" or "unsupported" (no systemd).
std::string helper_status(const CommandRunner& run = platform::run_command,
                          const std::string& systemctl = systemctl_path());

// 0 on success, 1 when systemctl failed, 2 for an unknown command.
int manage_helper(const std::string& command, const CommandRunner& run = platform::run_command,
                  const std::string& systemctl = systemctl_path());

}  // namespace qvr
