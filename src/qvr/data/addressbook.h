// The address book and the history of recent outgoing connections: two
// local files in the per-user state folder, never synchronised anywhere.
//
// Both files are written by people's own hands only through this program,
// but a crash, a full disk or a newer version may leave something this
// version cannot read. Such a file is never silently overwritten: it is moved
// aside ("contacts.json.damaged-TIME") before the first save replaces it, and
// single entries that fail their checks are dropped rather than the whole
// list.
#pragma once

#include <QImage>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qvr/base/json.h"

namespace qvr {

struct Contact {
  std::string contact_id;  // 32 lowercase hex digits, stable across edits
  std::string name;
  std::string id;  // nine digits, canonical
  std::string note;
  std::optional<std::string> password_enc;  // user-scope sealed, base64
  double updated = 0;
};

struct HistoryEntry {
  std::string entry_id;  // 32 lowercase hex digits
  std::string id;
  std::string name;
  double when = 0;
  std::optional<std::string> thumb;  // always "{entry_id}.jpg" when set
};

// Shared by both stores: the file, the in-memory list's lock, and the rule
// for a file that did not load whole.
class JsonListFile {
 public:
  explicit JsonListFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

 protected:
  // The list's items, or none when the file is missing. A file that is not a
  // JSON list is remembered as damaged and gives an empty list.
  std::vector<Json> read_items();
  // Items the caller could not use mark the file damaged too.
  void mark_damaged() { damaged_ = true; }
  // Moves a damaged file aside once, then writes the list atomically.
  // Throws std::filesystem::filesystem_error.
  void write_items(const Json& list);

  mutable std::recursive_mutex mutex_;

 private:
  std::filesystem::path path_;
  bool damaged_ = false;
};

class ContactsStore : public JsonListFile {
 public:
  static constexpr std::size_t MAX_NAME = 80;
  static constexpr std::size_t MAX_NOTE = 500;

  // Defaults to "contacts.json" in the state folder; loads at once.
  explicit ContactsStore(std::optional<std::filesystem::path> path = std::nullopt);

  void load();
  void save();

  // Sorted by name compared in lower case.
  std::vector<Contact> list() const;
  std::optional<Contact> get(const std::string& contact_id) const;
  // Throws std::invalid_argument "invalid device ID". A password of none
  // keeps a saved one on update; an empty one saves none. Returns the id.
  std::string add_or_update(const std::string& name, const std::string& device_id,
                            const std::string& note = {},
                            const std::optional<std::string>& password = std::nullopt,
                            const std::optional<std::string>& contact_id = std::nullopt);
  void clear_password(const std::string& contact_id);
  void remove(const std::string& contact_id);
  std::optional<std::string> password_for(const std::string& contact_id) const;
  // The name of the first contact with this device ID, or empty.
  std::string name_for_device(const std::string& device_id) const;

  // Whether this machine can seal a password for this user at all.
  static bool can_save_passwords();

 private:
  std::vector<Contact> contacts_;
};

class HistoryStore : public JsonListFile {
 public:
  static constexpr std::size_t MAX_ENTRIES = 30;

  // Defaults to "history.json" in the state folder; loads at once.
  explicit HistoryStore(std::optional<std::filesystem::path> path = std::nullopt);

  void load();
  void save();

  // Newest first.
  std::vector<HistoryEntry> list() const;
  // A picture that cannot be made into a thumbnail, or whose file cannot be
  // written, leaves the entry without one. Throws when the list cannot be
  // saved. Returns the entry's id.
  std::string record(const std::string& device_id, const std::string& name,
                     const std::optional<QImage>& frame = std::nullopt);
  std::optional<std::filesystem::path> thumbnail_path(const HistoryEntry& entry) const;
  void remove(const std::string& entry_id);
  void clear();

  std::filesystem::path thumbs_dir() const;

 private:
  void delete_thumbs(const std::vector<HistoryEntry>& gone) const;
  std::vector<HistoryEntry> entries_;
};

inline constexpr int THUMB_MAX_W = 320;

// JPEG (quality 70) of the picture scaled down to at most THUMB_MAX_W wide,
// or none when it is empty or cannot be encoded.
std::optional<std::string> make_thumbnail_jpeg(const QImage& frame);

}  // namespace qvr
