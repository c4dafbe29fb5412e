// Shared folders between two quelvar-peer processes through a real server:
// listing, pulling and pushing inside the fence, and a push outside it.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "qvr/base/digest.h"
#include "qvr/base/json.h"
#include "support/peer_process.h"
#include "support/rendezvous.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own server process and temp directory. `share` (with `sub` inside it) is the
// shared folder. `outside` is a sibling folder that no peer shares, and the two inboxes are the
// `--files` destinations of viewer and host.
class SharedFoldersCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // `randombytes_buf` in `random_bytes` needs libsodium initialised first; `sodium_init` returns
    // -1 only on failure and 1 when already initialised, hence `>= 0`.
    ASSERT_EQ(sodium_init() >= 0, true);
    server_ = std::make_unique<test::ServerProcess>();
    ASSERT_TRUE(server_->start());
    // `share/sub` is where the first test pushes inside the fence; `outside` is never passed to
    // `--share`, so a push there must be refused.
    fs::create_directories(share / "sub");
    fs::create_directories(inbox);
    fs::create_directories(outside);
    fs::create_directories(host_inbox);
  }

  // Writes a settings file whose session password is "Pw" followed by the id. For example, id
  // 500600700 gets "Pw500600700", which is exactly what the viewer passes with `--password`.
  std::string desk(const std::string& name, const std::string& id) {
    auto folder = dir_.path() / name;
    fs::create_directories(folder);
    std::ofstream(folder / "settings.json")
        << Json{{"my_id", id}, {"session_password", "Pw" + id}}.dump();
    return (folder / "settings.json").string();
  }

  // Every peer talks to this test's server on its loopback TCP and UDP ports. The caller's extra
  // flags are appended after the connection flags.
  std::unique_ptr<test::PeerProcess> peer(const std::string& settings,
                                          std::vector<std::string> more) {
    std::vector<std::string> args = {"--settings", settings,
                                     "--server",   "127.0.0.1",
                                     "--tcp",      std::to_string(server_->tcp_port()),
                                     "--udp",      std::to_string(server_->udp_port())};
    args.insert(args.end(), more.begin(), more.end());
    // HOME, XDG_CONFIG_HOME and ProgramData all point into the peer's own desk folder (e.g.
    // dir_/host), so host and viewer never share those locations.
    const auto home = fs::path(settings).parent_path().string();
    return std::make_unique<test::PeerProcess>(
        args, std::vector<std::pair<std::string, std::string>>{
                  {"HOME", home},
                  {"XDG_CONFIG_HOME", home + "/config"},
                  {"ProgramData", home + "/programdata"}});
  }

  // Random content makes the size and SHA-256 comparisons below meaningful: no two files, and no
  // truncated copy, share a checksum by accident.
  static std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    randombytes_buf(out.data(), out.size());
    return out;
  }

  // `dir_` must stay declared before the four paths, since member initialisers run in declaration
  // order and the paths are built from it.
  test::TempDir dir_;
  std::unique_ptr<test::ServerProcess> server_;
  fs::path share = dir_ / "share";
  fs::path inbox = dir_ / "inbox";
  fs::path outside = dir_ / "outside";
  fs::path host_inbox = dir_ / "host-inbox";
};

TEST_F(SharedFoldersCall, FilesArePulledAndPushedInsideTheShareWithTheirChecksums) {
  // 3 << 20 is 3 MiB (3145728 bytes) to pull, and 1 << 20 is 1 MiB to push.
  const std::string pulled = random_bytes(3 << 20);
  const std::string pushed = random_bytes(1 << 20);
  test::write_file(share / "big.bin", pulled);
  test::write_file(dir_ / "upload.bin", pushed);
  // The host must be registered with the server before the viewer calls its id.
  auto host = peer(desk("host", "500600700"), {"--accept", "--share", share.string()});
  ASSERT_TRUE(host->wait_for("registered", 15s)) << host->stderr_text();
  // One viewer run lists the share, pulls big.bin into `inbox`, and pushes upload.bin into
  // share/sub, the last two both inside the fence.
  auto viewer = peer(desk("viewer", "800900100"),
                     {"--call", "500600700", "--password", "Pw500600700", "--files",
                      inbox.string(), "--list", share.string(), "--pull",
                      (share / "big.bin").string(), "--push", (dir_ / "upload.bin").string(),
                      "--push-into", (share / "sub").string()});

  auto listing = viewer->wait_for("fs_listing", 30s);
  ASSERT_TRUE(listing) << viewer->stderr_text();
  // The host reports resolved paths, so the expectation goes through `fs::canonical`, which
  // resolves any symlink in the temp directory's path.
  EXPECT_EQ((*listing)[0]["path"], fs::canonical(share).string());
  // Two entries: big.bin and the `sub` folder. upload.bin lands inside `sub`, not in the listed
  // folder.
  EXPECT_EQ((*listing)[0]["entries"].size(), 2u);

  auto received = viewer->wait_for("file_received", 60s);
  ASSERT_TRUE(received) << viewer->stderr_text();
  // A `file_received` signal carries the name, the byte count and the lowercase SHA-256 hex of
  // what arrived.
  EXPECT_EQ(*received, Json::array({"big.bin", pulled.size(), sha256_hex(pulled)}));
  EXPECT_EQ(host->wait_for("file_taken", 10s),
            Json::array({"big.bin", fs::canonical(share).string()}));

  auto landed = host->wait_for("file_received", 60s);
  ASSERT_TRUE(landed) << host->stderr_text();
  EXPECT_EQ(*landed, Json::array({"upload.bin", pushed.size(), sha256_hex(pushed)}));
  EXPECT_TRUE(fs::exists(share / "sub" / "upload.bin"));
  // The host shares that folder, so the push lands without a `file_offer` prompt on the host side.
  EXPECT_FALSE(host->seen("file_offer")) << "a push into a shared folder asks nobody";
  // Closing the viewer's stdin ends it; exit status 0 means it finished without error.
  EXPECT_EQ(viewer->close_stdin_and_wait(), 0);
}

// A push the fence refuses takes its file with it: the offer that follows is
// refused too, instead of waiting behind a prompt to land elsewhere.
TEST_F(SharedFoldersCall, ARefusedPushRefusesItsOfferToo) {
  // plain.bin (100000 bytes) is sent as an ordinary offer. sneaky.bin is pushed to `outside`,
  // which the host does not share.
  const std::string sent = random_bytes(100000);
  test::write_file(dir_ / "plain.bin", sent);
  test::write_file(dir_ / "sneaky.bin", "sneaky");
  // `--files host_inbox` gives ordinary offers a place to land, so the test can tell an accepted
  // offer from the refused push.
  auto host = peer(desk("host", "500600700"), {"--accept", "--share", share.string(), "--files",
                                               host_inbox.string()});
  ASSERT_TRUE(host->wait_for("registered", 15s)) << host->stderr_text();
  auto viewer = peer(desk("viewer", "800900100"),
                     {"--call", "500600700", "--password", "Pw500600700", "--send",
                      (dir_ / "plain.bin").string(), "--push", (dir_ / "sneaky.bin").string(),
                      "--push-into", outside.string()});

  auto error = viewer->wait_for("fs_error", 30s);
  ASSERT_TRUE(error) << viewer->stderr_text();
  EXPECT_EQ(*error, Json::array({"that location is not shared by this machine"}));
  // Several `file_finished` signals can come, so the predicate picks the one whose fifth argument
  // names sneaky.bin. Its second argument (false) is the outcome and its third is the reason.
  auto refused = viewer->wait_for("file_finished", 30s,
                                  [](const Json& a) { return a[4].get<std::string>().ends_with("sneaky.bin"); });
  ASSERT_TRUE(refused);
  EXPECT_FALSE((*refused)[1].get<bool>());
  EXPECT_EQ((*refused)[2], "that location is not shared by this machine");

  // The ordinary offer before it went through as offers do.
  auto landed = host->wait_for("file_received", 60s);
  ASSERT_TRUE(landed) << host->stderr_text();
  EXPECT_EQ(*landed, Json::array({"plain.bin", sent.size(), sha256_hex(sent)}));
  // Exactly one `file_offer` is allowed, and it belongs to plain.bin.
  const auto names = host->signal_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "file_offer"), 1)
      << "the refused push's file was not offered";
  // The refused file must appear neither in the folder it targeted nor in the host's ordinary
  // inbox.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(host_inbox / "sneaky.bin"));
  EXPECT_EQ(viewer->close_stdin_and_wait(), 0);
}

}  // namespace
}  // namespace qvr
