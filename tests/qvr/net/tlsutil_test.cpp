/*
 * Exercises the TLS helpers end to end: fingerprint text forms, creation and reuse of a
 * self-signed certificate pair on disk, private-key permission checks, pinned and first-use
 * connections through wrap_and_verify, the SIGPIPE guard and per-host pin selection in Settings.
 * PinTest runs a real OpenSSL server in a thread on one end of a Unix socket pair and hands the
 * other end to the client code. The server's received bytes are read only after that thread is
 * joined.
 */
#include "qvr/net/tlsutil.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "qvr/base/config.h"
#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

using test::read_file;
using test::write_file;

TEST(FingerprintTest, Forms) {
  EXPECT_EQ(fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string fp = fingerprint("abc");
  // format_fingerprint writes the 32 bytes as uppercase hex pairs joined by colons, so 64 digits
  // plus 31 colons gives 95 characters.
  std::string shown = format_fingerprint(fp);
  EXPECT_EQ(shown.size(), 95u);
  EXPECT_EQ(shown.substr(0, 8), "BA:78:16");
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {shown, fp},
      {fp, fp},
      {"  " + shown + "\n", fp},
      {fp.substr(1), ""},  // 63 digits
      {fp + "0", ""},      // 65 digits
      {"", ""},
      {"sha256/" + fp, ""},  // letters count too: 70 characters remain
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_fingerprint(c.text), c.want) << c.text;
}

// The sub directory is never created here, so the tests rely on ensure_certificate making it. The
// entry count below then sees only the pair.
class CertificateTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::filesystem::path cert_ = dir_ / "sub" / "qvr-signaling.crt";
  std::filesystem::path key_ = dir_ / "sub" / "qvr-signaling.key";
};

TEST_F(CertificateTest, CreatesOwnerOnlyTenYearLeafCertificateAndKeepsIt) {
  CertificatePair made = ensure_certificate(cert_, key_);
  EXPECT_EQ(made.fingerprint, certificate_file_fingerprint(cert_));
  struct stat st {};
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  // Only owner read and write may be set on the new key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NO_THROW(check_private_key_permissions(key_));
  EXPECT_NE(read_file(key_).find("BEGIN PRIVATE KEY"), std::string::npos);  // PKCS#8
  // No temporary files are left beside the pair.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cert_.parent_path()), {}), 2);

  FILE* f = std::fopen(cert_.c_str(), "r");
  ASSERT_TRUE(f);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_TRUE(cert);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  char group[64] = {};
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");
  int critical = -1;
  // X509_get_ext_d2i sets critical to 1 for a critical extension. A leaf certificate must have ca
  // false and no path length.
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, &critical, nullptr));
  ASSERT_TRUE(bc);
  EXPECT_EQ(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, nullptr);
  EXPECT_EQ(critical, 1);
  BASIC_CONSTRAINTS_free(bc);
  // Basic constraints is the only extension the certificate carries.
  EXPECT_EQ(X509_get_ext_count(cert), 1);
  int days = 0, secs = 0;
  // ASN1_TIME_diff splits the validity span into whole days and leftover seconds, so the five
  // extra minutes show up as secs == 300.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days, CERT_VALID_DAYS);  // plus the five minutes of clock slack
  EXPECT_EQ(secs, 300);
  X509_NAME* subject = X509_get_subject_name(cert);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Quelvar Rendezvous");
  // Subject equal to issuer: the certificate is self-issued.
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
  X509_free(cert);

  // A second call on an intact pair keeps it instead of generating a new one.
  EXPECT_EQ(ensure_certificate(cert_, key_).fingerprint, made.fingerprint);
}

TEST_F(CertificateTest, ReplacesAPairThatDoesNotBelongTogether) {
  std::string first = ensure_certificate(cert_, key_).fingerprint;
  test::TempDir other;
  ensure_certificate(other / "c.crt", other / "c.key");
  // The key now belongs to another certificate, so the next call must notice the mismatch and
  // replace both files. server_context then loads the result, which shows the new pair fits.
  std::filesystem::copy_file(other / "c.key", key_,
                             std::filesystem::copy_options::overwrite_existing);
  std::string second = ensure_certificate(cert_, key_).fingerprint;
  EXPECT_NE(second, first);
  EXPECT_NO_THROW(server_context(cert_, key_));

  // A missing key also forces a fresh pair.
  std::filesystem::remove(key_);
  EXPECT_NE(ensure_certificate(cert_, key_).fingerprint, second);
}

TEST_F(CertificateTest, KeyReadableByOthersIsRefused) {
  ensure_certificate(cert_, key_);
  // Every mode here grants some group or other bit (the last only group execute), and each is
  // refused; owner-only 0400 passes.
  for (auto mode : {0640, 0604, 0660, 0700 | 0010}) {
    ::chmod(key_.c_str(), static_cast<mode_t>(mode));
    EXPECT_THROW(check_private_key_permissions(key_), InsecureKeyFile) << std::oct << mode;
  }
  ::chmod(key_.c_str(), 0400);
  EXPECT_NO_THROW(check_private_key_permissions(key_));
}

// One end of a socket pair runs a real TLS server; the other end is handed
// to wrap_and_verify. The server records every application byte it receives.
class PinTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that a write to a closed socket returns an error instead of ending the
  // process. The pair made here serves as the default server identity.
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    pair_ = ensure_certificate(dir_ / "s.crt", dir_ / "s.key");
  }
  // The server thread captures this, so it is joined before the fixture's members go away. Logging
  // is reset to drop any file sink a test added.
  void TearDown() override {
    join_thread(server_);
    reset_logging();
  }

  // Keeps the context in server_ctx_ so it outlives the thread's use of it, and returns the client
  // end. The thread accepts TLS on its end and, unless hang_up_ is set, appends application bytes
  // to received_ until a read fails, then closes its end.
  int start_server(SslCtxPtr ctx) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_ctx_ = std::move(ctx);
    server_ = start_thread("qvr-test-tls", [this, fd = fds[0]] {
      SslPtr ssl(SSL_new(server_ctx_.get()));
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) == 1 && !hang_up_) {
        char buf[256];
        size_t n = 0;
        while (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) == 1) received_.append(buf, n);
      }
      ::close(fd);
    });
    return fds[1];
  }
  int start_server() { return start_server(server_context(pair_.cert_path, pair_.key_path)); }

  test::TempDir dir_;
  CertificatePair pair_;
  SslCtxPtr server_ctx_;
  bool hang_up_ = false;  // the server closes right after the handshake
  std::thread server_;
  std::string received_;
};

TEST_F(PinTest, MatchingPinConnectsAndCarriesData) {
  TlsSocket sock = wrap_and_verify(start_server(), "127.0.0.1", pair_.fingerprint, true);
  EXPECT_EQ(sock.peer_fingerprint(), pair_.fingerprint);
  EXPECT_TRUE(sock.write_all("hello"));
  // Closing ends the server's read loop, and the join makes received_ safe to read.
  sock.close();
  join_thread(server_);
  EXPECT_EQ(received_, "hello");
}

TEST_F(PinTest, WritingToAServerThatHungUpFailsWithoutKillingTheProcess) {
  hang_up_ = true;
  TlsSocket sock = wrap_and_verify(start_server(), "127.0.0.1", pair_.fingerprint, true);
  join_thread(server_);
  std::signal(SIGPIPE, SIG_DFL);  // as in a process that never thought of it
  bool failed = false;
  // Makes up to 100 writes of 4096 bytes and stops at the first failure, since early writes may
  // still fit in the socket buffer. Reaching the check with SIGPIPE at its default shows write_all
  // kept the signal from ending the process.
  for (int i = 0; i < 100 && !failed; ++i) failed = !sock.write_all(std::string(4096, 'x'));
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_TRUE(failed);
}

TEST_F(PinTest, MismatchRaisesBeforeAnyApplicationByte) {
  std::string wrong = fingerprint("another certificate");
  try {
    wrap_and_verify(start_server(), "127.0.0.1", wrong, true);
    FAIL() << "no PinMismatch";
  } catch (const PinMismatch& e) {
    // The message shows 23 characters of each formatted fingerprint: eight hex pairs and seven
    // colons.
    std::string expected = "the server's certificate does not match the pinned one (expected " +
                           format_fingerprint(wrong).substr(0, 23) + "..., got " +
                           format_fingerprint(pair_.fingerprint).substr(0, 23) + "...)";
    EXPECT_EQ(e.what(), expected);
  }
  join_thread(server_);
  EXPECT_EQ(received_, "");
}

TEST_F(PinTest, FirstUseTrustLogsAndHandsOverTheFingerprint) {
  std::filesystem::path log = dir_ / "log.txt";
  ASSERT_TRUE(add_file_sink(log));
  std::string learned;
  // With an empty pin and false, the presented certificate is accepted and its fingerprint goes to
  // the callback. A line naming the host and the formatted fingerprint is also logged.
  TlsSocket sock = wrap_and_verify(start_server(), "example.test", "", false,
                                   [&](const std::string& fp) { learned = fp; });
  EXPECT_EQ(learned, pair_.fingerprint);
  EXPECT_NE(read_file(log).find("no pinned certificate for example.test - trusting the one "
                                "presented now and pinning it: " +
                                format_fingerprint(pair_.fingerprint)),
            std::string::npos);
}

TEST_F(PinTest, CertificateAuthorityValidationRejectsSelfSigned) {
  EXPECT_THROW(wrap_and_verify(start_server(), "localhost", "", true), TlsError);
}

TEST_F(PinTest, ServerWithoutCertificateIsNeverTrusted) {
  // Anonymous key exchange: the server presents nothing at all.
  SslCtxPtr anon(SSL_CTX_new(TLS_server_method()));
  // OpenSSL offers anonymous aNULL suites only below TLS 1.3 and only at security level 0, hence
  // both settings.
  SSL_CTX_set_max_proto_version(anon.get(), TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(anon.get(), "aNULL:@SECLEVEL=0");
  int fd = start_server(std::move(anon));
  bool trusted = false;
  EXPECT_THROW(
      wrap_and_verify(fd, "127.0.0.1", "", false, [&](const std::string&) { trusted = true; }),
      TlsError);
  // The first-use callback is never reached when there is no certificate to pin.
  EXPECT_FALSE(trusted);
}

TEST(BrokenPipeGuardTest, AWriteToAGonePeerFailsWithoutEndingTheProcess) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  {
    BrokenPipeGuard guard;
    // While the guard is alive, both writes to the closed peer must fail with EPIPE.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(::write(fds[0], "x", 1), -1);
      EXPECT_EQ(errno, EPIPE);
    }
  }
  // After the guard ends, no SIGPIPE may remain pending to be delivered later.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "nothing is left to strike later";
  ::close(fds[0]);
}

TEST(PinSelectionTest, ConfiguredPinPerHost) {
  test::StateFolders folders;
  Settings settings(folders.dir() / "settings.json");
  std::string fp = fingerprint("x");
  struct Case {
    const char* host;
    std::string pin;
    std::string want;
  } cases[] = {
      {DEFAULT_SERVER_HOST, "", DEFAULT_SERVER_FINGERPRINT},
      {DEFAULT_SERVER_HOST, fp, fp},
      {" rv.example.org ", "", ""},
      {"rv.example.org", " " + fp + " ", fp},
  };
  for (const auto& c : cases) {
    settings.update({{"server_host", c.host}, {"server_fingerprint", c.pin}});
    EXPECT_EQ(select_server_pin(settings), c.want) << c.host;
  }
}

TEST(PinSelectionTest, LearnedPinsBelongToTheirHostAndAConfiguredPinWins) {
  test::StateFolders folders;
  auto path = folders.dir() / "settings.json";
  Settings settings(path);
  const std::string first = fingerprint("1"), second = fingerprint("2"), mine = fingerprint("3");
  settings.update({{"server_host", "rv.example.org"}, {"server_fingerprint", ""}});
  // The pin is stored under a host written with different case and a trailing space, and is found
  // later under rv.example.org.
  EXPECT_TRUE(store_learned_pin(settings, "RV.example.org ", first));

  // Another server is met without the first one's pin, and learns its own.
  settings.set("server_host", "other.example.org");
  EXPECT_EQ(select_server_pin(settings), "");
  EXPECT_TRUE(store_learned_pin(settings, "other.example.org", second));
  // A fresh Settings read from the same file sees both learned pins, so they were persisted.
  Settings reread(path);
  reread.set("server_host", "rv.example.org");
  EXPECT_EQ(select_server_pin(reread), first);
  reread.set("server_host", "other.example.org");
  EXPECT_EQ(select_server_pin(reread), second);

  // A configured pin wins, and first-use trust never overwrites it.
  reread.set("server_fingerprint", mine);
  EXPECT_EQ(select_server_pin(reread), mine);
  // store_learned_pin returns false and changes nothing while a pin is configured.
  EXPECT_FALSE(store_learned_pin(reread, "other.example.org", first));
  EXPECT_EQ(select_server_pin(reread), mine);

  // Forgetting clears what applies to the configured host, and only that.
  forget_server_pin(reread);
  EXPECT_EQ(select_server_pin(Settings(path)), "");
  reread.set("server_host", "rv.example.org");
  EXPECT_EQ(select_server_pin(reread), first);
}

}  // namespace
}  // namespace qvr
