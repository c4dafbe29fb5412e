/*
 * Creates and stores a self-signed P-256 certificate pair, builds server and client TLS contexts,
 * and wraps a connected socket in a TlsSocket after a bounded handshake and a certificate check.
 * On the server side, ensure_certificate reuses a stored pair only if server_context can load it,
 * and otherwise generates a new one and writes it with write_private_file. On the client side,
 * wrap_and_verify builds a context with client_context, runs connect_within, and then compares the
 * peer certificate's fingerprint with a pin. The pin may also be trusted on first use. Pins come
 * from Settings: a configured one, a built-in one, or one learned per host under "server_pins".
 */
#include "qvr/net/tlsutil.h"

#include "qvr/net/signaling.h"

#include "qvr/base/digest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>
#include <algorithm>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "qvr/base/config.h"
#include "qvr/base/encoding.h"
#include "qvr/base/log.h"

namespace qvr {
namespace {

const Logger logger("qvr.tls");

// These deleters let each unique_ptr free its OpenSSL object with the matching free function on
// every throw path below.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The oldest queued OpenSSL error as text, the queue emptied.
std::string openssl_error(const char* what) {
  // ERR_get_error pops the oldest entry, and the clear drops the rest, so a later openssl_error
  // never reports a stale failure; with an empty queue only `what` comes back.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// The first i2d_X509 call with a null output only measures; the second writes into the sized
// string and advances `out`. A failed measure gives an empty string.
std::string der_of(X509* cert) {
  int size = i2d_X509(cert, nullptr);
  if (size <= 0) return {};
  std::string der(static_cast<size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &out);
  return der;
}

// The memory BIO keeps ownership of `data`, so the bytes are copied into the string before the BIO
// is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// Exclusive create under a name nobody can predict, so the file holds the
// given mode from its first byte and no one can plant or open it first;
// then fsync and rename over the target.
void write_private_file(const std::filesystem::path& target, std::string_view data, mode_t mode) {
  // The temporary name is the target plus the hex of 8 random bytes and ".tmp", in the same
  // folder, so the final rename stays within one file system.
  unsigned char nonce[8];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw TlsError(openssl_error("no random bytes"));
  std::filesystem::path temp = target;
  temp += "." + hex_encode({reinterpret_cast<char*>(nonce), sizeof nonce}) + ".tmp";
  // O_EXCL fails if the name already exists, and O_NOFOLLOW refuses a symbolic link in its place.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0)
    throw std::filesystem::filesystem_error("cannot create", temp,
                                            std::error_code(errno, std::generic_category()));
  // errno is saved before close and unlink, which may overwrite it, so the thrown error reports
  // the real cause.
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::filesystem::filesystem_error(what, temp,
                                            std::error_code(err, std::generic_category()));
  };
  // The umask may have narrowed the mode, never widened it; a certificate
  // should still be readable by whoever the operator lets read the folder.
  if (::fchmod(fd, mode) != 0) fail("cannot set the mode of");
  // Short writes are continued and EINTR is retried; a zero-byte write counts as failure so the
  // loop cannot spin.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write");
    done += static_cast<size_t>(n);
  }
  // The data reaches the disk before the rename makes it visible under the target name.
  if (::fsync(fd) != 0) fail("cannot flush");
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    throw std::filesystem::filesystem_error("cannot rename", temp, target,
                                            std::error_code(err, std::generic_category()));
  }
}

// The folder is fsynced so the rename's directory entry also survives a crash. An empty path (a
// bare file name) means the current folder, and open or fsync failures are ignored.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

struct NewPair {
  std::string key_pem;
  std::string cert_pem;
  std::string fingerprint;
};

// Builds a v3 certificate whose subject and issuer are the same CN, signs it with its own key, and
// returns both PEM texts plus the SHA-256 fingerprint of the certificate's DER.
NewPair generate_pair(const std::string& common_name) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw TlsError(openssl_error("cannot generate a P-256 key"));
  X509Ptr cert(X509_new());
  if (!cert) throw TlsError(openssl_error("cannot create a certificate"));
  X509_set_version(cert.get(), X509_VERSION_3);

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // 159 bits keeps the DER integer positive and within 20 octets.
  if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    throw TlsError(openssl_error("cannot draw a serial number"));

  // notBefore is set five minutes back, so a peer whose clock runs slightly behind still accepts
  // the certificate at once; notAfter is CERT_VALID_DAYS days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -5 * 60);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), CERT_VALID_DAYS, 0, nullptr);

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
    throw TlsError(openssl_error("cannot fill in the certificate"));

  // The critical CA:FALSE extension marks the certificate as unable to sign others.
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:FALSE");
  if (!ext) throw TlsError(openssl_error("cannot build basic constraints"));
  int added = X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  if (added != 1) throw TlsError(openssl_error("cannot add basic constraints"));
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    throw TlsError(openssl_error("cannot sign the certificate"));

  BioPtr key_bio(BIO_new(BIO_s_mem()));
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || !cert_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1)
    throw TlsError(openssl_error("cannot encode the pair"));
  return {bio_text(key_bio.get()), bio_text(cert_bio.get()), fingerprint(der_of(cert.get()))};
}

bool is_ip_literal(const std::string& host) {
  // The buffer is sized for an IPv6 address, so it also holds an IPv4 one.
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string trimmed(std::string text) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  return text;
}

}  // namespace

std::string fingerprint(std::string_view der) { return sha256_hex(der); }

// Upper-cases the hex text and puts a colon between pairs: "ab12cd" becomes "AB:12:CD", and an odd
// tail stays single, "abc" becoming "AB:C".
std::string format_fingerprint(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    for (size_t j = i; j < i + 2 && j < hex.size(); ++j)
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[j])));
  }
  return out;
}

// Drops every character that is not a letter or digit and lower-cases the rest, so "AB:12:…" with
// colons or spaces compares equal to the plain form. Anything not exactly 64 characters after that
// becomes "".
std::string normalise_fingerprint(std::string_view text) {
  std::string out;
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out.size() == 64 ? out : std::string();
}

// A missing file and a file without a PEM certificate both give nullopt; the error queue is
// cleared in both cases so later openssl_error calls stay accurate.
std::optional<std::string> certificate_file_fingerprint(const std::filesystem::path& cert_path) {
  BioPtr bio(BIO_new_file(cert_path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return std::nullopt;
  }
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert) return std::nullopt;
  return fingerprint(der_of(cert.get()));
}

// An existing pair is kept only when server_context loads it, the key matches, and the fingerprint
// can be read. A failure of `exists` counts as a missing file, and any other outcome replaces both
// files.
CertificatePair ensure_certificate(const std::filesystem::path& cert_path,
                                   const std::filesystem::path& key_path,
                                   const std::string& common_name) {
  std::error_code ec;
  if (std::filesystem::exists(cert_path, ec) && std::filesystem::exists(key_path, ec)) {
    try {
      server_context(cert_path, key_path);
      if (auto fp = certificate_file_fingerprint(cert_path)) return {cert_path, key_path, *fp};
    } catch (const TlsError&) {
    }
    logger.warning("the stored certificate and key do not match; generating a new pair");
  }
  // create_directories throws filesystem_error if a folder cannot be made; nothing has been
  // generated at that point.
  if (cert_path.has_parent_path()) std::filesystem::create_directories(cert_path.parent_path());
  if (key_path.has_parent_path()) std::filesystem::create_directories(key_path.parent_path());

  NewPair pair = generate_pair(common_name);
  // The key is written with 0600 and the certificate with 0644, each through its own temporary
  // file and rename.
  write_private_file(key_path, pair.key_pem, 0600);
  write_private_file(cert_path, pair.cert_pem, 0644);
  // The key's folder is synced first, and the certificate's only when it is a different folder.
  sync_folder(key_path.parent_path());
  if (cert_path.parent_path() != key_path.parent_path()) sync_folder(cert_path.parent_path());
  logger.info("generated a new signaling certificate at %s", cert_path.c_str());
  return {cert_path, key_path, pair.fingerprint};
}

void check_private_key_permissions(const std::filesystem::path& key_path) {
  struct stat st {};
  if (::stat(key_path.c_str(), &st) != 0) return;  // loading reports the missing file
  // Any group or other bit, execute included, is rejected: 0640 throws, while 0600 and 0700 pass.
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    throw InsecureKeyFile("the private key file " + key_path.string() +
                          " can be read by other users; make it readable by its owner only "
                          "(chmod 600) and start again");
}

// Requires TLS 1.2 or newer and rejects a key that does not belong to the loaded certificate,
// which is the check ensure_certificate relies on.
SslCtxPtr server_context(const std::filesystem::path& cert_path,
                         const std::filesystem::path& key_path) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw TlsError(openssl_error("cannot create a TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_path.c_str()) != 1)
    throw TlsError(openssl_error("cannot load the certificate"));
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_path.c_str(), SSL_FILETYPE_PEM) != 1)
    throw TlsError(openssl_error("cannot load the private key"));
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    throw TlsError(openssl_error("the certificate and the private key do not belong together"));
  return ctx;
}

SslCtxPtr client_context(const std::string& expected_fingerprint, bool verify_ca) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw TlsError(openssl_error("cannot create a TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // CA verification is used only when there is no pin and verify_ca is set. A pin is checked after
  // the handshake by wrap_and_verify, so in that mode, and in first-use mode, OpenSSL verifies
  // nothing.
  if (expected_fingerprint.empty() && verify_ca) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
      throw TlsError(openssl_error("cannot load the system's certificate authorities"));
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

// Takes ownership of fd, ctx and ssl; close() releases all three.
TlsSocket::TlsSocket(int fd, SslCtxPtr ctx, SslPtr ssl, std::string peer_fingerprint)
    : fd_(fd),
      ctx_(std::move(ctx)),
      ssl_(std::move(ssl)),
      peer_fingerprint_(std::move(peer_fingerprint)) {}

TlsSocket::TlsSocket(TlsSocket&& other) noexcept { *this = std::move(other); }

// Closes whatever this socket held before taking the other's. Setting the other's fd to -1 keeps
// its destructor from closing the moved descriptor.
TlsSocket& TlsSocket::operator=(TlsSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    ctx_ = std::move(other.ctx_);
    ssl_ = std::move(other.ssl_);
    peer_fingerprint_ = std::move(other.peer_fingerprint_);
  }
  return *this;
}

TlsSocket::~TlsSocket() { close(); }

// Blocks SIGPIPE on this thread only, so a write to a closed peer fails with an error instead of
// ending the process; the earlier mask is kept in previous_.
BrokenPipeGuard::BrokenPipeGuard() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous_);
}

BrokenPipeGuard::~BrokenPipeGuard() {
  // If SIGPIPE was unblocked before, any SIGPIPE raised meanwhile is drained with a zero timeout
  // so restoring the mask does not deliver it.
  if (!sigismember(&previous_, SIGPIPE)) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    timespec none{};
    while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

// Keeps calling SSL_write_ex until every byte has gone. Any failure, or a socket without ssl,
// gives false with the error queue cleared.
bool TlsSocket::write_all(std::string_view data) {
  if (!ssl_) return false;
  BrokenPipeGuard guard;
  while (!data.empty()) {
    size_t written = 0;
    if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &written) != 1) {
      ERR_clear_error();
      return false;
    }
    data.remove_prefix(written);
  }
  return true;
}

// A zero result covers end of stream, an error, a zero size and a closed socket alike; callers
// cannot tell them apart.
std::size_t TlsSocket::read_some(char* data, std::size_t size) {
  if (!ssl_ || size == 0) return 0;
  size_t got = 0;
  if (SSL_read_ex(ssl_.get(), data, size, &got) != 1) {
    ERR_clear_error();
    return 0;
  }
  return got;
}

// Fails as soon as read_some returns 0, leaving the buffer partly filled.
bool TlsSocket::read_exact(char* data, std::size_t size) {
  for (size_t done = 0; done < size;) {
    size_t n = read_some(data + done, size - done);
    if (n == 0) return false;
    done += n;
  }
  return true;
}

void TlsSocket::shutdown() {
  // This shuts the descriptor down without freeing the SSL object, which can end a read blocked on
  // it in another thread; close() is what frees it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TlsSocket::close() {
  // Each step is guarded or resets its member, so close() can run again from the destructor
  // without harm.
  ssl_.reset();
  ctx_.reset();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

// SSL_connect on a socket made non-blocking for the purpose, waiting for the
// direction it asks for in short slices: a server that never answers, or an
// owner that stops meanwhile, ends it. The socket's own mode comes back after.
void connect_within(SSL* ssl, int fd, const HandshakeLimits& limits) {
  // The original file flags are saved here and put back after the loop when the handshake
  // succeeds.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(limits.timeout));
  BrokenPipeGuard guard;
  for (;;) {
    // The queue is cleared so SSL_get_error and openssl_error see only this SSL_connect's errors.
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int err = SSL_get_error(ssl, rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      // After a hard failure the verify result is added when it is not X509_V_OK, which names the
      // reason a CA check rejected the server.
      long verify = SSL_get_verify_result(ssl);
      std::string message = openssl_error("TLS handshake failed");
      if (verify != X509_V_OK)
        message += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      throw TlsError(message);
    }
    // Remaining time in milliseconds; poll waits at most 200 ms, so cancellation is checked at
    // least that often. A 10-second limit gives about 50 slices.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw TlsError("TLS handshake timed out");
    if (limits.cancelled && limits.cancelled()) throw TlsError("TLS handshake abandoned");
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
  }
  ::fcntl(fd, F_SETFL, flags);
}

}  // namespace

// Owns fd from the start: FdGuard closes it on any throw, and on success it passes into the
// returned TlsSocket.
TlsSocket wrap_and_verify(int fd, const std::string& host, const std::string& expected_fingerprint,
                          bool verify_ca,
                          const std::function<void(const std::string&)>& on_first_trust,
                          const HandshakeLimits& limits) {
  struct FdGuard {
    int fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};

  SslCtxPtr ctx = client_context(expected_fingerprint, verify_ca);
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) throw TlsError(openssl_error("cannot set up TLS"));
  // A server name must be a host name; an address literal goes without one.
  if (!host.empty() && !is_ip_literal(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  // Host name or IP checks apply only in CA mode, because with a pin or first-use trust the
  // certificate's names are not looked at.
  if (expected_fingerprint.empty() && verify_ca) {
    // An address is checked against the certificate's IP entries, a name
    // against its DNS names.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    bool set = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                   : SSL_set1_host(ssl.get(), host.c_str()) == 1;
    if (!set) throw TlsError(openssl_error("cannot set the expected host name"));
  }
  connect_within(ssl.get(), fd, limits);

  // The get1 call takes a reference of its own, which X509Ptr releases.
  X509Ptr cert(SSL_get1_peer_certificate(ssl.get()));
  // Pinning the digest of nothing would trust any server that presents nothing.
  if (!cert) throw TlsError("the server presented no certificate");
  std::string got = fingerprint(der_of(cert.get()));

  if (!expected_fingerprint.empty()) {
    // The message shows the first 23 characters of each formatted fingerprint, which are the first
    // eight bytes: eight pairs and seven colons.
    if (got != expected_fingerprint)
      throw PinMismatch("the server's certificate does not match the pinned one (expected " +
                        format_fingerprint(expected_fingerprint).substr(0, 23) + "..., got " +
                        format_fingerprint(got).substr(0, 23) + "...)");
  } else if (!verify_ca) {
    logger.warning(
        "no pinned certificate for %s - trusting the one presented now and pinning it: %s",
        host.c_str(), format_fingerprint(got).c_str());
    if (on_first_trust) on_first_trust(got);
  }
  // The guard is disarmed only now, once the socket is handed over.
  guard.fd = -1;
  return TlsSocket(fd, std::move(ctx), std::move(ssl), std::move(got));
}

namespace {

// Host names are case-insensitive; the stored table is keyed by the lower case.
std::string pin_key(std::string host) {
  host = trimmed(host);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

// Save errors are logged rather than thrown; the in-memory settings keep the change either way.
bool save_pins(Settings& settings, const char* failure) {
  try {
    settings.save();
    return true;
  } catch (...) {
    logger.exception(Level::error, std::current_exception(), failure);
    return false;
  }
}

}  // namespace

// For the default host, the configured pin wins and the built-in one fills an empty setting. For
// any other host, a configured pin equal to the built-in one is dropped, and an empty pin falls
// back to the one learned for that host.
std::string select_server_pin(const Settings& settings) {
  std::string host = trimmed(settings.get_string("server_host"));
  std::string pin = trimmed(settings.get_string("server_fingerprint"));
  std::string builtin = DEFAULT_SERVER_FINGERPRINT;
  if (host == DEFAULT_SERVER_HOST) return pin.empty() ? builtin : pin;
  // Without a built-in pin an empty setting is simply "no pin", not a
  // borrowed one worth a log line.
  if (!builtin.empty() && pin == builtin) {
    logger.info("ignoring the built-in certificate pin: %s is not the publisher's server",
                host.c_str());
    pin.clear();
  }
  if (!pin.empty()) return pin;
  return learned_server_pin(settings, host);
}

// The lookup uses the trimmed, lower-cased host; a missing table, a missing entry, or a non-string
// entry all give "".
std::string learned_server_pin(const Settings& settings, const std::string& host) {
  const Json learned = settings.get("server_pins");
  if (!learned.is_object()) return {};
  auto it = learned.find(pin_key(host));
  return it != learned.end() && it->is_string() ? trimmed(it->get<std::string>()) : std::string();
}

bool store_learned_pin(Settings& settings, const std::string& host,
                       const std::string& fingerprint) {
  std::string configured = trimmed(settings.get_string("server_fingerprint"));
  // First-use learning is refused when the operator configured a pin other than the built-in one,
  // and false is returned without touching the table.
  if (!configured.empty() && configured != DEFAULT_SERVER_FINGERPRINT) return false;
  Json learned = settings.get("server_pins");
  if (!learned.is_object()) learned = Json::object();
  learned[pin_key(host)] = fingerprint;
  settings.set("server_pins", learned);
  if (!save_pins(settings, "could not save the learned server fingerprint")) return false;
  logger.info("pinned the rendezvous server's certificate");
  return true;
}

// Removes the entry for the whole server_host text and one for each host it lists, then clears the
// configured pin, so every server goes back to first-use trust on its next connection.
void forget_server_pin(Settings& settings) {
  const std::string host = settings.get_string("server_host");
  Json learned = settings.get("server_pins");
  if (learned.is_object()) {
    learned.erase(pin_key(host));
    // Each of several servers kept its own.
    for (const auto& one : server_hosts(host)) learned.erase(pin_key(one));
  }
  settings.update({{"server_pins", learned.is_object() ? learned : Json::object()},
                   {"server_fingerprint", ""}});
  if (save_pins(settings, "could not save the settings"))
    logger.info("forgot the certificate pin of %s", trimmed(host).c_str());
}

}  // namespace qvr
