/*
 * Checks update manifests and compares versions. check_manifest parses the JSON and verifies an
 * Ed25519 signature over a canonical form of every member except signature. It then requires a
 * date that is neither too old nor in the future and is not older than the remembered accepted
 * manifest, and returns the fields with the download address restricted by safe_url. The canonical
 * form sorts object keys by byte and escapes every character outside printable ASCII, so equal
 * values always give equal bytes; sign_manifest signs that same form. Versions parse into numbers
 * plus a pre-release tag, compared numerically and then by tag, and load_accepted and
 * save_accepted keep the rollback memory in a JSON file.
 */
#include "qvr/data/updates.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <QUrl>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "qvr/base/atomicfile.h"
#include "qvr/base/config.h"
#include "qvr/base/encoding.h"
#include "qvr/base/i18n.h"
#include "qvr/base/log.h"

#ifndef QVR_BUILD
#define QVR_BUILD "unknown"
#endif

namespace qvr::updates {
namespace {

const Logger logger("qvr.updater");

std::string tr(std::string_view english) { return tr_text(english).toStdString(); }

std::string tr_arg(std::string_view english, std::string_view value) {
  return tr_text(english).arg(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())))
      .toStdString();
}

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Only ASCII digits count, whatever the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The leading digits of the text as a number no larger than the cap; how
// many digits there were goes to `used`.
std::uint32_t leading_number(std::string_view text, std::size_t& used) {
  // Each step clamps the running value to VERSION_PART_CAP, so digits beyond the cap change
  // nothing and a long run cannot grow without bound.
  std::uint64_t value = 0;
  used = 0;
  while (used < text.size() && is_digit(text[used])) {
    value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(text[used] - '0'),
                                    VERSION_PART_CAP);
    ++used;
  }
  return static_cast<std::uint32_t>(value);
}

// "beta2" below "beta10" below "rc1": runs of digits compare as numbers,
// everything else byte by byte.
int compare_tags(std::string_view a, std::string_view b) {
  // Traced: "beta2" against "beta10" matches through "beta", then 2 against 10 as numbers gives
  // -1; "01" and "1" compare equal, each side skipping its own digits.
  while (!a.empty() && !b.empty()) {
    if (is_digit(a.front()) && is_digit(b.front())) {
      std::size_t used_a = 0, used_b = 0;
      const std::uint32_t x = leading_number(a, used_a), y = leading_number(b, used_b);
      if (x != y) return x < y ? -1 : 1;
      a.remove_prefix(used_a);
      b.remove_prefix(used_b);
      continue;
    }
    if (a.front() != b.front())
      return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front()) ? -1
                                                                                             : 1;
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  // When one tag runs out first the shorter ranks lower, so "rc" is below "rc1".
  return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
}

// ---- canonical form ---------------------------------------------------------

// The next code point of well-formed UTF-8 (the JSON parser accepts nothing
// else); a broken sequence yields U+FFFD and one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // The lead byte's high bits give the number of continuation bytes: 110xxxxx one, 1110xxxx two,
  // 11110xxx three; any other lead, including a stray continuation byte, is malformed.
  const int extra = (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
  // A sequence that would run past the end of the text also yields U+FFFD and advances one byte.
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
    ++i;
    return 0xFFFD;
  }
  // 0x3F >> extra keeps the lead's payload bits: 0x1F for a two-byte sequence, 0x0F for three,
  // 0x07 for four.
  char32_t cp = lead & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

void write_string(std::string_view text, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp >= 0x20 && cp <= 0x7E) {
          out += static_cast<char>(cp);
        } else if (cp > 0xFFFF) {
          const char32_t v = cp - 0x10000;
          append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
          append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
          append_u_escape(out, static_cast<unsigned>(cp));
        }
    }
  }
  out += '"';
}

void write_canonical(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      // Keys are collected and sorted here so the output does not depend on the order in which the
      // Json object iterates.
      std::vector<const std::string*> keys;
      for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
      // Byte order of UTF-8 is code point order.
      std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
      out += '{';
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (k) out += ',';
        write_string(*keys[k], out);
        out += ':';
        write_canonical(value.at(*keys[k]), out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array:
      out += '[';
      for (std::size_t k = 0; k < value.size(); ++k) {
        if (k) out += ',';
        write_canonical(value[k], out);
      }
      out += ']';
      break;
    case Json::value_t::string:
      write_string(value.get_ref<const std::string&>(), out);
      break;
    // These rely on dump(), so signer and checker give the same bytes only when their JSON writers
    // spell such values alike.
    default:  // numbers, booleans and null as the JSON writer spells them
      out += value.dump();
  }
}

// ---- signatures -------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

bool ed25519_verify(std::string_view public_key, std::string_view signature,
                    std::string_view message) {
  // Ed25519 public keys are 32 bytes and signatures 64; any other length, like any OpenSSL failure
  // below, gives false.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(public_key.data()),
                                       public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // Ed25519 is verified in one shot: init with no digest, then EVP_DigestVerify over the whole
  // message.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// ---- dates ------------------------------------------------------------------

// An ISO 8601 date or date-time as seconds since the epoch; a stamp without
// a zone is UTC.
std::optional<std::int64_t> parse_issued(std::string_view text) {
  const QString stamp = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // A full date-time is tried first, then a bare date taken as midnight UTC; a date-time with no
  // zone (LocalTime) keeps its wall-clock time but is read as UTC.
  QDateTime when = QDateTime::fromString(stamp, Qt::ISODateWithMs);
  if (!when.isValid()) {
    const QDate day = QDate::fromString(stamp, Qt::ISODate);
    if (!day.isValid()) return std::nullopt;
    when = QDateTime(day, QTime(0, 0), QTimeZone::utc());
  } else if (when.timeSpec() == Qt::LocalTime) {
    when = QDateTime(when.date(), when.time(), QTimeZone::utc());
  }
  return when.toSecsSinceEpoch();
}

std::string host_text() { return PUBLISHER_HOST; }

}  // namespace

const char* build_id() { return QVR_BUILD; }

// Leading v or V and any +build part are dropped, then dot-separated parts fill numbers. At the
// first part with anything after its digits, the rest of the whole text becomes the pre-release,
// minus leading dashes and dots: "v7rc.3+abc" gives 7 and "rc.3". A part without digits leaves its
// number 0.
Version parse_version(std::string_view text) {
  text = trim(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata says nothing about rank.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version version;
  for (std::size_t index = 0; index < version.numbers.size() && !text.empty(); ++index) {
    const std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    std::size_t used = 0;
    version.numbers[index] = leading_number(part, used);
    if (used < part.size()) {
      // Whatever follows the digits of a part names a pre-release and ends the numbers.
      std::string_view tag = text.substr(used);
      while (!tag.empty() && (tag.front() == '-' || tag.front() == '.')) tag.remove_prefix(1);
      version.prerelease = std::string(tag);
      break;
    }
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

// Numbers decide first; when they tie, a version without a pre-release ranks above one with it, so
// "1.0" is above "1.0-rc1", and two tags go to compare_tags.
int compare_versions(const Version& a, const Version& b) {
  for (std::size_t i = 0; i < a.numbers.size(); ++i)
    if (a.numbers[i] != b.numbers[i]) return a.numbers[i] < b.numbers[i] ? -1 : 1;
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  return compare_tags(a.prerelease, b.prerelease);
}

bool is_newer(std::string_view candidate, std::string_view current) {
  return compare_versions(parse_version(candidate), parse_version(current)) > 0;
}

UpdateSource release_source() {
  UpdateSource source;
  try {
    // If state_dir throws, memory_file stays empty; load_accepted and save_accepted then do
    // nothing, and no rollback memory applies.
    source.memory_file = state_dir() / "update_state.json";
  } catch (const std::exception& e) {
    logger.warning("no state folder for the update memory: %s", e.what());
  }
  return source;
}

std::optional<Accepted> load_accepted(const std::filesystem::path& file) {
  if (file.empty()) return std::nullopt;
  auto text = read_text(file);
  if (!text) return std::nullopt;
  auto doc = parse_json(*text);
  // An unreadable file is treated as no memory at all; missing or mistyped members keep Accepted's
  // default values.
  if (!doc || !doc->is_object()) {
    logger.warning("the update memory %s is unreadable; starting afresh", file.string().c_str());
    return std::nullopt;
  }
  Accepted accepted;
  if (auto it = doc->find("version"); it != doc->end() && it->is_string())
    accepted.version = it->get<std::string>();
  if (auto it = doc->find("issued"); it != doc->end() && it->is_number_integer())
    accepted.issued = it->get<std::int64_t>();
  return accepted;
}

void save_accepted(const std::filesystem::path& file, const Accepted& accepted) {
  if (file.empty()) return;
  // Two checks may end together; the later write must not interleave.
  static std::mutex lock;
  const std::lock_guard<std::mutex> hold(lock);
  write_json(file, Json{{"version", accepted.version}, {"issued", accepted.issued}});
}

std::string canonical_form(const Json& manifest) {
  std::string out;
  // The signature member is removed from a copy, so the signed bytes cover every other member;
  // sign_manifest and check_manifest both build their bytes here.
  if (manifest.is_object()) {
    Json rest = manifest;
    rest.erase("signature");
    write_canonical(rest, out);
  } else {
    write_canonical(manifest, out);
  }
  return out;
}

std::string sign_manifest(const Json& manifest, std::string_view private_key_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())), BIO_free);
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // Anything but an Ed25519 private key in PEM is refused; its signatures are 64 bytes, so the
  // buffer below always fits, and the result is base64.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
    throw UpdateError("the signing key is not an Ed25519 private key in PEM");
  const std::string message = canonical_form(manifest);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw UpdateError("signing failed");
  return base64_encode(std::string_view(reinterpret_cast<const char*>(signature), length));
}

std::optional<std::string> safe_url(std::string_view url, const UpdateSource& source) {
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                    QUrl::StrictMode);
  // Strict parsing, https only, no user info and exactly source.port; QUrl gives -1 for a URL
  // without an explicit port, so such a URL matches only a port of -1.
  if (!parsed.isValid() || parsed.scheme() != QLatin1String("https") ||
      !parsed.userInfo().isEmpty() || parsed.port() != source.port)
    return std::nullopt;
  const std::string host = parsed.host().toLower().toStdString();
  // The host is lowercased before the lookup, so source.hosts must list lowercase names; on
  // success the URL is returned exactly as given.
  if (std::find(source.hosts.begin(), source.hosts.end(), host) == source.hosts.end())
    return std::nullopt;
  return std::string(url);
}

Manifest check_manifest(std::string_view body, const UpdateSource& source,
                        std::chrono::system_clock::time_point now,
                        const std::optional<Accepted>& before) {
  // Checks run in a fixed order (readable, version present, signed, signature valid, dated, date
  // readable, not too old, not in the future, not older than the memory), and fields are read only
  // after all pass.
  const auto doc = parse_json(body);
  if (!doc) throw UpdateError(tr("The update information was not readable."));
  const auto text_member = [&](const char* name) -> std::string {
    auto it = doc->find(name);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // text_member gives an empty string for a missing or non-string member, so a numeric version
  // counts as missing.
  if (!doc->is_object() || trim(text_member("version")).empty())
    throw UpdateError(tr("The update information was incomplete."));

  const std::string signature = text_member("signature");
  if (signature.empty())
    throw UpdateError(tr_arg("This update is not signed by the publisher, so it was not "
                             "trusted. Check %1 yourself instead.",
                             host_text()));
  const auto key = base64_decode(source.public_key);
  const auto raw_signature = base64_decode(signature);
  // A configured key or a signature that does not decode as base64 fails the same way as a wrong
  // signature.
  if (!key || !raw_signature || !ed25519_verify(*key, *raw_signature, canonical_form(*doc)))
    throw UpdateError(tr("The update information failed its signature check and was ignored. "
                         "This can mean the download site has been tampered with."));

  // Every manifest carries its date: one without could be replayed for ever.
  const std::string issued_text(trim(text_member("issued")));
  if (issued_text.empty())
    throw UpdateError(tr("The update information carries no date and was not trusted."));
  const auto issued = parse_issued(issued_text);
  if (!issued)
    throw UpdateError(tr("The update information carries an unreadable date and was not trusted."));
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Traced: a manifest issued ten days ago has age 864000 s and is refused if that exceeds
  // MAX_MANIFEST_AGE_DAYS days, with the message giving whole days; a stamp up to one day ahead
  // still passes.
  const std::int64_t age = now_s - *issued;
  if (age > std::int64_t{MAX_MANIFEST_AGE_DAYS} * 86400)
    throw UpdateError(
        tr_text("The update information on the site is %1 days old, so it is not the current "
                "release. Check %2 yourself rather than trusting this.")
            .arg(age / 86400)
            .arg(QString::fromLatin1(PUBLISHER_HOST))
            .toStdString());
  if (-age > 86400)
    throw UpdateError(tr("The update information is dated in the future and was not trusted."));

  const std::string version(trim(text_member("version")));
  // Refused when dated before the remembered one or when the remembered version is higher; the
  // same manifest fetched again, with equal date and version, passes.
  if (before && (*issued < before->issued ||
                 (!before->version.empty() && is_newer(before->version, version)))) {
    logger.warning("refusing an update manifest older than the one accepted before (%s)",
                   before->version.c_str());
    throw UpdateError(tr("The update information is older than what this computer has already "
                         "seen, so it was not trusted."));
  }

  Manifest manifest;
  manifest.version = version;
  manifest.notes = text_member("notes");
  manifest.issued = *issued;
  std::string digest(trim(text_member("sha256")));
  // Lowercased, so the same hex digest in either case is stored as one value.
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  manifest.sha256 = digest;
  const std::string url = text_member("url");
  // A url that fails safe_url, or is missing, is replaced by fallback_url; only a non-empty one is
  // logged.
  if (auto safe = safe_url(url, source)) {
    manifest.url = *safe;
  } else {
    if (!url.empty())
      logger.warning("ignoring update URL outside the publisher's domain: '%s'", url.c_str());
    manifest.url = source.fallback_url;
  }
  return manifest;
}

}  // namespace qvr::updates
