/*
 * Test helpers for signed update manifests. make_signing_key generates an Ed25519 pair, kept as a
 * private-key PEM and the base64 of the raw 32-byte public key. signed_manifest adds a "signature"
 * from updates::sign_manifest to a copy of a manifest, and days_from_now formats a UTC time stamp
 * relative to now.
 */
#include "support/update_keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "qvr/base/encoding.h"
#include "qvr/data/updates.h"

namespace qvr::test {

SigningKey make_signing_key() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                         EVP_PKEY_free);
  if (!key) throw std::runtime_error("Ed25519 key generation failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  unsigned char raw[32];
  std::size_t raw_length = sizeof raw;
  EVP_PKEY_get_raw_public_key(key.get(), raw, &raw_length);
  return {std::string(data, static_cast<std::size_t>(length)),
          base64_encode(std::string_view(reinterpret_cast<const char*>(raw), raw_length))};
}

std::string signed_manifest(const Json& manifest, const SigningKey& key) {
  Json copy = manifest;
  // The signature is made over the manifest as passed, before the copy gains its signature field.
  copy["signature"] = updates::sign_manifest(manifest, key.private_pem);
  return copy.dump();
}

std::string days_from_now(double days) {
  const auto when = std::chrono::system_clock::now() +
                    std::chrono::seconds(static_cast<long long>(days * 86400));
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  // gmtime_r gives UTC, which the trailing Z in the format claims.
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace qvr::test
