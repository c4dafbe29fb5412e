// The server's UDP port: datagrams are taken and sent in batches
// (recvmmsg/sendmmsg), since relaying is a syscall-bound job, and handed to
// the UdpHandler on the event-loop thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "server/relay.h"

namespace qvr::server {

class UdpPort : private DatagramSink {
 public:
  UdpPort(asio::io_context& io, UdpHandler& handler);
  UdpPort(const UdpPort&) = delete;
  UdpPort& operator=(const UdpPort&) = delete;

  // Throws std::system_error when the address cannot be bound.
  void bind(const asio::ip::udp::endpoint& at);
  void start();
  void close();
  unsigned short port() const;

 private:
  static constexpr int BATCH = 32;
  static constexpr std::size_t SLOT = 65536;  // the largest UDP payload fits

  void wait_readable();
  void on_readable();
  void send_to(const UdpEndpoint& to, const char* data, std::size_t size) override;
  void flush();

  asio::ip::udp::socket socket_;
  UdpHandler& handler_;
  // Received datagrams stay in place until the batch of replies that may
  // point into them has been sent.
  std::unique_ptr<char[]> buffers_;
  std::array<mmsghdr, BATCH> in_{};
  std::array<iovec, BATCH> in_iov_{};
  std::array<sockaddr_storage, BATCH> in_from_{};
  std::array<mmsghdr, BATCH> out_{};
  std::array<iovec, BATCH> out_iov_{};
  std::array<UdpEndpoint, BATCH> out_to_{};
  // Probe replies are built here; relayed payloads go out from the receive buffers.
  std::array<std::array<char, 128>, BATCH> replies_{};
  int pending_ = 0;
  bool closed_ = false;
};

}  // namespace qvr::server
