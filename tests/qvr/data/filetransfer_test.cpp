/*
 * Tests FileTransferManager, which offers a file to its peer, streams it in chunks once accepted
 * and has the receiver verify and save it. TransferPair joins a host and a viewer through two Wire
 * objects, each running deliveries in order on its own thread. HostileSender feeds one receiver
 * raw offers, chunks and file_done messages, and ScriptedReceiver plays the receiving side against
 * one sender. A Recorder turns a manager's callbacks into lists guarded by a mutex, with waits of
 * up to 20 seconds for offers, progress or finished transfers. safe_name, which turns a peer's
 * file name into the name that is saved, is checked on its own at the end.
 */
#include "qvr/data/filetransfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>

#include "qvr/base/digest.h"
#include "qvr/base/threads.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One direction of a session's reliable channel: messages arrive in order on
// a thread of their own, as they do on a link's receive thread.
class Wire {
 public:
  // thread_ is declared last, so the mutex, condition variable and queue exist before run starts.
  Wire() : thread_(start_thread("qvr-test-wire", [this] { run(); })) {}
  ~Wire() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Posts run one at a time, in the order given, on the wire's thread.
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  // Counts deliveries not yet started; the one running is not included.
  int backlog() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(queue_.size());
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Returns only when the queue is empty, so work posted before stop still runs in full.
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock, so a delivery may post again or read backlog without deadlock.
      fn();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// One on_finished report, kept in arrival order.
struct Event {
  std::int64_t tid;
  bool ok;
  std::string message;
  std::string direction;
  fs::path path;
};

// What one side saw, with a way to wait for it.
class Recorder {
 public:
  FileTransferCallbacks callbacks(std::function<void(std::uint32_t)> on_offer = {}) {
    FileTransferCallbacks cb;
    // The optional on_offer runs after the name is recorded and outside the lock, since it may
    // call accept, which can report back into this Recorder.
    cb.on_offer = [this, on_offer](std::uint32_t tid, const std::string& name, std::int64_t) {
      {
        std::lock_guard lock(mutex_);
        offers_.push_back(name);
      }
      cv_.notify_all();
      if (on_offer) on_offer(tid);
    };
    // Auto-accepts are only recorded; nothing waits on them, so nothing is signalled.
    cb.on_auto_accept = [this](std::uint32_t, const std::string& name, std::int64_t,
                               const fs::path&) {
      std::lock_guard lock(mutex_);
      auto_accepted_.push_back(name);
    };
    cb.on_progress = [this](std::uint32_t, std::int64_t done, std::int64_t, const std::string&) {
      {
        std::lock_guard lock(mutex_);
        // Keeps only the latest byte count.
        progress_ = done;
      }
      cv_.notify_all();
      if (on_progress_hook) on_progress_hook();
    };
    cb.on_finished = [this](std::int64_t tid, bool ok, const std::string& message,
                            const std::string& direction, const fs::path& path) {
      {
        std::lock_guard lock(mutex_);
        finished_.push_back({tid, ok, message, direction, path});
      }
      cv_.notify_all();
    };
    return cb;
  }
  // Runs where progress is reported, before that thread handles anything else.
  std::function<void()> on_progress_hook;
  // count is 1-based: waits until at least count transfers have finished and returns the count-th,
  // or nothing after 20 seconds.
  std::optional<Event> wait_finished(size_t count = 1) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 20s, [&] { return finished_.size() >= count; })) return std::nullopt;
    return finished_[count - 1];
  }
  bool wait_offers(size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return offers_.size() >= count; });
  }
  bool wait_progress(std::int64_t at_least) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return progress_ >= at_least; });
  }
  std::vector<std::string> offers() {
    std::lock_guard lock(mutex_);
    return offers_;
  }
  std::vector<std::string> auto_accepted() {
    std::lock_guard lock(mutex_);
    return auto_accepted_;
  }
  std::vector<Event> finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> offers_, auto_accepted_;
  std::vector<Event> finished_;
  std::int64_t progress_ = 0;
};

std::string pattern(size_t size) {
  std::string data(size, '\0');
  // Deterministic bytes; the i / 977 term shifts the sequence so it does not simply repeat every
  // 256 bytes.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return data;
}

// A .part file is a download still in progress; a folder that does not exist holds none.
bool no_partial_files(const fs::path& dir) {
  if (!fs::exists(dir)) return true;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".part") return false;
  return true;
}

// A host and a viewer joined by two wires. The viewer accepts every offer
// into its download folder unless told otherwise.
class TransferPair : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambdas reference the unique_ptr members, not the objects, because viewer_ is not built
    // yet when host_ is; deliver dereferences the pointer only when the wire runs.
    host_ = std::make_unique<FileTransferManager>(
        [this](const Json& m) { return deliver(to_viewer_, viewer_, m); },
        [this](std::uint32_t t, std::uint64_t o, std::string_view d) {
          return deliver_chunk(to_viewer_, viewer_, t, o, d);
        },
        FileTransferManager::IdParity::even, dir_ / "host-downloads", host_seen_.callbacks());
    viewer_ = std::make_unique<FileTransferManager>(
        [this](const Json& m) { return deliver(to_host_, host_, m); },
        [this](std::uint32_t t, std::uint64_t o, std::string_view d) {
          return deliver_chunk(to_host_, host_, t, o, d);
        },
        FileTransferManager::IdParity::odd, downloads_, viewer_seen_.callbacks([this](std::uint32_t tid) {
          if (auto_accept_) viewer_->accept(tid);
        }));
    // Only the host is paced by a backlog probe, and it watches the wire towards the viewer.
    host_->set_backlog_probe([this] { return to_viewer_.backlog(); });
  }
  void TearDown() override {
    host_->shutdown();
    viewer_->shutdown();
  }

  // Always reports success; the message is copied into the posted call, since the caller's
  // reference need not outlive it.
  bool deliver(Wire& wire, std::unique_ptr<FileTransferManager>& to, const Json& m) {
    wire.post([&to, m] { to->handle_json(m); });
    return true;
  }
  bool deliver_chunk(Wire& wire, std::unique_ptr<FileTransferManager>& to, std::uint32_t tid,
                     std::uint64_t offset, std::string_view data) {
    // The string_view is copied into a string because the sender's buffer is not kept until the
    // wire reaches it.
    wire.post([&to, tid, offset, data = std::string(data)] { to->handle_chunk(tid, offset, data); });
    return true;
  }
  fs::path make_file(const std::string& name, const std::string& content) {
    fs::path p = dir_ / "outbox" / name;
    test::write_file(p, content);
    return p;
  }

  test::TempDir dir_;
  fs::path downloads_ = dir_ / "downloads";
  bool auto_accept_ = true;
  Wire to_viewer_, to_host_;
  Recorder host_seen_, viewer_seen_;
  std::unique_ptr<FileTransferManager> host_, viewer_;
};

TEST_F(TransferPair, FilesArriveByteIdentical) {
  struct Case {
    const char* name;
    size_t size;
  };
  // An empty file, one shorter than a chunk, exactly one chunk, and a size spanning many chunks.
  const Case cases[] = {{"empty.bin", 0}, {"small.txt", 17}, {"exact.bin", CHUNK},
                        {"mib.bin", (1 << 20) + 3}};
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = pattern(c.size);
    ASSERT_TRUE(host_->send_file(make_file(c.name, content)));
    // n counts every transfer so far, since the recorders keep all finished events across cases.
    ++n;
    auto saved = viewer_seen_.wait_finished(n);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->ok) << saved->message;
    EXPECT_EQ(saved->message, "saved");
    EXPECT_EQ(saved->path, downloads_ / c.name);
    EXPECT_EQ(test::read_file(saved->path), content);
    auto sent = host_seen_.wait_finished(n);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->ok);
    EXPECT_EQ(sent->message, "sent");
  }
  EXPECT_TRUE(no_partial_files(downloads_));
}

TEST_F(TransferPair, CollisionsAreNumberedAndNothingIsOverwritten) {
  test::write_file(downloads_ / "report.pdf", "old");
  test::write_file(downloads_ / "report (1).pdf", "older");
  host_->send_file(make_file("report.pdf", "new"));
  auto saved = viewer_seen_.wait_finished();
  ASSERT_TRUE(saved && saved->ok);
  // report.pdf and report (1).pdf exist, so the first free number is 2.
  EXPECT_EQ(saved->path, downloads_ / "report (2).pdf");
  EXPECT_EQ(test::read_file(downloads_ / "report.pdf"), "old");

  // The chosen name appears while the data is on its way: after the data
  // arrived, before the file is checked and moved.
  auto_accept_ = false;
  auto tid = host_->send_file(make_file("late.txt", "payload"));
  // The second offer is late.txt, the first having been report.pdf.
  ASSERT_TRUE(viewer_seen_.wait_offers(2));
  // Writes a rival late.txt at the first progress report, while the data arrives but before the
  // file is moved into place; the save must then choose another name rather than overwrite it.
  viewer_seen_.on_progress_hook = [this] {
    test::write_file(downloads_ / "late.txt", "someone else's");
  };
  viewer_->accept(*tid);
  auto late = viewer_seen_.wait_finished(2);
  ASSERT_TRUE(late && late->ok);
  EXPECT_EQ(test::read_file(downloads_ / "late.txt"), "someone else's");
  EXPECT_EQ(test::read_file(late->path), "payload");
}

TEST_F(TransferPair, CancelFromEitherSideLeavesNoPartialFile) {
  for (bool from_receiver : {true, false}) {
    SCOPED_TRACE(from_receiver ? "receiver cancels" : "sender cancels");
    size_t before = viewer_seen_.finished().size();
    // 64 MiB keeps the transfer running long after the first chunk arrives, so the cancel lands
    // mid-transfer.
    auto tid = host_->send_file(make_file("big.bin", pattern(64 << 20)));
    ASSERT_TRUE(viewer_seen_.wait_progress(static_cast<std::int64_t>(CHUNK)));
    (from_receiver ? viewer_ : host_)->cancel(*tid);
    // Either way the viewer's own report is checked: the transfer ends as cancelled and the
    // partial file is removed.
    auto ended = viewer_seen_.wait_finished(before + 1);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->ok);
    EXPECT_EQ(ended->message, "cancelled");
    EXPECT_TRUE(no_partial_files(downloads_));
    EXPECT_FALSE(fs::exists(downloads_ / "big.bin"));
  }
}

TEST_F(TransferPair, BackPressureKeepsTheChannelShort) {
  int worst = 0;
  // Records the largest backlog the host sees each time it asks whether to send more.
  host_->set_backlog_probe([&] {
    int b = to_viewer_.backlog();
    worst = std::max(worst, b);
    return b;
  });
  host_->send_file(make_file("steady.bin", pattern(8 << 20)));
  ASSERT_TRUE(viewer_seen_.wait_finished());
  // The host may overshoot MAX_BACKLOG by at most two queued messages.
  EXPECT_LE(worst, MAX_BACKLOG + 2);
}

TEST_F(TransferPair, ExpectationsServeOnlyTheFileAskedForAndOnlyOnce) {
  auto_accept_ = false;
  fs::path pulled = dir_ / "pulled";
  // Both files are expected into pulled, so offers for them are taken there without asking.
  viewer_->expect_into(pulled, "a.txt", 1);
  viewer_->expect_into(pulled, "b.txt");
  host_->send_file(make_file("other.txt", "x"));  // unrelated: must ask
  host_->send_file(make_file("b.txt", "bb"));
  host_->send_file(make_file("a.txt", "a"));
  host_->send_file(make_file("a.txt", "a"));      // second copy: the expectation is spent
  // other.txt and the second a.txt reach the offer callback and, with auto_accept_ off, are never
  // accepted; the two expected files finish on their own.
  ASSERT_TRUE(viewer_seen_.wait_offers(2));
  ASSERT_TRUE(viewer_seen_.wait_finished(2));
  EXPECT_EQ(viewer_seen_.offers(), (std::vector<std::string>{"other.txt", "a.txt"}));
  EXPECT_EQ(viewer_seen_.auto_accepted(), (std::vector<std::string>{"b.txt", "a.txt"}));
  EXPECT_EQ(test::read_file(pulled / "b.txt"), "bb");

  // A 1 ms lifetime has long run out after the 20 ms sleep, so c.txt is offered like any
  // unexpected file.
  viewer_->set_expectation_lifetime(1ms);
  viewer_->expect_into(pulled, "c.txt");
  std::this_thread::sleep_for(20ms);
  host_->send_file(make_file("c.txt", "c"));
  ASSERT_TRUE(viewer_seen_.wait_offers(3)) << "an expired expectation asks again";
}

// A refusal that names its file withdraws that file's acceptance, even when
// an older one for another file is still armed.
TEST_F(TransferPair, AWithdrawalByNameLeavesTheOtherPullsArmed) {
  auto_accept_ = false;
  fs::path pulled = dir_ / "pulled";
  viewer_->expect_into(pulled, "a.txt");
  viewer_->expect_into(pulled, "b.txt");
  // a.txt's expectation is older, yet naming b.txt removes only b.txt's.
  viewer_->withdraw_oldest_expectation("b.txt");
  host_->send_file(make_file("b.txt", "bb"));
  host_->send_file(make_file("a.txt", "a"));
  ASSERT_TRUE(viewer_seen_.wait_offers(1));
  ASSERT_TRUE(viewer_seen_.wait_finished(1));
  // b.txt is now offered, while a.txt still goes straight into pulled.
  EXPECT_EQ(viewer_seen_.offers(), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(viewer_seen_.auto_accepted(), (std::vector<std::string>{"a.txt"}));
}

// The other end speaks raw messages: a peer that does not follow the rules.
class HostileSender : public ::testing::Test {
 protected:
  HostileSender()
      : receiver_(
            [this](const Json& m) {
              std::lock_guard lock(mutex_);
              replies_.push_back(m);
              return true;
            },
            [](std::uint32_t, std::uint64_t, std::string_view) { return true; },
            FileTransferManager::IdParity::odd, dir_ / "in",
            seen_.callbacks([this](std::uint32_t tid) { receiver_.accept(tid); })) {}

  // Sends any JSON as id and size, so malformed values reach the receiver exactly as given.
  void offer(Json id, Json size, const std::string& name = "f.bin") {
    receiver_.handle_json({{"t", "file_offer"}, {"id", id}, {"name", name}, {"size", size}});
  }
  std::vector<Json> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  // replies() copies under the lock on each call; a null Json stands for no reply yet.
  Json last_reply() { return replies().empty() ? Json() : replies().back(); }

  test::TempDir dir_;
  Recorder seen_;
  std::mutex mutex_;
  std::vector<Json> replies_;
  FileTransferManager receiver_;
};

TEST_F(HostileSender, OffersAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    Json id;
    Json size;
    std::optional<std::string> reason;  // nothing: ignored without an answer
  };
  // Ids that are not non-negative integers within 32 bits get no reply, since there is no usable
  // id to answer; 4294967296 is 2^32, one past the largest. A size that is negative, over
  // MAX_TRANSFER_BYTES or not a number is refused with a reason.
  const Case cases[] = {
      {true, 1, std::nullopt},
      {1.5, 1, std::nullopt},
      {"7", 1, std::nullopt},
      {-1, 1, std::nullopt},
      {4294967296LL, 1, std::nullopt},
      {11, -1, "that file is larger than this machine accepts"},
      {13, MAX_TRANSFER_BYTES + 1, "that file is larger than this machine accepts"},
      {15, "12", "that file is larger than this machine accepts"},
  };
  for (const auto& c : cases) {
    size_t before = replies().size();
    offer(c.id, c.size);
    if (c.reason) {
      ASSERT_EQ(replies().size(), before + 1) << c.id;
      EXPECT_EQ(last_reply()["accepted"], false);
      EXPECT_EQ(last_reply()["reason"], *c.reason);
    } else {
      EXPECT_EQ(replies().size(), before) << c.id;
    }
  }
  // The limit itself is accepted.
  offer(17, MAX_TRANSFER_BYTES);
  EXPECT_EQ(last_reply()["accepted"], true) << "exactly 8 GiB is allowed";
  // Reusing an id that is still live is refused, even with a valid size.
  offer(17, 1);
  EXPECT_EQ(last_reply()["reason"], "that transfer id is already in use");
  // While disabled, any offer is refused whatever its id.
  receiver_.set_enabled(false);
  offer(19, 1);
  EXPECT_EQ(last_reply()["reason"], "file transfer is disabled on this machine");
}

TEST_F(HostileSender, The33rdPendingOfferIsRefused) {
  // Ids 0, 2, … 62 make 32 pending offers, each accepted but still waiting for data; the next one,
  // id 100, is over the limit.
  for (int i = 0; i < 32; ++i) offer(2 * i, 10);
  offer(100, 10);
  EXPECT_EQ(last_reply()["reason"], "too many transfers are already pending");
}

TEST_F(HostileSender, BadDataIsDiscardedAndTheSenderIsTold) {
  struct Case {
    std::string name;
    std::function<void(FileTransferManager&, std::uint32_t)> send;
    std::string reason;
  };
  const std::string five = "abcde";
  // Ten bytes into an approved five. An offset of 2^64 − 3 plus three bytes wraps to zero in
  // unsigned arithmetic and must still count as outside. Then a wrong or absent digest, a
  // file_done declaring 4 bytes against an approved 5, and only four bytes delivered though their
  // digest matches.
  const Case cases[] = {
      {"past the end",
       [](FileTransferManager& r, std::uint32_t t) { r.handle_chunk(t, 0, "0123456789"); },
       "the sender tried to write outside the approved size"},
      {"offset beyond",
       [](FileTransferManager& r, std::uint32_t t) { r.handle_chunk(t, ~0ull - 2, "abc"); },
       "the sender tried to write outside the approved size"},
      {"wrong digest",
       [&](FileTransferManager& r, std::uint32_t t) {
         r.handle_chunk(t, 0, five);
         r.handle_json({{"t", "file_done"}, {"id", t}, {"size", 5}, {"sha256", sha256_hex("x")}});
       },
       "checksum mismatch - the file was not saved"},
      {"no digest",
       [&](FileTransferManager& r, std::uint32_t t) {
         r.handle_chunk(t, 0, five);
         r.handle_json({{"t", "file_done"}, {"id", t}, {"size", 5}});
       },
       "checksum mismatch - the file was not saved"},
      {"declared size differs",
       [&](FileTransferManager& r, std::uint32_t t) {
         r.handle_chunk(t, 0, five);
         r.handle_json({{"t", "file_done"}, {"id", t}, {"size", 4}, {"sha256", sha256_hex(five)}});
       },
       "the delivered file did not match the approved size - not saved"},
      {"short file",
       [&](FileTransferManager& r, std::uint32_t t) {
         r.handle_chunk(t, 0, "abcd");
         r.handle_json({{"t", "file_done"}, {"id", t}, {"size", 5}, {"sha256", sha256_hex("abcd")}});
       },
       "the delivered file did not match the approved size - not saved"},
  };
  std::uint32_t tid = 1;
  size_t finished = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Odd ids from 3 on, a fresh transfer per case.
    tid += 2;
    offer(tid, 5);
    c.send(receiver_, tid);
    auto ended = seen_.wait_finished(++finished);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->ok);
    EXPECT_EQ(ended->message, c.reason);
    // The receiver tells the sender why, with a file_cancel carrying the same reason.
    EXPECT_EQ(last_reply(), (Json{{"t", "file_cancel"}, {"id", tid}, {"reason", c.reason}}));
    EXPECT_TRUE(no_partial_files(dir_ / "in"));
    EXPECT_FALSE(fs::exists(dir_ / "in" / "f.bin"));
  }
}

// The receiving end speaks raw messages: its verdict on a file is the test's.
class ScriptedReceiver : public ::testing::Test {
 protected:
  ScriptedReceiver()
      : sender_(
            [this](const Json& m) {
              {
                std::lock_guard lock(mutex_);
                said_.push_back(m);
              }
              cv_.notify_all();
              return true;
            },
            [](std::uint32_t, std::uint64_t, std::string_view) { return true; },
            FileTransferManager::IdParity::even, dir_ / "unused", seen_.callbacks()) {}

  // Counts every message of the given type said so far, so callers pass a running total.
  bool wait_said(const std::string& type, size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] {
      return static_cast<size_t>(std::count_if(said_.begin(), said_.end(), [&](const Json& m) {
               return m.value("t", "") == type;
             })) >= count;
    });
  }

  test::TempDir dir_;
  Recorder seen_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> said_;
  FileTransferManager sender_;
};

// "Sent" means the receiver checked the file and kept it. A receiver of the
// previous version says nothing when it kept the file, so its silence for the
// verdict's wait counts as that. Once the transfer has ended, nothing of it
// is kept: a stray cancel then changes nothing.
TEST_F(ScriptedReceiver, TheSenderReportsTheReceiversVerdictOnce) {
  struct Case {
    const char* what;
    std::optional<Json> verdict;
    std::chrono::milliseconds wait;
    bool ok;
    std::string message;
  };
  // The kept and refused cases wait the normal VERDICT_WAIT; the silent case uses 1 ms, so the
  // wait runs out almost at once and counts as kept.
  const Case cases[] = {
      {"kept", Json{{"t", "file_saved"}}, VERDICT_WAIT, true, "sent"},
      {"refused after checking",
       Json{{"t", "file_cancel"}, {"reason", "checksum mismatch - the file was not saved"}},
       VERDICT_WAIT, false, "checksum mismatch - the file was not saved"},
      {"silent, as the previous version is", std::nullopt, 1ms, true, "sent"},
  };
  const fs::path file = dir_ / "report.txt";
  test::write_file(file, "three");
  size_t dones = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = seen_.finished().size();
    sender_.set_verdict_wait(c.wait);
    auto tid = sender_.send_file(file);
    ASSERT_TRUE(tid);
    // Stands in for the receiver's acceptance; the sender then streams the file and says
    // file_done.
    sender_.handle_json({{"t", "file_accept"}, {"id", *tid}, {"accepted", true}});
    ASSERT_TRUE(wait_said("file_done", ++dones));
    if (c.verdict) {
      // Data sent and file_done said, yet no finish is reported before the verdict.
      EXPECT_EQ(seen_.finished().size(), before) << "no word before the verdict";
      Json verdict = *c.verdict;
      // The verdict names the transfer it answers.
      verdict["id"] = *tid;
      sender_.handle_json(verdict);
    }
    auto first = seen_.wait_finished(before + 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tid, *tid);
    EXPECT_EQ(first->ok, c.ok);
    EXPECT_EQ(first->message, c.message);
    EXPECT_EQ(first->path, file);

    // A cancel after the end finds no transfer and reports nothing.
    sender_.handle_json({{"t", "file_cancel"}, {"id", *tid}, {"reason", "much later"}});
    EXPECT_EQ(seen_.finished().size(), before + 1) << "the transfer had ended";
  }
}

// Only the permission bits, so file-type bits do not enter comparisons.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// The name is the peer's choice: what it may hide, and how long it may be,
// where the folder already holds a file of the cut name.
TEST_F(HostileSender, PeerNamesAreSavedUnderSafeNamesWithRoomForANumber) {
  struct Case {
    const char* what;
    std::string offered;
    std::string taken;  // already in the folder; empty for none
    std::string saved;
  };
  // The cut form of the oversized name, computed as the receiver computes it.
  const std::string cut = FileTransferManager::safe_name(std::string(300, 'a') + ".pdf");
  // With the cut name taken, the number goes before the extension: the last four characters, .pdf,
  // are removed, " (1)" is added, then .pdf again.
  const Case cases[] = {
      {"language tags spelling a hidden text",
       "invoice\U000E0001\U000E0065\U000E0078\U000E0065.pdf", "", "invoice.pdf"},
      {"format characters beyond U+FFFF", "a\U0001D173b\U000110BD\U00013430c.txt", "", "abc.txt"},
      {"an oversized name", std::string(300, 'a') + ".pdf", "", cut},
      {"an oversized name that is taken", std::string(300, 'a') + ".pdf", cut,
       cut.substr(0, cut.size() - 4) + " (1).pdf"},
  };
  const fs::path in = dir_ / "in";
  fs::create_directories(in);
  // A file written the ordinary way shows the mode that saved files should end with under the
  // current umask.
  test::write_file(in / "fresh", "");
  const fs::perms usual = mode_of(in / "fresh");
  std::uint32_t tid = 41;
  size_t finished = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The colliding file is placed before the offer, so the name is already taken when the save
    // happens.
    if (!c.taken.empty()) test::write_file(in / c.taken, "older");
    tid += 2;
    offer(tid, 5, c.offered);
    std::vector<fs::path> parts;
    for (const auto& e : fs::directory_iterator(in))
      if (e.path().extension() == ".part") parts.push_back(e.path());
    // Exactly one partial file exists per offer, the previous round's having been saved.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(mode_of(parts[0]), fs::perms::owner_read | fs::perms::owner_write)
        << "nobody else reads data that is not verified yet";
    // Five bytes with a matching digest and size, so the save succeeds and only the naming is
    // tested.
    receiver_.handle_chunk(tid, 0, "abcde");
    receiver_.handle_json(
        {{"t", "file_done"}, {"id", tid}, {"size", 5}, {"sha256", sha256_hex("abcde")}});
    auto saved = seen_.wait_finished(++finished);
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->ok) << saved->message;
    EXPECT_EQ(saved->path, in / c.saved);
    EXPECT_LE(saved->path.filename().string().size(), 255u);
    EXPECT_EQ(test::read_file(saved->path), "abcde");
    EXPECT_EQ(mode_of(saved->path), usual) << "once saved, it is a file like any other";
  }
}

TEST(SafeNameTest, NamesCannotEscapeOrDisguiseThemselves) {
  struct Case {
    std::string name;
    std::string safe;
  };
  // Path parts after either kind of slash and a drive prefix go, as do quotes, parentheses,
  // several shell symbols and control bytes; leading and trailing dots and spaces are trimmed. A
  // name trimmed to nothing becomes received_file, while an empty name becomes file.
  const Case cases[] = {
      {"..\\..\\evil's (copy).bat", "evils copy.bat"},
      {"...", "received_file"},
      {"", "file"},
      {"/etc/passwd", "passwd"},
      {"C:secret.txt", "secret.txt"},
      {"a\x01" "b\x7f" "c.txt", "abc.txt"},
      {"$(rm -rf ~);`x`.sh", "rm -rf ~x.sh"},
      // U+202E would show "invoice_fdp.exe" as "invoice_exe.pdf".
      {"invoice_\xe2\x80\xae" "fdp.exe", "invoice_fdp.exe"},
      {"x\xe2\x81\xa6y\xe2\x80\x8f.txt", "xy.txt"},
      // "e" + combining acute becomes the composed letter.
      {"cafe\xcc\x81.txt", "caf\xc3\xa9.txt"},
      {"  .hidden. ", "hidden"},
      // Beyond U+FFFF: tags and other format characters go, pictures stay.
      {"flag\U0001F3F4\U000E0067\U000E0062\U000E007F.png", "flag\U0001F3F4.png"},
      {"x\U0001BCA0y\U000E0000.txt", "xy.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileTransferManager::safe_name(c.name), c.safe) << c.name;

  // Cut to leave room for " (9999)" within 255 bytes, never inside a character.
  constexpr size_t ROOM = 255 - 7;
  // 300 a's and .pdf come to 304 bytes, cut to 248 while keeping the extension.
  std::string longest = FileTransferManager::safe_name(std::string(300, 'a') + ".pdf");
  EXPECT_EQ(longest.size(), ROOM);
  EXPECT_TRUE(longest.ends_with("a.pdf"));
  struct Long {
    const char* character;
    size_t count;
  };
  // Characters of 2, 3 and 4 bytes, repeated to 400, 300 and 280 bytes. Each cut fits in 248 bytes
  // yet leaves no room for one more whole character. 124 two-byte characters make 248. 82
  // three-byte characters make 246, because 83 would make 249. 62 four-byte characters make 248.
  for (const Long& l : {Long{"\xd7\xa9", 200}, Long{"\xe2\x82\xac", 100}, Long{"\U0001F600", 70}}) {
    std::string name;
    for (size_t i = 0; i < l.count; ++i) name += l.character;
    const size_t width = std::strlen(l.character);
    std::string cut = FileTransferManager::safe_name(name);
    EXPECT_LE(cut.size(), ROOM) << l.character;
    EXPECT_GT(cut.size() + width, ROOM) << l.character;
    EXPECT_EQ(cut.size() % width, 0u) << "never part of a character: " << l.character;
  }
}

}  // namespace
}  // namespace qvr
