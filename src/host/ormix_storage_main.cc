// ormix-storage: puts, deletes, queries and lists data in InfluxDB through the storage plug-in.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/input.h"
#include "host/tool.h"
#include "model/hidden_text.h"
#include "model/log.h"

namespace {

// The tool's standard error: what it writes, line by line, with the process's hidden texts
// (model/hidden_text.h) replaced, to `target`; the tool's name that heads its messages stays
// as it is. A line ends at "\n" or at a flush.
class HidingBuffer final : public std::streambuf {
 public:
  explicit HidingBuffer(std::streambuf* target) : target_(target) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? 0 : c;
    line_ += traits_type::to_char_type(c);
    if (c == '\n' && sync() != 0) return traits_type::eof();
    return c;
  }
  int sync() override {
    constexpr std::string_view kHead = "ormix-storage: ";
    const std::size_t head = std::string_view(line_).starts_with(kHead) ? kHead.size() : 0;
    const std::string shown = line_.substr(0, head) + ormix::redact(line_.substr(head));
    line_.clear();
    const auto size = static_cast<std::streamsize>(shown.size());
    if (target_->sputn(shown.data(), size) != size) return -1;
    return target_->pubsync();
  }

 private:
  std::streambuf* target_;
  std::string line_;
};

}  // namespace

int main(int argc, char** argv) {
  // A standard stream closed at start stays closed to the tool's own use: no descriptor that it
  // opens (a socket, the runtime's eventfd) takes its number
  ormix::host::reserve_standard_descriptors();
  // A closed output is an error of the write (EPIPE), which the tool handles: it stops writing
  // and still closes its storages; then it ends by SIGPIPE, as other programs would have at the
  // write, so that its caller sees the same.
  std::signal(SIGPIPE, SIG_IGN);
  int status = ormix::host::kExitFailed;
  try {
    ormix::log::install();
    std::vector<std::string> args(argv + 1, argv + argc);
    HidingBuffer hiding(std::cerr.rdbuf());
    std::ostream err(&hiding);
    status = ormix::host::run_tool(args, std::cin, std::cout, err, isatty(STDIN_FILENO) == 1,
                                   isatty(STDERR_FILENO) == 1);
    err.flush();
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
