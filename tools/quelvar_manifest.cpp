// Signs an update manifest with the release key, for the publisher:
//   quelvar-manifest --key PRIVATE.pem MANIFEST.json > SIGNED.json
// The manifest must carry "version" and "issued" (clients refuse one
// without); "issued" may be "now". A "signature" already present is replaced.
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "qvr/base/atomicfile.h"
#include "qvr/base/json.h"
#include "qvr/data/updates.h"

namespace {

int usage() {
  std::fputs("usage: quelvar-manifest --key PRIVATE.pem MANIFEST.json\n", stderr);
  return 2;
}

std::string utc_now() {
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3 || args[0] != "--key") return usage();
  const auto key = qvr::read_text(args[1]);
  const auto text = qvr::read_text(args[2]);
  if (!key || !text) {
    std::fputs("quelvar-manifest: cannot read the key or the manifest\n", stderr);
    return 1;
  }
  auto manifest = qvr::parse_json(*text);
  if (!manifest || !manifest->is_object() || !manifest->contains("version") ||
      !manifest->contains("issued")) {
    std::fputs("quelvar-manifest: the manifest must be a JSON object with version and issued\n",
               stderr);
    return 1;
  }
  if ((*manifest)["issued"] == "now") (*manifest)["issued"] = utc_now();
  manifest->erase("signature");
  try {
    (*manifest)["signature"] = qvr::updates::sign_manifest(*manifest, *key);
  } catch (const qvr::updates::UpdateError& e) {
    std::fprintf(stderr, "quelvar-manifest: %s\n", e.what());
    return 1;
  }
  std::cout << manifest->dump(2) << "\n";
  return 0;
}
