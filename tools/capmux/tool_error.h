// How the tool's commands fail: one message, which main prints as one line on
// standard error before exiting non-zero.
#ifndef CAPMUX_TOOLS_CAPMUX_TOOL_ERROR_H_
#define CAPMUX_TOOLS_CAPMUX_TOOL_ERROR_H_

#include <stdexcept>
#include <string>

namespace capmux::tool {

// A failure of the work itself (input, output, codec): exit status 1.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Arguments the command cannot take: exit status 2, with a pointer to --help.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_TOOL_ERROR_H_
