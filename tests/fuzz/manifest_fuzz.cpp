// An update manifest from the publisher's host, before anything vouched for
// it: checked as it came (everything up to the signature), then signed here
// with a key of the run's own, so that the date, the memory of what was
// accepted, the addresses and the canonical form see the input too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qvr/base/json.h"
#include "qvr/data/updates.h"
#include "support/update_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvr::updates;
  static const qvr::test::SigningKey key = qvr::test::make_signing_key();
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
  (*doc)["signature"] = sign_manifest(*doc, key.private_pem);
  try {
    const Manifest manifest =
        check_manifest(doc->dump(), source, now, Accepted{"2.4.0-rc1", 1'790'000'000});
    (void)is_newer(manifest.version);
  } catch (const UpdateError&) {
  }
  return 0;
}
