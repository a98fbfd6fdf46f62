// Logging back end set-up and the per-target loggers.
#include "model/log.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <cstdio>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "model/hidden_text.h"

namespace ormix::log {
namespace {

constexpr const char* kPattern = "[%Y-%m-%dT%H:%M:%S.%fZ] [%l] [%n] %v";
// The registry entry that marks an installed back end, shared by every copy of this code in
// the process (the host's and the plug-in's) because spdlog's registry lives in libspdlog.
constexpr const char* kMarker = "ormix::log";

std::mutex& create_mutex() {
  static std::mutex m;
  return m;
}

// The installed back end's one sink, which every logger made after it writes through (the
// plug-in's too, through spdlog's registry): each record's message with the process's hidden
// texts (model/hidden_text.h) replaced (its head, the time, level and target, as it is),
// formatted, written to standard error and flushed.
class Backend final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    if (has_hidden_texts()) {
      const std::string shown = redact(std::string_view(msg.payload.data(), msg.payload.size()));
      spdlog::details::log_msg hidden = msg;
      hidden.payload = shown;
      formatter_->format(hidden, formatted);
    } else {
      formatter_->format(msg, formatted);
    }
    std::fwrite(formatted.data(), 1, formatted.size(), stderr);
    std::fflush(stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

// A logger named `name` on the installed back end's sink, else on a standard error sink of its
// own.
std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
  std::vector<spdlog::sink_ptr> sinks;
  if (auto marker = spdlog::get(kMarker)) {
    sinks = marker->sinks();
  } else {
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  logger->set_pattern(kPattern, spdlog::pattern_time_type::utc);
  return logger;
}

}  // namespace

bool install() {
  try {
    std::lock_guard lock(create_mutex());
    if (spdlog::get(kMarker)) return false;
    spdlog::set_pattern(kPattern, spdlog::pattern_time_type::utc);
    spdlog::set_level(spdlog::level::info);
    auto marker = std::make_shared<spdlog::logger>(kMarker, std::make_shared<Backend>());
    marker->set_pattern(kPattern, spdlog::pattern_time_type::utc);
    spdlog::register_logger(marker);
    // Levels from the environment apply to the loggers made from now on, by name.
    if (const char* levels = std::getenv("ORMIX_LOG"); levels && *levels) {
      spdlog::cfg::helpers::load_levels(levels);
    }
    return true;
  } catch (...) {
    return false;
  }
}

spdlog::logger& logger(std::string_view target) {
  std::string name(target);
  std::lock_guard lock(create_mutex());
  if (auto existing = spdlog::get(name)) return *existing;
  auto made = make_logger(name);
  // initialize_logger applies the levels that the registry holds for this name; the line
  // layout is ours whether or not the back end was installed first.
  spdlog::initialize_logger(made);
  made->set_pattern(kPattern, spdlog::pattern_time_type::utc);
  return *made;
}

spdlog::logger& plugin() {
  static spdlog::logger& l = logger(kPluginTarget);
  return l;
}

spdlog::logger& timer() {
  static spdlog::logger& l = logger(kTimerTarget);
  return l;
}

}  // namespace ormix::log
