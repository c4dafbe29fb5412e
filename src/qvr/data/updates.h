// Release notices: the program's version and how versions compare, and the
// signed update manifest (its canonical form, its Ed25519 signature, its
// freshness and the memory that refuses a rollback). Installing is the
// package manager's business: nothing here downloads or runs a program.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qvr/base/json.h"

namespace qvr::updates {

inline constexpr const char* VERSION = QVR_VERSION;
// The commit the program was built from (as of the last configure), for bug
// reports; "unknown" outside a git checkout.
const char* build_id();
inline constexpr const char* PUBLISHER = "Kelbrin";
inline constexpr const char* PUBLISHER_HOST = "kelbrin.org";
inline constexpr const char* PUBLISHER_WEBSITE = "https://kelbrin.org/quelvar";
inline constexpr const char* UPDATE_URL = "https://kelbrin.org/downloads/quelvar-version.json";
// The public half of the release key that signs every published manifest
// (raw Ed25519, standard base64). The private half never enters the source tree.
inline constexpr const char* RELEASE_PUBLIC_KEY = "ibB41agsI+akSLIEWuDSmCEeejYX/xGI12QD/3/VqYQ=";

inline constexpr int TIMEOUT_MS = 10'000;
inline constexpr std::size_t MANIFEST_LIMIT = 65'536;
inline constexpr int MAX_MANIFEST_AGE_DAYS = 180;
// A part of a version never counts for more than this, so that no digits a
// manifest carries can overflow the comparison.
inline constexpr std::uint32_t VERSION_PART_CAP = 999'999'999;

class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Three numbers, each a part's leading digits, and the pre-release tag that
// followed them ("beta2" in "2.4.0-beta2"; empty for a release).
struct Version {
  std::array<std::uint32_t, 3> numbers{};
  std::string prerelease;
};
Version parse_version(std::string_view text);
// Negative, zero or positive as a ranks below, with or above b; a
// pre-release ranks below its release.
int compare_versions(const Version& a, const Version& b);
bool is_newer(std::string_view candidate, std::string_view current = VERSION);

// Where manifests come from and whose signature they must carry. The program
// only ever uses release_source(); tests build their own in code.
struct UpdateSource {
  std::string manifest_url = UPDATE_URL;
  std::vector<std::string> hosts = {PUBLISHER_HOST, std::string("www.") + PUBLISHER_HOST};
  int port = -1;  // -1: the scheme's own; an address naming any port is refused
  std::string public_key = RELEASE_PUBLIC_KEY;
  std::string ca_pem;  // empty: the system's certificate authorities
  std::string fallback_url = PUBLISHER_WEBSITE;
  int timeout_ms = TIMEOUT_MS;
  // The newest manifest accepted so far is remembered here; empty: nowhere.
  std::filesystem::path memory_file;
};
UpdateSource release_source();

// A manifest that passed every check.
struct Manifest {
  std::string version;
  std::string url;  // the accepted address, or the source's fallback
  std::string notes;
  std::string sha256;
  std::int64_t issued = 0;  // seconds since the epoch, UTC
};

// The newest manifest accepted before: neither its date nor its version may
// go backwards.
struct Accepted {
  std::string version;
  std::int64_t issued = 0;
};
std::optional<Accepted> load_accepted(const std::filesystem::path& file);
void save_accepted(const std::filesystem::path& file, const Accepted& accepted);

// The bytes the publisher signs: the object without "signature", members
// sorted at every level, no blanks, pure ASCII.
std::string canonical_form(const Json& manifest);
// Standard base64 of the Ed25519 signature of the canonical form with the
// private key in PEM; the publisher's tool signs with it. Throws UpdateError.
std::string sign_manifest(const Json& manifest, std::string_view private_key_pem);

// The address when it is https on one of the source's hosts with nothing
// else in its authority, else nothing.
std::optional<std::string> safe_url(std::string_view url, const UpdateSource& source);

// Parses and checks a fetched manifest: signature, then date, then the
// memory of what was accepted before. Throws UpdateError with the sentence
// to show.
Manifest check_manifest(std::string_view body, const UpdateSource& source,
                        std::chrono::system_clock::time_point now,
                        const std::optional<Accepted>& before);

}  // namespace qvr::updates
