/*
 * Checks fragment reassembly and datagram framing of the transport layer without sockets.
 * ReliableReceiver takes fragments keyed by message id, acknowledges only what it keeps, and
 * releases whole messages in id order from its cursor. UnreliableReassembler hands over only
 * complete frames newer than the last one handed over, and it evicts old incomplete ones. Ids
 * compare modulo 2^32 through id_distance and id_behind, which the wrap tests rely on.
 */
#include <gtest/gtest.h>

#include "qvr/net/transport.h"

namespace qvr {
namespace {

// Byte i is seed + 7·i modulo 256, so a fragment put in the wrong place changes the content.
std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// Feeds every fragment of a message into a receiver, skipping the listed indices.
ReliableReceiver::Result feed_message(ReliableReceiver& r, std::uint32_t id,
                                      const std::string& message,
                                      std::vector<std::size_t> skip = {}) {
  // Collects every message released during the whole feed. ack is overwritten each time, so it
  // reports only the last fragment fed.
  ReliableReceiver::Result all;
  const std::size_t count = fragment_count(message.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
    auto res = r.feed(id, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count),
                      fragment_payload(message, i));
    all.ack = res.ack;
    for (auto& m : res.ready) all.ready.push_back(std::move(m));
  }
  return all;
}

// id_distance is the difference modulo 2^32 read as a signed 32-bit value: 0 minus 0xffffffff is
// 1, and 0x80000000 lands on -2^31. id_behind(a, b) holds when a comes before b, so 0xffffffff is
// behind 0.
TEST(IdArithmeticTest, DistanceAndBehindAcrossTheWrap) {
  EXPECT_EQ(id_distance(5, 3), 2);
  EXPECT_EQ(id_distance(3, 5), -2);
  EXPECT_EQ(id_distance(0, 0xffffffffu), 1);
  EXPECT_EQ(id_distance(0xffffffffu, 0), -1);
  EXPECT_EQ(id_distance(0x7fffffffu, 0), 0x7fffffff);
  EXPECT_EQ(id_distance(0x80000000u, 0), -0x80000000LL);
  EXPECT_TRUE(id_behind(0xffffffffu, 0));
  EXPECT_FALSE(id_behind(0, 0xffffffffu));
  EXPECT_FALSE(id_behind(7, 7));
}

TEST(ReliableReceiverTest, DeliversWholeMessagesInOrderOnce) {
  ReliableReceiver r;
  const std::string big = pattern(10000, 'a');
  // With the 1200-byte fragment payload seen below, 10000 bytes split into 8 full fragments and a
  // 400-byte last one.
  EXPECT_EQ(fragment_count(big.size()), 9u);
  // Message 0 loses fragment 0; 1 and 2 arrive whole and wait for it.
  EXPECT_TRUE(feed_message(r, 0, big, {0}).ready.empty());
  auto one = feed_message(r, 1, "one");
  EXPECT_TRUE(one.ack);
  EXPECT_TRUE(one.ready.empty());
  EXPECT_TRUE(feed_message(r, 2, "").ready.empty());
  // Fragment 0 completes message 0, which frees messages 1 and 2 behind it in id order, the empty
  // one included.
  auto res = r.feed(0, 0, 9, fragment_payload(big, 0));
  ASSERT_EQ(res.ready.size(), 3u);
  EXPECT_EQ(res.ready[0], big);
  EXPECT_EQ(res.ready[1], "one");
  EXPECT_EQ(res.ready[2], "");
  EXPECT_EQ(r.pending_bytes(), 0u);
  // A retransmission of a delivered message is acknowledged, not delivered.
  auto again = r.feed(1, 0, 1, "one");
  EXPECT_TRUE(again.ack);
  EXPECT_TRUE(again.ready.empty());
}

TEST(ReliableReceiverTest, RepeatedFragmentsCountOnce) {
  ReliableReceiver r;
  const std::string m = pattern(2500, 'x');
  // The repeat is acknowledged again but stored once: 1200 pending bytes, not 2400.
  EXPECT_TRUE(r.feed(0, 1, 3, fragment_payload(m, 1)).ack);
  EXPECT_TRUE(r.feed(0, 1, 3, fragment_payload(m, 1)).ack);
  EXPECT_EQ(r.pending_bytes(), 1200u);
  r.feed(0, 0, 3, fragment_payload(m, 0));
  auto res = r.feed(0, 2, 3, fragment_payload(m, 2));
  ASSERT_EQ(res.ready.size(), 1u);
  EXPECT_EQ(res.ready[0], m);
}

TEST(ReliableReceiverTest, RefusesBadFragmentsWithoutAcknowledging) {
  const std::size_t full = FRAG_PAYLOAD;
  struct Case {
    const char* what;
    std::uint16_t index, count;
    std::size_t size;
  };
  // Each case breaks one rule. The count must be 1 to 4096 and the index below the count. Every
  // fragment but the last must be exactly FRAG_PAYLOAD bytes, and the last at most that. A refused
  // fragment is neither acknowledged nor kept.
  for (const Case& c : {Case{"count zero", 0, 0, 1}, Case{"count above limit", 0, 4097, full},
                        Case{"index at count", 3, 3, 1}, Case{"index beyond", 9, 2, 1},
                        Case{"last fragment too large", 0, 1, full + 1},
                        Case{"middle fragment too large", 0, 2, 65000},
                        Case{"middle fragment short", 0, 2, full - 1}}) {
    ReliableReceiver r;
    auto res = r.feed(0, c.index, c.count, std::string(c.size, 'x'));
    EXPECT_FALSE(res.ack) << c.what;
    EXPECT_EQ(r.pending_messages(), 0u) << c.what;
    EXPECT_EQ(r.pending_bytes(), 0u) << c.what;
  }
  ReliableReceiver r;
  EXPECT_TRUE(r.feed(0, 0, 2, std::string(full, 'x')).ack);
  // The count differs from the one already held for this id.
  EXPECT_FALSE(r.feed(0, 1, 3, "x").ack) << "count changed";
  EXPECT_TRUE(r.feed(1, 4095, 4096, "x").ack) << "4096 fragments is allowed";
}

TEST(ReliableReceiverTest, TheMessageAtTheCursorHoldsNoMoreThanItsFragments) {
  // Message 0 is always taken; at most 4096 honest fragments of it fit.
  ReliableReceiver r;
  // The oversized fragments are refused before anything is stored. The honest run then yields 4095
  // full fragments plus 3 bytes as one message.
  const std::string huge(60000, 'h');
  for (std::size_t i = 0; i + 1 < MAX_FRAGS_PER_FRAME; ++i)
    EXPECT_FALSE(r.feed(0, static_cast<std::uint16_t>(i), MAX_FRAGS_PER_FRAME, huge).ack);
  EXPECT_EQ(r.pending_bytes(), 0u);
  const std::string full(FRAG_PAYLOAD, 'f');
  for (std::size_t i = 0; i + 1 < MAX_FRAGS_PER_FRAME; ++i)
    ASSERT_TRUE(r.feed(0, static_cast<std::uint16_t>(i), MAX_FRAGS_PER_FRAME, full).ack);
  auto done = r.feed(0, MAX_FRAGS_PER_FRAME - 1, MAX_FRAGS_PER_FRAME, "end");
  ASSERT_EQ(done.ready.size(), 1u);
  EXPECT_EQ(done.ready[0].size(), (MAX_FRAGS_PER_FRAME - 1) * full.size() + 3);
  EXPECT_EQ(r.pending_bytes(), 0u);
}

TEST(ReliableReceiverTest, PendingLimitNeverStallsTheCursor) {
  ReliableReceiver r;
  // 64 later messages wait while message 0 is missing.
  for (std::uint32_t id = 1; id <= MAX_PENDING_MESSAGES; ++id) {
    ASSERT_TRUE(r.feed(id, 0, 1, "m").ack);
  }
  // One message beyond the pending limit is refused. Message 0 at the cursor is still taken and
  // releases all of them, moving the cursor past the last.
  EXPECT_FALSE(r.feed(MAX_PENDING_MESSAGES + 1, 0, 1, "late").ack) << "65th refused";
  auto res = r.feed(0, 0, 1, "first");
  EXPECT_TRUE(res.ack) << "the message at the cursor is always taken";
  EXPECT_EQ(res.ready.size(), MAX_PENDING_MESSAGES + 1);
  EXPECT_EQ(r.cursor(), MAX_PENDING_MESSAGES + 1);
}

TEST(ReliableReceiverTest, ByteBudgetDefersLaterMessagesButNeverTheCursor) {
  ReliableReceiver r;
  const std::string frag(FRAG_PAYLOAD, 'b');
  // Later messages of 4096 fragments wait for message 0 until the budget is
  // reached; past it their fragments go unacknowledged, so nothing that was
  // acknowledged is ever thrown away.
  std::uint32_t refused_at = 0;
  // Each later message holds 4095 of its 4096 fragments, 4095 × 1200 = 4,914,000 bytes. The loop
  // stops at the first refusal, which must come before id 20.
  for (std::uint32_t id = 1; id < 20 && refused_at == 0; ++id) {
    for (std::uint16_t i = 0; i < 4095; ++i) {
      if (!r.feed(id, i, 4096, frag).ack) {
        refused_at = id;
        break;
      }
    }
  }
  ASSERT_NE(refused_at, 0u);
  EXPECT_LE(r.pending_bytes(), MAX_PENDING_BYTES);
  // Once the budget is reached, even a one-fragment later message is refused.
  EXPECT_FALSE(r.feed(refused_at + 1, 0, 1, frag).ack);
  // The message at the cursor still goes in and out whole.
  const std::string first = pattern(MAX_RELIABLE_MESSAGE, 'c');
  // A message of the largest reliable size at the cursor is accepted and released whole regardless
  // of the budget.
  auto res = feed_message(r, 0, first);
  EXPECT_TRUE(res.ack);
  ASSERT_EQ(res.ready.size(), 1u);
  EXPECT_EQ(res.ready[0], first);
  EXPECT_LE(r.pending_bytes(), MAX_PENDING_BYTES);
}

TEST(ReliableReceiverTest, MessageIdsWrapWithoutLossOfOrder) {
  ReliableReceiver r;
  // With the cursor at 0xfffffffe, ids 0 and 0xffffffff lie ahead and wait. The message at the
  // cursor then releases a, b and c, and the cursor wraps to 1.
  r.set_cursor(0xfffffffeu);
  EXPECT_TRUE(r.feed(0, 0, 1, "c").ready.empty());
  EXPECT_TRUE(r.feed(0xffffffffu, 0, 1, "b").ready.empty());
  auto res = r.feed(0xfffffffeu, 0, 1, "a");
  ASSERT_EQ(res.ready.size(), 3u);
  EXPECT_EQ(res.ready[0] + res.ready[1] + res.ready[2], "abc");
  EXPECT_EQ(r.cursor(), 1u);
  EXPECT_TRUE(r.feed(0xffffffffu, 0, 1, "b").ack) << "behind the cursor across the wrap";
  EXPECT_EQ(r.pending_messages(), 0u);
}

TEST(UnreliableReassemblerTest, WholeFramesOnlyAndNeverAfterANewerOne) {
  UnreliableReassembler u;
  const std::string f = pattern(3000, 'f');
  EXPECT_FALSE(u.feed(7, 0, 3, fragment_payload(f, 0)));
  // A one-fragment frame is complete at once and returned right away.
  EXPECT_FALSE(u.feed(8, 0, 1, "eight") == std::nullopt);
  // Frame 7 completes after 8 did: too late.
  EXPECT_FALSE(u.feed(7, 1, 3, fragment_payload(f, 1)));
  EXPECT_FALSE(u.feed(7, 2, 3, fragment_payload(f, 2)));
  // Frame 7 was dropped rather than kept.
  EXPECT_EQ(u.incomplete_frames(), 0u);
  // The newest frame is not handed over twice.
  EXPECT_FALSE(u.feed(8, 0, 1, "eight"));
  auto nine = u.feed(9, 1, 3, fragment_payload(f, 1));
  EXPECT_FALSE(nine);
  u.feed(9, 0, 3, fragment_payload(f, 0));
  // A repeated index is ignored even with different bytes, so the frame still equals f.
  u.feed(9, 0, 3, "ignored repeat");
  auto done = u.feed(9, 2, 3, fragment_payload(f, 2));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->id, 9u);
  EXPECT_EQ(done->data, f);
  EXPECT_EQ(u.bytes_held(), 0u);
}

// Nine two-fragment frames each get one fragment, and only the newest four survive. In the wrap
// case the ids start at 0xfffffffb, so the newest four are 0, 1, 2 and 3: age follows the wrapped
// order, not plain numeric order.
TEST(UnreliableReassemblerTest, EvictionKeepsTheNewestAcrossTheWrap) {
  struct Case {
    std::uint32_t completed;  // a frame completed first, 0 for none
    std::uint32_t first;      // IDs of the nine incomplete frames start here
  };
  for (const Case& c : {Case{0, 1}, Case{0xfffffffau, 0xfffffffbu}}) {
    UnreliableReassembler u;
    if (c.completed != 0) {
      ASSERT_TRUE(u.feed(c.completed, 0, 1, "done"));
    }
    const std::string half(FRAG_PAYLOAD, 'h');
    for (std::uint32_t k = 0; k < 9; ++k) u.feed(c.first + k, 0, 2, half);
    std::vector<std::uint32_t> kept = u.incomplete_ids();
    std::vector<std::uint32_t> expected;
    for (std::uint32_t k = 5; k < 9; ++k) expected.push_back(c.first + k);
    // Sorted because the order of incomplete_ids is not part of what is checked.
    std::sort(kept.begin(), kept.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected) << c.first;
    EXPECT_EQ(u.bytes_held(), 4 * half.size());
  }
}

TEST(UnreliableReassemblerTest, RefusesBadCountsAndBoundsItsBytes) {
  UnreliableReassembler u;
  // Counts of zero or above 4096 and an index equal to the count are refused without storing a
  // frame.
  EXPECT_FALSE(u.feed(1, 0, 0, "x"));
  EXPECT_FALSE(u.feed(1, 4096, 4096, "x"));
  EXPECT_FALSE(u.feed(1, 0, 4097, "x"));
  EXPECT_EQ(u.incomplete_frames(), 0u);
  EXPECT_FALSE(u.feed(2, 0, 2, std::string(FRAG_PAYLOAD, 'x')));
  EXPECT_EQ(u.incomplete_frames(), 1u);
  EXPECT_FALSE(u.feed(2, 1, 3, "x")) << "count changed";
  // Fragments of sizes no sender cuts hold nothing.
  const std::size_t held = u.bytes_held();
  EXPECT_FALSE(u.feed(3, 0, 2, std::string(65000, 'x'))) << "oversized";
  EXPECT_FALSE(u.feed(3, 0, 2, "short")) << "short before the last";
  EXPECT_FALSE(u.feed(3, 1, 2, std::string(FRAG_PAYLOAD + 1, 'x'))) << "oversized last";
  EXPECT_EQ(u.bytes_held(), held);
  // Hostile frames of 4096 fragments that never complete: memory stays bounded.
  const std::string frag(FRAG_PAYLOAD, 'z');
  std::size_t most = 0;
  // The peak held at any point of the run, not only at its end, must stay within
  // MAX_UNRELIABLE_BYTES.
  for (std::uint32_t id = 10; id < 18; ++id) {
    for (std::uint16_t i = 0; i < 4095; ++i) {
      u.feed(id, i, 4096, frag);
      most = std::max(most, u.bytes_held());
    }
  }
  EXPECT_LE(most, MAX_UNRELIABLE_BYTES);
}

TEST(EncapTest, AcceptsOnlyItsOwnPath) {
  const Endpoint peer = *Endpoint::parse("127.0.0.1:4000");
  const Endpoint other = *Endpoint::parse("127.0.0.1:4001");
  // DirectEncap passes a datagram through unchanged only when it comes from its peer, and adds no
  // prefix.
  DirectEncap direct(peer);
  EXPECT_FALSE(direct.relayed());
  EXPECT_EQ(direct.unwrap(peer, "\x01hello"), "\x01hello");
  EXPECT_FALSE(direct.unwrap(other, "\x01hello"));
  EXPECT_TRUE(direct.prefix().empty());

  RelayEncap relay(peer, "short", 1);
  EXPECT_TRUE(relay.relayed());
  // The header is the four bytes QVRR, the id padded with zero bytes to 16, and the last
  // constructor argument as one byte: 4 + 16 + 1 = 21.
  EXPECT_EQ(relay.header(), std::string("QVRRshort") + std::string(11, '\0') + "\x01");
  EXPECT_EQ(relay.header().size(), 21u);
  // unwrap accepts only datagrams from the peer that start with QVRP and strips those four bytes.
  // A bare prefix leaves an empty payload.
  EXPECT_EQ(relay.unwrap(peer, "QVRP\x01x"), "\x01x");
  EXPECT_EQ(relay.unwrap(peer, "QVRP"), "");
  EXPECT_FALSE(relay.unwrap(peer, "\x01x"));
  EXPECT_FALSE(relay.unwrap(other, "QVRP\x01x"));
  // A 20-byte id is cut to 16 bytes, and the byte after it is the 0 passed last.
  EXPECT_EQ(RelayEncap(peer, std::string(20, 't'), 0).header().substr(4, 17),
            std::string(16, 't') + '\0');
}

TEST(EndpointTest, ParsesHostAndPort) {
  // parse needs host:port with a port from 1 to 65535. It resolves names such as localhost and
  // prints the numeric address and port.
  EXPECT_EQ(Endpoint::parse("127.0.0.1:80")->to_string(), "127.0.0.1:80");
  auto named = Endpoint::parse("localhost:9");
  ASSERT_TRUE(named) << "localhost does not resolve here";
  EXPECT_EQ(named->to_string(), "127.0.0.1:9");
  for (const char* bad : {"127.0.0.1", ":80", "127.0.0.1:0", "127.0.0.1:65536", "1.2.3.4:x"}) {
    EXPECT_FALSE(Endpoint::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace qvr
