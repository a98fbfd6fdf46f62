// Captures what a logger writes during a test, one formatted message per entry.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace ormix::testing {

// Attaches itself to `logger` (at trace level) for its lifetime and records every message
// with its level. Not for concurrent use with other captures of the same logger.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string message;
  };

  explicit LogCapture(spdlog::logger& logger);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Messages of exactly `level`.
  std::vector<std::string> messages(spdlog::level::level_enum level) const;
  // Whether any message contains `text`.
  bool contains(std::string_view text) const;

 private:
  class Sink;
  spdlog::logger& logger_;
  spdlog::level::level_enum old_level_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace ormix::testing
