// The command line: which of the four roles a start takes, and the client's
// own options.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvr {

enum class Role { client, server, helper };

struct RoleChoice {
  Role role;
  // What the role's own parser receives: for the server the list without its
  // first "--run-server", for the helper roles the whole list.
  std::vector<std::string> args;
  bool verbose = false;  // helper roles: "-v" or "--verbose" anywhere
};

RoleChoice pick_role(const std::vector<std::string>& args);

struct ClientOptions {
  std::optional<std::string> server;
  int tcp = 0;
  int udp = 0;
  std::optional<std::string> id;
  std::optional<std::string> settings;
  bool verbose = false;
  bool minimized = false;
};

struct ClientParse {
  std::optional<ClientOptions> options;  // absent when help was asked or the line is bad
  std::string output;                    // text for the terminal
  int exit_code = 0;                     // 0 after help, 2 after an error
};

class Settings;

// What the client does with its options before anything else: server
// overrides, a fixed ID, then an ID and session password for certain; the
// settings are saved. Gives (my_id, session_password).
std::pair<std::string, std::string> apply_client_options(Settings& settings,
                                                         const ClientOptions& options);

ClientParse parse_client_options(const std::vector<std::string>& args);
std::string client_usage();

}  // namespace qvr
