// Ed25519 key pairs made at run time, standing in for the release key, and
// manifests signed with them.
#pragma once

#include <string>

#include "qvr/base/json.h"

namespace qvr::test {

struct SigningKey {
  std::string private_pem;
  std::string public_base64;  // raw 32 bytes, as the program holds its release key
};

SigningKey make_signing_key();

// The manifest's JSON text with a "signature" made by the key.
std::string signed_manifest(const Json& manifest, const SigningKey& key);

// An ISO 8601 UTC stamp the given number of days from now (negative: ago).
std::string days_from_now(double days);

}  // namespace qvr::test
