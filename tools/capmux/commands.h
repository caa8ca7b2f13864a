// The subcommands. Each takes the arguments after its name, prints its usage
// for --help, and returns the exit status; failures throw ToolError or
// UsageError (tool_error.h), which main turns into one line on stderr.
#ifndef CAPMUX_TOOLS_CAPMUX_COMMANDS_H_
#define CAPMUX_TOOLS_CAPMUX_COMMANDS_H_

#include <string>
#include <vector>

namespace capmux::tool {

using Tokens = std::vector<std::string>;

int RunRecord(const Tokens& args);
int RunRemux(const Tokens& args);
int RunRepair(const Tokens& args);
int RunEvents(const Tokens& args);
int RunInfo(const Tokens& args);

extern const char kRecordUsage[];
extern const char kRemuxUsage[];
extern const char kRepairUsage[];
extern const char kEventsUsage[];
extern const char kInfoUsage[];

}  // namespace capmux::tool

#endif  // CAPMUX_TOOLS_CAPMUX_COMMANDS_H_
