// Command-line arguments of one subcommand: long options (--name VALUE or
// --name=VALUE, or a bare flag) and positional arguments, checked against
// what the command declares. Unknown options are usage errors.
#ifndef CAPMUX_TOOLS_CAPMUX_ARGS_H_
#define CAPMUX_TOOLS_CAPMUX_ARGS_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace capmux::tool {

struct KnownOption {
  std::string name;  // without the leading "--"
  bool takesValue = false;
};

class Args {
 public:
  // Throws UsageError for an unknown option or a missing value. "--help" and
  // "-h" are always known.
  Args(const std::vector<std::string>& tokens, const std::vector<KnownOption>& options);

  bool help() const { return help_; }
  bool Flag(const std::string& name) const { return values_.count(name) != 0; }
  std::optional<std::string> Value(const std::string& name) const;
  const std::vector<std::string>& positionals() const { return positionals_; }

 private:
  bool help_ = false;
  std::map<std::string, std::string> values_;
  std::vector<std::string> positionals_;
};

// Strict number parsing for option values: the whole text must be a number
// from min to max, both included (seconds: above min, up to max), else
// UsageError naming the option and `what` it needs ("a width").
int ParseInt(const std::string& option, const std::string& text, int min, int max,
             const std::string& what = "a whole number");
double ParseSeconds(const std::string& option, const std::string& text, double min, double max);

// A path argument, checked: throws UsageError unless it is well-formed UTF-8
// (utf8.h), so that the module opens the file it names and no other.
const std::string& CheckedPath(const std::string& path);

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_ARGS_H_
