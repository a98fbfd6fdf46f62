// The library's one exported function.
#include "plugin/runtime.h"
#include "plugin/volume.h"

extern "C" __attribute__((visibility("default"))) ormix::Result<std::unique_ptr<ormix::Volume>>
create_volume(ormix::VolumeConfig config) noexcept {
  try {
    // Without a thread on the runtime, no operation of the volume could ever complete
    if (auto running = ormix::plugin::Runtime::instance().check_running(); !running) {
      return forward_error(running);
    }
    return ormix::plugin::create_volume(std::move(config));
  } catch (...) {
    return ormix::fail("InfluxDb volume creation failed unexpectedly");
  }
}

namespace {
// The exported function has exactly the signature that the host looks up.
[[maybe_unused]] constexpr ormix::CreateVolumeFn kCreateVolumeMatchesHost = &create_volume;
}  // namespace
