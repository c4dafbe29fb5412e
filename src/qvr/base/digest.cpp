/*
 * Wraps an OpenSSL digest context behind a pointer so that callers can feed SHA-256 piece by
 * piece; sha256_hex is the one-shot form.
 */
#include "qvr/base/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "qvr/base/encoding.h"

namespace qvr {

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  // Throws at construction when the context cannot be allocated or SHA-256 cannot be initialised.
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

std::string Sha256::hex_digest() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalising yields 32 bytes, which hex_encode turns into 64 digits.
  EVP_DigestFinal_ex(ctx_->md, out, &len);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

}  // namespace qvr
