/*
 * Tests SharePolicy, which decides which paths a peer may browse, pull from or push into, against
 * a real temporary tree built by the ShareTest fixture. Paths are resolved first, links included,
 * and are then admitted only if they lie inside a shared folder and carry no dot name. Refusals
 * are AccessDenied exceptions whose text is one of the FS_ constants, and is_allowed gives the
 * same verdict without throwing. Listings, roots and describe_policy are checked against the same
 * settings; a policy built before a settings change follows that change.
 */
#include "qvr/data/fileshare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qvr/base/config.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

namespace fs = std::filesystem;

// A real tree: a shared folder with links out and in, dot names, a pipe and
// a name that is not UTF-8; a sibling whose name extends the shared one; a
// secret folder outside; this program's state folders through APPDATA.
class ShareTest : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME is pointed into the temporary tree, so the autostart folder the policy keeps
  // out lies there too.
  ShareTest()
      : xdg_("XDG_CONFIG_HOME", (tmp / "xdg").string()),
        settings(state.user() / "settings.json") {
    fs::create_directories(share / "sub" / "deeper");
    fs::create_directories(share / ".dotdir");
    fs::create_directories(tmp / "shared");
    fs::create_directories(tmp / "secret");
    fs::create_directories(tmp / "xdg" / "autostart");
    test::write_file(share / "a.txt", "alpha");
    test::write_file(share / "B.txt", "bravo");
    test::write_file(share / "sub" / "c.txt", "charlie");
    test::write_file(share / ".hidden", "hidden");
    test::write_file(share / ".dotdir" / "d.txt", "delta");
    test::write_file(share / "\xff\xfe.txt", "latin-1");
    test::write_file(tmp / "shared" / "x.txt", "sibling");
    test::write_file(tmp / "secret" / "key.txt", "secret");
    test::write_file(tmp / "xdg" / "autostart" / "quelvar.desktop", "[Desktop Entry]");
    fs::create_directories(state.user());
    test::write_file(state.user() / "settings.json", "{}");
    fs::create_directory_symlink(tmp / "secret", share / "out_dir");
    fs::create_symlink(tmp / "secret" / "key.txt", share / "out_file");
    fs::create_directory_symlink(share / "sub", share / "in_dir");
    // A link from inside the share into this program's own state; the state must stay out even
    // though the link itself is inside.
    fs::create_directory_symlink(state.user(), share / "state");
    fs::create_directory_symlink(share / ".dotdir", share / "dot_link");
    ::mkfifo((share / "pipe").c_str(), 0600);
    // Starting point for every test: file transfer on, full explorer off, and the one shared
    // folder.
    settings.update({{"allow_files", true},
                     {"full_explorer", false},
                     {"shared_folders", Json::array({share.string()})}});
  }

  std::string s(const fs::path& p) const { return p.string(); }

  // Declaration order matters: tmp reads state, share reads tmp, and xdg_ and settings are built
  // from both in the constructor.
  test::StateFolders state;
  // Canonical so that expected paths match what the policy resolves, even when the temporary
  // folder is reached through a link.
  fs::path tmp = fs::canonical(state.dir().path());
  fs::path share = tmp / "share";
  test::ScopedEnv xdg_;
  Settings settings;
};

TEST_F(ShareTest, TheFenceAdmitsOnlyWhatLiesInsideAfterResolution) {
  const SharePolicy policy(settings);
  struct Case {
    std::string path;
    const char* refusal;  // none: admitted as `resolved`
    std::string resolved;
  };
  const std::string in = s(share);
  // A trailing slash and .. are normalised away, and in_dir resolves to sub. The sibling "shared"
  // begins with the same characters as "share", so only a whole-component comparison refuses it.
  // Missing files, empty and relative paths, and dot names reached directly or by link are
  // refused. So is a path with an embedded NUL, which the explicit length 20 keeps in the string.
  const Case cases[] = {
      {in, nullptr, in},
      {in + "/", nullptr, in},
      {in + "/a.txt", nullptr, in + "/a.txt"},
      {in + "/sub/../a.txt", nullptr, in + "/a.txt"},
      {in + "/in_dir/c.txt", nullptr, in + "/sub/c.txt"},
      {in + "/../secret/key.txt", FS_NOT_SHARED, ""},
      {in + "/sub/../../secret", FS_NOT_SHARED, ""},
      {in + "/out_dir/key.txt", FS_NOT_SHARED, ""},
      {in + "/out_file", FS_NOT_SHARED, ""},
      {s(tmp / "shared" / "x.txt"), FS_NOT_SHARED, ""},
      {s(tmp / "shared"), FS_NOT_SHARED, ""},
      {in + "/.hidden", FS_NOT_SHARED, ""},
      {in + "/.dotdir/d.txt", FS_NOT_SHARED, ""},
      {in + "/dot_link/d.txt", FS_NOT_SHARED, ""},
      {in + "/state/settings.json", FS_NOT_SHARED, ""},
      {in + "/no-such-file", FS_NOT_SHARED, ""},
      {"", FS_NOT_SHARED, ""},
      {"share/a.txt", FS_NOT_SHARED, ""},
      {".", FS_NOT_SHARED, ""},
      {in + std::string("/a.txt\0/../../secret", 20), FS_NOT_SHARED, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A refused path must both throw with the expected text and make is_allowed false.
    if (c.refusal) {
      try {
        policy.check(c.path);
        ADD_FAILURE() << "admitted";
      } catch (const AccessDenied& e) {
        EXPECT_STREQ(e.what(), c.refusal);
      }
      EXPECT_FALSE(policy.is_allowed(c.path));
    } else {
      EXPECT_EQ(policy.check(c.path), fs::path(c.resolved));
    }
  }
}

// Whatever the owner shares, this program's own state, the autostart folder
// and the kernel's file systems stay out, and so does every dot name.
TEST_F(ShareTest, FullExplorerStillKeepsOutStateAutostartKernelAndDotNames) {
  // The policy is built after the change, with full explorer on.
  settings.set("full_explorer", true);
  const SharePolicy policy(settings);
  EXPECT_TRUE(policy.is_allowed(s(share / "a.txt")));
  EXPECT_TRUE(policy.is_allowed(s(tmp / "secret" / "key.txt")));
  EXPECT_TRUE(policy.is_allowed("/"));
  for (const fs::path& p :
       {state.user() / "settings.json", state.user(), tmp / "xdg" / "autostart" / "quelvar.desktop",
        fs::path("/proc/self/environ"), fs::path("/proc"), fs::path("/sys/kernel"),
        fs::path("/dev/null"), share / ".hidden", share / "state" / "settings.json"}) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(policy.is_allowed(p.string()));
  }
  const Json root = policy.listing("/");
  EXPECT_TRUE(root["parent"].is_null()) << "Up stops at the root";
  for (const Json& e : root["entries"]) {
    EXPECT_NE(e["name"], "proc");
    EXPECT_NE(e["name"], "sys");
    EXPECT_NE(e["name"], "dev");
  }
  // Roots collapse to the single root folder.
  EXPECT_EQ(policy.roots(), Json::array({{{"name", "/"}, {"path", "/"}, {"dir", true}}}));
}

TEST_F(ShareTest, TheListingIsSortedHidesWhatCannotBeTakenAndClimbsNoHigherThanTheShare) {
  const SharePolicy policy(settings);
  // Folders report size 0 and files their byte count; the non-UTF-8 name is listed in a
  // displayable form that names no file on disk.
  const Json top = policy.listing(s(share));
  EXPECT_EQ(top["path"], s(share));
  EXPECT_TRUE(top["parent"].is_null());
  // Six entries are far below any limit, so nothing is cut.
  EXPECT_FALSE(top["truncated"].get<bool>());
  std::vector<std::string> names;
  for (const Json& e : top["entries"]) names.push_back(e["name"].get<std::string>());
  // Folders first, then by name in lower case; links that lead out, the
  // state folder, dot names and the link to one are not there.
  const std::vector<std::string> expected{"in_dir", "sub", "a.txt", "B.txt", "pipe",
                                          "\xef\xbf\xbd\xef\xbf\xbd.txt"};
  EXPECT_EQ(names, expected);
  // Index 2 is a.txt because the two folders come first.
  const Json& a = top["entries"][2];
  EXPECT_EQ(a["path"], s(share / "a.txt"));
  EXPECT_EQ(a["size"], 5);
  EXPECT_FALSE(a["dir"].get<bool>());
  // Only checks that mtime is a real timestamp and not zero.
  EXPECT_GT(a["mtime"].get<double>(), 1e9);
  EXPECT_EQ(top["entries"][0]["size"], 0);

  const Json sub = policy.listing(s(share / "sub"));
  // A listing has a parent only while that parent stays inside the share; the top listing has
  // none.
  EXPECT_EQ(sub["parent"], s(share));

  // The name shown for bytes that are not UTF-8 leads nowhere.
  EXPECT_THROW(policy.readable_file(top["entries"][5]["path"].get<std::string>()), AccessDenied);
}

TEST_F(ShareTest, PullAndPushTargetsAreCheckedForWhatTheyAre) {
  const SharePolicy policy(settings);
  struct Case {
    bool pull;
    fs::path path;
    const char* refusal;
  };
  // Pulling needs a regular file, so a folder and the pipe are not available; pushing needs a
  // folder. Dot names and links that lead out are refused as not shared before their kind is
  // looked at.
  const Case cases[] = {
      {true, share / "sub", FS_NOT_AVAILABLE},
      {true, share / "pipe", FS_NOT_AVAILABLE},
      {false, share / "a.txt", FS_NOT_FOLDER},
      {true, share / ".hidden", FS_NOT_SHARED},
      {false, share / ".dotdir", FS_NOT_SHARED},
      {true, share / "out_file", FS_NOT_SHARED},
      {false, share / "out_dir", FS_NOT_SHARED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      if (c.pull) policy.readable_file(c.path.string());
      else policy.target_directory(c.path.string());
      ADD_FAILURE() << "admitted";
    } catch (const AccessDenied& e) {
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
  // Through in_dir the file resolves to sub/c.txt; size 7 is the length of "charlie", and the
  // descriptor is open for reading.
  SharedFile file = policy.readable_file(s(share / "in_dir" / "c.txt"));
  EXPECT_EQ(file.path, share / "sub" / "c.txt");
  EXPECT_EQ(file.size, 7);
  // The buffer is zeroed and larger than the file, so the seven bytes read are followed by a
  // terminator for EXPECT_STREQ.
  char buf[16] = {};
  EXPECT_EQ(::read(file.fd.get(), buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "charlie");
  SharedFolder folder = policy.target_directory(s(share / "in_dir"));
  EXPECT_EQ(folder.path, share / "sub");
  EXPECT_TRUE(folder.fd);
}

TEST_F(ShareTest, RootsAndTheSummaryFollowTheSettings) {
  const fs::path gone = tmp / "gone";
  // Three entries: the share with a trailing slash, a folder that does not exist and a blank one.
  settings.set("shared_folders", Json::array({share.string() + "/", gone.string(), "  "}));
  SharePolicy policy(settings);
  // Roots list only the folder that exists, named by its last component and keeping the path as
  // configured; allowed_roots holds it without the slash.
  EXPECT_EQ(policy.roots(),
            Json::array({{{"name", "share"}, {"path", share.string() + "/"}, {"dir", true}}}));
  EXPECT_EQ(policy.allowed_roots(), std::vector<fs::path>{share});
  EXPECT_FALSE(policy.is_allowed(gone.string()));
  // The summary counts the two non-blank entries, the missing one included, and drops the blank
  // one.
  EXPECT_EQ(describe_policy(settings), "2 shared folder(s) are browsable.");

  struct Case {
    Json allow, full, folders;
    const char* text;
  };
  // allow_files off wins over everything; full explorer with no folders browses everything; no
  // folders means nothing; a missing folder still counts as one.
  const Case cases[] = {
      {false, true, Json::array({share.string()}), "File transfer is turned off on this machine."},
      {true, true, Json::array(), "The whole machine is browsable (full explorer is ON)."},
      {true, false, Json::array(), "No folders are shared, so nothing can be browsed."},
      {true, false, Json::array({gone.string()}), "1 shared folder(s) are browsable."},
  };
  for (const Case& c : cases) {
    settings.update({{"allow_files", c.allow}, {"full_explorer", c.full}, {"shared_folders", c.folders}});
    EXPECT_EQ(describe_policy(settings), c.text);
  }
  // Nothing browsable: every request gets the same answer.
  settings.update({{"allow_files", true}, {"full_explorer", false}, {"shared_folders", Json::array({gone.string()})}});
  // The policy was built before these updates, so its answer follows the current settings: with no
  // shared folder existing, every request gets FS_NOT_SHARING.
  try {
    policy.check(share.string());
    ADD_FAILURE();
  } catch (const AccessDenied& e) {
    EXPECT_STREQ(e.what(), FS_NOT_SHARING);
  }
  settings.set("allow_files", false);
  EXPECT_TRUE(policy.roots().empty());
}

TEST_F(ShareTest, AListingIsCutAtTheEntryLimitAndAtTheByteBudget) {
  const fs::path big = share / "big";
  fs::create_directories(big);
  // 6000 empty files, more than MAX_ENTRIES allows in one listing.
  for (int i = 0; i < 6000; ++i) test::write_file(big / ("f" + std::to_string(i)), "");
  const SharePolicy policy(settings);
  const Json all = policy.listing(big.string());
  EXPECT_EQ(all["entries"].size(), MAX_ENTRIES);
  EXPECT_TRUE(all["truncated"].get<bool>());

  // A byte budget of 10000 cuts sooner: the entries' wire JSON stays within it, yet more than ten
  // names fit.
  const Json small = policy.listing(big.string(), 10000);
  EXPECT_TRUE(small["truncated"].get<bool>());
  EXPECT_LE(to_wire_json(small["entries"]).size(), 10000u);
  EXPECT_GT(small["entries"].size(), 10u);
}

}  // namespace
}  // namespace qvr
