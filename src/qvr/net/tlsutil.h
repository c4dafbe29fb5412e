// TLS for the signaling connection: the rendezvous server's self-signed
// certificate, both TLS contexts, and the pin that a client holds instead of
// trusting a certificate authority.
#pragma once

#include <openssl/ssl.h>
#include <signal.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvr {

class Settings;

inline constexpr int CERT_VALID_DAYS = 3650;
inline constexpr const char* DEFAULT_COMMON_NAME = "Quelvar Rendezvous";

// The server presented a certificate other than the pinned one. Final: a
// client that meets it stops trying.
class PinMismatch : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any other TLS failure (handshake, protocol version, untrusted or absent
// certificate, unreadable files); a client treats it as a lost connection.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A private key file that other users can read; the server will not serve with it.
class InsecureKeyFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// SHA-256 of the DER bytes as 64 lowercase hex digits.
std::string fingerprint(std::string_view der);
// "AB:CD:..." upper case in pairs; 95 characters for a full fingerprint.
std::string format_fingerprint(std::string_view hex);
// Letters and digits only, lower-cased, when exactly 64 remain; else "" (no pin).
std::string normalise_fingerprint(std::string_view text);

// The DER fingerprint of the first certificate in a PEM file, or nothing.
std::optional<std::string> certificate_file_fingerprint(const std::filesystem::path& cert_path);

struct CertificatePair {
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
  std::string fingerprint;
};

// Keeps a matching stored pair, or creates a fresh self-signed P-256 pair.
// Throws TlsError or std::filesystem::filesystem_error when it cannot write.
CertificatePair ensure_certificate(const std::filesystem::path& cert_path,
                                   const std::filesystem::path& key_path,
                                   const std::string& common_name = DEFAULT_COMMON_NAME);

// Throws InsecureKeyFile when the group or other users have any access to it.
void check_private_key_permissions(const std::filesystem::path& key_path);

// TLS 1.2 or later with the pair loaded; throws TlsError.
SslCtxPtr server_context(const std::filesystem::path& cert_path,
                         const std::filesystem::path& key_path);
// With a pin: no validation in the TLS layer (the pin is checked after the
// handshake). Without: CA and host-name validation when verify_ca, else none.
SslCtxPtr client_context(const std::string& expected_fingerprint, bool verify_ca);

// A blocking TLS connection over a connected TCP socket that it owns.
// While alive, a SIGPIPE raised by this thread's writes is held back and
// swallowed on the way out: OpenSSL writes with write(2), and a peer that has
// gone would otherwise end the whole process. The failed write is the report.
class BrokenPipeGuard {
 public:
  BrokenPipeGuard();
  ~BrokenPipeGuard();
  BrokenPipeGuard(const BrokenPipeGuard&) = delete;
  BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

 private:
  sigset_t previous_;
};

// How long a client handshake may take, and a question asked every fraction
// of a second whether its owner gave up on it meanwhile.
struct HandshakeLimits {
  double timeout = 10.0;
  std::function<bool()> cancelled;
};

class TlsSocket {
 public:
  TlsSocket() = default;
  TlsSocket(int fd, SslCtxPtr ctx, SslPtr ssl, std::string peer_fingerprint);
  TlsSocket(TlsSocket&& other) noexcept;
  TlsSocket& operator=(TlsSocket&& other) noexcept;
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  ~TlsSocket();

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_.get(); }
  bool is_open() const { return fd_ >= 0; }
  // The fingerprint of the certificate the server presented.
  const std::string& peer_fingerprint() const { return peer_fingerprint_; }

  // The whole buffer or false (the connection is then unusable).
  bool write_all(std::string_view data);
  // Up to size bytes; 0 at the end of the stream or on an error.
  std::size_t read_some(char* data, std::size_t size);
  // Exactly size bytes, or false.
  bool read_exact(char* data, std::size_t size);
  // Wakes a reader blocked on another thread; the socket stays allocated.
  void shutdown();
  void close();

 private:
  int fd_ = -1;
  SslCtxPtr ctx_;
  SslPtr ssl_;
  std::string peer_fingerprint_;
};

// Runs the handshake on a connected TCP socket (owned from here on: closed
// on every failure) and enforces the pin before a byte of application data
// can be sent. Throws PinMismatch or TlsError, also when the handshake
// outlasts its limits. Without a pin and without verify_ca the presented
// certificate is trusted and handed to on_first_trust.
TlsSocket wrap_and_verify(int fd, const std::string& host, const std::string& expected_fingerprint,
                          bool verify_ca = true,
                          const std::function<void(const std::string&)>& on_first_trust = {},
                          const HandshakeLimits& limits = {});

// The pin that applies to the configured server (settings server_host and
// server_fingerprint), before normalisation: a configured pin wins, else the
// one first-use trust learned for this very host (server_pins).
std::string select_server_pin(const Settings& settings);

// The pin first-use trust learned for one host, or "": with several servers
// in server_host each keeps its own.
std::string learned_server_pin(const Settings& settings, const std::string& host);

// Keeps a pin learned by first-use trust for its host, unless a pin is
// configured, and saves; true when it stored it.
bool store_learned_pin(Settings& settings, const std::string& host,
                       const std::string& fingerprint);

// Forgets the configured server's pin, configured or learned, so that the
// next connection trusts the certificate it meets; saves.
void forget_server_pin(Settings& settings);

}  // namespace qvr
