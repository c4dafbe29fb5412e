// libFuzzer harness: hostile datagrams into an established Link's packet
// handling, both as raw packets and as frames sealed with the peer's keys,
// so that frame, reassembly and message parsing are all reached.
//
// Input: chunks of [op][length u16 LE][bytes]. op & 3: 0 a sealed frame,
// 1 a raw packet, 2 a sealed frame delivered twice, 3 a raw packet to the
// initiator.
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "qvr/base/log.h"
#include "qvr/net/protocol.h"
#include "qvr/net/transport.h"

namespace qvr {

struct LinkFuzzAccess {
  static void hello(Link& l) { l.send_hello(monotonic_now()); }
  static void dispatch(Link& l, std::string_view packet) {
    try {
      l.dispatch(packet, monotonic_now());
    } catch (const std::exception&) {
      // The receive loop logs these and drops the datagram.
    }
    l.flush_batch();
  }
  static std::string seal(Link& l, std::string_view frame) {
    std::lock_guard lock(l.mutex_);
    return l.seal_datagram_locked(frame);
  }
};

namespace {

std::string take(const UdpSocket& sink) {
  static std::string buffer(65536, '\0');  // one per process: large buffers are slow under ASan
  const ssize_t n = ::recv(sink.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  return buffer.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void drain(const UdpSocket& sink) {
  while (!take(sink).empty()) {
  }
}

}  // namespace
}  // namespace qvr

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvr;
  static const bool quiet = [] {
    set_log_level(Level::critical);
    return true;
  }();
  (void)quiet;
  // Each Link sends to a sink socket the harness reads, and the harness
  // carries the handshake across by hand.
  UdpSocket sink_a = UdpSocket::bind(), sink_b = UdpSocket::bind();
  UdpSocket sa = UdpSocket::bind(), sb = UdpSocket::bind();
  std::size_t messages = 0;
  LinkCallbacks cb;
  cb.on_message = [&messages](const std::string& m) {
    ++messages;
    (void)unpack_message(m);
  };
  Link a(std::move(sa), std::make_unique<DirectEncap>(sink_a.local_endpoint()), true, "pw");
  Link b(std::move(sb), std::make_unique<DirectEncap>(sink_b.local_endpoint()), false, "pw", cb);
  LinkFuzzAccess::hello(a);
  LinkFuzzAccess::dispatch(b, take(sink_a));  // HELLO
  LinkFuzzAccess::dispatch(a, take(sink_b));  // HELLO_ACK
  LinkFuzzAccess::dispatch(b, take(sink_a));  // AUTH
  LinkFuzzAccess::dispatch(a, take(sink_b));  // AUTH_OK
  if (!a.established() || !b.established()) __builtin_trap();

  std::size_t pos = 0;
  while (pos + 3 <= size && !b.closed()) {
    const std::uint8_t op = data[pos];
    const std::size_t len =
        std::min<std::size_t>(data[pos + 1] | (data[pos + 2] << 8), size - pos - 3);
    const std::string_view chunk(reinterpret_cast<const char*>(data) + pos + 3, len);
    pos += 3 + len;
    switch (op & 3) {
      case 0:
      case 2: {
        const std::string packet = LinkFuzzAccess::seal(a, chunk);
        LinkFuzzAccess::dispatch(b, packet);
        if ((op & 3) == 2) LinkFuzzAccess::dispatch(b, packet);
        break;
      }
      case 1:
        LinkFuzzAccess::dispatch(b, chunk);
        break;
      default:
        if (!chunk.empty()) LinkFuzzAccess::dispatch(a, chunk);
        break;
    }
    drain(sink_b);
  }
  return 0;
}
