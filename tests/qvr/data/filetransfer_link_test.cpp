// Files between two managers joined by a real Link on loopback, through a
// path that loses, duplicates and reorders datagrams.
#include <gtest/gtest.h>

#include <condition_variable>

#include "qvr/data/filetransfer.h"
#include "qvr/net/protocol.h"
#include "qvr/net/transport.h"
#include "support/impairment_relay.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Routes a Link's reliable messages into a manager, as a session does.
void route(FileTransferManager* mgr, const std::string& raw) {
  // Messages that do not unpack, or that arrive before the manager is set, are dropped; a chunk
  // whose body does not unpack is dropped too.
  auto msg = unpack_message(raw);
  if (!msg || !mgr) return;
  if (msg->kind == MSG_JSON) {
    mgr->handle_json(msg->json);
  } else if (msg->kind == MSG_FILE_CHUNK) {
    if (auto c = unpack_file_chunk(msg->data)) mgr->handle_chunk(c->transfer_id, c->offset, c->data);
  }
}

class FileOverLinkTest : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    UdpSocket sa = UdpSocket::bind(), sb = UdpSocket::bind();
    test::ImpairmentOptions options;
    options.seed = 7;
    // The parameter is the drop rate; duplication runs at half of it and reordering at the same
    // rate, all drawn from a fixed seed.
    options.drop = GetParam();
    options.duplicate = GetParam() / 2;
    options.reorder = GetParam();
    relay_ = std::make_unique<test::ImpairmentRelay>(sa.local_endpoint(), sb.local_endpoint(), options);
    LinkCallbacks ca, cb;
    // The callbacks load the managers through atomics because the links' receive threads may run
    // them before the managers below exist; until then route gets null and drops the message.
    ca.on_message = [this](const std::string& m) { route(sender_.load(), m); };
    cb.on_message = [this](const std::string& m) { route(receiver_.load(), m); };
    a_ = std::make_unique<Link>(std::move(sa), std::make_unique<DirectEncap>(relay_->facing_a()),
                                true, "pw", ca);
    b_ = std::make_unique<Link>(std::move(sb), std::make_unique<DirectEncap>(relay_->facing_b()),
                                false, "pw", cb);
    b_->start();
    a_->start();
    ASSERT_TRUE(a_->wait_established(10) && b_->wait_established(10));

    FileTransferCallbacks rcb;
    // The receiver accepts every offer at once.
    rcb.on_offer = [this](std::uint32_t tid, const std::string&, std::int64_t) {
      receiver_.load()->accept(tid);
    };
    rcb.on_finished = [this](std::int64_t, bool ok, const std::string& message, const std::string&,
                             const fs::path& path) {
      std::lock_guard lock(mutex_);
      // A failure is recorded with its message, so the assertion that fails shows why.
      result_ = ok ? path.string() : "failed: " + message;
      cv_.notify_all();
    };
    // Even and odd id parity keep the transfer ids the two sides pick from colliding.
    sender_mgr_ = make(*a_, FileTransferManager::IdParity::even, dir_ / "out", {});
    receiver_mgr_ = make(*b_, FileTransferManager::IdParity::odd, dir_ / "in", rcb);
    // Lets the sender pace its chunks by how much link a still has queued.
    sender_mgr_->set_backlog_probe([this] { return static_cast<int>(a_->backlog()); });
    sender_ = sender_mgr_.get();
    receiver_ = receiver_mgr_.get();
  }
  // Managers shut down before the links close, since their send callbacks use the links.
  void TearDown() override {
    if (sender_mgr_) sender_mgr_->shutdown();
    if (receiver_mgr_) receiver_mgr_->shutdown();
    if (a_) a_->close();
    if (b_) b_->close();
  }
  // The send callbacks hold the link by reference; the links are declared before the managers, so
  // they are destroyed after them.
  static std::unique_ptr<FileTransferManager> make(Link& link, FileTransferManager::IdParity parity,
                                                   const fs::path& dir, FileTransferCallbacks cb) {
    return std::make_unique<FileTransferManager>(
        [&link](const Json& j) { return link.send_message(pack_json(j)); },
        [&link](std::uint32_t t, std::uint64_t o, std::string_view d) {
          return link.send_message(pack_file_chunk(t, o, d));
        },
        parity, dir, std::move(cb));
  }
  std::optional<std::string> wait_result() {
    std::unique_lock lock(mutex_);
    // Gives up after 60 seconds and returns nothing, so a stalled transfer fails the test rather
    // than hanging it.
    if (!cv_.wait_for(lock, 60s, [&] { return !result_.empty(); })) return std::nullopt;
    return result_;
  }

  test::TempDir dir_;
  std::unique_ptr<test::ImpairmentRelay> relay_;
  std::unique_ptr<Link> a_, b_;
  std::unique_ptr<FileTransferManager> sender_mgr_, receiver_mgr_;
  std::atomic<FileTransferManager*> sender_{nullptr}, receiver_{nullptr};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string result_;
};

TEST_P(FileOverLinkTest, AFileArrivesByteIdentical) {
  std::string content((3 << 20) + 17, '\0');
  // A fixed pattern, so any lost, doubled or misplaced datagram that reached the file would show
  // in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  test::write_file(dir_ / "out" / "data.bin", content);
  ASSERT_TRUE(sender_.load()->send_file(dir_ / "out" / "data.bin"));
  auto result = wait_result();
  ASSERT_TRUE(result);
  ASSERT_EQ(*result, (dir_ / "in" / "data.bin").string());
  EXPECT_EQ(test::read_file(dir_ / "in" / "data.bin"), content);
}

// Once over a clean path, and once with 5% loss, 2.5% duplication and 5% reordering.
INSTANTIATE_TEST_SUITE_P(Paths, FileOverLinkTest, ::testing::Values(0.0, 0.05));

}  // namespace
}  // namespace qvr
