// A real rendezvous server process for tests and benchmarks, and a blocking
// signaling client that speaks to it over real TLS.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qvr/base/json.h"
#include "qvr/net/tlsutil.h"
#include "support/temp_dir.h"

namespace qvr::test {

// `quelvar --run-server` on 127.0.0.1 with ports chosen by the kernel; the
// ports and the fingerprint are read from what it prints.
class ServerProcess {
 public:
  // extra: more server options; cert_dir: a fresh temporary folder when empty.
  explicit ServerProcess(std::vector<std::string> extra = {}, std::filesystem::path cert_dir = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // False when it ended or did not announce its ports within the time.
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Sends the signal and waits; the exit code, or -1.
  int stop(int signal_number = 15, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end by itself; the exit code, or -1.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::string log() const;

  int tcp_port() const { return tcp_port_; }
  int udp_port() const { return udp_port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::filesystem::path& cert_dir() const { return cert_dir_; }
  pid_t pid() const { return pid_; }

 private:
  void read_output(int fd);

  std::vector<std::string> args_;
  std::optional<TempDir> own_dir_;
  std::filesystem::path cert_dir_;
  pid_t pid_ = -1;
  int tcp_port_ = 0;
  int udp_port_ = 0;
  std::string fingerprint_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string log_;
  bool output_closed_ = false;
  std::thread reader_;
};

// An Ed25519 device key of the test's own.
class TestDeviceKey {
 public:
  TestDeviceKey();
  ~TestDeviceKey();
  TestDeviceKey(const TestDeviceKey&) = delete;
  TestDeviceKey& operator=(const TestDeviceKey&) = delete;
  const std::string& public_key() const { return public_; }
  std::string sign(std::string_view message) const;

 private:
  void* key_;  // EVP_PKEY
  std::string public_;
};

// "register" for the ID with the key's proof over the given nonce.
Json signed_register(const Json& wanted, const TestDeviceKey& key, const std::string& nonce);

// One signaling connection with frames in both directions. The server's
// "challenge" never reaches the test as a message: its nonce is kept.
class SignalClient {
 public:
  // Connects from the given loopback source address (the per-address limit
  // counts those); TLS with the pin unless the pin is nullopt (plain TCP).
  // receive_buffer: a small socket receive buffer in bytes, or 0 for the default.
  SignalClient(int port, std::optional<std::string> pin, const std::string& source = "127.0.0.1",
               int receive_buffer = 0);
  ~SignalClient();
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  bool send(const Json& message);
  bool send_raw(const std::string& bytes);
  // The next message; nothing on time-out, on the end of the stream or on a
  // frame that is not a JSON object.
  std::optional<Json> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for a message of this type, failing on any other one in between.
  Json expect(const std::string& type, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Skips other messages until one of this type arrives.
  std::optional<Json> wait_for(const std::string& type,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server closes the stream within the time (messages that
  // arrive first are counted in skipped).
  bool closed_by_server(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                        int* skipped = nullptr);
  // Registers and gives the assigned ID; with a key, proving it.
  std::string register_id(const Json& wanted = nullptr);
  std::string register_id(const Json& wanted, const TestDeviceKey& key);
  // The nonce the server sent this connection, waiting for it; empty when none came.
  const std::string& nonce(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();

 private:
  // Exactly size bytes: 1, 0 on time-out, -1 at the end or on an error.
  int read_exact(char* data, std::size_t size, std::chrono::steady_clock::time_point deadline);
  // The next frame as it came, challenge or not.
  std::optional<Json> receive_frame(std::chrono::steady_clock::time_point deadline);
  // Keeps the nonce of a challenge; false for any other message.
  bool take_challenge(const Json& message);

  int fd_ = -1;
  TlsSocket tls_;
  bool eof_ = false;
  std::string nonce_;
};

std::string frame_of(const std::string& text);

}  // namespace qvr::test
