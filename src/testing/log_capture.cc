// The recording sink behind LogCapture.
#include "testing/log_capture.h"

#include <algorithm>

namespace ormix::testing {

// base_sink holds `mutex_` around sink_it_, so lines() takes the same mutex to copy the entries
// while other threads log.
class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view that need not outlive the call, hence the copy; it is the message
    // without the pattern's time or level prefix.
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

LogCapture::LogCapture(spdlog::logger& logger)
    : logger_(logger), old_level_(logger.level()), sink_(std::make_shared<Sink>()) {
  logger_.sinks().push_back(sink_);
  // The logger drops messages below its own level before they reach a sink, so it is lowered until
  // the destructor restores it.
  logger_.set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  auto& sinks = logger_.sinks();
  // Removes this capture's sink by pointer, leaving the logger's others in place.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger_.set_level(old_level_);
}

std::vector<LogCapture::Line> LogCapture::lines() const { return sink_->lines(); }

std::vector<std::string> LogCapture::messages(spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.level == level) out.push_back(l.message);
  }
  return out;
}

bool LogCapture::contains(std::string_view text) const {
  for (auto& l : lines()) {
    if (l.message.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ormix::testing
