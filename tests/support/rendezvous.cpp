/*
 * Runs the rendezvous server as a child process and gives tests a blocking client for its
 * length-prefixed JSON signaling. ServerProcess forks the server with stdout and stderr on one
 * pipe. A reader thread appends that output to log_ under mutex_ and wakes changed_, and start
 * waits on that log before parsing the ports and fingerprint out of it. SignalClient connects over
 * plain TCP or pinned TLS and reads frames with a 4-byte big-endian length through read_exact and
 * receive_frame. It keeps the server's challenge out of the message stream and holds its nonce for
 * signed registration.
 */
#include "support/rendezvous.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <stdexcept>

#include "qvr/base/encoding.h"
#include "qvr/base/threads.h"
#include "qvr/net/registration.h"
#include "support/process.h"

extern char** environ;

namespace qvr::test {

// With no cert_dir, a TempDir owned by this object holds the certificates, so they go with it.
// Both ports are given as 0, so the server's own choice has to be read back from its log in start.
ServerProcess::ServerProcess(std::vector<std::string> extra, std::filesystem::path cert_dir) {
  if (cert_dir.empty()) {
    own_dir_.emplace();
    cert_dir = own_dir_->path() / "certs";
  }
  cert_dir_ = cert_dir;
  args_ = {quelvar_binary(), "--run-server", "--host", "127.0.0.1", "--tcp", "0",
           "--udp", "0", "--cert-dir", cert_dir_.string()};
  args_.insert(args_.end(), extra.begin(), extra.end());
}

// The child is killed and reaped first so the pipe's write end closes; the reader thread then sees
// end of stream and can be joined.
ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  join_thread(reader_);
}

bool ServerProcess::start(std::chrono::milliseconds timeout) {
  ::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that crashes or is stopped by a sanitizer runs no destructor:
    // its server must not live on, holding ports and inherited locks.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come, so the child
    // quits instead of running orphaned.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const int rc = pid_ < 0 ? errno : 0;
  ::close(pipe_fds[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(pipe_fds[0]);
    return false;
  }
  // The reader thread owns the read end and closes it; the log grows only through its reads, so it
  // has to run before any wait.
  reader_ = start_thread("qvr-test-srvlog", [this, fd = pipe_fds[0]] { read_output(fd); });
  // Only the UDP announcement is waited for. The TCP port and fingerprint are then searched for in
  // the same log, and start still fails when either port was not found.
  if (!wait_for_log("stun/relay on udp", timeout)) return false;
  std::string text = log();
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(signaling on tcp [^:]+:(\d+))")))
    tcp_port_ = std::stoi(m[1]);
  if (std::regex_search(text, m, std::regex(R"(stun/relay on udp [^:]+:(\d+))")))
    udp_port_ = std::stoi(m[1]);
  if (std::regex_search(text, m, std::regex(R"(certificate fingerprint \(SHA-256\): ([0-9A-F:]+))")))
    fingerprint_ = normalise_fingerprint(m[1].str());
  return tcp_port_ > 0 && udp_port_ > 0;
}

// Runs until read gives end of stream or an error other than EINTR. output_closed_ is set last so
// that wait_for_log stops waiting once the child's output ends.
void ServerProcess::read_output(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    log_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  output_closed_ = true;
  changed_.notify_all();
}

// The predicate also ends the wait when output closes, but the result is true only if the text is
// really there. A server that exits without printing it yields false before the timeout.
bool ServerProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return log_.find(text) != std::string::npos || output_closed_;
  }) && log_.find(text) != std::string::npos;
}

std::string ServerProcess::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Polls with WNOHANG every 10 ms. On exit it joins the reader and returns the exit code, or -1 for
// death by a signal; on timeout the child stays tracked.
int ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      join_thread(reader_);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ServerProcess::stop(int signal_number, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal_number);
  return wait_exit(timeout);
}

// Four-byte big-endian length, then the text: a 5-byte body is preceded by the bytes 00 00 00 05.
std::string frame_of(const std::string& text) {
  auto size = static_cast<uint32_t>(text.size());
  std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                    static_cast<char>(size >> 8), static_cast<char>(size)};
  return frame + text;
}

SignalClient::SignalClient(int port, std::optional<std::string> pin, const std::string& source,
                           int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("no socket");
  if (receive_buffer > 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot bind " + source);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot connect");
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (pin) {
    int fd = std::exchange(fd_, -1);
    tls_ = wrap_and_verify(fd, "127.0.0.1", *pin, false);
    fd_ = tls_.fd();
  }
}

SignalClient::~SignalClient() { close(); }

void SignalClient::close() {
  if (tls_.is_open()) {
    tls_.close();
    fd_ = -1;
  } else if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
  }
}

bool SignalClient::send_raw(const std::string& bytes) {
  if (tls_.is_open()) return tls_.write_all(bytes);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SignalClient::send(const Json& message) { return send_raw(frame_of(to_wire_json(message))); }

int SignalClient::read_exact(char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  for (size_t done = 0; done < size;) {
    if (eof_ || fd_ < 0) return -1;
    // Bytes that OpenSSL has already decrypted and buffered do not wake poll, so poll is skipped
    // while SSL_pending is positive. Otherwise the read could wait on an idle socket with the data
    // already in hand.
    if (!(tls_.is_open() && SSL_pending(tls_.ssl()) > 0)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (ready == 0) {
        // A time-out before any byte returns 0. Once part of the data has arrived, the loop keeps
        // polling, with a zero wait after the deadline, until the rest comes or the stream ends.
        if (done == 0) return 0;
        continue;  // a frame never stops half-way for long
      }
    }
    size_t got = 0;
    if (tls_.is_open()) {
      got = tls_.read_some(data + done, size - done);
    } else {
      ssize_t n = ::recv(fd_, data + done, size - done, 0);
      got = n > 0 ? static_cast<size_t>(n) : 0;
    }
    // Zero bytes from either path means the peer closed or the read failed; eof_ stays set, so
    // later reads return -1 at once.
    if (got == 0) {
      eof_ = true;
      return -1;
    }
    done += got;
  }
  return 1;
}

TestDeviceKey::TestDeviceKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
    throw std::runtime_error("no Ed25519 key");
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
  public_.resize(32);
  size_t len = public_.size();
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(public_.data()), &len);
}

TestDeviceKey::~TestDeviceKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string TestDeviceKey::sign(std::string_view message) const {
  // Ed25519 signatures are 64 bytes. EVP_DigestSign gets no digest because Ed25519 signs the whole
  // message in one pass.
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

Json signed_register(const Json& wanted, const TestDeviceKey& key, const std::string& nonce) {
  std::string id = wanted.is_string() ? wanted.get<std::string>() : "";
  return {{"t", "register"},
          {"id", wanted},
          {"pubkey", base64_encode(key.public_key())},
          {"sig", base64_encode(key.sign(register_proof_message(nonce, id)))}};
}

bool SignalClient::take_challenge(const Json& message) {
  // Only the first challenge is taken; a second one returns false and reaches the caller as an
  // ordinary message.
  if (message.value("t", "") != "challenge" || !nonce_.empty()) return false;
  nonce_ = message.value("nonce", "");
  return true;
}

const std::string& SignalClient::nonce(std::chrono::milliseconds timeout) {
  if (nonce_.empty()) {
    // The server sends it before anything else.
    auto message = receive_frame(std::chrono::steady_clock::now() + timeout);
    if (message && !take_challenge(*message))
      ADD_FAILURE() << "a message came before the challenge: " << to_wire_json(*message);
  }
  return nonce_;
}

std::optional<Json> SignalClient::receive(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto message = receive_frame(deadline);
    // Loops past the challenge frame so it never reaches the caller; one deadline covers all the
    // reads.
    if (!message || !take_challenge(*message)) return message;
  }
}

std::optional<Json> SignalClient::receive_frame(std::chrono::steady_clock::time_point deadline) {
  unsigned char head[4];
  if (read_exact(reinterpret_cast<char*>(head), 4, deadline) != 1) return std::nullopt;
  // Header bytes 00 00 01 00 give a 256-byte body. A size over 1 MiB sets eof_, so this client
  // reads nothing more.
  size_t size = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
  if (size > (1u << 20)) {
    eof_ = true;
    return std::nullopt;
  }
  std::string body(size, '\0');
  // The body gets five seconds past the header's deadline, so a header that arrives just before
  // time-out still has its body read.
  if (read_exact(body.data(), size, deadline + std::chrono::seconds(5)) != 1) return std::nullopt;
  auto message = parse_json(body);
  if (!message || !message->is_object()) return std::nullopt;
  return message;
}

Json SignalClient::expect(const std::string& type, std::chrono::milliseconds timeout) {
  auto message = receive(timeout);
  if (!message) {
    ADD_FAILURE() << "no \"" << type << "\" message arrived";
    return Json::object();
  }
  EXPECT_EQ(message->value("t", ""), type) << to_wire_json(*message);
  return *message;
}

std::optional<Json> SignalClient::wait_for(const std::string& type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && !eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = receive(left);
    if (message && message->value("t", "") == type) return message;
  }
  return std::nullopt;
}

bool SignalClient::closed_by_server(std::chrono::milliseconds timeout, int* skipped) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (receive(left)) {
      if (skipped) ++*skipped;
      continue;
    }
    // receive returns nothing on end of stream, on a time-out and on a frame that is not an
    // object; only eof_ tells them apart.
    if (eof_) return true;
  }
  return eof_;
}

std::string SignalClient::register_id(const Json& wanted) {
  send({{"t", "register"}, {"id", wanted}});
  Json reply = expect("registered");
  return reply.value("id", "");
}

std::string SignalClient::register_id(const Json& wanted, const TestDeviceKey& key) {
  // nonce() waits for the challenge first, because the proof signs over it.
  send(signed_register(wanted, key, nonce()));
  Json reply = expect("registered");
  return reply.value("id", "");
}

}  // namespace qvr::test
