// The ormix-storage tool: runs one command line against the storages of a configuration.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace ormix::host {

// The tool's exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // an operation failed
inline constexpr int kExitUsage = 2;   // bad usage or configuration, a volume or storage
                                       // that cannot be created at start-up included

// Runs the tool with `args` (the arguments after the program name): reads the configuration,
// loads the plug-in, creates the volumes and storages, runs the command (for `shell`, every
// line of `in`; put KEY - reads descriptor 0 itself, see read_standard_input), and destroys
// the storages and volumes again. Results go to `out`, one JSON object per line as they
// arrive; messages go to `err`. With `terminal` (`in` is a terminal), a shell prompts for each
// line on `err`. Returns the exit status. Never throws.
int run_tool(std::span<const std::string> args, std::istream& in, std::ostream& out,
             std::ostream& err, bool terminal = false);

}  // namespace ormix::host
