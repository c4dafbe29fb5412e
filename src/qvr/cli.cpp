/*
 * Picks the process role from the raw arguments and parses the client's options into
 * ClientOptions, following argparse's wording and layout. pick_role only looks for marker flags.
 * parse_client_options handles the rest with its own option table, usage text and error messages.
 * apply_client_options writes the given server fields and any fixed ID into the settings, settles
 * the identity through ensure_identity and saves.
 */
#include "qvr/cli.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "qvr/config.h"
#include "qvr/identity.h"

namespace qvr {
namespace {

// Any of these flags, anywhere in the arguments, selects the helper role.
constexpr std::array<const char*, 6> HELPER_FLAGS = {"--worker",          "--service",
                                                     "--service-install", "--service-remove",
                                                     "--service-start",   "--service-stop"};

bool contains(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

struct OptionSpec {
  const char* long_name;
  const char* short_name;  // or nullptr
  const char* metavar;     // nullptr for a flag
  const char* help;        // nullptr: listed without a help text
};

constexpr std::array<OptionSpec, 8> OPTIONS = {{
    {"--server", nullptr, "SERVER", "rendezvous server host"},
    {"--tcp", nullptr, "TCP", "signaling port"},
    {"--udp", nullptr, "UDP", "STUN / relay port"},
    {"--id", nullptr, "ID", "ask the server for this 9-digit ID"},
    {"--settings", nullptr, "SETTINGS", "path to an alternative settings file"},
    {"--verbose", "-v", nullptr, nullptr},
    {"--run-server", nullptr, nullptr, "run the rendezvous server instead of the client"},
    {"--minimized", nullptr, nullptr,
     "start hidden in the system tray (for an unattended host launched at Windows startup)"},
}};

// Parses the whole text as an integer. Trailing characters, an empty text and overflow give
// nullopt.
std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string short_usage() {
  std::string line = "usage: quelvar [-h]";
  for (const auto& o : OPTIONS) {
    line += " [";
    line += o.short_name ? o.short_name : o.long_name;
    if (o.metavar) line += std::string(" ") + o.metavar;
    line += "]";
  }
  return line + "\n";
}

ClientParse error(const std::string& message) {
  return {std::nullopt, short_usage() + "quelvar: error: " + message + "\n", 2};
}

}  // namespace

RoleChoice pick_role(const std::vector<std::string>& args) {
  // --run-server is checked first, so it wins over helper flags. Only its first occurrence is
  // removed: ["--run-server", "--tcp", "21116"] gives the server ["--tcp", "21116"].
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

std::string client_usage() {
  std::string text = short_usage() + "\nQuelvar remote desktop client\n\noptions:\n";
  auto row = [&](const std::string& left, const char* help) {
    std::string line = "  " + left;
    if (help) {
      // A left part of 24 or more characters moves its help to the next line; shorter ones are
      // padded to column 24.
      if (line.size() >= 24)
        line += "\n" + std::string(24, ' ');
      else
        line.resize(24, ' ');
      line += help;
    }
    text += line + "\n";
  };
  row("-h, --help", "show this help message and exit");
  for (const auto& o : OPTIONS) {
    std::string left;
    if (o.short_name) left = std::string(o.short_name) + ", ";
    left += o.long_name;
    if (o.metavar) left += std::string(" ") + o.metavar;
    row(left, o.help);
  }
  return text;
}

ClientParse parse_client_options(const std::vector<std::string>& args) {
  ClientOptions opts;
  std::vector<std::string> unknown;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    if (arg.starts_with("--"))
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg.resize(eq);
      }
    // Help returns no options and exit code 0, even when other arguments came before it.
    if (arg == "-h" || arg == "--help") return {std::nullopt, client_usage(), 0};
    const OptionSpec* spec = nullptr;
    for (const auto& o : OPTIONS)
      if (arg == o.long_name || (o.short_name && arg == o.short_name)) spec = &o;
    if (!spec) {
      unknown.push_back(args[i]);
      continue;
    }
    std::string name = spec->long_name;
    if (!spec->metavar) {
      if (inline_value)
        return error("argument " + name + ": ignored explicit argument '" + *inline_value + "'");
      if (name == "--verbose")
        opts.verbose = true;
      else if (name == "--minimized")
        opts.minimized = true;
      // A flag other than --verbose and --minimized is accepted and sets nothing.
      continue;  // --run-server only appears here when listed in the help
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
      value = args[++i];
    } else {
      return error("argument " + name + ": expected one argument");
    }
    if (name == "--tcp" || name == "--udp") {
      auto number = parse_int(value);
      // Port values must be whole integers. "12x" gives "invalid int value: '12x'".
      if (!number) return error("argument " + name + ": invalid int value: '" + value + "'");
      (name == "--tcp" ? opts.tcp : opts.udp) = *number;
    } else if (name == "--server") {
      opts.server = value;
    } else if (name == "--id") {
      opts.id = value;
    } else {
      // --settings is the only remaining option that takes a value.
      opts.settings = value;
    }
  }
  if (!unknown.empty()) {
    std::string list;
    for (const auto& u : unknown) list += (list.empty() ? "" : " ") + u;
    return error("unrecognized arguments: " + list);
  }
  return {opts, {}, 0};
}

std::pair<std::string, std::string> apply_client_options(Settings& settings,
                                                         const ClientOptions& options) {
  if (options.server) settings.set("server_host", *options.server);
  if (options.tcp) settings.set("server_tcp", options.tcp);
  if (options.udp) settings.set("server_udp", options.udp);
  std::pair<std::string, std::string> identity;
  // An --id that normalises is written to both the settings and the machine ID. ensure_identity
  // then runs without adoption, so the stored machine ID cannot override it. An --id that fails to
  // normalise is ignored and falls to the branch below.
  if (auto fixed = options.id ? normalize_id(*options.id) : std::nullopt) {
    settings.set("my_id", *fixed);
    write_machine_id(*fixed);
    identity = ensure_identity(settings, false);
  } else {
    // Only the machine's own settings file shares the machine-wide ID; a
    // separate settings file is a separate desk.
    identity = ensure_identity(settings, !options.settings.has_value());
  }
  // Saving here keeps the server fields even when ensure_identity found nothing to save.
  settings.save();
  return identity;
}

}  // namespace qvr
