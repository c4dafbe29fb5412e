/*
 * Tests the wire formats. Messages are cut into fragments and framed, ack and ping frames are
 * encoded, auth-fail reasons are truncated and their UTF-8 repaired, JSON and other message kinds
 * are packed, and file chunks and clipboard data are encoded. Each encoder is paired with its
 * parser, and truncated or malformed input must parse to nothing.
 */
#include "qvr/net/protocol.h"

#include <gtest/gtest.h>

namespace qvr {
namespace {

TEST(ProtocolTest, FragmentationCutsAtTheFragmentPayload) {
  struct Case {
    std::size_t size, count, last;
  };
  // The cases imply FRAG_PAYLOAD is 1200. An empty message still makes one empty fragment. 10000
  // bytes give 8 full fragments (9600 bytes) and a last one of 400. MAX_RELIABLE_MESSAGE fills
  // exactly 4096 fragments.
  for (const Case& c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{1200, 1, 1200}, Case{1201, 2, 1},
                        Case{10000, 9, 400}, Case{MAX_RELIABLE_MESSAGE, 4096, 1200}}) {
    const std::string whole(c.size, 'x');
    EXPECT_EQ(fragment_count(c.size), c.count) << c.size;
    EXPECT_EQ(fragment_payload(whole, c.count - 1).size(), c.last) << c.size;
    if (c.count > 1) {
      EXPECT_EQ(fragment_payload(whole, 0).size(), FRAG_PAYLOAD);
    }
    // An index equal to the count is past the end and yields an empty payload.
    EXPECT_TRUE(fragment_payload(whole, c.count).empty());
  }
}

TEST(ProtocolTest, FramesRoundTripAndShortOnesAreRefused) {
  const std::string frame = make_fragment_frame(CH_CAMERA, 0xfffffffe, 3, 7, "abc");
  ASSERT_EQ(frame.size(), FRAGMENT_HEADER_LEN + 3);
  auto parsed = parse_fragment_frame(frame);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->channel, CH_CAMERA);
  EXPECT_EQ(parsed->id, 0xfffffffeu);
  EXPECT_EQ(parsed->index, 3);
  EXPECT_EQ(parsed->count, 7);
  EXPECT_EQ(parsed->payload, "abc");
  EXPECT_FALSE(parse_fragment_frame(frame.substr(0, 8)));
  // An 8-byte prefix is refused while a 9-byte one parses with an empty payload, so the header
  // fits in 9 bytes.
  EXPECT_TRUE(parse_fragment_frame(frame.substr(0, 9)));

  const std::string ack = make_ack_frame(0x01020304, 0x0506);
  // After the type byte, the 32-bit id and 16-bit index are written little-endian: 04 03 02 01,
  // then 06 05.
  EXPECT_EQ(ack, std::string("\x01\x04\x03\x02\x01\x06\x05", 7));
  EXPECT_FALSE(parse_ack_frame(ack.substr(0, 6)));
  // Bytes after the ack fields are ignored.
  EXPECT_EQ(parse_ack_frame(ack + "junk")->index, 0x0506);

  std::string pong = make_ping_frame(12.5);
  // Changing only the type byte turns a ping into a pong that carries the same time.
  pong[0] = static_cast<char>(CH_PONG);
  EXPECT_EQ(parse_pong_time(pong), 12.5);
  EXPECT_FALSE(parse_pong_time(pong.substr(0, 8)));
}

TEST(ProtocolTest, AuthFailReasonIsCutAtOneHundredBytesAndRepaired) {
  // 99 ASCII bytes then a two-byte character: the cut falls inside it.
  const std::string reason = std::string(99, 'r') + "\xc3\xa9" + "tail";
  const std::string packet = make_auth_fail(reason);
  ASSERT_EQ(packet.size(), 1 + MAX_AUTH_FAIL_REASON);
  EXPECT_EQ(packet[0], static_cast<char>(PKT_AUTH_FAIL));
  // The cut at 100 bytes keeps 99 'r' and the lead byte of the two-byte character. That lone lead
  // byte becomes a single replacement character.
  EXPECT_EQ(auth_fail_reason(packet.substr(1)), std::string(99, 'r') + "\xef\xbf\xbd");
  // An empty reason is reported with a fixed default text.
  EXPECT_EQ(auth_fail_reason(""), "rejected by peer");
  EXPECT_EQ(auth_fail_reason("wrong password"), "wrong password");
}

TEST(ProtocolTest, Utf8RepairReplacesEachBrokenSequence) {
  const std::string R = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       std::initializer_list<Case>{{"plain", "plain"},
                                   {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                                   {"a\xff"
                                    "b",
                                    "a" + R + "b"},
                                   {"\xed\xa0\x80", R + R + R},  // a surrogate is not UTF-8
                                   {"\xc0\xaf", R + R},          // overlong
                                   {"\xf0\x9f\x98", R},          // truncated at the end
                                   {"\xe2\x82"
                                    "x",
                                    R + "x"}}) {
    // Each byte of a sequence that can never be valid gets its own replacement. A valid but
    // truncated prefix collapses into one replacement.
    EXPECT_EQ(utf8_with_replacement(c.in), c.out);
  }
}

TEST(ProtocolTest, MessagesPackAndUnpack) {
  const std::string packed = pack_json(Json{{"t", "hello"}, {"name", "\xc3\xa9"}});
  EXPECT_EQ(packed, std::string(1, '\0') + R"({"t":"hello","name":"\u00e9"})");
  auto m = unpack_message(packed);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, MSG_JSON);
  EXPECT_EQ(m->json["name"], "\xc3\xa9");

  for (std::string bad :
       {std::string(), std::string(1, '\0'), std::string("\0{\"a\":\"\xff\"}", 11),
        std::string("\0{", 2), std::string("\0", 1) + std::string(5000, '[')}) {
    EXPECT_FALSE(unpack_message(bad)) << bad.size();
  }
  auto other = unpack_message(std::string("\x09rest"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, 9);
  // Kinds other than JSON keep the bytes after the kind byte as raw data.
  EXPECT_EQ(other->data, "rest");
}

TEST(ProtocolTest, FileChunksAndClipboardData) {
  const std::string chunk = pack_file_chunk(7, 0x0102030405060708ull, "data");
  ASSERT_EQ(chunk[0], static_cast<char>(MSG_FILE_CHUNK));
  auto parsed = unpack_file_chunk(std::string_view(chunk).substr(1));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->transfer_id, 7u);
  EXPECT_EQ(parsed->offset, 0x0102030405060708ull);
  EXPECT_EQ(parsed->data, "data");
  EXPECT_FALSE(unpack_file_chunk(std::string(11, 'x')));
  // The 64-bit offset round-trips and 11 bytes are refused, so the chunk header is 12 bytes.
  // Exactly 12 bytes give an empty data field.
  auto empty = unpack_file_chunk(std::string(12, 'x'));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());

  const std::string clip = pack_clip(CLIP_IMAGE_PNG, "png");
  auto c = unpack_clip(std::string_view(clip).substr(1));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, CLIP_IMAGE_PNG);
  EXPECT_EQ(c->data, "png");
  EXPECT_FALSE(unpack_clip(""));
}

}  // namespace
}  // namespace qvr
