#include "server/udp_port.h"

#include <cstring>

#include "qvr/base/log.h"

namespace qvr::server {

UdpPort::UdpPort(asio::io_context& io, UdpHandler& handler)
    : socket_(io), handler_(handler), buffers_(new char[BATCH * SLOT]) {
  for (int i = 0; i < BATCH; ++i) {
    in_iov_[i] = {buffers_.get() + i * SLOT, SLOT};
    in_[i].msg_hdr.msg_iov = &in_iov_[i];
    in_[i].msg_hdr.msg_iovlen = 1;
  }
}

void UdpPort::bind(const asio::ip::udp::endpoint& at) {
  socket_.open(at.protocol());
  socket_.bind(at);
  socket_.non_blocking(true);
  // Bursts of relayed media must not overflow the default queue while the
  // loop is busy with signaling.
  asio::error_code ignored;
  socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
}

void UdpPort::start() { wait_readable(); }

void UdpPort::close() {
  closed_ = true;
  asio::error_code ignored;
  socket_.close(ignored);
}

unsigned short UdpPort::port() const {
  asio::error_code ec;
  return socket_.local_endpoint(ec).port();
}

void UdpPort::wait_readable() {
  socket_.async_wait(asio::socket_base::wait_read, [this](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted || closed_) return;
    on_readable();
    wait_readable();
  });
}

void UdpPort::on_readable() {
  // A bounded number of batches, so a flood cannot starve the signaling side.
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < BATCH; ++i) {
      in_[i].msg_hdr.msg_name = &in_from_[i];
      in_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      in_[i].msg_hdr.msg_flags = 0;
    }
    int count = ::recvmmsg(socket_.native_handle(), in_.data(), BATCH, MSG_DONTWAIT, nullptr);
    if (count <= 0) return;
    Clock::time_point now = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (in_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      UdpEndpoint from;
      if (in_[i].msg_hdr.msg_namelen > from.capacity()) continue;
      std::memcpy(from.data(), &in_from_[i], in_[i].msg_hdr.msg_namelen);
      from.resize(in_[i].msg_hdr.msg_namelen);
      handler_.handle(buffers_.get() + i * SLOT, in_[i].msg_len, from, *this, now);
    }
    flush();
    if (count < BATCH) return;
  }
}

void UdpPort::send_to(const UdpEndpoint& to, const char* data, std::size_t size) {
  if (pending_ == BATCH) flush();
  int i = pending_++;
  const char* source = data;
  // A probe reply lives in a temporary of the handler: keep a copy until the
  // batch goes out. Relayed payloads already sit in the receive buffers.
  bool in_buffers = data >= buffers_.get() && data < buffers_.get() + BATCH * SLOT;
  if (!in_buffers) {
    if (size > replies_[i].size()) {
      --pending_;
      return;
    }
    std::memcpy(replies_[i].data(), data, size);
    source = replies_[i].data();
  }
  out_to_[i] = to;
  out_iov_[i] = {const_cast<char*>(source), size};
  out_[i] = {};
  out_[i].msg_hdr.msg_name = out_to_[i].data();
  out_[i].msg_hdr.msg_namelen = static_cast<socklen_t>(out_to_[i].size());
  out_[i].msg_hdr.msg_iov = &out_iov_[i];
  out_[i].msg_hdr.msg_iovlen = 1;
}

void UdpPort::flush() {
  int done = 0;
  while (done < pending_) {
    int sent = ::sendmmsg(socket_.native_handle(), out_.data() + done,
                          static_cast<unsigned>(pending_ - done), MSG_DONTWAIT);
    // A datagram the kernel refuses (full buffer, unreachable peer) is
    // dropped like any lost datagram; the rest of the batch still goes.
    if (sent <= 0) ++done;
    else done += sent;
  }
  pending_ = 0;
}

}  // namespace qvr::server
