/*
 * Splits a subcommand's tokens into flags, option values and positionals, and checks numeric
 * option values and path arguments strictly, reporting each misuse as a UsageError naming the
 * option.
 */
#include "args.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tool_error.h"
#include "utf8.h"

namespace capmux::tool {

Args::Args(const std::vector<std::string>& tokens, const std::vector<KnownOption>& options) {
  bool optionsEnded = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    // A lone "-" is positional, as is every token after "--" and anything not starting with '-'.
    if (optionsEnded || token.size() < 2 || token[0] != '-') {
      positionals_.push_back(token);
      continue;
    }
    if (token == "--") {
      optionsEnded = true;
      continue;
    }
    if (token == "--help" || token == "-h") {
      help_ = true;
      continue;
    }
    // Single-dash options other than -h are not supported, so "-x" fails here.
    if (token.rfind("--", 0) != 0) throw UsageError("unknown option " + token);
    const size_t equals = token.find('=');
    // For "--width=640" equals is 7 and the name is the 5 characters "width"; without '=' the name
    // runs to the end of the token.
    const std::string name = token.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const auto known = std::find_if(options.begin(), options.end(), [&](const KnownOption& o) { return o.name == name; });
    if (known == options.end()) throw UsageError("unknown option --" + name);
    if (!known->takesValue) {
      if (equals != std::string::npos) throw UsageError("option --" + name + " takes no value");
      // A flag is stored with an empty value, so Flag only tests presence; a repeated option keeps
      // its last value.
      values_[name] = "";
    } else if (equals != std::string::npos) {
      values_[name] = token.substr(equals + 1);
    } else if (i + 1 < tokens.size()) {
      // The next token becomes the value even if it starts with '-'.
      values_[name] = tokens[++i];
    } else {
      throw UsageError("option --" + name + " needs a value");
    }
  }
}

std::optional<std::string> Args::Value(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

int ParseInt(const std::string& option, const std::string& text, int min, int max, const std::string& what) {
  int value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no leading '+' or whitespace and reports overflow past int as an error, so
  // "+5", " 5" and "99999999999" are all rejected, as is trailing text.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) {
    throw UsageError("--" + option + " needs " + what + " from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not '" + text + "'");
  }
  return value;
}

double ParseSeconds(const std::string& option, const std::string& text, double min, double max) {
  char* end = nullptr;
  // errno is cleared first so that only a range error from this strtod call is seen.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // min itself is excluded: with min 0, "0" is rejected; "inf" and "nan", which strtod accepts,
  // fail isfinite.
  if (text.empty() || errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value) || value <= min ||
      value > max) {
    char range[64];
    std::snprintf(range, sizeof(range), "above %g up to %g", min, max);
    throw UsageError("--" + option + " needs a number of seconds " + range + ", not '" + text + "'");
  }
  return value;
}

// Returns the argument itself, so the caller must keep that string alive while it uses the result.
const std::string& CheckedPath(const std::string& path) {
  if (!DecodeUtf8(path)) throw UsageError("the path '" + Printable(path) + "' is not valid UTF-8");
  return path;
}

}  // namespace capmux::tool
