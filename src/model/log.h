// The process-wide logging facade: one spdlog logger per target, a shared back end writing to
// standard error, and the level filter read from the ORMIX_LOG environment variable.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace ormix::log {

inline constexpr std::string_view kPluginTarget = "obackend_influxdb";
inline constexpr std::string_view kTimerTarget = "ormix_collections::timer";

// Installs the back end (stderr, "[<RFC 3339 UTC time>] [<level>] [<target>] <message>") and
// reads the level filter from ORMIX_LOG ("debug", "info,obackend_influxdb=trace"; default
// info), unless a back end is installed already. Returns whether this call installed it.
// Every logger made afterwards, in this copy of the code or another one in the process (the
// plug-in's), writes through it, and it shows the hidden texts of this copy
// (model/hidden_text.h) replaced in each record's message. Never throws; safe to call from any
// thread.
bool install();

// The logger of `target`, created on first use with the installed back end's settings. The
// returned reference stays valid for the life of the process.
spdlog::logger& logger(std::string_view target);

// The plug-in's logger ("obackend_influxdb").
spdlog::logger& plugin();
// The timer's logger ("ormix_collections::timer").
spdlog::logger& timer();

}  // namespace ormix::log
