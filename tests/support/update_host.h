// The publisher's web host for the update tests: a real HTTPS server
// (tests/support/update_server.py) with a certificate from a test authority
// made for the run, serving the manifests a test publishes.
#pragma once

#include <memory>
#include <string>

#include "qvr/data/updates.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/update_keys.h"

namespace qvr::test {

class UpdateHost {
 public:
  UpdateHost();
  ~UpdateHost();

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // Served at /NAME from now on.
  void publish(const std::string& name, const std::string& body);
  // A source that trusts the test authority and the key, for the path on
  // this host; its memory of accepted manifests lives in the host's folder
  // unless given.
  updates::UpdateSource source(const std::string& path, const SigningKey& key,
                               int timeout_ms = 10000) const;

 private:
  TempDir dir_;
  std::string ca_pem_;
  std::unique_ptr<BackgroundProcess> server_;
  int port_ = 0;
};

}  // namespace qvr::test
