// Device IDs and access passwords.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvr {

class Settings;

inline constexpr int ID_LENGTH = 9;
inline constexpr int PASSWORD_LENGTH = 10;
inline constexpr std::string_view PASSWORD_ALPHABET =
    "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::string generate_id();
// Uniform draws from the alphabet; holds at least one digit and one letter.
std::string generate_password(int length = PASSWORD_LENGTH);

// The ASCII digits of the text when they are exactly nine and do not begin with 0.
std::optional<std::string> normalize_id(std::string_view text);
// "481 203 977" for a nine-character ID; anything else unchanged.
std::string format_id(std::string_view id);

// Makes sure the settings hold an ID and a session password, saving when it
// changed either; returns (my_id, session_password).
std::pair<std::string, std::string> ensure_identity(Settings& settings,
                                                    bool adopt_machine_id = false);
void adopt_reassigned_id(std::string_view new_id, Settings& settings);
bool is_allowed(const Settings& settings, std::string_view caller_id);
// The setting `allowed_ids` as normalised IDs in stored order, entries that
// are not valid IDs left out.
std::vector<std::string> allowed_ids(const Settings& settings);

}  // namespace qvr
