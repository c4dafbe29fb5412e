// The one command-line parser of every role: long options with an optional
// short alias, values given as "--name value" or "--name=value", help laid
// out the way Python's argparse does it (the wording users and scripts know).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvr {

struct OptionSpec {
  const char* long_name;
  const char* short_name;  // or nullptr
  const char* metavar;     // nullptr for a flag, which takes no value
  const char* help;        // nullptr: listed without a help text
};

struct OptionsEnd {
  bool proceed = false;  // false after help or an error
  std::string output;    // text for the terminal
  int exit_code = 0;     // 0 after help, 2 after an error
};

class OptionParser {
 public:
  // `program` opens the usage line ("quelvar", "quelvar --run-server");
  // `title` heads the help.
  OptionParser(std::string program, std::string title, std::span<const OptionSpec> options);

  // Hands each option in order to `take` with its long name and value ("" for
  // a flag); a non-empty answer is the problem with that value and ends the
  // parse. Unknown arguments are reported after all the known ones were taken.
  using Take = std::function<std::string(const std::string& name, const std::string& value)>;
  OptionsEnd parse(const std::vector<std::string>& args, const Take& take) const;

  std::string usage() const;

 private:
  std::string short_usage() const;
  OptionsEnd error(const std::string& message) const;

  std::string program_;
  std::string title_;
  std::span<const OptionSpec> options_;
};

// Whole-text integer, or nullopt ("12x", "" and overflow are refused).
std::optional<int> parse_int(std::string_view text);

}  // namespace qvr
