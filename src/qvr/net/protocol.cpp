/*
 * Encodes and decodes the UDP wire pieces declared in protocol.h. Little-endian integer helpers
 * underlie the fragment, acknowledgement and ping frames. The application encodings put a kind
 * byte before JSON, file-chunk or clipboard bytes. Parsers check only a minimum length, and a
 * parsed fragment's payload is a view into the input, not a copy. AUTH_FAIL reasons are cut by
 * bytes on send and repaired into valid UTF-8 on receipt.
 */
#include "qvr/net/protocol.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qvr {

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint16_t get_u16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  // Bytes are read as unsigned so a value of 0x80 or more is not sign-extended; the bytes 34 12
  // give 0x1234.
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t get_u32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint64_t get_u64(const char* p) {
  return static_cast<std::uint64_t>(get_u32(p)) |
         (static_cast<std::uint64_t>(get_u32(p + 4)) << 32);
}

std::size_t fragment_count(std::size_t size) {
  // Rounds up: a size of FRAG_PAYLOAD + 1 gives two fragments, the second holding one byte. A size
  // of zero gives one, so an empty message still travels as a frame.
  return size == 0 ? 1 : (size + FRAG_PAYLOAD - 1) / FRAG_PAYLOAD;
}

std::string_view fragment_payload(std::string_view whole, std::size_t index) {
  const std::size_t start = index * FRAG_PAYLOAD;
  // An index at or past the end gives an empty view, which is what the single fragment of an empty
  // message carries.
  if (start >= whole.size()) return {};
  return whole.substr(start, FRAG_PAYLOAD);
}

std::string make_fragment_frame(std::uint8_t channel, std::uint32_t id, std::uint16_t index,
                                std::uint16_t count, std::string_view payload) {
  std::string frame;
  frame.reserve(FRAGMENT_HEADER_LEN + payload.size());
  frame.push_back(static_cast<char>(channel));
  put_u32(frame, id);
  put_u16(frame, index);
  put_u16(frame, count);
  frame.append(payload);
  return frame;
}

std::optional<FragmentFrame> parse_fragment_frame(std::string_view frame) {
  if (frame.size() < FRAGMENT_HEADER_LEN) return std::nullopt;
  FragmentFrame f;
  f.channel = static_cast<std::uint8_t>(frame[0]);
  f.id = get_u32(frame.data() + 1);
  f.index = get_u16(frame.data() + 5);
  f.count = get_u16(frame.data() + 7);
  // The payload views into frame, so the result is valid only while those bytes live; index and
  // count are taken as sent.
  f.payload = frame.substr(FRAGMENT_HEADER_LEN);
  return f;
}

std::string make_ack_frame(std::uint32_t id, std::uint16_t index) {
  std::string frame(1, static_cast<char>(CH_ACK));
  put_u32(frame, id);
  put_u16(frame, index);
  return frame;
}

std::optional<AckFrame> parse_ack_frame(std::string_view frame) {
  if (frame.size() < ACK_FRAME_LEN) return std::nullopt;
  return AckFrame{get_u32(frame.data() + 1), get_u16(frame.data() + 5)};
}

std::string make_ping_frame(double now) {
  std::string frame(1, static_cast<char>(CH_PING));
  // The clock value travels as its raw bit pattern, so the echoed PONG decodes to exactly the
  // double that was sent.
  put_u64(frame, std::bit_cast<std::uint64_t>(now));
  return frame;
}

std::optional<double> parse_pong_time(std::string_view frame) {
  if (frame.size() < PING_FRAME_LEN) return std::nullopt;
  return std::bit_cast<double>(get_u64(frame.data() + 1));
}

std::string make_auth_fail(std::string_view reason) {
  std::string packet(1, static_cast<char>(PKT_AUTH_FAIL));
  // Cuts by bytes: a reason up to MAX_AUTH_FAIL_REASON goes whole, while a longer one may end in
  // half a character.
  packet.append(reason.substr(0, MAX_AUTH_FAIL_REASON));
  return packet;
}

std::string auth_fail_reason(std::string_view body) {
  if (body.empty()) return "rejected by peer";
  return utf8_with_replacement(body);
}

std::string utf8_with_replacement(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";
  std::string out;
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      // Leads 0xC0 and 0xC1 could only start overlong forms, so they, bare continuation bytes and
      // 0xF5 upward keep len 0 and are replaced one byte at a time.
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      // After 0xE0 the second byte must be at least 0xA0, otherwise the sequence would be an
      // overlong form of a smaller code point.
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      // 0xF0 likewise excludes overlong forms, and capping the second byte at 0x8F after 0xF4
      // keeps the result at or below U+10FFFF.
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    // The longest valid prefix of a broken sequence is replaced as one unit.
    std::size_t good = 1;
    if (len > 0) {
      while (good < len && i + good < n) {
        const unsigned char next = b[i + good];
        const bool ok = good == 1 ? (next >= lo && next <= hi) : (next >= 0x80 && next <= 0xbf);
        if (!ok) break;
        ++good;
      }
    }
    if (len > 0 && good == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(REPLACEMENT);
    }
    // Advancing by good rather than len lets the byte that broke a sequence start afresh: E2 82 41
    // yields one U+FFFD for E2 82, then 'A'.
    i += good;
  }
  return out;
}

std::string pack_json(const Json& object) {
  std::string out(1, static_cast<char>(MSG_JSON));
  out += to_wire_json(object);
  return out;
}

std::optional<AppMessage> unpack_message(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  AppMessage message;
  message.kind = static_cast<std::uint8_t>(bytes[0]);
  if (message.kind == MSG_JSON) {
    // Everything after the kind byte must parse as JSON, or the whole message is refused.
    auto parsed = parse_json(bytes.substr(1));
    if (!parsed) return std::nullopt;
    message.json = std::move(*parsed);
  } else {
    // Any other kind, known or not, keeps its bytes raw for the caller to decode.
    message.data.assign(bytes.substr(1));
  }
  return message;
}

std::string pack_file_chunk(std::uint32_t transfer_id, std::uint64_t offset,
                            std::string_view data) {
  std::string out(1, static_cast<char>(MSG_FILE_CHUNK));
  // 13 is the kind byte, the u32 transfer id and the u64 offset.
  out.reserve(13 + data.size());
  put_u32(out, transfer_id);
  put_u64(out, offset);
  out.append(data);
  return out;
}

std::optional<FileChunk> unpack_file_chunk(std::string_view body) {
  // 12 is the u32 id plus the u64 offset, the kind byte being already removed; an empty data part
  // is allowed.
  if (body.size() < 12) return std::nullopt;
  return FileChunk{get_u32(body.data()), get_u64(body.data() + 4), std::string(body.substr(12))};
}

std::string pack_clip(std::uint8_t kind, std::string_view data) {
  std::string out(1, static_cast<char>(MSG_CLIP_DATA));
  out.push_back(static_cast<char>(kind));
  out.append(data);
  return out;
}

std::optional<ClipData> unpack_clip(std::string_view body) {
  if (body.empty()) return std::nullopt;
  // The clip kind is taken as sent; an empty body has no kind byte and gives nothing.
  return ClipData{static_cast<std::uint8_t>(body[0]), std::string(body.substr(1))};
}

}  // namespace qvr
