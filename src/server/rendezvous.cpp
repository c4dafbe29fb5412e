/*
 * Parses the server's command line into ServerOptions and runs the server from start-up to
 * shutdown. parse_server_options seeds three settings from the environment and lets apply write
 * each command-line option over them. It then checks the cluster address. main sets up logging and
 * process limits and builds the server on a single-threaded io_context. It binds UDP, loads TLS
 * and either the binding file or the Redis cluster, listens on TCP, and runs the loop until SIGINT
 * or SIGTERM stops the server. A failing step logs and returns exit code 1.
 */
#include "server/rendezvous.h"

#include <sys/resource.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <asio/signal_set.hpp>

#include "qvr/base/log.h"
#include "qvr/base/options.h"
#include "qvr/net/tlsutil.h"
#include "server/redis_link.h"

namespace qvr::server {
namespace {

const Logger logger("qvr.server");

// apply matches these names one by one; its final else treats any name left over as --verbose.
constexpr std::array<OptionSpec, 16> OPTIONS = {{
    {"--host", nullptr, "HOST", nullptr},
    {"--tcp", nullptr, "TCP", nullptr},
    {"--udp", nullptr, "UDP", nullptr},
    {"--public-host", nullptr, "PUBLIC_HOST",
     "address clients should use for the relay (defaults to --host)"},
    {"--cert", nullptr, "CERT", "TLS certificate for the signaling port"},
    {"--key", nullptr, "KEY", "TLS private key for the signaling port"},
    {"--cert-dir", nullptr, "CERT_DIR",
     "where to keep the signalling certificate and key (kept OUT of the source tree; see "
     ".gitignore)"},
    {"--no-tls", nullptr, nullptr, "run signaling WITHOUT TLS (testing only)"},
    {"--stale-seconds", nullptr, "STALE_SECONDS",
     "treat a connection holding an ID as dead after this many silent seconds (default 45.0)"},
    {"--idle-seconds", nullptr, "IDLE_SECONDS",
     "close a connection that sends nothing for this many seconds (default 180.0)"},
    {"--handshake-seconds", nullptr, "HANDSHAKE_SECONDS",
     "close a connection whose TLS handshake takes longer (default 10.0)"},
    {"--pending-seconds", nullptr, "PENDING_SECONDS",
     "forget an unanswered call without a relay after this many seconds (default 120.0)"},
    {"--relay-idle-seconds", nullptr, "RELAY_IDLE_SECONDS",
     "close a relay slot after this many seconds without a datagram (default 300.0)"},
    {"--reaper-seconds", nullptr, "REAPER_SECONDS",
     "how often idle relay slots are looked for (default 30.0)"},
    {"--cluster", nullptr, "REDIS_URL",
     "share the directory with other server nodes through Redis at redis://HOST:PORT[/DB] "
     "(default: this process's memory)"},
    {"--verbose", "-v", nullptr, nullptr},
}};

const OptionParser PARSER("quelvar --run-server", "Quelvar rendezvous server", OPTIONS);

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

bool is_port_option(const std::string& name) { return name == "--tcp" || name == "--udp"; }

// Six options in the table end in -seconds, and apply stores every one of them as floating-point
// seconds.
bool is_seconds_option(const std::string& name) {
  return name.ends_with("-seconds");
}

// Sets the option from its text; an error message, or "" when it took it.
std::string apply(ServerOptions& opts, const std::string& name, const std::string& value) {
  ServerConfig& c = opts.config;
  if (is_port_option(name)) {
    auto port = parse_int(value);
    // Accepts 0 through 65535; a value such as '70000' or '-1' returns a message in the parser's
    // style and leaves the port unchanged.
    if (!port || *port < 0 || *port > 65535)
      return "argument " + name + ": invalid int value: '" + value + "'";
    (name == "--tcp" ? c.tcp_port : c.udp_port) = *port;
    return {};
  }
  if (is_seconds_option(name)) {
    char* end = nullptr;
    double seconds = std::strtod(value.c_str(), &end);
    // The whole text must convert: '3x' stops strtod at 'x' and fails, empty text fails, and the
    // negated comparison also rejects NaN, so accepted values run from 0 to 1e9.
    if (value.empty() || *end != '\0' || !(seconds >= 0.0) || seconds > 1e9)
      return "argument " + name + ": invalid float value: '" + value + "'";
    // The final else takes the one -seconds option not named before it, --reaper-seconds.
    if (name == "--stale-seconds") c.stale_seconds = seconds;
    else if (name == "--idle-seconds") c.idle_timeout = seconds;
    else if (name == "--handshake-seconds") c.handshake_timeout = seconds;
    else if (name == "--pending-seconds") c.pending_ttl = seconds;
    else if (name == "--relay-idle-seconds") c.relay_idle_timeout = seconds;
    else c.reaper_period = seconds;
    return {};
  }
  if (name == "--host") c.host = value;
  else if (name == "--public-host") c.public_host = value;
  else if (name == "--cert") opts.cert = value;
  else if (name == "--key") opts.key = value;
  else if (name == "--cert-dir") opts.cert_dir = value;
  else if (name == "--no-tls") opts.no_tls = true;
  else if (name == "--cluster") {
    RedisAddress address;
    // An empty value is accepted and means no cluster, so the directory stays in this process.
    if (!value.empty() && !parse_redis_address(value, address))
      return "argument --cluster: not a redis://HOST:PORT[/DB] address: '" + value + "'";
    opts.cluster = value;
  }
  else opts.verbose = true;
  return {};
}

// Every signaling client holds a descriptor: take all the kernel allows us.
void raise_file_limit() {
  // Raises only the soft limit to the hard one; when reading fails or the two are already equal
  // nothing changes, and a failed raise is not reported.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
    logger.debug("open-file limit raised to %llu", static_cast<unsigned long long>(limit.rlim_max));
}

std::filesystem::path cert_folder(const ServerOptions& opts) {
  // An empty setting falls back to the working directory; parse_server_options defaults it to
  // 'certs' unless QVR_CERT_DIR is set.
  return opts.cert_dir.empty() ? std::filesystem::path(".") : std::filesystem::path(opts.cert_dir);
}

// The signaling context and the fingerprint clients must pin; throws.
std::pair<SslCtxPtr, std::string> load_tls(const ServerOptions& opts) {
  std::filesystem::path cert, key;
  std::string fp;
  // The given files are used only when both are set; with just one of --cert and --key, the pair
  // kept in the certificate folder is used instead.
  if (!opts.cert.empty() && !opts.key.empty()) {
    cert = opts.cert;
    key = opts.key;
    auto found = certificate_file_fingerprint(cert);
    if (!found) throw TlsError("cannot read the certificate " + cert.string());
    fp = *found;
  } else {
    std::filesystem::path dir = cert_folder(opts);
    CertificatePair pair =
        ensure_certificate(dir / "qvr-signaling.crt", dir / "qvr-signaling.key");
    cert = pair.cert_path;
    key = pair.key_path;
    fp = pair.fingerprint;
  }
  check_private_key_permissions(key);
  return {server_context(cert, key), fp};
}

}  // namespace

ServerParse parse_server_options(const std::vector<std::string>& args) {
  ServerOptions opts;
  // Environment values are set before parsing, so a matching command-line option overrides them.
  opts.config.public_host = env_or("QVR_PUBLIC_HOST", "");
  opts.cert_dir = env_or("QVR_CERT_DIR", "certs");
  opts.cluster = env_or("QVR_CLUSTER", "");
  OptionsEnd end = PARSER.parse(args, [&](const std::string& name, const std::string& value) {
    return apply(opts, name, value);
  });
  if (!end.proceed) return {std::nullopt, end.output, end.exit_code};
  RedisAddress address;
  // apply has already rejected a bad --cluster value, so a failure here comes from QVR_CLUSTER,
  // and the message names it; exit code 2 matches the parser's errors.
  if (!opts.cluster.empty() && !parse_redis_address(opts.cluster, address))
    return {std::nullopt, "QVR_CLUSTER is not a redis://HOST:PORT[/DB] address: '" + opts.cluster + "'\n", 2};
  return {opts, {}, 0};
}

int main(const std::vector<std::string>& args) {
  ServerParse parsed = parse_server_options(args);
  if (!parsed.options) {
    // Help ends with code 0 and goes to stdout; errors go to stderr.
    std::fputs(parsed.output.c_str(), parsed.exit_code == 0 ? stdout : stderr);
    return parsed.exit_code;
  }
  const ServerOptions& opts = *parsed.options;
  set_log_level(opts.verbose ? Level::debug : Level::info);
  reset_logging();
  add_console_sink();
  // A peer that vanishes mid-write must cost us an error code, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_file_limit();

  const ServerConfig& config = opts.config;
  // One thread runs everything, so the loop can skip its internal locking.
  asio::io_context io(ASIO_CONCURRENCY_HINT_UNSAFE);
  RendezvousServer server(io, config);
  // Caught from here on, so an interrupt that comes as soon as the ports are
  // announced still ends the server in order.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (ec) return;
    logger.info("shutting down");
    server.stop();
  });
  try {
    // UDP is bound first because the directory and a cluster node advertise the bound UDP port,
    // and join_cluster reads it.
    server.bind_udp();
  } catch (const std::system_error& e) {
    logger.error("cannot bind udp %s:%d: %s", config.host.c_str(), config.udp_port, e.what());
    return 1;
  }
  try {
    if (opts.no_tls) {
      logger.warning("signaling TLS is DISABLED (--no-tls): device IDs and who is calling whom "
                     "travel in the clear. Testing only.");
    } else {
      // load_tls throws on an unreadable certificate or a failed context; the catch below turns
      // that into exit code 1.
      auto [tls, fp] = load_tls(opts);
      server.use_tls(std::move(tls));
      logger.info("certificate fingerprint (SHA-256): %s", format_fingerprint(fp).c_str());
      logger.info("clients must set server_fingerprint to this value");
    }
    // With several nodes the bindings live in Redis, shared by all of them.
    if (opts.cluster.empty()) {
      server.keep_bindings_in(cert_folder(opts) / "qvr-bound-ids.txt");
    } else {
      RedisAddress address;
      // The result is not checked here: the same text already passed parse_redis_address in
      // parse_server_options.
      parse_redis_address(opts.cluster, address);
      server.join_cluster(address);
    }
  } catch (const std::exception& e) {
    logger.error("%s", e.what());
    return 1;
  }
  try {
    server.listen_tcp();
  } catch (const std::system_error& e) {
    logger.error("cannot bind tcp %s:%d: %s", config.host.c_str(), config.tcp_port, e.what());
    return 1;
  }
  // tcp_port reads the bound endpoint, so with --tcp 0 the log shows the port that was actually
  // chosen.
  logger.info("signaling on tcp %s:%d%s", config.host.c_str(), server.tcp_port(),
              opts.no_tls ? "" : " (TLS)");
  logger.info("stun/relay on udp %s:%d", config.host.c_str(), server.udp_port());

  server.start();
  try {
    io.run();
  } catch (...) {
    // An exception escaping any handler ends the whole loop; it is logged as critical and the
    // process exits with 1.
    logger.exception(Level::critical, std::current_exception(), "the rendezvous server failed");
    return 1;
  }
  return 0;
}

}  // namespace qvr::server
