// The executable's role dispatch, seen from outside as a user would run it.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qvr {
namespace {

TEST(EntryTest, HelpAndBadOptions) {
  auto help = test::run_process(test::quelvar_binary(), {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Quelvar remote desktop client"), std::string::npos);

  auto bogus = test::run_process(test::quelvar_binary(), {"--bogus"});
  EXPECT_EQ(bogus.exit_code, 2);
  EXPECT_NE(bogus.err.find("usage: quelvar"), std::string::npos);
  EXPECT_NE(bogus.err.find("unrecognized arguments: --bogus"), std::string::npos);
}

}  // namespace
}  // namespace qvr
