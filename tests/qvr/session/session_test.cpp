// Sessions over real Links on loopback: a host and a viewer session talking
// to each other, or one session facing a bare Link the test drives by hand.
#include "qvr/session/host_session.h"
#include "qvr/session/viewer_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "qvr/base/config.h"
#include "qvr/base/encoding.h"
#include "qvr/net/protocol.h"
#include "qvr/net/transport.h"
#include "qvr/session/deviceid.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

namespace fs = std::filesystem;

constexpr const char* VIEWER_ID = "481203977";
constexpr const char* HOST_ID = "112233445";

// Every signal a session emitted, in order, as its name and its arguments.
struct Probe {
  // Signals are connected with Qt::DirectConnection, so add runs on whichever thread emits,
  // usually a Link's, while the test waits on the main thread; this mutex and the condition
  // variable bridge the two.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, QVariantList>> events;

  // Each event wakes every waiter, because waiters look for different names and each one rescans
  // the whole list.
  void add(std::string name, QVariantList args = {}) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::move(name), std::move(args));
    cv.notify_all();
  }
  // Direct connections record events without a Qt event loop running in the test. Arguments are
  // kept in signal order, so tests index them: peer_identity is [state, presented fingerprint,
  // stored fingerprint], and file_finished is [id, ok, message, direction, path].
  void watch(PeerSession& s) {
    const auto direct = Qt::DirectConnection;
    QObject::connect(&s, &PeerSession::connected, &s, [this](const QString& p) { add("connected", {p}); }, direct);
    QObject::connect(&s, &PeerSession::disconnected, &s, [this](const QString& r) { add("disconnected", {r}); }, direct);
    QObject::connect(&s, &PeerSession::authorized, &s, [this] { add("authorized"); }, direct);
    QObject::connect(&s, &PeerSession::peer_identity, &s,
                     [this](const QString& st, const QString& d, const QString& p) { add("peer_identity", {st, d, p}); }, direct);
    QObject::connect(&s, &PeerSession::file_offer, &s,
                     [this](int tid, const QString& n, qint64 size) { add("file_offer", {tid, n, size}); }, direct);
    QObject::connect(&s, &PeerSession::file_finished, &s,
                     [this](int tid, bool ok, const QString& m, const QString& dir, const QString& p) {
                       add("file_finished", {tid, ok, m, dir, p});
                     }, direct);
    QObject::connect(&s, &PeerSession::clipboard_in, &s,
                     [this](int kind, const QByteArray& d) { add("clipboard_in", {kind, d}); }, direct);
    QObject::connect(&s, &PeerSession::stats, &s, [this](const QVariantMap& m) { add("stats", {m}); }, direct);
    QObject::connect(&s, &PeerSession::whiteboard_changed, &s, [this] { add("whiteboard_changed"); }, direct);
    QObject::connect(&s, &PeerSession::whiteboard_state, &s, [this](bool open) { add("whiteboard_state", {open}); }, direct);
  }
  // Returns the arguments of the earliest matching event, not the newest, so a second wait for the
  // same name returns the same event at once. Gives nullopt if nothing matching is recorded within
  // the timeout.
  std::optional<QVariantList> wait(const std::string& name, double seconds = 15) {
    std::unique_lock lock(mutex);
    std::optional<QVariantList> found;
    cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (const auto& [n, args] : events)
        if (n == name) return found.emplace(args), true;
      return false;
    });
    return found;
  }
  // Counts only what is recorded so far and does not wait. A zero is meaningful only after the
  // test has waited for some later event that marks the point in time.
  int count(const std::string& name) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& e : events) n += e.first == name;
    return n;
  }
  std::vector<QVariantList> all(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<QVariantList> out;
    for (const auto& [n, args] : events)
      if (n == name) out.push_back(args);
    return out;
  }
};

// The other end as a bare Link: what arrives is recorded, what goes out is
// written by the test.
struct RawPeer {
  // Every arriving message takes one slot. Anything that does not unpack as JSON is kept as the
  // string "non-json", so counts by type skip it but it still shows that something arrived.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> messages;
  std::vector<std::string> states;

  // The lambdas capture this, so the RawPeer must outlive every Link given these callbacks. The
  // Link calls them on its own thread, hence the lock.
  LinkCallbacks callbacks() {
    LinkCallbacks c;
    c.on_message = [this](const std::string& raw) {
      auto m = unpack_message(raw);
      std::lock_guard lock(mutex);
      messages.push_back(m && m->kind == MSG_JSON ? m->json : Json("non-json"));
      cv.notify_all();
    };
    c.on_state = [this](const std::string& s, const std::string& d) {
      std::lock_guard lock(mutex);
      states.push_back(s + ":" + d);
      cv.notify_all();
    };
    return c;
  }
  // Like Probe::wait, this returns the first message of that type received, not the latest.
  std::optional<Json> wait_type(const std::string& type, double seconds = 15) {
    std::unique_lock lock(mutex);
    std::optional<Json> found;
    cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (const auto& m : messages)
        if (message_type(m) == type) return found.emplace(m), true;
      return false;
    });
    return found;
  }
  int count_type(const std::string& type) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& m : messages) n += message_type(m) == type;
    return n;
  }
};

// Signs the given binding with this process's device key. Host and viewer here share one key,
// which is why tests expect the peer's fingerprint to equal fingerprint(public_bytes()). Only the
// Link's channel_binding() gives a signature that verifies; any other string gives a well-formed
// identity that fails.
Json identity_over(const std::string& binding) {
  return Json{{"t", "identity"},
              {"pubkey", base64_encode(deviceid::public_bytes())},
              {"sig", base64_encode(deviceid::sign(binding))}};
}

// A host that counts the screen frames that reach its decoders' side.
class CountingHost : public HostSession {
 public:
  using HostSession::HostSession;
  // Atomic because on_media runs on the Link's thread while the test polls it from its own thread.
  std::atomic<int> media{0};

 protected:
  // Counts only media that gets past the session's authorization gate. A frame dropped before
  // authorization never reaches this override.
  void on_media(std::uint32_t, const std::string&) override { ++media; }
};

// A host that admits only devices paired before.
class PairedOnlyHost : public CountingHost {
 public:
  using CountingHost::CountingHost;
  ~PairedOnlyHost() override { quiesce(); }

 protected:
  // Refusing first-seen identities makes the host end the call with REASON_NEEDS_PAIRING. A key
  // merely remembered for the peer id, without being paired, is still enough to get in.
  bool accept_first_seen_identity() override { return false; }
};

class SessionTest : public ::testing::Test {
 protected:
  // The device key is cached for the whole process; resetting the cache here and again in TearDown
  // stops one test's key from carrying into the next.
  void SetUp() override { deviceid::reset_device_key_cache(); }
  void TearDown() override {
    // Sessions go before their Links' other ends.
    viewer.reset();
    host.reset();
    deviceid::reset_device_key_cache();
  }

  // Cases of one test run one after another in the same fixture.
  void next_case() {
    // The Links are left alive here and only replaced by make_links. Their threads may still
    // deliver callbacks, so all three records are cleared under a single lock. The raw_on_* flags
    // are not reset, so they carry over between cases.
    host.reset();
    viewer.reset();
    std::scoped_lock lock(host_probe.mutex, viewer_probe.mutex, raw.mutex);
    host_probe.events.clear();
    viewer_probe.events.clear();
    raw.messages.clear();
  }

  // Two established Links; the viewer calls, so it is the initiator.
  void make_links() {
    // Each socket's encapsulation points at the other socket's endpoint. Both sides use the same
    // password. The true flag marks the viewer's Link as the initiator. Only the side the test
    // drives by hand gets the RawPeer's callbacks; the side that will hold a session gets none.
    UdpSocket sv = UdpSocket::bind(), sh = UdpSocket::bind();
    const Endpoint av = sv.local_endpoint(), ah = sh.local_endpoint();
    viewer_link = std::make_shared<Link>(std::move(sv), std::make_unique<DirectEncap>(ah), true,
                                         "pw", raw_on_viewer_side ? raw.callbacks() : LinkCallbacks{});
    host_link = std::make_shared<Link>(std::move(sh), std::make_unique<DirectEncap>(av), false, "pw",
                                       raw_on_host_side ? raw.callbacks() : LinkCallbacks{});
    host_link->start();
    viewer_link->start();
    // Both ends must report the handshake finished before a session is built on them. A session
    // started on a half-open Link would race the handshake.
    ASSERT_TRUE(viewer_link->wait_established(10));
    ASSERT_TRUE(host_link->wait_established(10));
  }

  // host is declared as unique_ptr<CountingHost>, so any Host given here must derive from
  // CountingHost.
  template <class Host = CountingHost>
  void make_host(KnownDevices* known = nullptr, QString peer_id = VIEWER_ID) {
    // A null store means the host keeps no record of known devices. An empty peer_id makes the
    // caller unidentified, which is what CallerWithoutDeviceIdDependsOnEnforcement passes in.
    host = std::make_unique<Host>(host_link, host_settings, nullptr, known, peer_id);
    // The probe is attached before start() so that no early signal, such as peer_identity, is
    // missed.
    host_probe.watch(*host);
    host->start();
  }
  void make_viewer(KnownDevices* known = nullptr, QString peer_id = HOST_ID) {
    viewer = std::make_unique<ViewerSession>(viewer_link, viewer_settings, nullptr, known, peer_id);
    viewer_probe.watch(*viewer);
    viewer->start();
  }
  // Both sessions, authorized on both ends.
  void make_pair() {
    // The host starts first and the viewer second. Both must reach authorized before the test goes
    // on, so tests calling this begin with an open session.
    make_links();
    make_host();
    make_viewer();
    ASSERT_TRUE(host_probe.wait("authorized"));
    ASSERT_TRUE(viewer_probe.wait("authorized"));
  }
  // Writes from the side that has no session, through that side's Link, so the message reaches the
  // session under test as if it came from a real peer.
  void send_raw(const Json& m) {
    auto& link = raw_on_host_side ? host_link : viewer_link;
    ASSERT_TRUE(link->send_message(pack_json(m)));
  }

  test::StateFolders folders;
  test::TempDir dir;
  // Both settings files live in the temp dir, so set() calls in one test do not leak into another
  // test.
  Settings host_settings{dir / "host.json"};
  Settings viewer_settings{dir / "viewer.json"};
  // Outlives the Links whose callbacks point at it.
  RawPeer raw;
  // Shared, because each session holds its Link as well as the fixture does.
  std::shared_ptr<Link> viewer_link, host_link;
  bool raw_on_host_side = false, raw_on_viewer_side = false;
  Probe host_probe, viewer_probe;
  std::unique_ptr<CountingHost> host;
  std::unique_ptr<ViewerSession> viewer;
};

TEST_F(SessionTest, BothSidesProveTheirIdentityAndGetAuthorized) {
  make_pair();
  auto id = host_probe.wait("peer_identity");
  ASSERT_TRUE(id);
  // No store was given, so the viewer's key is judged first_seen and then accepted.
  EXPECT_EQ((*id)[0].toString(), "first_seen");
  EXPECT_EQ((*id)[1].toString().toStdString(), deviceid::fingerprint(deviceid::public_bytes()));
  ASSERT_TRUE(host_probe.wait("authorized"));
  ASSERT_TRUE(viewer_probe.wait("authorized"));
  EXPECT_EQ(host->auth_phase(), AUTH_AUTHORIZED);
  EXPECT_EQ(viewer->auth_phase(), AUTH_AUTHORIZED);
  EXPECT_EQ(viewer->identity_state(), "first_seen");
  // The path name comes from the DirectEncap the Links were built with.
  EXPECT_EQ(host->path(), "direct");
  EXPECT_EQ(host_probe.wait("connected")->at(0).toString(), "direct");
}

TEST_F(SessionTest, StoredKeysAreJudgedAgainstThePresentedOne) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    const char* state;
    bool authorized;
  };
  const std::string mine = deviceid::fingerprint(deviceid::public_bytes());
  // A well-formed fingerprint that cannot match the real key. It drives the "changed" case.
  const std::string other(64, 'a');
  const Case cases[] = {
      {"nothing stored", std::nullopt, "first_seen", true},
      {"same key", mine, "trusted", true},
      {"another key", other, "changed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    // Each case gets its own store file, so keys learned in one case cannot affect the next.
    KnownDevices known(dir / (std::string(c.name) + ".json"));
    // remember records the key without pairing it. The pairing test below shows the difference.
    if (c.stored) known.remember(VIEWER_ID, *c.stored);
    make_links();
    make_viewer();
    make_host(&known);
    auto id = host_probe.wait("peer_identity");
    ASSERT_TRUE(id);
    EXPECT_EQ((*id)[0].toString(), c.state);
    EXPECT_EQ((*id)[1].toString().toStdString(), mine);
    // The third argument is the fingerprint already stored, or empty when nothing was stored, as
    // in the "nothing stored" case.
    EXPECT_EQ((*id)[2].toString().toStdString(), c.stored.value_or(""));
    if (c.authorized) {
      ASSERT_TRUE(viewer_probe.wait("authorized"));
      EXPECT_EQ(known.get(VIEWER_ID), mine) << "stored on first use";
    } else {
      auto gone = viewer_probe.wait("disconnected");
      ASSERT_TRUE(gone);
      EXPECT_EQ((*gone)[0].toString(), REASON_KEY_CHANGED);
      EXPECT_EQ(host_probe.wait("disconnected")->at(0).toString(), REASON_KEY_CHANGED);
      // On a mismatch the host ends the call with REASON_KEY_CHANGED and keeps the old entry, so a
      // caller presenting a new key cannot overwrite it.
      EXPECT_EQ(known.get(VIEWER_ID), other) << "a changed key never replaces the stored one";
      EXPECT_EQ(host_probe.count("authorized"), 0);
    }
    host.reset();  // before the store it points at
  }
}

// Calling a machine once must not let it in unattended later: only the host
// side of an authorized session pairs the other device.
TEST_F(SessionTest, OnlyTheHostOfAnAuthorizedSessionPairsItsVisitor) {
  const std::string mine = deviceid::fingerprint(deviceid::public_bytes());
  struct Case {
    const char* name;
    bool as_host;  // the store belongs to the host side, else to the viewer
    const char* before;  // "", "seen" or "paired"
    bool paired;
  };
  const Case cases[] = {
      {"viewer, first call", false, "", false},
      {"viewer, known host", false, "seen", false},
      {"host, first visit", true, "", true},
      {"host, key learned while calling", true, "seen", true},
      {"host, paired before", true, "paired", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    KnownDevices known(dir / (std::string(c.name) + ".json"));
    // Each side keys the other under the id it was told. The host stores the viewer as VIEWER_ID,
    // and the viewer stores the host as HOST_ID.
    const char* peer = c.as_host ? VIEWER_ID : HOST_ID;
    if (std::string(c.before) == "seen") known.remember(peer, mine);
    if (std::string(c.before) == "paired") known.pair(peer, mine);
    make_links();
    make_viewer(c.as_host ? nullptr : &known);
    make_host(c.as_host ? &known : nullptr);
    ASSERT_TRUE(host_probe.wait("authorized"));
    ASSERT_TRUE(viewer_probe.wait("authorized"));
    EXPECT_EQ(known.get(peer), mine);
    EXPECT_EQ(known.is_paired(peer), c.paired);
    // Reopening the store from its file shows that the pairing, or its absence, was written to
    // disk and not only held in memory.
    EXPECT_EQ(KnownDevices(known.path()).is_paired(peer), c.paired) << "as stored";
    // Both sessions are dropped before the store goes out of scope, because either one may hold a
    // pointer to it.
    viewer.reset();
    host.reset();
  }
}

TEST_F(SessionTest, AHostThatNeedsPairingRefusesAFirstSeenDevice) {
  for (bool paired : {false, true}) {
    SCOPED_TRACE(paired);
    next_case();
    KnownDevices known(dir / "paired.json");
    // Remembering the key without pairing it is enough for PairedOnlyHost, since its refusal
    // applies only to first_seen devices.
    if (paired) known.remember(VIEWER_ID, deviceid::fingerprint(deviceid::public_bytes()));
    make_links();
    make_viewer();
    make_host<PairedOnlyHost>(&known);
    if (paired) {
      ASSERT_TRUE(viewer_probe.wait("authorized"));
    } else {
      auto gone = viewer_probe.wait("disconnected");
      ASSERT_TRUE(gone);
      EXPECT_EQ((*gone)[0].toString(), REASON_NEEDS_PAIRING);
      EXPECT_FALSE(known.get(VIEWER_ID)) << "a refused device is not remembered";
    }
    host.reset();  // before the store it points at
  }
}

TEST_F(SessionTest, CallerWithoutDeviceIdDependsOnEnforcement) {
  for (bool enforce : {true, false}) {
    SCOPED_TRACE(enforce);
    next_case();
    host_settings.set("enforce_device_identity", enforce);
    KnownDevices known(dir / "known.json");
    make_links();
    make_viewer();
    // An empty peer id leaves the caller unattributed. With enforcement on, the host disconnects
    // with REASON_UNATTRIBUTED. With it off, the key is judged first_seen and the call goes on.
    make_host(&known, QString());
    auto id = host_probe.wait("peer_identity");
    ASSERT_TRUE(id);
    EXPECT_EQ((*id)[0].toString(), "unidentified");
    if (enforce) {
      EXPECT_EQ(viewer_probe.wait("disconnected")->at(0).toString(), REASON_UNATTRIBUTED);
    } else {
      ASSERT_TRUE(viewer_probe.wait("authorized"));
      EXPECT_EQ(host->identity_state(), "first_seen");
    }
    host.reset();  // before the store it points at
  }
}

TEST_F(SessionTest, IdentitiesThatDoNotVerifyCloseTheSession) {
  struct Case {
    const char* name;
    std::function<Json(const std::string& binding)> message;
  };
  // Three ways an identity can fail: a valid signature over the wrong binding, a signature that
  // does not decode, and a missing public key. Each one must be judged "invalid" and answered with
  // a bye carrying REASON_NOT_PROVEN.
  const Case cases[] = {
      {"signed over another binding", [](const std::string&) { return identity_over(std::string(32, 'x')); }},
      {"signature not base64", [](const std::string& b) { Json m = identity_over(b); m["sig"] = "@@"; return m; }},
      {"key missing", [](const std::string& b) { Json m = identity_over(b); m.erase("pubkey"); return m; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    // The host session faces a bare Link here, so the test writes the viewer's side of the
    // exchange by hand.
    raw_on_viewer_side = true;
    make_links();
    make_host();
    send_raw(c.message(viewer_link->channel_binding()));
    auto id = host_probe.wait("peer_identity");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, (QVariantList{"invalid", "", ""}));
    auto bye = raw.wait_type("bye");
    ASSERT_TRUE(bye);
    EXPECT_EQ((*bye)["reason"], REASON_NOT_PROVEN);
    EXPECT_EQ(host_probe.count("authorized"), 0);
  }
}

TEST_F(SessionTest, WithEnforcementOffAnInvalidIdentityWaitsForever) {
  host_settings.set("enforce_device_identity", false);
  raw_on_viewer_side = true;
  make_links();
  make_host();
  // With enforcement off, a bad identity does not close the Link. The host keeps waiting, and a
  // later identity that verifies still authorizes it.
  send_raw(identity_over(std::string(32, 'x')));
  ASSERT_TRUE(host_probe.wait("peer_identity"));
  send_raw(Json{{"t", "wb_req_sync"}});  // dropped: still not authorized
  send_raw(identity_over(viewer_link->channel_binding()));
  ASSERT_TRUE(host_probe.wait("authorized"));
  EXPECT_FALSE(host_link->closed());
  // The wb_req_sync sent before authorization was dropped, so no wb_sync is ever sent back.
  EXPECT_EQ(raw.count_type("wb_sync"), 0);
}

TEST_F(SessionTest, GatesHoldTrafficBackUntilAuthorized) {
  raw_on_viewer_side = true;
  make_links();
  make_host();
  // The host's own identity arriving shows its session is running before the gates are probed.
  ASSERT_TRUE(raw.wait_type("identity"));

  // Outbound: only the pre-authorization types leave.
  EXPECT_FALSE(host->send_json(Json{{"t", "wb_state"}, {"open", true}}));
  // A file chunk and an unknown control byte are both refused before authorization. totp_required
  // below is among the types that may leave early.
  EXPECT_FALSE(host->send_control(pack_file_chunk(2, 0, "data")));
  EXPECT_FALSE(host->send_control(std::string("\x07garbage")));
  EXPECT_TRUE(host->send_json(Json{{"t", "totp_required"}}));

  // Inbound: nothing but identity and bye is admitted yet.
  host_settings.set("allow_clipboard", true);
  send_raw(Json{{"t", "wb_req_sync"}});
  send_raw(Json{{"t", "totp_code"}, {"code", "123456"}});
  ASSERT_TRUE(viewer_link->send_message(pack_clip(CLIP_TEXT, "early")));
  ASSERT_GE(viewer_link->send_media("frame"), 0);
  send_raw(identity_over(viewer_link->channel_binding()));
  ASSERT_TRUE(raw.wait_type("authorized"));

  // A sync is answered only while the board is open.
  send_raw(Json{{"t", "wb_req_sync"}});
  send_raw(Json{{"t", "wb_state"}, {"open", true}});
  send_raw(Json{{"t", "wb_req_sync"}});
  auto sync = raw.wait_type("wb_sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ((*sync)["open"], true);
  EXPECT_EQ(raw.count_type("wb_sync"), 1) << "the early and the closed-board requests were dropped";
  EXPECT_EQ(host_probe.count("clipboard_in"), 0);
  // The frame sent before authorization was dropped. The one sent below must be the only one
  // counted.
  EXPECT_EQ(host->media.load(), 0);
  EXPECT_EQ(raw.count_type("totp_required"), 1);

  // on_media does not emit a signal, so the counter is polled instead of waited on through the
  // probe.
  ASSERT_GE(viewer_link->send_media("frame"), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (host->media.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(host->media.load(), 1);
  EXPECT_TRUE(host->send_json(Json{{"t", "wb_state"}, {"open", true}}));
}

TEST_F(SessionTest, MalformedOrRefusedMessagesChangeNothing) {
  raw_on_viewer_side = true;
  host_settings.set("allow_clipboard", true);
  make_links();
  make_host();
  send_raw(identity_over(viewer_link->channel_binding()));
  ASSERT_TRUE(raw.wait_type("authorized"));

  // Each entry must be ignored without closing the session: a non-string type, a non-object
  // message, a caps message with no fields, an unknown type, an unknown whiteboard tool, an undo
  // with nothing to undo, and framings that are unknown or cut short. The NUL-led entry needs an
  // explicit length of 11, or the string would stop at the NUL.
  const std::string hostile[] = {
      pack_json(Json{{"t", 5}}),
      pack_json(Json::array({"bye"})),
      pack_json(Json{{"t", "caps"}}),
      pack_json(Json{{"t", "no_such_type"}}),
      pack_json(Json{{"t", "wb_op"}, {"op", {{"tool", "laser"}}}}),
      pack_json(Json{{"t", "wb_undo"}}),
      std::string("\x09whatever"),
      std::string("\x00{not json", 11),
      std::string("\x01short"),
      std::string("\x02"),
  };
  for (const auto& m : hostile) ASSERT_TRUE(viewer_link->send_message(m));
  send_raw(Json{{"t", "wb_state"}, {"open", true}});
  send_raw(Json{{"t", "wb_req_sync"}});
  ASSERT_TRUE(raw.wait_type("wb_sync")) << "the session still answers";
  // The wb_state open sent after the hostile batch must be the only change, so the wb_op and
  // wb_undo above altered nothing.
  EXPECT_EQ(host_probe.count("whiteboard_changed"), 1) << "the board's opening alone";
  EXPECT_EQ(host_probe.count("clipboard_in"), 0);
  EXPECT_EQ(host_probe.count("disconnected"), 0);
}

TEST_F(SessionTest, ViewerAdmitsAuthorizedOnlyAfterTheHostsIdentity) {
  raw_on_host_side = true;
  make_links();
  make_viewer();
  ASSERT_TRUE(raw.wait_type("identity"));
  // This authorized arrives before any identity and must be ignored. The viewer needs the host's
  // identity first and then its hello.
  send_raw(Json{{"t", "authorized"}});
  send_raw(identity_over(host_link->channel_binding()));
  ASSERT_TRUE(viewer_probe.wait("peer_identity"));
  // The phase moves just after the judgement is announced, on the link's thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polled, because the phase is set on the Link's thread just after peer_identity is emitted.
  while (viewer->auth_phase() != AUTH_WAIT_PEER && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(viewer->auth_phase(), AUTH_WAIT_PEER);
  EXPECT_EQ(viewer_probe.count("authorized"), 0);

  // The host's hello completes the viewer's authorization, and its fields become peer_info.
  send_raw(Json{{"t", "hello"}, {"role", "host"}, {"can_files", true}});
  ASSERT_TRUE(viewer_probe.wait("authorized"));
  EXPECT_EQ(viewer->peer_info().value("role").toString(), "host");
  EXPECT_EQ(viewer->auth_phase(), AUTH_AUTHORIZED);
}

TEST_F(SessionTest, ByeClosesTheLinkWithItsReason) {
  struct Case {
    Json bye;
    const char* reason;
  };
  // A bye with no reason, or with an empty one, is reported as REASON_PEER_ENDED. Any other reason
  // is passed through unchanged.
  const Case cases[] = {
      {Json{{"t", "bye"}}, REASON_PEER_ENDED},
      {Json{{"t", "bye"}, {"reason", ""}}, REASON_PEER_ENDED},
      {Json{{"t", "bye"}, {"reason", "window closed"}}, "window closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    next_case();
    raw_on_viewer_side = true;
    make_links();
    make_host();
    send_raw(c.bye);
    auto gone = host_probe.wait("disconnected");
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)[0].toString(), c.reason);
    EXPECT_FALSE(host->is_closed()) << "the session's own close is not run";
  }
}

TEST_F(SessionTest, CloseRunsOnceAndTellsThePeer) {
  make_pair();
  // Two closes race on two threads and a third follows. Only one disconnected may be emitted, and
  // the peer must receive the reason of whichever close ran.
  std::thread other([&] { host->close("first"); });
  host->close("second");
  other.join();
  host->close("third");
  auto gone = viewer_probe.wait("disconnected");
  ASSERT_TRUE(gone);
  const QString reason = (*gone)[0].toString();
  EXPECT_TRUE(reason == "first" || reason == "second") << reason.toStdString();
  EXPECT_EQ(host_probe.count("disconnected"), 1);
  EXPECT_EQ(host_probe.all("disconnected")[0][0].toString(), reason);
}

TEST_F(SessionTest, AFileCrossesFromViewerToHost) {
  host_settings.set("allow_files", true);
  make_pair();
  const fs::path source = dir / "report.txt";
  // Every seventh byte varies, so a chunk written at the wrong offset would change the content and
  // fail the comparison.
  std::string content(200000, 'q');
  for (std::size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>('a' + i % 26);
  test::write_file(source, content);
  const fs::path target = dir / "inbox";
  fs::create_directories(target);

  auto tid = viewer->files().send_file(source);
  ASSERT_TRUE(tid);
  // The viewer numbers its transfers odd, so its ids cannot collide with ids the host assigns.
  EXPECT_EQ(*tid % 2, 1u) << "the viewer numbers its files odd";
  auto offer = host_probe.wait("file_offer");
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)[1].toString(), "report.txt");
  EXPECT_EQ((*offer)[2].toLongLong(), 200000);
  // The id comes from the offer's first argument, and the file is accepted into the inbox
  // directory.
  host->files().accept(static_cast<std::uint32_t>((*offer)[0].toInt()), target);

  auto done = host_probe.wait("file_finished", 30);
  ASSERT_TRUE(done);
  EXPECT_TRUE((*done)[1].toBool()) << (*done)[2].toString().toStdString();
  EXPECT_EQ((*done)[3].toString(), "receive");
  EXPECT_EQ(test::read_file(target / "report.txt"), content);
  auto sent = viewer_probe.wait("file_finished", 30);
  ASSERT_TRUE(sent);
  EXPECT_TRUE((*sent)[1].toBool());
}

TEST_F(SessionTest, ClipboardFollowsTheReceiversSettingAtArrival) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    next_case();
    // The viewer's setting stays on in both cases, so only the host's setting decides whether the
    // clip is delivered.
    viewer_settings.set("allow_clipboard", true);
    host_settings.set("allow_clipboard", allowed);
    make_pair();
    viewer->send_clipboard(CLIP_TEXT, "hello clip");
    viewer->wb_set_open(true);  // a later message marks when the clip would have arrived
    ASSERT_TRUE(host_probe.wait("whiteboard_state"));
    if (allowed) {
      auto clip = host_probe.wait("clipboard_in");
      ASSERT_TRUE(clip);
      EXPECT_EQ(*clip, (QVariantList{int(CLIP_TEXT), QByteArray("hello clip")}));
    } else {
      EXPECT_EQ(host_probe.count("clipboard_in"), 0);
    }
  }
}

TEST_F(SessionTest, WhiteboardActionsReachThePeer) {
  make_pair();
  viewer->wb_set_open(true);
  ASSERT_TRUE(viewer_probe.wait("whiteboard_state")) << "the host answered the sync request";
  EXPECT_TRUE(host->whiteboard().is_open());

  // An unknown tool is refused at once and nothing is sent.
  EXPECT_FALSE(viewer->wb_add_op(Json{{"tool", "no-such-tool"}}));
  auto stored = viewer->wb_add_op(new_op("pen", "#00ff00", 3, {{0.1, 0.1}, {0.2, 0.3}}));
  ASSERT_TRUE(stored);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto host_ops = [&] { return host->whiteboard().snapshot().size(); };
  while (host_ops() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(host_ops(), 1u);
  // The host records the op as coming from the peer.
  EXPECT_EQ(host->whiteboard().snapshot()[0]["origin"], "remote");

  host->wb_undo();  // the host has no op of its own to undo
  viewer->wb_undo();
  // This reuses the earlier deadline, so both waits together share the same ten seconds.
  while (host_ops() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(host_ops(), 0u);
}

TEST_F(SessionTest, StatisticsArriveOnceASecondWithTheirKeys) {
  make_pair();
  auto s = host_probe.wait("stats", 5);
  ASSERT_TRUE(s);
  const QVariantMap m = (*s)[0].toMap();
  // QVariantMap::keys() returns keys in sorted order, so this also checks that there are no extra
  // keys.
  EXPECT_EQ(m.keys(), (QStringList{"down_bps", "fps", "path", "rtt_ms", "up_bps"}));
  EXPECT_GT(m["up_bps"].toDouble(), 0.0) << "the first sample counts the handshake";
  EXPECT_EQ(m["path"].toString(), "direct");
  // No stream was requested, so no frames are counted.
  EXPECT_EQ(m["fps"].toDouble(), 0.0);
}

}  // namespace
}  // namespace qvr
