#include "qvr/net/registration.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "qvr/base/encoding.h"
#include "qvr/net/crypto.h"

namespace qvr {
namespace {

constexpr std::string_view PROOF_LABEL = "quelvar rendezvous register v1";

const unsigned char* ubytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string make_register_nonce() { return hex_encode(random_nonce(REGISTER_NONCE_BYTES)); }

bool valid_register_nonce(std::string_view text) {
  if (text.size() != 2 * REGISTER_NONCE_BYTES) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string register_proof_message(std::string_view nonce, std::string_view id) {
  // Neither the nonce nor an ID holds a newline, so the parts cannot be
  // shifted into one another.
  std::string message(PROOF_LABEL);
  message += '\n';
  message += nonce;
  message += '\n';
  message += id;
  return message;
}

bool verify_ed25519(std::string_view public_key, std::string_view signature,
                    std::string_view message) {
  if (public_key.size() != ED25519_KEY_LEN || signature.size() != ED25519_SIG_LEN) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, ubytes(public_key), public_key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = key && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), ubytes(signature), signature.size(), ubytes(message),
                             message.size()) == 1;
  // A refused key or signature leaves errors behind, and the server's TLS
  // calls on this thread would read them as their own.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace qvr
