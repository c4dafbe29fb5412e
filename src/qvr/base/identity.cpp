/*
 * Creates and checks this device's nine-digit ID and its session password, drawing randomness from
 * libsodium after a one-time initialisation. Every ID passes through normalize_id, whether it
 * comes from the settings, from read_machine_id, from a caller or from the allow list.
 * ensure_identity reconciles the settings' ID with the machine ID when asked to, fills in whatever
 * is missing and saves once. is_allowed checks the allow list only when restriction is on.
 */
#include "qvr/base/identity.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "qvr/base/config.h"

namespace qvr {
namespace {

void ensure_sodium() {
  // The function-local static runs sodium_init once per process. A failed start is remembered, so
  // each later call throws again.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string generate_id() {
  ensure_sodium();
  // The first digit is drawn from 1 to 9, so a generated ID never starts with 0 and always passes
  // normalize_id. A draw of 0 gives '1'.
  std::string id(1, static_cast<char>('1' + randombytes_uniform(9)));
  for (int i = 1; i < ID_LENGTH; ++i) id += static_cast<char>('0' + randombytes_uniform(10));
  return id;
}

std::string generate_password(int length) {
  ensure_sodium();
  // With fewer than two characters no draw can hold both a letter and a digit.
  length = std::max(length, 2);
  // A password lacking a digit or a letter is thrown away and the whole string drawn again, rather
  // than patched.
  for (;;) {
    std::string pw;
    pw.reserve(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
      pw += PASSWORD_ALPHABET[randombytes_uniform(static_cast<uint32_t>(PASSWORD_ALPHABET.size()))];
    bool digit = std::any_of(pw.begin(), pw.end(), is_ascii_digit);
    // The alphabet holds only letters and digits, so any non-digit is a letter.
    bool letter = std::any_of(pw.begin(), pw.end(), [](char c) { return !is_ascii_digit(c); });
    if (digit && letter) return pw;
  }
}

std::optional<std::string> normalize_id(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (is_ascii_digit(c)) {
      // Long input is refused once too many digits appear, without reading the rest of it.
      if (digits.size() > static_cast<size_t>(ID_LENGTH)) return std::nullopt;
      digits += c;
    }
  if (digits.size() != static_cast<size_t>(ID_LENGTH) || digits[0] == '0') return std::nullopt;
  return digits;
}

std::string format_id(std::string_view id) {
  if (id.size() != static_cast<size_t>(ID_LENGTH)) return std::string(id);
  std::string out(id.substr(0, 3));
  out.append(" ").append(id.substr(3, 3)).append(" ").append(id.substr(6, 3));
  return out;
}

std::pair<std::string, std::string> ensure_identity(Settings& settings, bool adopt_machine_id) {
  bool changed = false;
  std::optional<std::string> current = normalize_id(settings.get_string("my_id"));
  // A valid machine ID that differs from the settings replaces it. If there is no valid machine
  // ID, the settings' ID is written out as the machine ID.
  if (adopt_machine_id) {
    auto stored = read_machine_id();
    auto machine = stored ? normalize_id(*stored) : std::nullopt;
    if (machine && machine != current) {
      current = machine;
      settings.set("my_id", *machine);
      changed = true;
    } else if (current && !machine) {
      write_machine_id(*current);
    }
  }
  if (!current) {
    current = generate_id();
    settings.set("my_id", *current);
    changed = true;
    if (adopt_machine_id) write_machine_id(*current);
  }
  std::string password = settings.get_string("session_password");
  // A non-empty stored password is kept as it is; only an empty one is replaced.
  if (password.empty()) {
    password = generate_password();
    settings.set("session_password", password);
    changed = true;
  }
  if (changed) settings.save();
  return {*current, password};
}

void adopt_reassigned_id(std::string_view new_id, [[maybe_unused]] Settings& settings) {
  if (auto id = normalize_id(new_id)) write_machine_id(*id);
}

bool is_allowed(const Settings& settings, std::string_view caller_id) {
  // When restriction is off, which is the default, every caller is allowed.
  if (!settings.get_bool("restrict_incoming", false)) return true;
  auto caller = normalize_id(caller_id);
  if (!caller) return false;
  const auto list = allowed_ids(settings);
  return std::find(list.begin(), list.end(), *caller) != list.end();
}

std::vector<std::string> allowed_ids(const Settings& settings) {
  std::vector<std::string> out;
  Json list = settings.get("allowed_ids");
  // A missing or non-array setting gives an empty list, so with restriction on nobody is allowed.
  if (!list.is_array()) return out;
  for (const auto& entry : list)
    if (entry.is_string())
      if (auto id = normalize_id(entry.get_ref<const std::string&>())) out.push_back(*id);
  return out;
}

}  // namespace qvr
