// The rendezvous server role: its command line and its life from start-up
// to the interrupt that ends it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/server.h"

namespace qvr::server {

struct ServerOptions {
  ServerConfig config;
  std::string cert;
  std::string key;
  std::string cert_dir;
  std::string cluster;  // "redis://HOST:PORT[/DB]", or empty for a lone server
  bool no_tls = false;
  bool verbose = false;
};

struct ServerParse {
  std::optional<ServerOptions> options;  // absent after help or an error
  std::string output;                    // text for the terminal
  int exit_code = 0;                     // 0 after help, 2 after an error
};

// Defaults of --public-host, --cert-dir and --cluster come from QVR_PUBLIC_HOST,
// QVR_CERT_DIR and QVR_CLUSTER.
ServerParse parse_server_options(const std::vector<std::string>& args);

// Runs the server with its own command line; returns the process exit code.
int main(const std::vector<std::string>& args);

}  // namespace qvr::server
