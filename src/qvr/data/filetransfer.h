// Whole files in both directions over one session's reliable channel: offer,
// acceptance, data into a hidden temporary file, and a move into place only
// after size and SHA-256 agree with what was offered and declared.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qvr/base/json.h"
#include "qvr/data/fileshare.h"

namespace qvr {

inline constexpr size_t CHUNK = 65536;
inline constexpr int MAX_BACKLOG = 6;
inline constexpr size_t MAX_PENDING_OFFERS = 32;
inline constexpr std::int64_t MAX_TRANSFER_BYTES = 8589934592LL;
// An armed automatic acceptance serves only an offer that comes this soon.
inline constexpr std::chrono::seconds EXPECTATION_LIFETIME{30};
// How long a sender waits for the receiver's verdict on a file, on top of the
// time the receiver needs to check it at VERIFY_BYTES_PER_SECOND. A receiver
// of the previous version says nothing when it saved the file; its silence
// for that long counts as saved.
inline constexpr std::chrono::seconds VERDICT_WAIT{30};
inline constexpr std::int64_t VERIFY_BYTES_PER_SECOND = 16 << 20;

struct FileTransferCallbacks {
  // An offer that needs the user's decision; must end in accept or reject.
  std::function<void(std::uint32_t tid, const std::string& name, std::int64_t size)> on_offer;
  std::function<void(std::uint32_t tid, const std::string& name, std::int64_t size,
                     const std::filesystem::path& folder)>
      on_auto_accept;
  std::function<void(std::uint32_t tid, std::int64_t done, std::int64_t total,
                     const std::string& direction)>
      on_progress;
  // tid is -1 when a file could not even be offered.
  std::function<void(std::int64_t tid, bool ok, const std::string& message,
                     const std::string& direction, const std::filesystem::path& path)>
      on_finished;
};

class FileTransferManager {
 public:
  using SendJson = std::function<bool(const Json& message)>;
  using SendChunk =
      std::function<bool(std::uint32_t tid, std::uint64_t offset, std::string_view data)>;
  // Each side numbers its outgoing files from its own half so the two
  // directions never share an id: the host even, the viewer odd.
  enum class IdParity { even, odd };

  FileTransferManager(SendJson send_json, SendChunk send_chunk, IdParity parity,
                      std::optional<std::filesystem::path> download_dir = std::nullopt,
                      FileTransferCallbacks callbacks = {});
  ~FileTransferManager();
  FileTransferManager(const FileTransferManager&) = delete;
  FileTransferManager& operator=(const FileTransferManager&) = delete;

  void set_backlog_probe(std::function<int()> probe);
  void set_enabled(bool enabled);
  bool enabled() const { return enabled_; }
  const std::filesystem::path& download_dir() const { return download_dir_; }

  std::optional<std::uint32_t> send_file(const std::filesystem::path& path);
  // A file the caller has opened already (a shared one) is read from that
  // descriptor, whatever its name comes to mean meanwhile; one without a
  // descriptor is opened by its path once accepted.
  std::optional<std::uint32_t> send_file(SharedFile file);
  void accept(std::uint32_t tid, std::optional<std::filesystem::path> folder = std::nullopt);
  void reject(std::uint32_t tid, const std::string& reason = "declined by the remote user");
  // The next offer of this file (and size, when known) within the lifetime is
  // accepted into the directory without asking; used once.
  void expect_into(const std::filesystem::path& directory, const std::string& name,
                   std::optional<std::int64_t> size = std::nullopt);
  // The same into a folder already open; the file is created through its
  // descriptor. Without a name the next offer is the one (a peer that does
  // not say what it will send).
  void expect_into(std::shared_ptr<const SharedFolder> folder, std::optional<std::string> name,
                   std::optional<std::int64_t> size);
  // The next such offer is refused with `reason`: its request was refused.
  void refuse_next_offer(std::optional<std::string> name, std::optional<std::int64_t> size,
                         const std::string& reason);
  // The peer refused a request that armed an expectation: the oldest one for
  // that file when the peer said which, else the oldest of all (the host
  // answers requests in order, so that is the one; guessing wrong only means
  // that the user is asked about a file).
  void withdraw_oldest_expectation(const std::optional<std::string>& name = std::nullopt);
  void cancel(std::uint32_t tid);
  void set_expectation_lifetime(std::chrono::milliseconds lifetime) { lifetime_ = lifetime; }
  void set_verdict_wait(std::chrono::milliseconds wait);

  // True when the message was one of the file messages (consumed).
  bool handle_json(const Json& message);
  void handle_chunk(std::uint32_t tid, std::uint64_t offset, std::string_view data);
  void shutdown();

  static std::string safe_name(std::string_view name);

 private:
  struct Outgoing;
  struct Incoming;
  struct Expectation {
    std::filesystem::path folder;
    std::shared_ptr<const SharedFolder> open_folder;
    std::optional<std::string> name;  // none: any name
    std::optional<std::int64_t> size;
    std::optional<std::string> refusal;
    std::chrono::steady_clock::time_point expires;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void on_offer_message(const Json& m);
  void on_accept_message(const Json& m);
  void on_done_message(const Json& m);
  void on_cancel_message(const Json& m);
  void on_saved_message(const Json& m);

  void run_send(std::shared_ptr<Outgoing> out);
  void await_verdict(const std::shared_ptr<Outgoing>& out);
  void verify_and_save(std::shared_ptr<Incoming> in, std::string declared_sha,
                       std::optional<std::int64_t> declared_size);
  // Removes the entry (if still there), closes its file and discards it.
  void fail_incoming(const std::shared_ptr<Incoming>& in, const std::string& message,
                     bool tell_sender);
  void discard(const Incoming& in, const std::string& message);
  void refuse(const Json& id, const std::string& reason);
  void start_worker(const std::string& name, std::function<void()> body);
  void reap_workers(bool all);
  std::optional<Expectation> take_expectation(const std::string& name, std::int64_t size);
  void accept_into(std::uint32_t tid, std::optional<std::filesystem::path> folder,
                   std::shared_ptr<const SharedFolder> open_folder);
  void finished(std::int64_t tid, bool ok, const std::string& message,
                const std::string& direction, const std::filesystem::path& path);

  SendJson send_json_;
  SendChunk send_chunk_;
  std::filesystem::path download_dir_;
  FileTransferCallbacks cb_;
  std::atomic<bool> enabled_{true};
  std::atomic<bool> stopping_{false};
  std::chrono::milliseconds lifetime_ = EXPECTATION_LIFETIME;

  mutable std::recursive_mutex mutex_;
  std::function<int()> backlog_;
  std::uint32_t next_id_;
  std::chrono::milliseconds verdict_wait_ = VERDICT_WAIT;
  std::map<std::uint32_t, std::shared_ptr<Outgoing>> outgoing_;
  // Sent files whose receiver has not given its verdict yet.
  std::map<std::uint32_t, std::shared_ptr<Outgoing>> sent_;
  // Wakes a sender waiting for its verdict; used with mutex_.
  std::condition_variable_any verdict_cv_;
  std::map<std::uint32_t, std::shared_ptr<Incoming>> incoming_;
  std::deque<Expectation> expectations_;

  std::mutex workers_mutex_;
  std::vector<Worker> workers_;
};

}  // namespace qvr
