/*
 * Checks pick_role and parse_client_options. It covers which role a command line selects and what
 * arguments are passed on, the parsed client fields, and the usage, error and help output with its
 * exit codes.
 */
#include "qvr/base/cli.h"

#include <gtest/gtest.h>

namespace qvr {
namespace {

using Args = std::vector<std::string>;

TEST(RoleTest, FirstMatchWins) {
  struct Case {
    Args args;
    Role role;
    Args passed;
    bool verbose;
  };
  // The first role flag decides. --run-server is removed from the passed arguments, while --worker
  // and --service-stop stay in them; -v sets verbose and also stays. In case two, --run-server
  // comes first, so the role is server and only --worker is passed.
  const Case cases[] = {
      {{"--tcp", "9000", "--run-server"}, Role::server, {"--tcp", "9000"}, false},
      {{"--run-server", "--worker"}, Role::server, {"--worker"}, false},
      {{"--server", "x", "--worker", "-v"}, Role::helper, {"--server", "x", "--worker", "-v"}, true},
      {{"--service-stop"}, Role::helper, {"--service-stop"}, false},
      {{"--tcp", "9000"}, Role::client, {"--tcp", "9000"}, false},
  };
  for (const auto& c : cases) {
    RoleChoice choice = pick_role(c.args);
    EXPECT_EQ(choice.role, c.role);
    EXPECT_EQ(choice.args, c.passed);
    EXPECT_EQ(choice.verbose, c.verbose);
  }
}

TEST(ClientOptionsTest, ParsesEveryOption) {
  // Both the --tcp=9000 form and a separate value are accepted.
  ClientParse p = parse_client_options({"--server", "srv.example", "--tcp=9000", "--udp", "9001",
                                        "--id", "481-203-977", "--settings", "/tmp/s.json", "-v",
                                        "--minimized"});
  ASSERT_TRUE(p.options);
  EXPECT_EQ(p.options->server, "srv.example");
  EXPECT_EQ(p.options->tcp, 9000);
  EXPECT_EQ(p.options->udp, 9001);
  EXPECT_EQ(p.options->id, "481-203-977");
  EXPECT_EQ(p.options->settings, "/tmp/s.json");
  EXPECT_TRUE(p.options->verbose);
  EXPECT_TRUE(p.options->minimized);
}

TEST(ClientOptionsTest, BadLinesEndWithCodeTwo) {
  struct Case {
    Args args;
    std::string error;
  };
  // An option followed by another option counts as missing its value, as in "--server --tcp 1".
  const Case cases[] = {
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"--tcp", "abc"}, "argument --tcp: invalid int value: 'abc'"},
      {{"--tcp"}, "argument --tcp: expected one argument"},
      {{"--server", "--tcp", "1"}, "argument --server: expected one argument"},
      {{"stray"}, "unrecognized arguments: stray"},
  };
  for (const auto& c : cases) {
    ClientParse p = parse_client_options(c.args);
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.exit_code, 2);
    // Every bad line prints the usage first, then a line starting "quelvar: error: ", and yields
    // no options with exit code 2.
    EXPECT_TRUE(p.output.starts_with("usage: quelvar"));
    EXPECT_NE(p.output.find("quelvar: error: " + c.error), std::string::npos) << p.output;
  }
}

TEST(ClientOptionsTest, HelpListsTheHelpTexts) {
  // Help yields no options but exit code 0, with all four texts in the output.
  ClientParse p = parse_client_options({"-h"});
  EXPECT_FALSE(p.options);
  EXPECT_EQ(p.exit_code, 0);
  for (const char* text : {"Quelvar remote desktop client", "rendezvous server host",
                           "STUN / relay port", "run the rendezvous server instead of the client"})
    EXPECT_NE(p.output.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace qvr
