// Logging back end set-up and the per-target loggers.
#include "model/log.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>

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

std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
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
    auto marker = make_logger(kMarker);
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
