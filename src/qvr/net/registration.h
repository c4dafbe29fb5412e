// How a device proves its key to the rendezvous server when it registers: the
// server sends each connection a fresh nonce, and the device signs that nonce
// with its Ed25519 key together with the ID it asks for. Both sides build the
// signed text here so they cannot drift apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvr {

// Random bytes in the nonce of one connection; twice as many hex digits on the wire.
inline constexpr std::size_t REGISTER_NONCE_BYTES = 16;
inline constexpr std::size_t ED25519_KEY_LEN = 32;
inline constexpr std::size_t ED25519_SIG_LEN = 64;

// A fresh nonce as lowercase hex.
std::string make_register_nonce();
// Exactly the form make_register_nonce gives; a client signs nothing else, so a
// server cannot steer what its key signs.
bool valid_register_nonce(std::string_view text);

// What the key signs: a label of its own (the same key signs the Links'
// channel bindings, and neither signature must pass for the other), the
// connection's nonce (so a signature is worth nothing on another connection)
// and the ID asked for, empty when the register asks for none.
std::string register_proof_message(std::string_view nonce, std::string_view id);

// Plain Ed25519 over the message; false for any malformed key or signature.
bool verify_ed25519(std::string_view public_key, std::string_view signature,
                    std::string_view message);

}  // namespace qvr
