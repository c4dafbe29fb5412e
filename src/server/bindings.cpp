/*
 * Reads and writes the text file of device ID bindings and keeps the table that the event loop
 * consults. read_binding_file parses the file line by line, skipping comments and blanks and
 * counting bad or repeated lines. binding_file_text renders a table back under a fixed header.
 * KeyBindings loads the table in keep_in and starts one writer thread there. bind marks the table
 * dirty and wakes that thread, which writes a snapshot outside the lock and then waits out a write
 * period, so that a burst of bindings lands in one write.
 */
#include "server/bindings.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "qvr/base/atomicfile.h"
#include "qvr/base/encoding.h"
#include "qvr/base/log.h"
#include "qvr/base/threads.h"
#include "server/directory.h"

namespace qvr::server {
namespace fs = std::filesystem;

namespace {

const Logger logger("qvr.server");

constexpr std::string_view FILE_HEADER =
    "# Device IDs bound to device keys: the ID, a blank, the raw Ed25519 public key in base64.\n"
    "# Written by the rendezvous server; remove a line while it is stopped to unbind that ID.\n";

// A line is an ID up to the first blank, then the base64 of exactly a 32-byte key; a key that
// decodes to any other length makes the line unusable.
std::optional<std::pair<std::string, DeviceKey>> parse_line(std::string_view line) {
  auto blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string id(line.substr(0, blank));
  if (!valid_device_id(std::string_view(id))) return std::nullopt;
  auto raw = base64_decode(line.substr(blank + 1));
  if (!raw || raw->size() != DeviceKey().size()) return std::nullopt;
  DeviceKey key;
  std::memcpy(key.data(), raw->data(), key.size());
  return std::make_pair(std::move(id), key);
}

}  // namespace

BindingFile read_binding_file(const fs::path& path) {
  BindingFile out;
  std::error_code ec;
  auto status = fs::status(path, ec);
  // A missing file gives an empty table rather than an error.
  if (status.type() == fs::file_type::not_found) return out;
  if (ec || status.type() != fs::file_type::regular)
    throw BindingFileError("the bound-ID file " + path.string() + " is not a readable file");
  auto size = fs::file_size(path, ec);
  if (ec || size > MAX_BINDING_FILE)
    throw BindingFileError("the bound-ID file " + path.string() + " is larger than " +
                           std::to_string(MAX_BINDING_FILE) + " bytes");
  std::optional<std::string> text = read_text(path);
  if (!text) throw BindingFileError("cannot read the bound-ID file " + path.string());
  std::string_view rest = *text;
  // Comment and blank lines are numbered too, so first_bad_line names the line as it sits in the
  // file.
  for (int number = 1; !rest.empty(); ++number) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline consumes the rest whole.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto entry = parse_line(line);
    // A line that names an ID twice keeps the first key: later lines cannot
    // take an ID from the key it was bound to first.
    if (!entry || out.table.count(entry->first)) {
      // Only the number of the first bad line is kept; the others are just counted.
      if (out.bad_lines++ == 0) out.first_bad_line = number;
      continue;
    }
    out.table.emplace(std::move(*entry));
  }
  return out;
}

std::string binding_file_text(const std::map<std::string, DeviceKey, std::less<>>& table) {
  std::string text(FILE_HEADER);
  // 56 bytes per entry covers nine digits, a blank, 44 base64 characters for 32 bytes and a
  // newline, which is 55.
  text.reserve(text.size() + table.size() * 56);
  for (const auto& [id, key] : table) {
    text += id;
    text += ' ';
    text += base64_encode({reinterpret_cast<const char*>(key.data()), key.size()});
    text += '\n';
  }
  return text;
}

KeyBindings::~KeyBindings() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so the writer's wait predicate cannot miss it between its check and its
    // sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  // The writer returns only when nothing is dirty, so a pending table is written before the join
  // completes.
  join_thread(writer_);
}

void KeyBindings::keep_in(const fs::path& path) {
  BindingFile file = read_binding_file(path);
  if (file.bad_lines > 0)
    logger.warning("skipped %d unusable line(s) of %s, the first at line %d", file.bad_lines,
                   path.c_str(), file.first_bad_line);
  {
    std::lock_guard lock(mutex_);
    table_ = std::move(file.table);
    path_ = path;
  }
  logger.info("%zu device ID(s) bound to device keys (%s)", table_.size(), path.c_str());
  // The writer is started once; later calls only replace the table and the path.
  if (!writer_.joinable()) writer_ = start_thread("qvr-bindings", [this] { write_loop(); });
}

const DeviceKey* KeyBindings::find(std::string_view id) const {
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : &it->second;
}

bool KeyBindings::bind(const std::string& id, const DeviceKey& key) {
  {
    std::lock_guard lock(mutex_);
    // The size check comes before any lookup, so a full table refuses rebinding an existing ID as
    // well as adding a new one.
    if (table_.size() >= MAX_BOUND_IDS) return false;
    table_[id] = key;
    dirty_ = true;
  }
  wake_.notify_all();
  return true;
}

void KeyBindings::write_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Sleeps until a binding arrives or a stop is asked for; a stop with nothing dirty returns
    // without writing.
    wake_.wait(lock, [this] { return dirty_ || stopping_; });
    if (!dirty_) return;
    // Copied under the lock, so the slow write works on a stable table while bind keeps changing
    // the live one.
    auto snapshot = table_;
    dirty_ = false;
    lock.unlock();
    try {
      write_text(path_, binding_file_text(snapshot));
    } catch (const std::exception& e) {
      // Kept in memory; the next change tries the file again.
      logger.error("could not store the bound device IDs in %s: %s", path_.c_str(), e.what());
    }
    lock.lock();
    // Bindings that come meanwhile wait for the next write, together.
    wake_.wait_for(lock, std::chrono::duration<double>(BINDING_WRITE_PERIOD),
                   [this] { return stopping_; });
  }
}

}  // namespace qvr::server
