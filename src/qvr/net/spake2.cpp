#include "qvr/net/spake2.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "qvr/net/crypto.h"

namespace qvr {
namespace {

constexpr std::size_t ELEM = crypto_core_ed25519_BYTES;          // 32
constexpr std::size_t SCALAR = crypto_core_ed25519_SCALARBYTES;  // 32

unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* u(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A big-endian number reduced modulo the group order L, as a little-endian
// scalar: libsodium reduces 64 little-endian bytes.
std::string reduce_be_mod_l(std::string_view be) {
  unsigned char wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
  for (std::size_t i = 0; i < be.size(); ++i) wide[i] = u(be)[be.size() - 1 - i];
  std::string scalar(SCALAR, '\0');
  crypto_core_ed25519_scalar_reduce(u(scalar), wide);
  sodium_memzero(wide, sizeof wide);
  return scalar;
}

std::string password_to_scalar(std::string_view password) {
  std::string expanded = hkdf_sha256(password, "", "SPAKE2 pw", SCALAR + 16);
  std::string scalar = reduce_be_mod_l(expanded);
  OPENSSL_cleanse(expanded.data(), expanded.size());
  return scalar;
}

// The fixed element with an unknown discrete logarithm for a seed: hash to a
// y coordinate, walk up to the first y on the curve (taking the even x),
// multiply by the cofactor 8 to land in the prime-order subgroup.
std::string arbitrary_element(std::string_view seed) {
  const std::string h = hkdf_sha256(seed, "", "SPAKE2 arbitrary element", ELEM + 16);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* y = BN_bin2bn(u(h), static_cast<int>(h.size()), nullptr);
  BIGNUM* q = BN_new();
  if (!ctx || !y || !q) throw std::runtime_error("bignum allocation failed");
  BN_set_bit(q, 255);
  BN_sub_word(q, 19);
  BN_mod(y, y, q, ctx);
  std::string result;
  for (;;) {
    // Encoding with the sign bit clear asks for the even x.
    std::string enc(ELEM, '\0');
    BN_bn2lebinpad(y, u(enc), static_cast<int>(ELEM));
    std::string p2(ELEM, '\0'), p4(ELEM, '\0'), p8(ELEM, '\0');
    if (crypto_core_ed25519_add(u(p2), u(enc), u(enc)) == 0 &&
        crypto_core_ed25519_add(u(p4), u(p2), u(p2)) == 0 &&
        crypto_core_ed25519_add(u(p8), u(p4), u(p4)) == 0 &&
        crypto_core_ed25519_is_valid_point(u(p8))) {
      result = p8;
      break;
    }
    BN_add_word(y, 1);
    BN_mod(y, y, q, ctx);
  }
  BN_free(q);
  BN_free(y);
  BN_CTX_free(ctx);
  return result;
}

const std::string& element_m() {
  static const std::string m = arbitrary_element("M");
  return m;
}

const std::string& element_n() {
  static const std::string n = arbitrary_element("N");
  return n;
}

[[noreturn]] void malformed() { throw AuthError(AUTH_MALFORMED); }

}  // namespace

Spake2State::Spake2State(std::string_view password, bool is_initiator)
    : is_initiator_(is_initiator), password_(password) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium initialisation failed");
  pw_scalar_ = password_to_scalar(password);
  xy_scalar_.assign(SCALAR, '\0');
  std::string xy_elem(ELEM, '\0');
  std::string blind(ELEM, '\0');
  message_.assign(1, is_initiator ? 'A' : 'B');
  message_.resize(1 + ELEM);
  // A zero scalar or identity result has probability about 2^-252; draw again.
  for (;;) {
    crypto_core_ed25519_scalar_random(u(xy_scalar_));
    if (crypto_scalarmult_ed25519_base_noclamp(u(xy_elem), u(xy_scalar_)) != 0) continue;
    const std::string& blinding = is_initiator ? element_m() : element_n();
    if (crypto_scalarmult_ed25519_noclamp(u(blind), u(pw_scalar_), u(blinding)) != 0) {
      // Only a password scalar of zero does this; its blinding is the identity.
      message_.replace(1, ELEM, xy_elem);
      break;
    }
    if (crypto_core_ed25519_add(u(message_) + 1, u(xy_elem), u(blind)) == 0) break;
  }
}

Spake2State::~Spake2State() {
  OPENSSL_cleanse(password_.data(), password_.size());
  OPENSSL_cleanse(pw_scalar_.data(), pw_scalar_.size());
  OPENSSL_cleanse(xy_scalar_.data(), xy_scalar_.size());
}

std::string Spake2State::finish(std::string_view peer_message) {
  if (finished_) malformed();
  finished_ = true;
  if (peer_message.size() != 1 + ELEM) malformed();
  const char expected_side = is_initiator_ ? 'B' : 'A';
  if (peer_message[0] != expected_side) malformed();
  const std::string_view inbound = peer_message.substr(1);
  // Only canonical encodings of prime-order points other than the identity.
  if (!crypto_core_ed25519_is_valid_point(u(inbound))) malformed();
  if (inbound == std::string_view(message_).substr(1)) malformed();  // our own, reflected

  const std::string& unblinding = is_initiator_ ? element_n() : element_m();
  std::string unblind(ELEM, '\0'), diff(ELEM, '\0'), k(ELEM, '\0');
  if (crypto_scalarmult_ed25519_noclamp(u(unblind), u(pw_scalar_), u(unblinding)) != 0) {
    diff.assign(inbound);
  } else if (crypto_core_ed25519_sub(u(diff), u(inbound), u(unblind)) != 0) {
    malformed();
  }
  if (crypto_scalarmult_ed25519_noclamp(u(k), u(xy_scalar_), u(diff)) != 0) malformed();

  const std::string_view outbound = std::string_view(message_).substr(1);
  const std::string empty_id_hash = sha256("");
  std::string transcript = sha256(password_);
  transcript += empty_id_hash;  // identity A
  transcript += empty_id_hash;  // identity B
  transcript += is_initiator_ ? outbound : inbound;
  transcript += is_initiator_ ? inbound : outbound;
  transcript += k;
  std::string key = sha256(transcript);
  OPENSSL_cleanse(transcript.data(), transcript.size());
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(xy_scalar_.data(), xy_scalar_.size());
  return key;
}

std::pair<std::unique_ptr<Spake2State>, std::string> spake2_start(std::string_view password,
                                                                  bool is_initiator) {
  auto state = std::make_unique<Spake2State>(password, is_initiator);
  std::string message = state->message();
  return {std::move(state), std::move(message)};
}

std::string spake2_finish(Spake2State& state, std::string_view peer_message) {
  return state.finish(peer_message);
}

}  // namespace qvr
