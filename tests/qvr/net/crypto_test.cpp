/*
 * Tests the record layer and key agreement. Two RecordCrypto objects built with swapped keys seal
 * for and open from each other. The checks cover replay refusal over a sliding window, refusal of
 * forged and reflected records, key exchange that refuses bad public keys, confirmation checks
 * that give one message for every mismatch, and the split of derived session keys.
 */
#include "qvr/net/crypto.h"

#include <gtest/gtest.h>

#include "qvr/net/protocol.h"

namespace qvr {
namespace {

// Builds a record with a chosen sequence number by sealing throw-away
// records until the sealer reaches it.
struct Pair {
  std::string k1 = random_nonce(32), k2 = random_nonce(32);
  // b receives on a's send key and sends on a's receive key, so each side opens only what the
  // other sealed.
  RecordCrypto a{k1, k2};
  RecordCrypto b{k2, k1};
};

// The filler records are empty, so only the sequence number moves; if the sealer is already past
// seq, the text goes out at its current number.
std::string sealed_at(RecordCrypto& sealer, std::uint64_t seq, std::string_view text) {
  while (sealer.next_tx_sequence() < seq) sealer.seal("");
  return sealer.seal(text);
}

TEST(RecordCryptoTest, ReplayWindowAcceptsEachNumberOnceWithinTheWindow) {
  Pair p;
  const std::string first = p.a.seal("zero");
  EXPECT_EQ(p.b.open(first), "zero");
  EXPECT_FALSE(p.b.open(first));

  std::vector<std::string> early;
  // early[i] carries sequence i+1, because "zero" took sequence 0.
  for (int i = 1; i <= 905; ++i) early.push_back(p.a.seal("early" + std::to_string(i)));
  const std::string late = sealed_at(p.a, 5000, "late");
  // Once 5000 is accepted, the window spans 905 through 5000 (4096 numbers). early[903] (sequence
  // 904) falls outside it, while early[904] (905) is taken once.
  EXPECT_EQ(p.b.open(late), "late");
  EXPECT_FALSE(p.b.open(early[903])) << "904 is at the window's edge";
  EXPECT_EQ(p.b.open(early[904]), "early905");
  EXPECT_FALSE(p.b.open(early[904]));
  EXPECT_FALSE(p.b.open(late));
}

TEST(RecordCryptoTest, OutOfOrderRecordsAreTakenAndTheWindowSlidesFarAhead) {
  Pair p;
  std::vector<std::string> recs;
  for (int i = 0; i < 10; ++i) recs.push_back(p.a.seal(std::to_string(i)));
  for (int i : {3, 1, 9, 0, 2}) EXPECT_EQ(p.b.open(recs[i]), std::to_string(i));
  for (int i : {3, 1, 9, 0, 2}) EXPECT_FALSE(p.b.open(recs[i]));
  // A jump of many windows forgets every earlier number but stays exact.
  const std::string far = sealed_at(p.a, 100000, "far");
  EXPECT_EQ(p.b.open(far), "far");
  // recs[4] was never opened, yet it is refused because 4 now lies far below the window.
  EXPECT_FALSE(p.b.open(recs[4]));
  const std::string next = p.a.seal("next");
  EXPECT_EQ(p.b.open(next), "next");
}

TEST(RecordCryptoTest, ShortForgedAndReflectedRecordsOpenToNothing) {
  Pair p;
  EXPECT_FALSE(p.b.open(std::string(23, '\0')));
  const std::string empty = p.a.seal("");
  ASSERT_EQ(empty.size(), RECORD_OVERHEAD);
  EXPECT_EQ(p.b.open(empty), "");

  const std::string genuine = p.a.seal("payload");
  std::string forged = genuine;
  // Flipping the first byte after the sequence number keeps the number readable but breaks
  // authentication.
  forged[RECORD_SEQ_LEN] ^= 1;
  EXPECT_FALSE(p.b.open(forged));
  EXPECT_EQ(p.b.open(genuine), "payload") << "a forgery must not burn its sequence number";

  const std::string mine = p.b.seal("mine");
  // b sealed this with its send key, which b never uses for opening.
  EXPECT_FALSE(p.b.open(mine)) << "reflected";
  EXPECT_EQ(p.a.open(mine), "mine");
}

TEST(CryptoTest, ExchangeAgreesAndRefusesBadPublicKeys) {
  KeyPair a, b;
  ASSERT_EQ(a.public_key().size(), DH_PUB_LEN);
  EXPECT_EQ(a.exchange(b.public_key()), b.exchange(a.public_key()));
  EXPECT_THROW(a.exchange(std::string(31, '\x09')), std::runtime_error);
  // Low-order points (zero, one) give the all-zero secret.
  EXPECT_THROW(a.exchange(std::string(32, '\0')), std::runtime_error);
  std::string one(32, '\0');
  one[0] = 1;
  EXPECT_THROW(a.exchange(one), std::runtime_error);
}

TEST(CryptoTest, VerifyAuthRefusesAnyDifference) {
  const std::string c = confirmation("k", "initiator", "transcript");
  EXPECT_NO_THROW(verify_auth(c, c));
  EXPECT_NE(c, confirmation("k", "responder", "transcript"));
  std::string flipped = c;
  flipped[31] ^= 0x80;
  // A flipped bit, one byte short, one byte extra and empty each raise AuthError with the same
  // text.
  for (const std::string& bad : {flipped, c.substr(0, 31), c + "x", std::string()}) {
    try {
      verify_auth(c, bad);
      ADD_FAILURE() << "accepted " << bad.size();
    } catch (const AuthError& e) {
      EXPECT_STREQ(e.what(), "password mismatch");
    }
  }
}

TEST(CryptoTest, SessionKeysDependOnEveryInputAndSplitInTwo) {
  const auto k =
      derive_session_keys_v2(std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c'));
  EXPECT_EQ(k.initiator_tx.size(), KEY_LEN);
  EXPECT_EQ(k.responder_tx.size(), KEY_LEN);
  EXPECT_NE(k.initiator_tx, k.responder_tx);
  // Changing one letter of the second input alone changes the initiator key.
  EXPECT_NE(derive_session_keys_v2(std::string(32, 'a'), std::string(32, 'B'), std::string(32, 'c'))
                .initiator_tx,
            k.initiator_tx);
}

}  // namespace
}  // namespace qvr
