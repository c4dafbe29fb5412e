/*
 * Wraps OpenSSL for the session's primitives: random bytes, SHA-256, HMAC, HKDF, an X25519 key
 * pair whose exchange refuses the all-zero secret, the key-confirmation MAC and the split of HKDF
 * output into two record keys. RecordCrypto holds one AES-256-GCM context per direction. Each is
 * keyed once in the constructor, and only the nonce is set again for each record. Sealing numbers
 * records from a counter. Opening checks a sliding replay window before decrypting, and it marks a
 * number only after its tag verified.
 */
#include "qvr/net/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "qvr/net/protocol.h"

namespace qvr {
namespace {

// Reinterprets char data as unsigned bytes for OpenSSL's parameters; the string's own buffer is
// passed, nothing is copied.
const unsigned char* ubytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* ubytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Every OpenSSL failure in this file becomes a std::runtime_error carrying only this short text.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

}  // namespace

std::string random_nonce(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes gives 1 on success; a zero-length request skips the call and returns an empty
  // string.
  if (n > 0 && RAND_bytes(ubytes(out), static_cast<int>(n)) != 1) fail("random source failed");
  return out;
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(ubytes(data), data.size(), ubytes(out));
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  // The output is presized to the digest length, so len is only there for the API; HMAC signals
  // failure with a null return.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), ubytes(data), data.size(),
            ubytes(out), &len)) {
    fail("HMAC failed");
  }
  return out;
}

std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info,
                        std::size_t length) {
  // A new HKDF context for each call; PkeyCtxPtr frees it on every path, including the throw
  // below.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string out(length, '\0');
  // out_len is in/out: the derive must report exactly length bytes or the call throws, so asking
  // for 64 gives 64 bytes or an exception.
  std::size_t out_len = length;
  // An empty salt means a hash-length string of zeros; HMAC pads the key
  // with zeros anyway, so passing nothing gives the same extract step.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      (!salt.empty() &&
       EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), ubytes(salt), static_cast<int>(salt.size())) <= 0) ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ubytes(ikm), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), ubytes(info), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), ubytes(out), &out_len) <= 0 || out_len != length) {
    fail("HKDF failed");
  }
  return out;
}

struct KeyPair::Impl {
  PkeyPtr key;
};

// The private key is made inside OpenSSL and held only by impl_; the object keeps just the raw
// public half in public_.
KeyPair::KeyPair() : impl_(std::make_unique<Impl>()) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    fail("X25519 key generation failed");
  }
  // raw reaches the owning pointer only after keygen succeeded; on failure it is still null and
  // nothing leaks.
  impl_->key.reset(raw);
  public_.assign(DH_PUB_LEN, '\0');
  std::size_t len = DH_PUB_LEN;
  // The export must fill exactly DH_PUB_LEN bytes, or construction throws.
  if (EVP_PKEY_get_raw_public_key(raw, ubytes(public_), &len) <= 0 || len != DH_PUB_LEN) {
    fail("X25519 public key export failed");
  }
}

KeyPair::~KeyPair() = default;

std::string KeyPair::exchange(std::string_view peer_public) const {
  // The length is checked before the import, so a short or long key gets its own message.
  if (peer_public.size() != DH_PUB_LEN) fail("X25519 public key must be 32 bytes");
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, ubytes(peer_public),
                                           peer_public.size()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
  std::string secret(32, '\0');
  std::size_t len = secret.size();
  // OpenSSL refuses to derive an all-zero secret, which is what a
  // low-order public key gives.
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), ubytes(secret), &len) <= 0 || len != 32) {
    fail("X25519 exchange failed");
  }
  // A constant-time comparison against 32 zero bytes, checked on top of the derive above.
  if (CRYPTO_memcmp(secret.data(), std::string(32, '\0').data(), 32) == 0) {
    fail("X25519 exchange gave the all-zero secret");
  }
  return secret;
}

std::string confirmation(std::string_view spake_key, std::string_view label,
                         std::string_view transcript) {
  // Label and transcript are joined with no separator or length prefix, so the MAC input is simply
  // the label's bytes, then the transcript's.
  std::string data(label);
  data.append(transcript);
  return hmac_sha256(spake_key, data);
}

void verify_auth(std::string_view expected, std::string_view received) {
  // Unequal lengths fail at once; only equal-length inputs reach the constant-time compare.
  if (expected.size() != received.size() ||
      CRYPTO_memcmp(expected.data(), received.data(), expected.size()) != 0) {
    throw AuthError(AUTH_PASSWORD_MISMATCH);
  }
}

SessionKeys derive_session_keys_v2(std::string_view spake_key, std::string_view dh_shared,
                                   std::string_view salt) {
  // ikm is spake_key followed by dh_shared. HKDF stretches it to 2*KEY_LEN bytes: the first 32
  // become initiator_tx and the last 32 become responder_tx.
  std::string ikm(spake_key);
  ikm.append(dh_shared);
  const std::string okm = hkdf_sha256(ikm, salt, "Quelvar/2 record keys", 2 * KEY_LEN);
  // The joined secret is wiped from ikm's buffer before the function returns.
  OPENSSL_cleanse(ikm.data(), ikm.size());
  return SessionKeys{okm.substr(0, KEY_LEN), okm.substr(KEY_LEN)};
}

struct RecordCrypto::Ctx {
  // A failed allocation leaves ctx null, which the RecordCrypto constructor turns into an
  // exception.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

namespace {

// The 12-byte nonce is four zero bytes, then seq little-endian: seq 1 gives 00 00 00 00 01 00 00
// 00 00 00 00 00. It differs for each record as long as seq never repeats under one key.
void record_nonce(unsigned char nonce[RECORD_NONCE_LEN], std::uint64_t seq) {
  for (int i = 0; i < 4; ++i) nonce[i] = 0;
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(seq >> (8 * i));
}

}  // namespace

RecordCrypto::RecordCrypto(std::string_view tx_key, std::string_view rx_key)
    : tx_(std::make_unique<Ctx>()), rx_(std::make_unique<Ctx>()) {
  // The keys are bound here with no IV; each record later calls Init again with only the nonce,
  // keeping the key set up.
  if (tx_key.size() != KEY_LEN || rx_key.size() != KEY_LEN) fail("record keys must be 32 bytes");
  if (!tx_->ctx || !rx_->ctx ||
      EVP_EncryptInit_ex(tx_->ctx, EVP_aes_256_gcm(), nullptr, ubytes(tx_key), nullptr) != 1 ||
      EVP_DecryptInit_ex(rx_->ctx, EVP_aes_256_gcm(), nullptr, ubytes(rx_key), nullptr) != 1) {
    fail("AES-GCM set-up failed");
  }
}

RecordCrypto::~RecordCrypto() = default;

std::string RecordCrypto::seal(std::string_view plaintext) {
  std::string out;
  seal_into(out, plaintext);
  return out;
}

void RecordCrypto::seal_into(std::string& out, std::string_view plaintext) {
  // Post-increment: the first record uses 0, after which next_tx_sequence reports 1.
  const std::uint64_t seq = tx_seq_++;
  unsigned char nonce[RECORD_NONCE_LEN];
  record_nonce(nonce, seq);
  // Appending at base lets the caller put a header into out first.
  const std::size_t base = out.size();
  // Appends 8 sequence bytes, ciphertext as long as the plaintext, and a 16-byte tag: a 100-byte
  // plaintext grows out by 124.
  out.resize(base + RECORD_SEQ_LEN + plaintext.size() + GCM_TAG_LEN);
  auto* p = reinterpret_cast<unsigned char*>(out.data()) + base;
  // The sequence bytes are the same little-endian bytes as nonce[4..12], so the receiver can
  // rebuild the nonce from them.
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(seq >> (8 * i));
  // The tag goes right after plaintext.size() bytes of ciphertext; the code assumes GCM's Final
  // writes nothing, since fin is not added to that offset.
  int len = 0;
  int fin = 0;
  if (EVP_EncryptInit_ex(tx_->ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(tx_->ctx, p + RECORD_SEQ_LEN, &len, ubytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(tx_->ctx, p + RECORD_SEQ_LEN + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(tx_->ctx, EVP_CTRL_GCM_GET_TAG, GCM_TAG_LEN,
                          p + RECORD_SEQ_LEN + plaintext.size()) != 1) {
    fail("AES-GCM sealing failed");
  }
}

bool RecordCrypto::seen(std::uint64_t seq) const {
  // A number above highest_ is new. Callers have already refused numbers below the window, so a
  // slot's bit can only stand for this seq.
  if (!have_highest_ || seq > highest_) return false;
  const std::uint64_t slot = seq % REPLAY_WINDOW;
  return (window_[slot / 64] >> (slot % 64)) & 1;
}

void RecordCrypto::accept(std::uint64_t seq) {
  if (!have_highest_ || seq > highest_) {
    // Slots between the old and the new highest now stand for new numbers.
    const std::uint64_t gap = have_highest_ ? seq - highest_ : REPLAY_WINDOW;
    // With highest_ 10 and seq 13, slots 11, 12 and 13 are cleared, then 13 is set. A jump of 4096
    // or more, or the first record, clears the whole ring.
    if (gap >= REPLAY_WINDOW) {
      window_.fill(0);
    } else {
      for (std::uint64_t s = highest_ + 1; s <= seq; ++s) {
        const std::uint64_t slot = s % REPLAY_WINDOW;
        window_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
      }
    }
    highest_ = seq;
    have_highest_ = true;
  }
  const std::uint64_t slot = seq % REPLAY_WINDOW;
  // Also marks an older number inside the window; its slot was cleared when highest_ passed it, so
  // a set bit always means accepted.
  window_[slot / 64] |= std::uint64_t{1} << (slot % 64);
}

std::optional<std::string> RecordCrypto::open(std::string_view record) {
  // Shorter than 24 bytes cannot hold the sequence and the tag; a record with an empty plaintext
  // is exactly 24.
  if (record.size() < RECORD_OVERHEAD) return std::nullopt;
  const std::uint64_t seq = get_u64(record.data());
  // The guard on highest_ keeps the subtraction from wrapping: with highest_ 5000, any seq up to
  // 904 is refused.
  if (have_highest_ && highest_ >= REPLAY_WINDOW && seq <= highest_ - REPLAY_WINDOW) {
    return std::nullopt;
  }
  if (seen(seq)) return std::nullopt;
  unsigned char nonce[RECORD_NONCE_LEN];
  record_nonce(nonce, seq);
  const std::size_t text_len = record.size() - RECORD_OVERHEAD;
  std::string plain(text_len, '\0');
  const auto* cipher = ubytes(record) + RECORD_SEQ_LEN;
  // The tag is only read by OpenSSL, the const_cast is its API's.
  auto* tag = const_cast<unsigned char*>(cipher + text_len);
  int len = 0;
  int fin = 0;
  if (EVP_DecryptInit_ex(rx_->ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_DecryptUpdate(rx_->ctx, ubytes(plain), &len, cipher, static_cast<int>(text_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(rx_->ctx, EVP_CTRL_GCM_SET_TAG, GCM_TAG_LEN, tag) != 1 ||
      EVP_DecryptFinal_ex(rx_->ctx, ubytes(plain) + len, &fin) != 1) {
    return std::nullopt;
  }
  // Marked only after the tag verified, so a forged record carrying a fresh number does not use
  // that number up.
  accept(seq);
  return plain;
}

}  // namespace qvr
