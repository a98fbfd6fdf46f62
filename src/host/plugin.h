// Loading the storage plug-in: a shared library exporting create_volume.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/config.h"
#include "model/error.h"
#include "model/plugin_api.h"

namespace ormix::host {

// The file name of the plug-in library, as the loader's search path finds it.
inline constexpr const char* kPluginFileName = "libobackend_influxdb.so";

// A loaded plug-in library. The library stays loaded while this object lives and is unloaded
// when it is destroyed, so whoever holds volumes or storages made by it destroys them first
// (keep a shared_ptr to the Plugin beside them). Thread-safe.
class Plugin {
 public:
  // Loads the library at `path` (a name without `/` is searched on the loader's path) and finds
  // its create_volume. Fails, naming the path and the loader's reason, when the library cannot
  // be loaded or does not export create_volume.
  static Result<std::shared_ptr<Plugin>> load(const std::string& path);

  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& path() const { return path_; }

  // The library's version text, from its version note (model/plugin_api.h); none when it has
  // no such note.
  std::optional<std::string> version() const;

  // Calls the library's create_volume, which blocks the calling thread while it talks to the
  // server: call it from a plain thread, not from an executor's.
  Result<std::unique_ptr<Volume>> create_volume(VolumeConfig config) const;

 private:
  Plugin(std::string path, void* handle, CreateVolumeFn create)
      : path_(std::move(path)), handle_(handle), create_(create) {}

  std::string path_;
  void* handle_;
  CreateVolumeFn create_;
};

// Where the plug-in to load when none is configured may sit, in the order they are tried: the
// installed one (`installed`, a path relative to the folder of the running executable `exe`, as
// `cmake --install` lays it out under any prefix or DESTDIR), the library of the build tree
// (`built`, relative to the same folder), only when `from_build_tree` and `built` is not
// empty, and the one beside the executable.
std::vector<std::string> plugin_candidates(const std::filesystem::path& exe,
                                           const std::string& installed, const std::string& built,
                                           bool from_build_tree);

// Whether `exe` is a program in the build tree folder that made it: that folder holds CMake's
// folder of the program's target, CMakeFiles/<file name>.dir, which no install makes.
bool is_build_tree_program(const std::filesystem::path& exe);

// The first of `candidates` that exists. Fails, naming every path tried, when none does.
Result<std::string> find_plugin(const std::vector<std::string>& candidates);

// The plug-in to load when none is configured: find_plugin over the plugin_candidates of this
// program.
Result<std::string> default_plugin_path();

}  // namespace ormix::host
