// Hostile signaling frames and datagrams fed to the rendezvous server's
// handlers. Input: a sequence of records, each one byte of operation, two
// bytes of length and that many bytes.
//   op % 4 in 0..2: a frame body from client (op / 4) % 3, in which "@s"
//                   stands for the newest call ID the clients were told
//   op % 4 == 3:    a datagram; with op & 0x80 its bytes 4..19 are replaced
//                   by the newest relay token, so the relay path is reached
// After each record the clock moves on by (op & 0x70) seconds; op == 0xFF
// drops a client instead.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "qvr/base/log.h"
#include "server/directory.h"
#include "server/relay.h"

namespace {

using namespace qvr;
using namespace qvr::server;

class FakeClient : public Client {
 public:
  FakeClient(int n, std::string* token, std::string* sid)
      : Client("127.0.0." + std::to_string(n) + ":1"), token_(token), sid_(sid) {
    nonce = std::string(32, '0');  // so that a register's proof is checked
  }
  void send(const Json& message) override {
    if (closed_) return;
    std::string text = to_wire_json(message);  // what would go on the wire
    if (message.value("t", "") == "relay_info") *token_ = message.value("token", "");
    if (message.contains("sid")) *sid_ = message.value("sid", "");
    sent_ += text.size();
  }
  void close() override { closed_ = true; }
  bool closing() const override { return closed_; }

 private:
  std::string* token_;
  std::string* sid_;
  bool closed_ = false;
  std::size_t sent_ = 0;
};

struct Discard : DatagramSink {
  void send_to(const UdpEndpoint&, const char*, std::size_t) override {}
};

std::string token_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = [] {
    reset_logging();  // the handlers log freely; keep the fuzzer's output readable
    return true;
  }();
  (void)quiet;
  UdpHandler udp(300.0);
  KeyBindings bindings;
  Directory directory({1.0, 120.0, "127.0.0.1", 7811}, udp, bindings);
  std::string token, sid;
  std::vector<std::shared_ptr<FakeClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_shared<FakeClient>(i + 1, &token, &sid));
  Discard out;
  Clock::time_point now{};

  std::size_t at = 0;
  while (at + 3 <= size) {
    std::uint8_t op = data[at];
    std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    length = std::min(length, size - at);
    std::string body(reinterpret_cast<const char*>(data + at), length);
    at += length;
    if (op == 0xFF) {
      auto& victim = clients[length % 3];
      directory.drop(victim);
      victim = std::make_shared<FakeClient>(static_cast<int>(length % 3) + 1, &token, &sid);
      continue;
    }
    if (op % 4 < 3) {
      for (std::size_t p = body.find("@s"); p != std::string::npos; p = body.find("@s", p + sid.size()))
        body.replace(p, 2, sid);
      directory.handle_frame(clients[(op / 4) % 3], body, now);
    } else {
      std::string bytes = token_bytes(token);
      if ((op & 0x80) && bytes.size() == 16 && body.size() >= 20) body.replace(4, 16, bytes);
      UdpEndpoint from(asio::ip::address_v4(0x7f000001u + (op & 0x0f)), 4000);
      udp.handle(body.data(), body.size(), from, out, now);
    }
    now += std::chrono::seconds(op & 0x70);
    directory.forget_calls(udp.reap(now));
  }
  for (auto& c : clients) directory.drop(c);
  return 0;
}
