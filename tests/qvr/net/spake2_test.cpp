/*
 * Drives the SPAKE2 exchange from both sides and checks its contract. Each start yields a 33-byte
 * message whose first byte marks the side, and both finishes agree on a 32-byte key only when the
 * passwords match. finish rejects unusable messages with one fixed AuthError text.
 * Interoperability and the key schedule are checked against Python run as a child process through
 * test::run_process, whose hex output unhex decodes.
 */
#include "qvr/net/spake2.h"

#include <gtest/gtest.h>

#include "qvr/base/encoding.h"
#include "qvr/net/crypto.h"
#include "support/process.h"

namespace qvr {
namespace {

// Turns each pair of hex digits into one byte. A trailing odd digit is dropped because the loop
// needs i + 1 below the size, so "4a1" gives the single byte 0x4a. A non-hex pair makes std::stoi
// throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Passes only when finish throws AuthError with exactly this text. A normal return is recorded as
// a failure, and any other exception escapes and fails the test.
void expect_malformed(Spake2State& state, std::string_view message) {
  try {
    state.finish(message);
    ADD_FAILURE() << "accepted a bad message";
  } catch (const AuthError& e) {
    EXPECT_STREQ(e.what(), "malformed key exchange message");
  }
}

TEST(Spake2Test, SameSecretOnBothSidesOnlyWithTheSamePassword) {
  // The empty password and a non-ASCII UTF-8 one must work like any other, and each round uses
  // fresh states.
  for (const std::string pw : {"", "correct horse", "p\xc3\xa4sswort"}) {
    auto [a, msg_a] = spake2_start(pw, true);
    auto [b, msg_b] = spake2_start(pw, false);
    // 33 bytes: the side marker checked below plus 32 further bytes.
    ASSERT_EQ(msg_a.size(), 33u);
    EXPECT_EQ(msg_a[0], 'A');
    EXPECT_EQ(msg_b[0], 'B');
    const std::string ka = spake2_finish(*a, msg_b);
    EXPECT_EQ(ka.size(), 32u);
    EXPECT_EQ(ka, spake2_finish(*b, msg_a));
  }
  auto [a, msg_a] = spake2_start("one", true);
  auto [b, msg_b] = spake2_start("two", false);
  // A password mismatch is not reported as an error; it only shows as unequal keys.
  EXPECT_NE(spake2_finish(*a, msg_b), spake2_finish(*b, msg_a));
}

TEST(Spake2Test, UnusableMessagesAreRefused) {
  auto [peer, peer_msg] = spake2_start("pw", false);
  auto [other_a, other_a_msg] = spake2_start("pw", true);
  std::string wrong_side = peer_msg;
  wrong_side[0] = 'A';
  std::string identity(33, '\0');
  identity[0] = 'B';
  identity[1] = 1;  // the neutral element
  std::string low_order(33, '\0');
  low_order[0] = 'B';  // y = 0: a point of order 4
  std::string non_canonical(33, '\xff');
  non_canonical[0] = 'B';
  non_canonical[32] = '\x7f';  // y = 2^255 - 1 is not below the field prime

  // Each bad message goes to a fresh A state, so no rejection can come from an earlier finish. The
  // list also covers a 32-byte truncation, a 34-byte message and an empty one.
  for (const std::string& bad : {wrong_side, other_a_msg, identity, low_order, non_canonical,
                                 peer_msg.substr(0, 32), peer_msg + "x", std::string()}) {
    auto [a, msg] = spake2_start("pw", true);
    expect_malformed(*a, bad);
  }
  {
    // Our own message sent back to us, with the marker of the other side.
    auto [a, msg] = spake2_start("pw", true);
    std::string reflected = msg;
    // Only the marker differs, so the remaining 32 bytes are exactly those A sent.
    reflected[0] = 'B';
    expect_malformed(*a, reflected);
  }
  auto [a, msg] = spake2_start("pw", true);
  // The first finish with a valid message succeeds, so the rejection below is about reuse of the
  // state, not about the message.
  EXPECT_NO_THROW(a->finish(peer_msg));
  expect_malformed(*a, peer_msg);  // a state finishes once
}

// python-spake2 on the other side, both ways round: the messages do not
// depend on each other, so one run of the library takes ours and gives its
// own message and key.
std::pair<std::string, std::string> python_side(const std::string& side, const std::string& pw,
                                                const std::string& our_message) {
  // The child reads the side, the hex password and our hex message from argv. It prints its own
  // message and the derived key in hex, separated by one space.
  const std::string script =
      "import sys\n"
      "from spake2 import SPAKE2_A, SPAKE2_B\n"
      "pw = bytes.fromhex(sys.argv[2])\n"
      "s = (SPAKE2_A if sys.argv[1] == 'A' else SPAKE2_B)(pw)\n"
      "m = s.start()\n"
      "k = s.finish(bytes.fromhex(sys.argv[3]))\n"
      "print(m.hex(), k.hex())\n";
  auto r = test::run_process("/usr/bin/python3",
                             {"-c", script, side, hex_encode(pw), hex_encode(our_message)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto space = r.out.find(' ');
  // Without a space the pair is empty, so the caller's size assertion fails rather than this
  // helper.
  if (space == std::string::npos) return {};
  // The key is cut at 64 hex digits, which is 32 bytes, and this also drops the newline that print
  // appends.
  return {unhex(r.out.substr(0, space)), unhex(r.out.substr(space + 1, 64))};
}

TEST(Spake2Test, InteroperatesWithPythonSpake2BothWays) {
  for (const std::string pw : {"", "secret", "p\xc3\xa4sswort \xf0\x9f\x94\x91"}) {
    auto [a, msg_a] = spake2_start(pw, true);
    auto [py_b_msg, py_b_key] = python_side("B", pw, msg_a);
    ASSERT_EQ(py_b_msg.size(), 33u);
    EXPECT_EQ(spake2_finish(*a, py_b_msg), py_b_key);

    auto [b, msg_b] = spake2_start(pw, false);
    auto [py_a_msg, py_a_key] = python_side("A", pw, msg_b);
    ASSERT_EQ(py_a_msg.size(), 33u);
    EXPECT_EQ(spake2_finish(*b, py_a_msg), py_a_key);
  }
  // A wrong password gives different keys, not an error.
  auto [a, msg_a] = spake2_start("right", true);
  auto [py_msg, py_key] = python_side("B", "wrong", msg_a);
  EXPECT_NE(spake2_finish(*a, py_msg), py_key);
}

TEST(Spake2Test, KeyScheduleMatchesAnIndependentHkdfAndHmac) {
  const std::string spake(32, 's'), dh(32, 'd'), salt(32, 'n'), transcript(162, 't');
  const std::string script =
      "import hashlib, hmac, sys\n"
      "from hkdf import Hkdf\n"
      "spake, dh, salt, tr = (bytes.fromhex(a) for a in sys.argv[1:5])\n"
      "print(Hkdf(salt, spake + dh, hashlib.sha256).expand(b'Quelvar/2 record keys', 64).hex(),\n"
      "      hmac.new(spake, b'initiator' + tr, hashlib.sha256).hexdigest())\n";
  auto r = test::run_process("/usr/bin/python3", {"-c", script, hex_encode(spake), hex_encode(dh),
                                                  hex_encode(salt), hex_encode(transcript)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto keys = derive_session_keys_v2(spake, dh, salt);
  // The Python line holds 64 HKDF bytes, compared with initiator_tx followed by responder_tx. Then
  // comes the HMAC-SHA256 of the initiator label and transcript under the SPAKE key, then the
  // newline from print.
  EXPECT_EQ(r.out, hex_encode(keys.initiator_tx + keys.responder_tx) + " " +
                       hex_encode(confirmation(spake, "initiator", transcript)) + "\n");
}

}  // namespace
}  // namespace qvr
