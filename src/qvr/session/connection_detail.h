// What the connection manager's files share among themselves; nothing
// outside the manager includes this.
#pragma once

#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvr/base/json.h"

namespace qvr {

class Settings;

namespace connection_detail {

// Signaling messages kept per call, and the slot every message also goes to.
inline constexpr std::size_t SLOT_KEEP = 50;
inline constexpr const char* SHARED_SLOT = "*";

std::string trimmed(std::string text);
std::string string_field(const Json& message, const char* key);
// The "cands" of a message, strings only.
std::vector<std::string> candidates(const Json& message);
std::optional<std::string> hex_decode(std::string_view text);
// The call's `sid` as the 16-byte token that tags punch probes.
std::string session_token(const std::string& sid);
std::string random_token();
// The first IPv4 address of a host name, dotted.
std::optional<std::string> resolve_ipv4(const std::string& host);
inline QString qs(const std::string& text) { return QString::fromStdString(text); }
void sleep_for(double seconds);

}  // namespace connection_detail
}  // namespace qvr
