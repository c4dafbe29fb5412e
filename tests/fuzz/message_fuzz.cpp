// Bytes from the network before anything vouched for them. The first byte
// picks the reader: odd, the rendezvous server's stream as the signaling
// client cuts it into frames and parses each; even, a peer's reliable
// message as a session unpacks it (JSON, clipboard, file chunk).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qvr/base/json.h"
#include "qvr/net/protocol.h"
#include "qvr/net/signaling.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvr;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    std::size_t at = 0, used = 0;
    std::string_view text;
    while (cut_signal_frame(bytes.substr(at), text, used) == FrameCut::frame) {
      at += used;
      if (auto message = parse_json(text)) (void)to_wire_json(*message);
    }
  } else if (auto message = unpack_message(bytes)) {
    if (message->kind == MSG_JSON) (void)to_wire_json(message->json);
  }
  return 0;
}
