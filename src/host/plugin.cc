// dlopen-based plug-in loading.
#include "host/plugin.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include <fmt/ranges.h>

#include "model/log.h"

namespace ormix::host {

Result<std::shared_ptr<Plugin>> Plugin::load(const std::string& path) {
  // Load the library
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail("Cannot load the plug-in {}: {}", path, why ? why : "unknown reason");
  }

  // Find its entry point
  dlerror();
  void* symbol = dlsym(handle, kCreateVolumeSymbol);
  if (symbol == nullptr) {
    const char* why = dlerror();
    std::string reason = why ? why : "the symbol is null";
    dlclose(handle);
    return fail("The plug-in {} does not export `{}`: {}", path, kCreateVolumeSymbol, reason);
  }
  auto create = reinterpret_cast<CreateVolumeFn>(symbol);
  log::logger("ormix_host").debug("Loaded the plug-in {}", path);
  return std::shared_ptr<Plugin>(new Plugin(path, handle, create));
}

Plugin::~Plugin() { dlclose(handle_); }

Result<std::unique_ptr<Volume>> Plugin::create_volume(VolumeConfig config) const {
  try {
    return create_(std::move(config));
  } catch (const std::exception& e) {
    return fail("The plug-in {} failed to create a volume: {}", path_, e.what());
  } catch (...) {
    return fail("The plug-in {} failed to create a volume", path_);
  }
}

std::vector<std::string> plugin_candidates(const std::filesystem::path& exe,
                                           const std::string& installed, const std::string& built,
                                           bool from_build_tree) {
  std::vector<std::string> candidates;
  if (exe.empty()) return candidates;
  const std::filesystem::path folder = exe.parent_path();
  candidates.push_back((folder / installed).lexically_normal().string());
  if (from_build_tree && !built.empty()) {
    candidates.push_back((folder / built).lexically_normal().string());
  }
  candidates.push_back((folder / kPluginFileName).string());
  return candidates;
}

bool is_build_tree_program(const std::filesystem::path& exe) {
  if (exe.empty() || !exe.has_filename()) return false;
  std::filesystem::path target = exe.parent_path() / "CMakeFiles";
  target /= exe.filename().string() + ".dir";
  std::error_code ec;
  return std::filesystem::is_directory(target, ec);
}

Result<std::string> find_plugin(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return fail("Found no plug-in library: tried {}; name one with --plugin PATH, \"plugin\" in "
              "the configuration or $ORMIX_PLUGIN",
              fmt::join(candidates, ", "));
}

Result<std::string> default_plugin_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe.clear();
  return find_plugin(plugin_candidates(exe, ORMIX_HOST_INSTALLED_PLUGIN, ORMIX_HOST_BUILT_PLUGIN,
                                       is_build_tree_program(exe)));
}

}  // namespace ormix::host
