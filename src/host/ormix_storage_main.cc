// ormix-storage: puts, deletes, queries and lists data in InfluxDB through the storage plug-in.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "host/tool.h"
#include "model/log.h"

int main(int argc, char** argv) {
  // A closed output is an error of the write (EPIPE), which the tool handles: it stops writing
  // and still closes its storages; then it ends by SIGPIPE, as other programs would have at the
  // write, so that its caller sees the same.
  std::signal(SIGPIPE, SIG_IGN);
  int status = ormix::host::kExitFailed;
  try {
    ormix::log::install();
    std::vector<std::string> args(argv + 1, argv + argc);
    status = ormix::host::run_tool(args, std::cin, std::cout, std::cerr, isatty(STDIN_FILENO) == 1,
                                   isatty(STDERR_FILENO) == 1);
  } catch (...) {
    return ormix::host::kExitFailed;
  }
  if (status == ormix::host::kExitOutputClosed) {
    std::cerr.flush();
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
  }
  return status;
}
