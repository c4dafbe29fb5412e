// Session cryptography: the ephemeral X25519 exchange, key confirmation, the
// derivation of the record keys and the AES-256-GCM record layer with its
// replay window.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvr {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t RECORD_NONCE_LEN = 12;
inline constexpr std::size_t GCM_TAG_LEN = 16;
inline constexpr std::size_t RECORD_SEQ_LEN = 8;
inline constexpr std::size_t RECORD_OVERHEAD = RECORD_SEQ_LEN + GCM_TAG_LEN;
inline constexpr std::uint64_t REPLAY_WINDOW = 4096;

// The peer failed to prove the password or sent an unusable exchange message.
class AuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
inline constexpr const char* AUTH_PASSWORD_MISMATCH = "password mismatch";
inline constexpr const char* AUTH_MALFORMED = "malformed key exchange message";

// n bytes from the operating system's cryptographic random source.
std::string random_nonce(std::size_t n = 16);

std::string sha256(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                        std::size_t length);

// One ephemeral X25519 key pair; the private half never leaves it.
class KeyPair {
 public:
  KeyPair();
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  const std::string& public_key() const { return public_; }
  // The shared secret with the peer's raw public key. Throws
  // std::runtime_error for a key of the wrong length or one that yields the
  // all-zero secret (a low-order point).
  std::string exchange(std::string_view peer_public) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string public_;
};

// HMAC-SHA256 keyed with the SPAKE2 key over the label followed by the transcript.
std::string confirmation(std::string_view spake_key, std::string_view label,
                         std::string_view transcript);
// Constant-time comparison; throws AuthError("password mismatch") on any difference.
void verify_auth(std::string_view expected, std::string_view received);

struct SessionKeys {
  std::string initiator_tx;  // the initiator sends with this, the responder receives
  std::string responder_tx;
};
SessionKeys derive_session_keys_v2(std::string_view spake_key, std::string_view dh_shared,
                                   std::string_view salt);

// One Link's record layer. seal() calls must be serialised by the user and
// open() called from one thread; the two touch disjoint state.
class RecordCrypto {
 public:
  RecordCrypto(std::string_view tx_key, std::string_view rx_key);
  ~RecordCrypto();
  RecordCrypto(const RecordCrypto&) = delete;
  RecordCrypto& operator=(const RecordCrypto&) = delete;

  // The record body: sequence number, ciphertext, tag.
  std::string seal(std::string_view plaintext);
  // Appends the record body to out (saves a copy on the hot path).
  void seal_into(std::string& out, std::string_view plaintext);
  // The plaintext, or nothing for a short, stale, repeated or forged record.
  std::optional<std::string> open(std::string_view record);

  std::uint64_t next_tx_sequence() const { return tx_seq_; }

 private:
  bool seen(std::uint64_t seq) const;
  void accept(std::uint64_t seq);

  struct Ctx;
  std::unique_ptr<Ctx> tx_;
  std::unique_ptr<Ctx> rx_;
  std::uint64_t tx_seq_ = 0;
  bool have_highest_ = false;
  std::uint64_t highest_ = 0;
  // Bit i of the ring says whether highest_ - k was accepted, for the
  // numbers k whose position (seq % REPLAY_WINDOW) is i; numbers at or
  // below highest_ - REPLAY_WINDOW are refused before the ring is asked.
  std::array<std::uint64_t, REPLAY_WINDOW / 64> window_{};
};

}  // namespace qvr
