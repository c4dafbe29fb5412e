/*
 * Keeps two JSON list files on disk: contacts, each with an optional sealed password, and a
 * connection history whose entries may name a JPEG thumbnail. Both stores build on JsonListFile.
 * Their load reads items through read_items, checks each one, and drops any bad item while marking
 * the file damaged. Their save turns the in-memory vector back into a list and hands it to
 * write_items, which moves a damaged file aside before the first rewrite. Every change is written
 * to disk at once, and history stays newest first, capped at MAX_ENTRIES, deleting thumbnails of
 * dropped entries only after the list is saved.
 */
#include "qvr/data/addressbook.h"

#include <QBuffer>
#include <QImageWriter>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "qvr/base/atomicfile.h"
#include "qvr/base/config.h"
#include "qvr/base/encoding.h"
#include "qvr/base/identity.h"
#include "qvr/base/log.h"

namespace qvr {
namespace {

const Logger log_{"qvr.addressbook"};

// Seconds since the epoch with a fractional part; contacts store it as `updated`, history as
// `when`, which orders the history.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sixteen random bytes from libsodium with the version and variant bits of a random UUID set,
// hex-encoded without dashes.
std::string new_uuid_hex() {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);  // version 4
  // Top two bits become 10, the standard UUID variant.
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// Accepts exactly 32 lowercase hex digits, so uppercase or dashed forms are rejected and the item
// that carries them is treated as invalid.
bool is_uuid_hex(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Trimmed and cut to at most `limit` characters, never inside one.
std::string clean(const std::string& text, std::size_t limit) {
  QString s = QString::fromStdString(text).trimmed();
  // The limit counts UTF-16 units: "ab😀c" (5 units) with limit 3 gives cut 3, unit 2 is a high
  // surrogate, so cut drops to 2 and the result is "ab".
  if (static_cast<std::size_t>(s.size()) > limit) {
    qsizetype cut = static_cast<qsizetype>(limit);
    if (s.at(cut - 1).isHighSurrogate()) --cut;
    s.truncate(cut);
  }
  return s.toStdString();
}

std::optional<std::string> text_member(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> number_member(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_number()) return std::nullopt;
  // NaN and infinities are refused just like a missing or non-number member; integers are read as
  // doubles.
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// A member that may be null or a string; anything else makes the item invalid.
bool nullable_text(const Json& item, const char* key, std::optional<std::string>& out) {
  auto it = item.find(key);
  // On success `out` is always overwritten; on a non-string, non-null value it is left as it was.
  if (it == item.end() || it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::string stamp_for_file_name() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // UTC time as year, month and day, a dash, then hour, minute and second, so aside copies sort by
  // time.
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

// ---- the shared file rule ---------------------------------------------------

std::vector<Json> JsonListFile::read_items() {
  // Reset on every read so an earlier failure does not linger; a missing file is an empty list and
  // not damaged.
  damaged_ = false;
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return {};
  auto text = read_text(path_);
  auto parsed = text ? parse_json(*text) : std::nullopt;
  // An unparsable or non-array file reads as empty, and the flag makes the next write keep the old
  // content instead of overwriting it.
  if (!parsed || !parsed->is_array()) {
    log_.warning("%s could not be read as a list; it is kept aside at the next change",
                 path_.string().c_str());
    damaged_ = true;
    return {};
  }
  return std::vector<Json>(parsed->begin(), parsed->end());
}

void JsonListFile::write_items(const Json& list) {
  // Only a file known to be damaged is renamed; a healthy file is simply replaced by write_json.
  if (damaged_) {
    std::error_code ec;
    if (std::filesystem::exists(path_, ec)) {
      std::filesystem::path aside = path_;
      aside += ".damaged-" + stamp_for_file_name();
      // Two damaged saves in one second keep the first copy.
      if (!std::filesystem::exists(aside, ec)) std::filesystem::rename(path_, aside);
      log_.warning("moved the unreadable %s aside to %s", path_.filename().string().c_str(),
                   aside.filename().string().c_str());
    }
    damaged_ = false;
  }
  write_json(path_, list, false);
}

// ---- contacts ---------------------------------------------------------------

ContactsStore::ContactsStore(std::optional<std::filesystem::path> path)
    : JsonListFile(path ? *path : state_dir() / "contacts.json") {
  // Loading in the constructor means the store reflects the file as soon as it exists.
  load();
}

void ContactsStore::load() {
  std::lock_guard lock(mutex_);
  contacts_.clear();
  for (const Json& item : read_items()) {
    Contact c;
    // A non-object item yields no members at all and so fails the check below.
    auto cid = item.is_object() ? text_member(item, "contact_id") : std::nullopt;
    auto name = item.is_object() ? text_member(item, "name") : std::nullopt;
    auto id = item.is_object() ? text_member(item, "id") : std::nullopt;
    auto canonical = id ? normalize_id(*id) : std::nullopt;
    // The stored id must already be canonical; one that normalizes to a different string is
    // dropped, not rewritten.
    if (!cid || !is_uuid_hex(*cid) || !name || !canonical || *canonical != *id ||
        !nullable_text(item, "password_enc", c.password_enc)) {
      // The item vanishes from memory, so the flag makes the next save move the original file
      // aside rather than lose it.
      mark_damaged();
      continue;
    }
    c.contact_id = *cid;
    c.name = clean(*name, MAX_NAME);
    c.id = *canonical;
    // Note and updated are optional and default to empty and zero.
    c.note = clean(text_member(item, "note").value_or(""), MAX_NOTE);
    c.updated = number_member(item, "updated").value_or(0);
    contacts_.push_back(std::move(c));
  }
}

void ContactsStore::save() {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const Contact& c : contacts_) {
    list.push_back({{"contact_id", c.contact_id},
                    {"name", c.name},
                    {"id", c.id},
                    {"note", c.note},
                    {"password_enc", c.password_enc ? Json(*c.password_enc) : Json(nullptr)},
                    {"updated", c.updated}});
  }
  write_items(list);
}

std::vector<Contact> ContactsStore::list() const {
  std::lock_guard lock(mutex_);
  std::vector<Contact> out = contacts_;
  // Case-insensitive by lowercasing both names; the stable sort keeps file order among equal
  // names.
  std::stable_sort(out.begin(), out.end(), [](const Contact& a, const Contact& b) {
    return QString::fromStdString(a.name).toLower() < QString::fromStdString(b.name).toLower();
  });
  return out;
}

std::optional<Contact> ContactsStore::get(const std::string& contact_id) const {
  std::lock_guard lock(mutex_);
  for (const Contact& c : contacts_)
    if (c.contact_id == contact_id) return c;
  return std::nullopt;
}

std::string ContactsStore::add_or_update(const std::string& name, const std::string& device_id,
                                         const std::string& note,
                                         const std::optional<std::string>& password,
                                         const std::optional<std::string>& contact_id) {
  auto canonical = normalize_id(device_id);
  if (!canonical) throw std::invalid_argument("invalid device ID");
  Contact c;
  // A missing or malformed contact_id gets a fresh one; a valid but unknown one is appended under
  // that id.
  c.contact_id = contact_id && is_uuid_hex(*contact_id) ? *contact_id : new_uuid_hex();
  c.name = clean(name, MAX_NAME);
  // A name that is empty after trimming falls back to the canonical device ID.
  if (c.name.empty()) c.name = *canonical;
  c.id = *canonical;
  c.note = clean(note, MAX_NOTE);
  c.updated = now_seconds();
  // A password that cannot be sealed is not kept at all.
  if (password && !password->empty()) c.password_enc = encrypt_password(*password);

  // Copied before `c` is moved into the list, so the ID can still be returned.
  const std::string id = c.contact_id;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(contacts_.begin(), contacts_.end(),
                         [&](const Contact& old) { return old.contact_id == id; });
  if (it != contacts_.end()) {
    // No password argument keeps the old sealed password, while an empty string leaves it unset
    // and so erases it.
    if (!password) c.password_enc = it->password_enc;
    *it = std::move(c);
  } else {
    contacts_.push_back(std::move(c));
  }
  save();
  return id;
}

void ContactsStore::clear_password(const std::string& contact_id) {
  std::lock_guard lock(mutex_);
  // An unknown ID changes nothing, but the file is still rewritten.
  for (Contact& c : contacts_)
    if (c.contact_id == contact_id) c.password_enc.reset();
  save();
}

void ContactsStore::remove(const std::string& contact_id) {
  std::lock_guard lock(mutex_);
  // All contacts sharing the ID are removed; the file is rewritten even if none matched.
  std::erase_if(contacts_, [&](const Contact& c) { return c.contact_id == contact_id; });
  save();
}

std::optional<std::string> ContactsStore::password_for(const std::string& contact_id) const {
  // get copies the contact under the lock, so decryption runs without holding it.
  auto c = get(contact_id);
  if (!c || !c->password_enc) return std::nullopt;
  return decrypt_password(*c->password_enc);
}

std::string ContactsStore::name_for_device(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  // The device ID is compared as given, not normalized, so only the canonical form matches; the
  // first contact in file order wins.
  for (const Contact& c : contacts_)
    if (c.id == device_id) return c.name;
  return {};
}

bool ContactsStore::can_save_passwords() {
  // A round trip of a fixed string: false if sealing fails, opening fails or the text comes back
  // different.
  auto sealed = encrypt_password("probe");
  return sealed && decrypt_password(*sealed) == std::optional<std::string>("probe");
}

// ---- history ----------------------------------------------------------------

HistoryStore::HistoryStore(std::optional<std::filesystem::path> path)
    : JsonListFile(path ? *path : state_dir() / "history.json") {
  load();
}

std::filesystem::path HistoryStore::thumbs_dir() const {
  // Thumbnails live in a folder beside the history file, wherever that file was placed.
  return path().parent_path() / "history_thumbs";
}

void HistoryStore::load() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  for (const Json& item : read_items()) {
    HistoryEntry e;
    auto eid = item.is_object() ? text_member(item, "entry_id") : std::nullopt;
    auto id = item.is_object() ? text_member(item, "id") : std::nullopt;
    auto canonical = id ? normalize_id(*id) : std::nullopt;
    // Unlike a contact's `updated`, `when` is required because it orders the list.
    auto when = item.is_object() ? number_member(item, "when") : std::nullopt;
    if (!eid || !is_uuid_hex(*eid) || !canonical || *canonical != *id || !when ||
        !nullable_text(item, "thumb", e.thumb)) {
      mark_damaged();
      continue;
    }
    e.entry_id = *eid;
    e.id = *canonical;
    e.name = clean(text_member(item, "name").value_or(""), ContactsStore::MAX_NAME);
    e.when = *when;
    // The file names the thumbnail, and removing an entry deletes it: only
    // the entry's own name inside the thumbnail folder is ever believed.
    if (e.thumb && *e.thumb != e.entry_id + ".jpg") e.thumb.reset();
    entries_.push_back(std::move(e));
  }
  // Newest first; the stable sort keeps file order for equal times, then anything past MAX_ENTRIES
  // is cut.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const HistoryEntry& a, const HistoryEntry& b) { return a.when > b.when; });
  if (entries_.size() > MAX_ENTRIES) entries_.resize(MAX_ENTRIES);
}

void HistoryStore::save() {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const HistoryEntry& e : entries_) {
    list.push_back({{"entry_id", e.entry_id},
                    {"id", e.id},
                    {"name", e.name},
                    {"when", e.when},
                    {"thumb", e.thumb ? Json(*e.thumb) : Json(nullptr)}});
  }
  write_items(list);
}

std::vector<HistoryEntry> HistoryStore::list() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::string HistoryStore::record(const std::string& device_id, const std::string& name,
                                 const std::optional<QImage>& frame) {
  auto canonical = normalize_id(device_id);
  if (!canonical) throw std::invalid_argument("invalid device ID");
  HistoryEntry e;
  e.entry_id = new_uuid_hex();
  e.id = *canonical;
  e.name = clean(name, ContactsStore::MAX_NAME);
  e.when = now_seconds();
  if (frame) {
    // An absent frame or a failed encoding leaves the entry without a thumbnail.
    if (auto jpeg = make_thumbnail_jpeg(*frame)) {
      const std::string file = e.entry_id + ".jpg";
      try {
        // The picture shows the remote screen: owner-only, and whole or absent.
        write_text(thumbs_dir() / file, *jpeg, OWNER_ONLY);
        e.thumb = file;
      } catch (const std::filesystem::filesystem_error& error) {
        log_.warning("the history thumbnail could not be written: %s", error.what());
      }
    }
  }
  std::lock_guard lock(mutex_);
  // The new entry goes in front; entries pushed past MAX_ENTRIES are kept aside so their files can
  // be deleted.
  entries_.insert(entries_.begin(), e);
  std::vector<HistoryEntry> dropped;
  if (entries_.size() > MAX_ENTRIES) {
    dropped.assign(entries_.begin() + MAX_ENTRIES, entries_.end());
    entries_.resize(MAX_ENTRIES);
  }
  save();
  // Deleting after save means files go only once the saved list no longer names them.
  delete_thumbs(dropped);
  return e.entry_id;
}

std::optional<std::filesystem::path> HistoryStore::thumbnail_path(const HistoryEntry& entry) const {
  if (!entry.thumb) return std::nullopt;
  auto p = thumbs_dir() / *entry.thumb;
  std::error_code ec;
  // A thumb name whose file is missing or not a regular file yields nothing.
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

void HistoryStore::delete_thumbs(const std::vector<HistoryEntry>& gone) const {
  for (const HistoryEntry& e : gone) {
    if (!e.thumb) continue;
    std::error_code ec;
    // The error code swallows failures, so an already missing file is not an error.
    std::filesystem::remove(thumbs_dir() / *e.thumb, ec);
  }
}

void HistoryStore::remove(const std::string& entry_id) {
  std::lock_guard lock(mutex_);
  std::vector<HistoryEntry> gone;
  std::erase_if(entries_, [&](const HistoryEntry& e) {
    if (e.entry_id != entry_id) return false;
    gone.push_back(e);
    return true;
  });
  save();
  delete_thumbs(gone);
}

void HistoryStore::clear() {
  std::lock_guard lock(mutex_);
  // Clearing after the move leaves a defined empty vector before save writes the empty list.
  std::vector<HistoryEntry> gone = std::move(entries_);
  entries_.clear();
  save();
  delete_thumbs(gone);
}

std::optional<std::string> make_thumbnail_jpeg(const QImage& frame) {
  if (frame.isNull() || frame.width() <= 0 || frame.height() <= 0) return std::nullopt;
  // Only shrinks: a frame twice THUMB_MAX_W wide gets scale 0.5 in both axes, and a narrower frame
  // keeps scale 1 and skips the resize.
  const double scale = std::min(1.0, static_cast<double>(THUMB_MAX_W) / frame.width());
  const int w = std::max(1, static_cast<int>(std::floor(frame.width() * scale)));
  // The floor of 1 keeps a very wide, very thin frame at least one pixel tall.
  const int h = std::max(1, static_cast<int>(std::floor(frame.height() * scale)));
  const QImage small = (w == frame.width() && h == frame.height())
                           ? frame
                           : frame.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(70);
  // Converted to RGB888 first because JPEG has no alpha; quality 70 trades size for detail.
  if (!writer.write(small.convertToFormat(QImage::Format_RGB888))) return std::nullopt;
  return bytes.toStdString();
}

}  // namespace qvr
