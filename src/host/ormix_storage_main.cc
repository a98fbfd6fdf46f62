// ormix-storage: puts, deletes, queries and lists data in InfluxDB through the storage plug-in.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "host/input.h"
#include "host/tool.h"
#include "model/log.h"

int main(int argc, char** argv) {
  // A standard stream closed at start stays closed to the tool's own use: no descriptor that it
  // opens (a socket, the runtime's eventfd) takes its number
  ormix::host::reserve_standard_descriptors();
  // A closed output is an error of the write (EPIPE), which the tool handles: it stops writing
  // and still closes its storages.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    ormix::log::install();
    std::vector<std::string> args(argv + 1, argv + argc);
    return ormix::host::run_tool(args, std::cin, std::cout, std::cerr, isatty(STDIN_FILENO) == 1);
  } catch (...) {
    return ormix::host::kExitFailed;
  }
}
