// The UDP wire: packet types, channel frames inside records, and the three
// encodings of an application message. Every integer is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qvr/base/config.h"
#include "qvr/base/json.h"

namespace qvr {

// Packet type bytes (first byte of every datagram after encapsulation).
inline constexpr std::uint8_t PKT_HELLO = 0x01;
inline constexpr std::uint8_t PKT_HELLO_ACK = 0x02;
inline constexpr std::uint8_t PKT_AUTH = 0x03;
inline constexpr std::uint8_t PKT_AUTH_FAIL = 0x04;
inline constexpr std::uint8_t PKT_AUTH_OK = 0x05;
inline constexpr std::uint8_t PKT_RECORD = 0x10;
inline constexpr std::uint8_t PKT_PUNCH = 0x20;
inline constexpr std::uint8_t PKT_PUNCH_ACK = 0x21;

inline constexpr std::size_t SPAKE_MSG_LEN = 33;
inline constexpr std::size_t NONCE_LEN = 16;
inline constexpr std::size_t DH_PUB_LEN = 32;
inline constexpr std::size_t HELLO_LEN = SPAKE_MSG_LEN + NONCE_LEN + DH_PUB_LEN;  // 81
inline constexpr std::size_t CONFIRM_LEN = 32;
inline constexpr std::size_t MAX_AUTH_FAIL_REASON = 100;

// Channel bytes (first byte of a record's plaintext).
inline constexpr std::uint8_t CH_DATA = 0;
inline constexpr std::uint8_t CH_ACK = 1;
inline constexpr std::uint8_t CH_MEDIA = 2;
inline constexpr std::uint8_t CH_PING = 3;
inline constexpr std::uint8_t CH_PONG = 4;
inline constexpr std::uint8_t CH_CAMERA = 5;
inline constexpr std::uint8_t CH_AUDIO = 6;

inline constexpr std::size_t FRAGMENT_HEADER_LEN = 9;
inline constexpr std::size_t ACK_FRAME_LEN = 7;
inline constexpr std::size_t PING_FRAME_LEN = 9;

// Receivers never take more fragments than this for one message or frame;
// senders stay at or below it for reliable messages.
inline constexpr std::size_t MAX_FRAGS_PER_FRAME = 4096;
// The u16 fragment count caps what a sender can describe at all.
inline constexpr std::size_t MAX_FRAGS_PER_SEND = 65535;
inline constexpr std::size_t MAX_RELIABLE_MESSAGE = MAX_FRAGS_PER_FRAME * FRAG_PAYLOAD;

// Application message encodings (first byte of a reliable message).
inline constexpr std::uint8_t MSG_JSON = 0;
inline constexpr std::uint8_t MSG_FILE_CHUNK = 1;
inline constexpr std::uint8_t MSG_CLIP_DATA = 2;
inline constexpr std::uint8_t CLIP_TEXT = 0;
inline constexpr std::uint8_t CLIP_IMAGE_PNG = 1;

void put_u16(std::string& out, std::uint16_t value);
void put_u32(std::string& out, std::uint32_t value);
void put_u64(std::string& out, std::uint64_t value);
// Callers check the length first.
std::uint16_t get_u16(const char* p);
std::uint32_t get_u32(const char* p);
std::uint64_t get_u64(const char* p);

// Fragmentation shared by the reliable and unreliable channels: every
// fragment but the last is FRAG_PAYLOAD bytes, and an empty payload is one
// empty fragment.
std::size_t fragment_count(std::size_t size);
std::string_view fragment_payload(std::string_view whole, std::size_t index);

// DATA, MEDIA, CAMERA and AUDIO frames share one layout.
struct FragmentFrame {
  std::uint8_t channel = 0;
  std::uint32_t id = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  std::string_view payload;
};
std::string make_fragment_frame(std::uint8_t channel, std::uint32_t id, std::uint16_t index,
                                std::uint16_t count, std::string_view payload);
// Nothing when shorter than the header.
std::optional<FragmentFrame> parse_fragment_frame(std::string_view frame);

struct AckFrame {
  std::uint32_t id = 0;
  std::uint16_t index = 0;
};
std::string make_ack_frame(std::uint32_t id, std::uint16_t index);
std::optional<AckFrame> parse_ack_frame(std::string_view frame);

// PING carries the sender's monotonic clock; PONG echoes those 8 bytes.
std::string make_ping_frame(double now);
std::optional<double> parse_pong_time(std::string_view frame);

// AUTH_FAIL: the reason's UTF-8 bytes cut at MAX_AUTH_FAIL_REASON (even inside
// a character); the receiver repairs a cut character with U+FFFD.
std::string make_auth_fail(std::string_view reason);
std::string auth_fail_reason(std::string_view body);

// Ill-formed UTF-8 sequences become U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

// A reliable message decoded by its first byte.
struct AppMessage {
  std::uint8_t kind = 0;
  Json json;         // kind MSG_JSON
  std::string data;  // any other kind: the bytes after the kind byte
};

// Every JSON message type that exists, and those reserved ones a receiver
// ignores and no side sends. "file_saved" is newer than the others: a peer of
// the previous version ignores it, as every peer ignores a type it does not know.
inline constexpr std::string_view MESSAGE_TYPES[] = {
    "identity",     "bye",         "authorized",     "totp_required", "totp_code",
    "totp_result",  "hello",       "start_stream",   "stop_stream",   "stream_info",
    "req_key",      "set_quality", "mouse",          "key",           "list_modes",
    "modes",        "set_res",     "set_res_result", "list_cameras",  "cameras",
    "start_camera", "stop_camera", "camera_info",    "list_mics",     "mics",
    "start_audio",  "stop_audio",  "audio_info",     "file_offer",    "file_accept",
    "file_done",    "file_cancel", "fs_roots",       "fs_list",       "fs_listing",
    "fs_error",     "fs_pull",     "fs_push",        "wb_state",      "wb_op",
    "wb_undo",      "wb_clear",    "wb_sync",        "wb_req_sync",   "print_job",
    "file_saved"};
inline constexpr std::string_view RESERVED_MESSAGE_TYPES[] = {"caps", "input_enable", "clip_offer",
                                                              "clip_ack", "file_progress"};

std::string pack_json(const Json& object);
// Nothing for an empty message, or a JSON message that is not UTF-8 JSON.
std::optional<AppMessage> unpack_message(std::string_view bytes);

struct FileChunk {
  std::uint32_t transfer_id = 0;
  std::uint64_t offset = 0;
  std::string data;
};
std::string pack_file_chunk(std::uint32_t transfer_id, std::uint64_t offset, std::string_view data);
// Takes the bytes after the kind byte; nothing below 12 bytes.
std::optional<FileChunk> unpack_file_chunk(std::string_view body);

struct ClipData {
  std::uint8_t kind = 0;
  std::string data;
};
std::string pack_clip(std::uint8_t kind, std::string_view data);
std::optional<ClipData> unpack_clip(std::string_view body);

}  // namespace qvr
