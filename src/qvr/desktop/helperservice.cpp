/*
 * Reads the status of the helper's systemd unit and runs its management commands, both through a
 * caller-supplied command runner and systemctl path, so the system need not be touched to exercise
 * them. helper_command turns a command name into fixed systemctl arguments, manage_helper prefixes
 * the systemctl path and maps the outcome to an exit code, and helper_status parses the key=value
 * output of `systemctl show`.
 */
#include "qvr/desktop/helperservice.h"

#include <unistd.h>

#include <map>
#include <sstream>

#include "qvr/base/log.h"

namespace qvr {
namespace {

const Logger logger("qvr.service");

}  // namespace

std::string systemctl_path() {
  // This directory exists only when systemd is the running init; without it the empty path makes
  // status "unsupported" and every command return 1.
  if (access("/run/systemd/system", F_OK) != 0) return {};
  for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

std::optional<std::vector<std::string>> helper_command(const std::string& command) {
  if (command == "install") return std::vector<std::string>{"enable", "--now", HELPER_UNIT};
  if (command == "remove") return std::vector<std::string>{"disable", "--now", HELPER_UNIT};
  if (command == "start") return std::vector<std::string>{"start", HELPER_UNIT};
  if (command == "stop") return std::vector<std::string>{"stop", HELPER_UNIT};
  return std::nullopt;
}

std::string helper_status(const CommandRunner& run, const std::string& systemctl) {
  if (systemctl.empty()) return "unsupported";
  const auto result = run({systemctl, "show", "--property=LoadState",
                           "--property=UnitFileState", "--property=ActiveState", HELPER_UNIT});
  if (result.exit_code != 0) return "not installed";
  std::map<std::string, std::string> values;
  std::istringstream lines(result.output);
  // Each line is split at its first '=', so "ActiveState=active" gives values["ActiveState"] =
  // "active" and a value containing '=' stays whole; lines without '=' are skipped.
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // A unit the package put there but nobody enabled is not installed as a
  // helper: it would not start at boot.
  if (values["LoadState"] != "loaded" || values["UnitFileState"] != "enabled")
    return "not installed";
  // Any other ActiveState, such as "failed" or "activating", reads as stopped; a property missing
  // from the output reads as "" through operator[].
  return values["ActiveState"] == "active" ? "running" : "stopped";
}

int manage_helper(const std::string& command, const CommandRunner& run,
                  const std::string& systemctl) {
  const auto args = helper_command(command);
  if (!args) {
    // The name is cut to 64 characters so that an arbitrary argument cannot fill the log.
    logger.error("unknown service command '%s'", command.substr(0, 64).c_str());
    return 2;
  }
  if (systemctl.empty()) {
    logger.error("could not %s %s: systemd does not run this machine", command.c_str(),
                 HELPER_UNIT);
    return 1;
  }
  std::vector<std::string> argv{systemctl};
  argv.insert(argv.end(), args->begin(), args->end());
  const auto result = run(argv);
  if (result.exit_code != 0) {
    logger.error("could not %s %s: systemctl exited with %d", command.c_str(), HELPER_UNIT,
                 result.exit_code);
    return 1;
  }
  // Start and stop succeed silently; only install and remove log on success.
  if (command == "install") logger.info("%s installed and started", HELPER_UNIT);
  if (command == "remove") logger.info("%s removed", HELPER_UNIT);
  return 0;
}

}  // namespace qvr
