/*
 * Serves update files over HTTPS from a Python server for one test. The constructor uses openssl
 * to make a certificate authority of the run's own and a localhost certificate that it signs, all
 * in the TempDir. It then starts the server on the site folder and reads the port from its
 * "listening on N" stderr line. publish writes files into that folder, and source builds an
 * UpdateSource that points at the port and carries the authority's PEM.
 */
#include "support/update_host.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace qvr::test {
namespace {

// Any non-zero exit throws with openssl's stderr, so a failed step ends the constructor.
void openssl(const std::vector<std::string>& args) {
  const ProcessResult result = run_process("openssl", args);
  if (result.exit_code != 0) throw std::runtime_error("openssl failed: " + result.err);
}

}  // namespace

UpdateHost::UpdateHost() {
  const std::string d = dir_.path().string();
  std::filesystem::create_directories(dir_ / "site");
  // An authority of the run's own, and a certificate it issued for localhost.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
           "/CN=Quelvar test authority", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=localhost"});
  // The extension file gives the certificate a DNS:localhost subject alternative name and the
  // serverAuth usage for the TLS checks.
  std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost\n"
                                     "extendedKeyUsage=serverAuth\n";
  openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
           d + "/ca.key", "-CAcreateserial", "-out", d + "/server.pem", "-days", "2",
           "-extfile", d + "/ext.cnf"});
  ca_pem_ = read_file(dir_ / "ca.pem");
  server_ = std::make_unique<BackgroundProcess>(
      "python3", std::vector<std::string>{QVR_UPDATE_SERVER,
                                          d + "/site", d + "/server.pem", d + "/server.key"});
  // If the line never comes, port_ keeps its initial value and the constructor still returns
  // normally.
  if (!server_->wait_for_stderr("listening on ")) return;
  std::smatch match;
  const std::string err = server_->stderr_text();
  if (std::regex_search(err, match, std::regex("listening on (\\d+)")))
    port_ = std::stoi(match[1].str());
}

UpdateHost::~UpdateHost() { server_->terminate(); }

void UpdateHost::publish(const std::string& name, const std::string& body) {
  // trunc replaces any file published earlier under the same name.
  std::ofstream(dir_ / "site" / name, std::ios::binary | std::ios::trunc) << body;
}

updates::UpdateSource UpdateHost::source(const std::string& path, const SigningKey& key,
                                         int timeout_ms) const {
  updates::UpdateSource source;
  source.manifest_url = "https://localhost:" + std::to_string(port_) + path;
  source.hosts = {"localhost"};
  source.port = port_;
  source.public_key = key.public_base64;
  source.ca_pem = ca_pem_;
  source.fallback_url = "https://localhost:" + std::to_string(port_) + "/quelvar";
  source.timeout_ms = timeout_ms;
  source.memory_file = dir_ / "update_state.json";
  return source;
}

}  // namespace qvr::test
