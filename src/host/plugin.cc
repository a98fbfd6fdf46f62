// dlopen-based plug-in loading.
#include "host/plugin.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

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

std::string default_plugin_path() {
  std::error_code ec;
#ifdef ORMIX_HOST_BUILT_PLUGIN
  if (std::filesystem::exists(ORMIX_HOST_BUILT_PLUGIN, ec)) return ORMIX_HOST_BUILT_PLUGIN;
#endif
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = exe.parent_path() / kPluginFileName;
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  return kPluginFileName;
}

}  // namespace ormix::host
