/*
 * A generic command-line parser in which one OptionSpec table drives both the usage text and the
 * parse. parse hands each recognised option to the caller's callback in order. Any problem becomes
 * an OptionsEnd carrying the argparse-style message and exit code 2, and help ends the parse with
 * exit code 0.
 */
#include "qvr/base/options.h"

#include <charconv>
#include <optional>

namespace qvr {

OptionParser::OptionParser(std::string program, std::string title,
                           std::span<const OptionSpec> options)
    : program_(std::move(program)), title_(std::move(title)), options_(options) {}

std::string OptionParser::short_usage() const {
  std::string line = "usage: " + program_ + " [-h]";
  for (const auto& o : options_) {
    line += " [";
    // The short usage shows the short alias when there is one.
    line += o.short_name ? o.short_name : o.long_name;
    if (o.metavar) line += std::string(" ") + o.metavar;
    line += "]";
  }
  return line + "\n";
}

std::string OptionParser::usage() const {
  std::string text = short_usage() + "\n" + title_ + "\n\noptions:\n";
  auto row = [&](const std::string& left, const char* help) {
    std::string line = "  " + left;
    if (help) {
      // Help text starts at column 24. A shorter left part is padded out to it; a left part that
      // already reaches it puts the help on the next line, indented 24 spaces.
      if (line.size() >= 24)
        line += "\n" + std::string(24, ' ');
      else
        line.resize(24, ' ');
      line += help;
    }
    text += line + "\n";
  };
  row("-h, --help", "show this help message and exit");
  for (const auto& o : options_) {
    std::string left = o.short_name ? std::string(o.short_name) + ", " : std::string();
    left += o.long_name;
    if (o.metavar) left += std::string(" ") + o.metavar;
    row(left, o.help);
  }
  return text;
}

OptionsEnd OptionParser::error(const std::string& message) const {
  // The error line always names "quelvar", whatever program_ holds.
  return {false, short_usage() + "quelvar: error: " + message + "\n", 2};
}

OptionsEnd OptionParser::parse(const std::vector<std::string>& args, const Take& take) const {
  std::vector<std::string> unknown;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    // Only long options split at "=". "-v=1" is looked up whole and ends up unknown.
    if (arg.starts_with("--"))
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg.resize(eq);
      }
    // Help stops the parse even after other options; those earlier options have already been
    // passed to take.
    if (arg == "-h" || arg == "--help") return {false, usage(), 0};
    const OptionSpec* spec = nullptr;
    for (const auto& o : options_)
      if (arg == o.long_name || (o.short_name && arg == o.short_name)) spec = &o;
    if (!spec) {
      // The original text, including any "=value", is what gets reported.
      unknown.push_back(args[i]);
      continue;
    }
    std::string name = spec->long_name;
    std::string value;
    if (!spec->metavar) {
      if (inline_value)
        return error("argument " + name + ": ignored explicit argument '" + *inline_value + "'");
    } else if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
      value = args[++i];
    } else {
      return error("argument " + name + ": expected one argument");
    }
    if (std::string problem = take(name, value); !problem.empty()) return error(problem);
  }
  if (!unknown.empty()) {
    std::string list;
    for (const auto& u : unknown) list += (list.empty() ? "" : " ") + u;
    return error("unrecognized arguments: " + list);
  }
  return {true, {}, 0};
}

std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow, trailing characters, an empty text and a leading '+' or space are all refused by
  // from_chars or by these checks.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace qvr
