// The rendezvous server's network side: the signaling listener with one
// Connection per client, the UDP endpoint and the relay reaper, all on the
// thread that runs the io_context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "qvr/net/tlsutil.h"
#include "server/admission.h"
#include "server/bindings.h"
#include "server/cluster.h"
#include "server/directory.h"
#include "server/relay.h"
#include "server/udp_port.h"

namespace qvr::server {

struct ServerConfig {
  std::string host = "0.0.0.0";
  int tcp_port = 7810;
  int udp_port = 7811;
  std::string public_host;  // the bind host when empty
  double stale_seconds = STALE_HOLDER_SECONDS;
  double idle_timeout = IDLE_TIMEOUT;
  double handshake_timeout = HANDSHAKE_TIMEOUT;
  double pending_ttl = PENDING_SESSION_TTL;
  double relay_idle_timeout = RELAY_IDLE_TIMEOUT;
  double reaper_period = REAPER_PERIOD;
};

class Connection;

class RendezvousServer {
 public:
  // Nothing is bound yet; signaling is plain TCP until use_tls.
  RendezvousServer(asio::io_context& io, ServerConfig config);
  ~RendezvousServer();
  RendezvousServer(const RendezvousServer&) = delete;
  RendezvousServer& operator=(const RendezvousServer&) = delete;

  void use_tls(SslCtxPtr tls);
  // Loads the device IDs bound to keys and keeps later bindings in the file;
  // throws BindingFileError. Without it, bindings last as long as the process.
  void keep_bindings_in(const std::filesystem::path& path);
  // Shares the directory with the other nodes on this Redis instead of
  // keeping it in memory; before start.
  void join_cluster(const RedisAddress& address);
  RedisDirectory* cluster() { return cluster_.get(); }
  // Each throws std::system_error when its port cannot be bound.
  void bind_udp();
  void listen_tcp();
  // Accepting, receiving and reaping start here.
  void start();
  // Closes the ports and every connection; the io_context then runs dry.
  void stop();

  unsigned short tcp_port() const;
  unsigned short udp_port() const;

  // Called by a Connection when it has registered, and when it has ended.
  void connection_registered(std::uint64_t ticket);
  void connection_ended(const std::shared_ptr<Connection>& connection);
  // How long a connection waits before it reads a large frame of this size.
  Clock::duration large_frame_wait(std::size_t bytes) { return large_frames_.reserve(bytes); }
  Directory& directory() { return directory_; }
  const ServerConfig& config() const { return config_; }

 private:
  void accept_next();
  void on_accept(asio::ip::tcp::socket socket);
  void schedule_reaper();
  void schedule_refusal_summary();

  asio::io_context& io_;
  ServerConfig config_;
  SslCtxPtr tls_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer reaper_;
  asio::steady_timer accept_pause_;
  asio::steady_timer refusal_timer_;
  UdpHandler udp_handler_;
  UdpPort udp_;
  KeyBindings bindings_;
  Directory directory_;
  std::unique_ptr<RedisDirectory> cluster_;
  Admission admission_;
  RefusalLog refusals_;
  Pacer large_frames_{LARGE_FRAME_RATE, LARGE_FRAME_BURST};
  // By admission ticket, so the oldest unregistered one can be found.
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  bool refusal_timer_pending_ = false;
  bool stopped_ = false;
};

}  // namespace qvr::server
