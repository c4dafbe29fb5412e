/*
 * Sends and receives files over one peer link. An outgoing file is offered, and once the peer
 * accepts, a worker thread streams it in chunks, hashes it, sends "file_done" and waits for the
 * peer's verdict. An incoming offer is accepted by hand or by a matching expectation; its chunks
 * go into a hidden temporary file opened through a folder descriptor, and a verifier thread checks
 * size and SHA-256 before renaming it into place. mutex_ guards the maps of pending, outgoing and
 * awaiting-verdict transfers and the expectations, while each incoming transfer's io_lock keeps
 * its writes apart from the closing of its descriptor.
 */
#include "qvr/data/filetransfer.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvr/base/digest.h"
#include "qvr/base/encoding.h"
#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "qvr/data/filenames.h"

namespace qvr {
namespace fs = std::filesystem;

namespace {

const Logger logger("qvr.files");
// Read size for hashing a received file: 1 << 20 = 1,048,576 bytes per read.
constexpr size_t HASH_BLOCK = 1 << 20;
// Six 64 KiB chunks drain in a few milliseconds on a fast path: a coarser
// wait would leave the channel idle for most of each pause.
constexpr auto BACKLOG_POLL = std::chrono::milliseconds(1);

// The operating system's message for an errno value; this text is what the peer and the callbacks
// see on failure.
std::string errno_text(int err) { return std::system_category().message(err); }

// Opens the folder a file is to be received into; everything below happens
// through this descriptor.
std::shared_ptr<const SharedFolder> open_folder(const fs::path& path, std::string& error) {
  auto folder = std::make_shared<SharedFolder>();
  folder->path = path;
  // O_DIRECTORY makes the open fail when the path is not a folder, so the caller gets an error
  // text rather than a descriptor to a file.
  folder->fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder->fd) {
    error = errno_text(errno);
    return nullptr;
  }
  return folder;
}

// Only JSON integers from 0 to UINT32_MAX pass. For example -1, 4294967296, 1.5 and "7" all give
// nullopt. Unsigned and signed values are checked separately because each is read out in its own
// type.
std::optional<std::uint32_t> as_tid(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u <= UINT32_MAX ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(u)) : std::nullopt;
  }
  auto i = v.get<std::int64_t>();
  return i >= 0 && i <= static_cast<std::int64_t>(UINT32_MAX)
             ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(i))
             : std::nullopt;
}

// Absent and non-string values both come back as "", so callers treat them like an empty field.
std::string text_field(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// One file this end offered. sent and cancelled are atomic because the send worker uses them while
// other threads set cancelled. started is set on the first acceptance, so a repeated accept starts
// no second worker.
struct FileTransferManager::Outgoing {
  std::uint32_t tid;
  fs::path path;
  UniqueFd source;  // opened by the caller; otherwise the path is opened
  std::int64_t size;
  std::atomic<std::int64_t> sent{0};
  std::atomic<bool> cancelled{false};
  bool started = false;
};

// One offer from the peer, kept in incoming_ from the offer until it is done, refused or failed.
// fd stays -1 until accept_into has opened the temporary file.
struct FileTransferManager::Incoming {
  std::uint32_t tid;
  std::string name;  // already safe
  std::int64_t size;
  std::atomic<bool> cancelled{false};
  std::mutex io_lock;  // a write against the closing of fd
  int fd = -1;
  bool accepted = false;
  std::int64_t received = 0;
  std::shared_ptr<const SharedFolder> folder;
  std::string temp_name;
  std::string final_name;
  fs::path temp_path;  // for reports; the files are reached through folder
  fs::path final_path;

  // Works relative to the folder descriptor, and does nothing before a temporary file was made.
  void remove_temp() const {
    if (folder && !temp_name.empty()) ::unlinkat(folder->fd.get(), temp_name.c_str(), 0);
  }

  // Closing under io_lock means a pwrite in handle_chunk never runs on a descriptor that was
  // closed, or whose number was reused, halfway through.
  void close_file() {
    std::lock_guard lock(io_lock);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Ids made here keep one parity: even gives 2, 4, 6…, odd gives 1, 3, 5…. Without a download_dir,
// default_download_dir() is used.
FileTransferManager::FileTransferManager(SendJson send_json, SendChunk send_chunk,
                                         IdParity parity, std::optional<fs::path> download_dir,
                                         FileTransferCallbacks callbacks)
    : send_json_(std::move(send_json)),
      send_chunk_(std::move(send_chunk)),
      download_dir_(download_dir ? *download_dir : default_download_dir()),
      cb_(std::move(callbacks)),
      next_id_(parity == IdParity::even ? 2 : 1) {}

// shutdown joins every worker, so no thread touches this object after it is gone.
FileTransferManager::~FileTransferManager() { shutdown(); }

// Each send worker copies the probe once at its start, so a new probe only affects sends started
// later.
void FileTransferManager::set_backlog_probe(std::function<int()> probe) {
  std::lock_guard lock(mutex_);
  backlog_ = std::move(probe);
}

// Checked only when an offer arrives; transfers already under way carry on.
void FileTransferManager::set_enabled(bool enabled) { enabled_ = enabled; }

// Every outcome is reported through here. A tid of -1 marks a failure before any id was given.
void FileTransferManager::finished(std::int64_t tid, bool ok, const std::string& message,
                                   const std::string& direction, const fs::path& path) {
  if (cb_.on_finished) cb_.on_finished(tid, ok, message, direction, path);
}

// Only the size is taken now. The file is opened by name later, in run_send, once the peer
// accepts. If the size cannot be read, no offer is sent and the failure is reported with tid -1.
std::optional<std::uint32_t> FileTransferManager::send_file(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) {
    finished(-1, false, "cannot read " + path.filename().string() + ": " + ec.message(), "send",
             path);
    return std::nullopt;
  }
  return send_file(SharedFile{path, UniqueFd(), static_cast<std::int64_t>(size)});
}

// The id skips any value still held by an outgoing transfer or one awaiting its verdict. The entry
// is stored before the offer goes out, so a fast acceptance finds it.
std::optional<std::uint32_t> FileTransferManager::send_file(SharedFile file) {
  auto out = std::make_shared<Outgoing>();
  out->path = file.path;
  out->size = file.size;
  out->source = std::move(file.fd);
  {
    std::lock_guard lock(mutex_);
    while (outgoing_.count(next_id_) || sent_.count(next_id_)) next_id_ += 2;
    out->tid = next_id_;
    next_id_ += 2;
    outgoing_[out->tid] = out;
  }
  // Only the base name and the size travel. The receiving end cleans the name itself.
  send_json_({{"t", "file_offer"}, {"id", out->tid}, {"name", out->path.filename().string()},
              {"size", out->size}});
  return out->tid;
}

// Returns false for non-objects and unknown types so the caller can route them elsewhere. Returns
// true once a message was dispatched, whatever came of it.
bool FileTransferManager::handle_json(const Json& m) {
  if (!m.is_object()) return false;
  const std::string type = text_field(m, "t");
  if (type == "file_offer") on_offer_message(m);
  else if (type == "file_accept") on_accept_message(m);
  else if (type == "file_done") on_done_message(m);
  else if (type == "file_cancel") on_cancel_message(m);
  else if (type == "file_saved") on_saved_message(m);
  else return false;
  return true;
}

// The id is echoed as the raw JSON it arrived as, so even an offer whose id was never parsed gets
// its answer addressed.
void FileTransferManager::refuse(const Json& id, const std::string& reason) {
  send_json_({{"t", "file_accept"}, {"id", id}, {"accepted", false}, {"reason", reason}});
}

void FileTransferManager::on_offer_message(const Json& m) {
  const Json id = m.value("id", Json());
  // When transfers are off, the offer is refused before its id is even checked.
  if (!enabled_) return refuse(id, "file transfer is disabled on this machine");
  auto tid = as_tid(id);
  // A malformed id gets no answer, only a log line.
  if (!tid) {
    logger.warning("ignoring a file offer with a malformed id: %s", to_wire_json(id).c_str());
    return;
  }
  // A missing size stays 0. An unsigned size above MAX_TRANSFER_BYTES becomes -1 so the check
  // below refuses it. A non-integer such as 1.5 or "10" clears size_ok.
  auto size_field = m.find("size");
  std::int64_t size = 0;
  bool size_ok = true;
  if (size_field != m.end()) {
    if (size_field->is_number_unsigned())
      size = size_field->get<std::uint64_t>() > static_cast<std::uint64_t>(MAX_TRANSFER_BYTES)
                 ? -1
                 : static_cast<std::int64_t>(size_field->get<std::uint64_t>());
    else if (size_field->is_number_integer()) size = size_field->get<std::int64_t>();
    else size_ok = false;
  }
  std::string raw_name = text_field(m, "name");
  auto in = std::make_shared<Incoming>();
  in->tid = *tid;
  // The name is cleaned before any comparison or use; an absent or empty name becomes "file".
  in->name = safe_name(raw_name.empty() ? "file" : raw_name);
  in->size = size;
  std::optional<Expectation> expected;
  std::string refusal;
  {
    std::lock_guard lock(mutex_);
    // Checks run in order: reused id, too many pending, bad size, and only then an expectation. An
    // expectation is therefore used up only by an offer that would otherwise be acceptable.
    if (incoming_.count(*tid)) {
      logger.warning("ignoring a file offer reusing transfer id %u", *tid);
      refusal = "that transfer id is already in use";
    } else if (incoming_.size() >= MAX_PENDING_OFFERS) {
      logger.warning("refusing a file offer: %zu already pending", incoming_.size());
      refusal = "too many transfers are already pending";
    } else if (!size_ok || size < 0 || size > MAX_TRANSFER_BYTES) {
      refusal = "that file is larger than this machine accepts";
    } else {
      expected = take_expectation(in->name, size);
      if (expected && expected->refusal) refusal = *expected->refusal;
      else incoming_[*tid] = in;
    }
  }
  // The refusal is sent after the lock is released.
  if (!refusal.empty()) return refuse(id, refusal);
  // An expected offer is accepted at once, into the folder's open descriptor when the expectation
  // holds one. on_auto_accept is called after accept_into whether or not that succeeded.
  if (expected) {
    accept_into(*tid, expected->folder, expected->open_folder);
    if (cb_.on_auto_accept) cb_.on_auto_accept(*tid, in->name, size, expected->folder);
  } else if (cb_.on_offer) {
    cb_.on_offer(*tid, in->name, size);
  }
}

// Runs under mutex_, held by on_offer_message. Expired entries go first, then the oldest match is
// removed and returned; an unset name or size matches anything. For example {no name, size 10}
// matches "a.txt" of size 10 but not one of size 11.
std::optional<FileTransferManager::Expectation> FileTransferManager::take_expectation(
    const std::string& name, std::int64_t size) {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(expectations_, [&](const Expectation& e) { return e.expires <= now; });
  for (auto it = expectations_.begin(); it != expectations_.end(); ++it) {
    if ((!it->name || *it->name == name) && (!it->size || *it->size == size)) {
      Expectation taken = std::move(*it);
      expectations_.erase(it);
      return taken;
    }
  }
  return std::nullopt;
}

// This form always names the file and holds no descriptor, so accept_into creates and opens the
// directory by path at acceptance time.
void FileTransferManager::expect_into(const fs::path& directory, const std::string& name,
                                      std::optional<std::int64_t> size) {
  std::lock_guard lock(mutex_);
  expectations_.push_back({directory, nullptr, safe_name(name), size, std::nullopt,
                           std::chrono::steady_clock::now() + lifetime_});
}

// Keeps the already-opened folder, so the file lands in that very directory even if its path later
// leads elsewhere.
void FileTransferManager::expect_into(std::shared_ptr<const SharedFolder> folder,
                                      std::optional<std::string> name,
                                      std::optional<std::int64_t> size) {
  if (name) name = safe_name(*name);
  std::lock_guard lock(mutex_);
  // The path is copied before folder is moved into the entry, because the move empties the
  // pointer.
  const fs::path path = folder->path;
  expectations_.push_back({path, std::move(folder), std::move(name), size, std::nullopt,
                           std::chrono::steady_clock::now() + lifetime_});
}

// When taken, an entry with a reason makes the matching offer be refused with that reason.
void FileTransferManager::refuse_next_offer(std::optional<std::string> name,
                                            std::optional<std::int64_t> size,
                                            const std::string& reason) {
  if (name) name = safe_name(*name);
  std::lock_guard lock(mutex_);
  expectations_.push_back({{}, nullptr, std::move(name), size, reason,
                           std::chrono::steady_clock::now() + lifetime_});
}

// Removes the oldest unexpired entry with that name, or the oldest of all when no name is given.
// The name is cleaned first so it compares with the stored form.
void FileTransferManager::withdraw_oldest_expectation(const std::optional<std::string>& name) {
  const std::optional<std::string> wanted = name ? std::optional(safe_name(*name)) : std::nullopt;
  std::lock_guard lock(mutex_);
  // An expired one is dead already: withdrawing it would leave the refused one armed.
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(expectations_, [&](const Expectation& e) { return e.expires <= now; });
  auto it = std::find_if(expectations_.begin(), expectations_.end(),
                         [&](const Expectation& e) { return !wanted || e.name == wanted; });
  if (it != expectations_.end()) expectations_.erase(it);
}

// Accepting by hand never has a descriptor: the chosen folder, or the download folder, is opened
// by path.
void FileTransferManager::accept(std::uint32_t tid, std::optional<fs::path> folder) {
  accept_into(tid, std::move(folder), nullptr);
}

void FileTransferManager::accept_into(std::uint32_t tid, std::optional<fs::path> folder,
                                      std::shared_ptr<const SharedFolder> dir) {
  std::shared_ptr<Incoming> in;
  {
    std::lock_guard lock(mutex_);
    auto it = incoming_.find(tid);
    // An unknown id, an offer already accepted or a cancelled one is ignored.
    if (it == incoming_.end() || it->second->accepted || it->second->cancelled) return;
    in = it->second;
    in->accepted = true;  // one acceptance per offer, even if accept is called twice
  }
  std::string error;
  if (!dir) {
    const fs::path target = folder ? *folder : download_dir_;
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) error = ec.message();
    else dir = open_folder(target, error);
  }
  if (!dir) {
    refuse(tid, error);
    return fail_incoming(in, error, false);
  }
  // Checks the entry without following symlinks, so even a dangling link counts as taken. For
  // example, if "a.txt" and numbered("a.txt", 1) exist, the loop ends on numbered("a.txt", 2). It
  // gives up after MAX_COLLISION_NUMBER, and the final choice is made at save time by
  // rename_without_replacing.
  const int dfd = dir->fd.get();
  struct stat st {};
  std::string final_name = in->name;
  for (int n = 1; ::fstatat(dfd, final_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  n <= MAX_COLLISION_NUMBER;
       ++n)
    final_name = numbered(in->name, n);

  UniqueFd file;
  std::string temp;
  // The temporary name is ".qvr-", 16 hex digits from 8 random bytes, then ".part". O_EXCL with
  // O_NOFOLLOW never opens an existing file or link. Only EEXIST earns another try, up to 8 in
  // all.
  for (int attempt = 0; !file && attempt < 8; ++attempt) {
    unsigned char raw[8];
    randombytes_buf(raw, sizeof raw);
    temp = ".qvr-" + hex_encode(std::string_view(reinterpret_cast<char*>(raw), 8)) + ".part";
    // Owner-only until verified: the folder may be shared with others, who
    // must not read what the peer sends before it is known to be the file.
    file.reset(::openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
    if (!file && errno != EEXIST) break;
  }
  if (!file) {
    // errno still holds the failure of the last openat.
    error = errno_text(errno);
    refuse(tid, error);
    return fail_incoming(in, error, false);
  }
  // The acceptance goes out under io_lock: a cancel or shutdown racing this
  // either sees the open file and cleans it up after us, or came first and
  // we send nothing for a dead transfer.
  std::lock_guard io(in->io_lock);
  {
    std::lock_guard lock(mutex_);
    auto it = incoming_.find(tid);
    // While mutex_ was released, the offer may have been cancelled, replaced under the same id, or
    // shutdown may have begun. The temporary file is then removed and nothing is sent; file closes
    // itself on return.
    if (it == incoming_.end() || it->second != in || in->cancelled || stopping_) {
      ::unlinkat(dfd, temp.c_str(), 0);
      return;
    }
    // The descriptor now belongs to in and is closed by close_file.
    in->fd = file.release();
    in->folder = dir;
    in->temp_name = temp;
    in->final_name = final_name;
    in->temp_path = dir->path / temp;
    in->final_path = dir->path / final_name;
  }
  send_json_({{"t", "file_accept"}, {"id", tid}, {"accepted", true}});
}

// The refusal goes out even for an id this end does not know. The temporary file is removed under
// io_lock after closing; ENOENT is tolerated because it may already be gone.
void FileTransferManager::reject(std::uint32_t tid, const std::string& reason) {
  refuse(tid, reason);
  std::shared_ptr<Incoming> in;
  {
    std::lock_guard lock(mutex_);
    auto it = incoming_.find(tid);
    if (it == incoming_.end()) return;
    in = it->second;
    incoming_.erase(it);
  }
  in->cancelled = true;
  in->close_file();
  std::lock_guard io(in->io_lock);
  if (in->folder && !in->temp_name.empty() &&
      ::unlinkat(in->folder->fd.get(), in->temp_name.c_str(), 0) != 0 && errno != ENOENT)
    logger.warning("could not remove the refused partial file %s", in->temp_path.c_str());
}

// Chunks are accepted only after acceptance and only inside the approved size.
void FileTransferManager::handle_chunk(std::uint32_t tid, std::uint64_t offset,
                                       std::string_view data) {
  std::shared_ptr<Incoming> in;
  {
    std::lock_guard lock(mutex_);
    auto it = incoming_.find(tid);
    if (it == incoming_.end() || it->second->cancelled) return;
    in = it->second;
  }
  const std::uint64_t end = offset + data.size();
  // Testing offset on its own also catches an offset + size sum that wraps around. Example: with
  // size 100, 20 bytes at offset 90 end at 110, so the transfer is aborted and the sender told.
  if (offset > static_cast<std::uint64_t>(in->size) || end > static_cast<std::uint64_t>(in->size)) {
    logger.warning(
        "transfer %u: chunk at offset %llu (%zu bytes) exceeds the approved size of %lld - "
        "aborting",
        tid, static_cast<unsigned long long>(offset), data.size(),
        static_cast<long long>(in->size));
    return fail_incoming(in, "the sender tried to write outside the approved size", true);
  }
  std::int64_t received = 0;
  std::optional<std::string> write_error;
  {
    std::lock_guard io(in->io_lock);
    // A negative fd means the transfer was not yet accepted or is already closed: the chunk is
    // dropped silently.
    if (in->fd < 0 || in->cancelled) return;
    // pwrite at the given offset lets chunks land out of order. Short writes loop, EINTR is
    // retried, and a write of 0 bytes counts as EIO.
    for (size_t done = 0; done < data.size() && !write_error;) {
      ssize_t n = ::pwrite(in->fd, data.data() + done, data.size() - done,
                           static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) write_error = errno_text(n < 0 ? errno : EIO);
      else done += static_cast<size_t>(n);
    }
    if (!write_error) {
      // received is the highest end offset reached, not a byte count. Sending 0–65536 twice still
      // leaves 65536.
      in->received = std::max<std::int64_t>(in->received, static_cast<std::int64_t>(end));
      received = in->received;
    }
  }
  if (write_error) return fail_incoming(in, *write_error, true);
  if (cb_.on_progress) cb_.on_progress(tid, received, in->size, "receive");
}

// The entry is erased only if the map still holds this same object, so a newer offer under the
// same id is left alone. Marking it cancelled before closing stops handle_chunk from writing
// again.
void FileTransferManager::fail_incoming(const std::shared_ptr<Incoming>& in,
                                        const std::string& message, bool tell_sender) {
  {
    std::lock_guard lock(mutex_);
    auto it = incoming_.find(in->tid);
    if (it != incoming_.end() && it->second == in) incoming_.erase(it);
  }
  in->cancelled = true;
  in->close_file();
  if (tell_sender) send_json_({{"t", "file_cancel"}, {"id", in->tid}, {"reason", message}});
  discard(*in, message);
}

// Reports the final path, which stays empty if the offer was never accepted.
void FileTransferManager::discard(const Incoming& in, const std::string& message) {
  in.remove_temp();
  finished(in.tid, false, message, "receive", in.final_path);
}

// Only accepted transfers, those with a temp_path, are taken. Removing the entry at once makes
// later chunks and cancels find nothing.
void FileTransferManager::on_done_message(const Json& m) {
  auto tid = as_tid(m.value("id", Json()));
  if (!tid) return;
  std::shared_ptr<Incoming> in;
  {
    std::lock_guard lock(mutex_);
    auto it = incoming_.find(*tid);
    if (it == incoming_.end() || it->second->temp_path.empty()) return;
    in = it->second;
    incoming_.erase(it);
  }
  in->close_file();
  std::optional<std::int64_t> declared_size;
  // A signed integer is taken as it is, an unsigned one only up to MAX_TRANSFER_BYTES. Anything
  // else leaves no size, which never matches in->size, so verification fails.
  if (auto s = m.find("size"); s != m.end() && s->is_number_integer() && !s->is_number_unsigned())
    declared_size = s->get<std::int64_t>();
  else if (s != m.end() && s->is_number_unsigned() &&
           s->get<std::uint64_t>() <= static_cast<std::uint64_t>(MAX_TRANSFER_BYTES))
    declared_size = static_cast<std::int64_t>(s->get<std::uint64_t>());
  // Hashing up to 8 GiB must not hold up the link's receive thread.
  start_worker("qvr-verify-" + std::to_string(*tid),
               [this, in, sha = text_field(m, "sha256"), declared_size] {
                 verify_and_save(in, sha, declared_size);
               });
}

// Runs on its own worker thread. The temporary file is reopened through the folder descriptor with
// O_NOFOLLOW and hashed from start to end.
void FileTransferManager::verify_and_save(std::shared_ptr<Incoming> in, std::string declared_sha,
                                          std::optional<std::int64_t> declared_size) {
  auto fail = [&](const std::string& message) {
    // Once shutdown has begun, no cancel is sent, but the temporary file is still removed and the
    // failure reported.
    if (!stopping_) send_json_({{"t", "file_cancel"}, {"id", in->tid}, {"reason", message}});
    discard(*in, message);
  };
  UniqueFd file(::openat(in->folder->fd.get(), in->temp_name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return fail(errno_text(errno));
  Sha256 digest;
  std::string block(HASH_BLOCK, '\0');
  std::int64_t length = 0;
  for (;;) {
    // Stopping mid-hash discards the file without telling the peer.
    if (stopping_) return discard(*in, "session ended");
    ssize_t n = ::read(file.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) break;
    digest.update(std::string_view(block.data(), static_cast<size_t>(n)));
    length += n;
  }
  std::string computed = digest.hex_digest();
  // The declared digest is lowercased, so uppercase hex matches too. An empty digest always fails.
  for (auto& c : declared_sha) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (declared_sha.empty() || declared_sha != computed)
    return fail("checksum mismatch - the file was not saved");
  // Both the bytes on disk and the sender's declared size must equal the approved size. With
  // approved 1000, 1000 bytes on disk and a declared 999, the file is refused.
  if (length != in->size || declared_size != in->size)
    return fail("the delivered file did not match the approved size - not saved");
  // The owner-only mode from creation is changed only after every check passed, and only when
  // new_file_mode gives a mode.
  if (auto mode = new_file_mode()) ::fchmod(file.get(), *mode);
  std::string error;
  // The report uses the name the file was actually saved under.
  auto saved =
      rename_without_replacing(in->folder->fd.get(), in->temp_name, in->final_name, in->name, error);
  if (!saved) return fail(error);
  finished(in->tid, true, "saved", "receive", in->folder->path / *saved);
  if (!stopping_) send_json_({{"t", "file_saved"}, {"id", in->tid}});
}

void FileTransferManager::on_accept_message(const Json& m) {
  auto tid = as_tid(m.value("id", Json()));
  if (!tid) return;
  std::shared_ptr<Outgoing> out;
  // Only a JSON true counts as acceptance; a missing value, 1 or "true" count as declined.
  bool accepted = m.value("accepted", Json(false)) == true;
  {
    std::lock_guard lock(mutex_);
    auto it = outgoing_.find(*tid);
    if (it == outgoing_.end() || it->second->started) return;
    out = it->second;
    if (accepted) out->started = true;
    else outgoing_.erase(it);
  }
  if (!accepted) {
    std::string reason = text_field(m, "reason");
    return finished(*tid, false, reason.empty() ? "declined" : reason, "send", out->path);
  }
  start_worker("qvr-send-" + std::to_string(*tid), [this, out] { run_send(out); });
}

void FileTransferManager::run_send(std::shared_ptr<Outgoing> out) {
  // Removes the transfer, tells the peer and reports, in that order.
  auto give_up = [&](const std::string& reason) {
    {
      std::lock_guard lock(mutex_);
      outgoing_.erase(out->tid);
    }
    send_json_({{"t", "file_cancel"}, {"id", out->tid}, {"reason", reason}});
    finished(out->tid, false, reason, "send", out->path);
  };
  // A descriptor handed over by the caller is used when there is one; otherwise the path is opened
  // now.
  UniqueFd file = out->source ? std::move(out->source)
                              : UniqueFd(::open(out->path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return give_up(errno_text(errno));
  std::function<int()> backlog;
  {
    std::lock_guard lock(mutex_);
    backlog = backlog_;
  }
  Sha256 digest;
  std::string buf(CHUNK, '\0');
  std::int64_t offset = 0;
  while (!out->cancelled) {
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno_text(errno));
    if (n == 0) break;
    // Reading past the offered size means the file grew; a file that shrank is caught after the
    // loop.
    if (offset + n > out->size) return give_up("the file changed while it was being sent");
    std::string_view data(buf.data(), static_cast<size_t>(n));
    digest.update(data);
    // Waits while the link holds more than MAX_BACKLOG, checking each millisecond; a cancel during
    // the wait ends the send.
    while (backlog && backlog() > MAX_BACKLOG && !out->cancelled)
      std::this_thread::sleep_for(BACKLOG_POLL);
    if (out->cancelled) break;
    // Nothing is reported or cancelled here, and the entry stays in outgoing_ until cancel or
    // shutdown clears it.
    if (!send_chunk_(out->tid, static_cast<std::uint64_t>(offset), data)) return;  // link gone
    offset += n;
    out->sent = offset;
    if (cb_.on_progress) cb_.on_progress(out->tid, offset, out->size, "send");
  }
  // Whoever set cancelled has already done the reporting.
  if (out->cancelled) return;
  if (offset != out->size) return give_up("the file changed while it was being sent");
  {
    std::lock_guard lock(mutex_);
    if (!outgoing_.erase(out->tid)) return;  // cancelled meanwhile
    sent_[out->tid] = out;
  }
  // The size and hex digest are what verify_and_save compares against.
  send_json_({{"t", "file_done"}, {"id", out->tid}, {"size", offset},
              {"sha256", digest.hex_digest()}});
  await_verdict(out);
}

// Sent is not saved: the receiver checks size and digest first and answers
// "file_saved" or "file_cancel", whose handler reports the transfer. Whoever
// takes the entry out of sent_ reports, so it is reported once.
void FileTransferManager::await_verdict(const std::shared_ptr<Outgoing>& out) {
  // The wait is verdict_wait_ plus time for the peer to hash: a file of 3 ×
  // VERIFY_BYTES_PER_SECOND bytes adds 3000 ms. If no verdict comes in time, the transfer is
  // reported as sent.
  bool silent = false;
  {
    std::unique_lock lock(mutex_);
    const auto window =
        verdict_wait_ + std::chrono::milliseconds(out->size * 1000 / VERIFY_BYTES_PER_SECOND);
    verdict_cv_.wait_for(lock, window, [&] { return stopping_ || !sent_.count(out->tid); });
    // Only the thread that takes the entry out of sent_ reports it; during shutdown nothing is
    // reported.
    silent = sent_.erase(out->tid) > 0 && !stopping_;
  }
  if (silent) finished(out->tid, true, "sent", "send", out->path);
}

// Applies to waits that start afterwards.
void FileTransferManager::set_verdict_wait(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  verdict_wait_ = wait;
}

// The notify wakes await_verdict, so its worker ends before the window runs out.
void FileTransferManager::on_saved_message(const Json& m) {
  auto tid = as_tid(m.value("id", Json()));
  if (!tid) return;
  std::shared_ptr<Outgoing> out;
  {
    std::lock_guard lock(mutex_);
    auto it = sent_.find(*tid);
    if (it == sent_.end()) return;
    out = it->second;
    sent_.erase(it);
  }
  verdict_cv_.notify_all();
  finished(*tid, true, "sent", "send", out->path);
}

// One id may be present in the incoming, outgoing and awaiting-verdict maps at once, and each
// found is ended and reported on its own.
void FileTransferManager::on_cancel_message(const Json& m) {
  auto tid = as_tid(m.value("id", Json()));
  if (!tid) return;
  const std::string reason = text_field(m, "reason");
  std::shared_ptr<Incoming> in;
  std::shared_ptr<Outgoing> out, verified;
  {
    std::lock_guard lock(mutex_);
    if (auto it = incoming_.find(*tid); it != incoming_.end()) in = it->second;
    if (auto it = outgoing_.find(*tid); it != outgoing_.end()) {
      out = it->second;
      outgoing_.erase(it);
    }
    if (auto it = sent_.find(*tid); it != sent_.end()) {
      verified = it->second;
      sent_.erase(it);
    }
  }
  if (in) fail_incoming(in, reason.empty() ? "cancelled by the sender" : reason, false);
  if (out) {
    out->cancelled = true;
    finished(*tid, false, reason.empty() ? "cancelled" : reason, "send", "");
  }
  if (verified) {
    verdict_cv_.notify_all();
    finished(*tid, false, reason.empty() ? "cancelled" : reason, "send", verified->path);
  }
}

// The cancel is sent even for an unknown id. A transfer awaiting its verdict in sent_ is not
// touched here.
void FileTransferManager::cancel(std::uint32_t tid) {
  std::shared_ptr<Incoming> in;
  {
    std::lock_guard lock(mutex_);
    if (auto it = outgoing_.find(tid); it != outgoing_.end()) {
      it->second->cancelled = true;
      outgoing_.erase(it);
    }
    if (auto it = incoming_.find(tid); it != incoming_.end()) in = it->second;
  }
  send_json_({{"t", "file_cancel"}, {"id", tid}, {"reason", "cancelled"}});
  if (in) fail_incoming(in, "cancelled", false);
}

// stopping_ is set first so workers and accept_into see it. Incoming transfers are failed without
// a message to the peer. The final reap joins every worker and blocks until each has finished.
void FileTransferManager::shutdown() {
  stopping_ = true;
  std::vector<std::shared_ptr<Incoming>> incoming;
  {
    std::lock_guard lock(mutex_);
    for (auto& [tid, out] : outgoing_) out->cancelled = true;
    outgoing_.clear();
    // No verdict can come any more; like a transfer cut off while sending,
    // these end without a report.
    sent_.clear();
    for (auto& [tid, in] : incoming_) incoming.push_back(in);
  }
  verdict_cv_.notify_all();
  for (auto& in : incoming) fail_incoming(in, "session ended", false);
  reap_workers(true);
}

// Finished threads are joined first, so the list does not keep growing. done is set only after
// body returns.
void FileTransferManager::start_worker(const std::string& name, std::function<void()> body) {
  reap_workers(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(workers_mutex_);
  workers_.push_back({start_thread(name, [body = std::move(body), done] {
                        body();
                        *done = true;
                      }),
                      done});
}

// Joining happens after workers_mutex_ is released, so a long join does not hold up start_worker
// on other threads. With all set, running threads are waited for as well.
void FileTransferManager::reap_workers(bool all) {
  std::vector<Worker> ending;
  {
    std::lock_guard lock(workers_mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || *it->done) {
        ending.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : ending) join_thread(w.thread);
}

}  // namespace qvr
