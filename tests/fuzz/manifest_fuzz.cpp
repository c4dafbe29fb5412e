// An update manifest from the publisher's host, before anything vouched for
// it: checked as it came (everything up to the signature), then signed here
// with a key of the run's own, so that the date, the memory of what was
// accepted, the addresses and the canonical form see the input too.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qvr/base/encoding.h"
#include "qvr/base/json.h"
#include "qvr/data/updates.h"

namespace {

struct Key {
  std::string pem;
  std::string public_base64;
};

Key make_key() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  unsigned char raw[32];
  std::size_t raw_length = sizeof raw;
  EVP_PKEY_get_raw_public_key(key.get(), raw, &raw_length);
  return {std::string(data, static_cast<std::size_t>(length)),
          qvr::base64_encode(std::string_view(reinterpret_cast<const char*>(raw), raw_length))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvr::updates;
  static const Key key = make_key();
  UpdateSource source;
  source.public_key = key.public_base64;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  (void)parse_version(bytes);
  try {
    (void)check_manifest(bytes, source, now, std::nullopt);
  } catch (const UpdateError&) {
  }
  auto doc = qvr::parse_json(bytes);
  if (!doc || !doc->is_object()) return 0;
  (*doc)["signature"] = sign_manifest(*doc, key.pem);
  try {
    const Manifest manifest =
        check_manifest(doc->dump(), source, now, Accepted{"2.4.0-rc1", 1'790'000'000});
    (void)is_newer(manifest.version);
  } catch (const UpdateError&) {
  }
  return 0;
}
