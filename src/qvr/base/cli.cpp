/*
 * Decides which role a start runs and turns a client's arguments into options. pick_role reads the
 * raw list first, parse_client_options reads a client's list through the shared option parser, and
 * apply_client_options writes the results into the settings, settles the identity and saves.
 */
#include "qvr/base/cli.h"

#include <algorithm>
#include <array>

#include "qvr/base/config.h"
#include "qvr/base/identity.h"
#include "qvr/base/options.h"

namespace qvr {
namespace {

// Any one of these anywhere in the list makes the start a helper, unless --run-server is also
// present, because that is checked first.
constexpr std::array<const char*, 6> HELPER_FLAGS = {"--worker",          "--service",
                                                     "--service-install", "--service-remove",
                                                     "--service-start",   "--service-stop"};

bool contains(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

constexpr std::array<OptionSpec, 8> OPTIONS = {{
    {"--server", nullptr, "SERVER", "rendezvous server host"},
    {"--tcp", nullptr, "TCP", "signaling port"},
    {"--udp", nullptr, "UDP", "STUN / relay port"},
    {"--id", nullptr, "ID", "ask the server for this 9-digit ID"},
    {"--settings", nullptr, "SETTINGS", "path to an alternative settings file"},
    {"--verbose", "-v", nullptr, nullptr},
    {"--run-server", nullptr, nullptr, "run the rendezvous server instead of the client"},
    {"--minimized", nullptr, nullptr,
     "start hidden in the system tray (for an unattended host started with the desktop session)"},
}};

const OptionParser PARSER("quelvar", "Quelvar remote desktop client", OPTIONS);

}  // namespace

RoleChoice pick_role(const std::vector<std::string>& args) {
  // Only the first --run-server is removed, so {--worker, --run-server, -v} gives the server
  // {--worker, -v}.
  if (auto it = std::find(args.begin(), args.end(), "--run-server"); it != args.end()) {
    std::vector<std::string> rest(args.begin(), it);
    rest.insert(rest.end(), it + 1, args.end());
    return {Role::server, std::move(rest)};
  }
  for (const char* flag : HELPER_FLAGS)
    if (contains(args, flag))
      return {Role::helper, args, contains(args, "-v") || contains(args, "--verbose")};
  return {Role::client, args};
}

std::string client_usage() { return PARSER.usage(); }

ClientParse parse_client_options(const std::vector<std::string>& args) {
  ClientOptions opts;
  // The callback returns an empty string to accept a value, or an error text for it; a port that
  // is not an int is refused, e.g. --tcp abc gives "argument --tcp: invalid int value: 'abc'".
  OptionsEnd end = PARSER.parse(args, [&](const std::string& name, const std::string& value) {
    if (name == "--tcp" || name == "--udp") {
      auto number = parse_int(value);
      if (!number) return "argument " + name + ": invalid int value: '" + value + "'";
      (name == "--tcp" ? opts.tcp : opts.udp) = *number;
    } else if (name == "--server") {
      opts.server = value;
    } else if (name == "--id") {
      opts.id = value;
    } else if (name == "--settings") {
      opts.settings = value;
    } else if (name == "--verbose") {
      opts.verbose = true;
    } else if (name == "--minimized") {
      opts.minimized = true;
    }  // --run-server only reaches here when listed in the help
    return std::string();
  });
  // When help was shown or the line was refused, the parser's text and exit code are passed on and
  // no options are given.
  if (!end.proceed) return {std::nullopt, end.output, end.exit_code};
  return {opts, {}, 0};
}

std::pair<std::string, std::string> apply_client_options(Settings& settings,
                                                         const ClientOptions& options) {
  if (options.server) settings.set("server_host", *options.server);
  // A port of 0 counts as not given, so --tcp 0 leaves the stored port unchanged.
  if (options.tcp) settings.set("server_tcp", options.tcp);
  if (options.udp) settings.set("server_udp", options.udp);
  std::pair<std::string, std::string> identity;
  // When --id is absent or normalize_id yields nothing, the else branch runs as if no ID had been
  // asked for; the result of write_machine_id is not checked.
  if (auto fixed = options.id ? normalize_id(*options.id) : std::nullopt) {
    settings.set("my_id", *fixed);
    write_machine_id(*fixed);
    identity = ensure_identity(settings, false);
  } else {
    // Only the machine's own settings file shares the machine-wide ID; a
    // separate settings file is a separate desk.
    identity = ensure_identity(settings, !options.settings.has_value());
  }
  settings.save();
  return identity;
}

}  // namespace qvr
