// SPAKE2 over edwards25519, interoperable with python-spake2's SPAKE2_A and
// SPAKE2_B under their default Ed25519 parameters with empty identities.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qvr {

// One side of one exchange: holds the password scalar and the secret
// ephemeral scalar until it is finished once.
class Spake2State {
 public:
  Spake2State(std::string_view password, bool is_initiator);
  ~Spake2State();
  Spake2State(const Spake2State&) = delete;
  Spake2State& operator=(const Spake2State&) = delete;

  // The 33-byte outbound message: side marker ('A' or 'B') and element.
  const std::string& message() const { return message_; }
  // The 32-byte shared key; AuthError("malformed key exchange message") for a
  // wrong length, side marker, element, a reflected message or a second call.
  std::string finish(std::string_view peer_message);

 private:
  bool is_initiator_;
  bool finished_ = false;
  std::string password_;
  std::string pw_scalar_;
  std::string xy_scalar_;
  std::string message_;
};

std::pair<std::unique_ptr<Spake2State>, std::string> spake2_start(std::string_view password,
                                                                  bool is_initiator);
std::string spake2_finish(Spake2State& state, std::string_view peer_message);

}  // namespace qvr
