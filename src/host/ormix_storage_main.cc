// ormix-storage: puts, deletes, queries and lists data in InfluxDB through the storage plug-in.
#include <iostream>
#include <string>
#include <vector>

#include "host/tool.h"
#include "model/log.h"

int main(int argc, char** argv) {
  try {
    ormix::log::install();
    std::vector<std::string> args(argv + 1, argv + argc);
    return ormix::host::run_tool(args, std::cin, std::cout, std::cerr);
  } catch (...) {
    return ormix::host::kExitFailed;
  }
}
