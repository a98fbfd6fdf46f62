// The built plug-in library, loaded the way the host loads it.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "model/plugin_api.h"
#include "testing/server.h"

namespace ormix {
namespace {

// Loads the plug-in with dlopen, looks up its creation function by symbol name, and checks through
// that pointer one volume that is created and one that is refused.
TEST(PluginServerTest, CreateVolumeThroughDlopen) {
  ORMIX_REQUIRE_SERVER(server, testing::auth_server);
  // RTLD_NOW resolves every undefined symbol here, so a missing one fails the load instead of a
  // later call.
  void* lib = dlopen(testing::plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto create = reinterpret_cast<CreateVolumeFn>(dlsym(lib, kCreateVolumeSymbol));
  ASSERT_NE(create, nullptr) << dlerror();
  {
    // This scope destroys the volume and both results before dlclose, as their destructors may run
    // code from the library.
    Json props = {
        {"url", server.url},
        {"private", {{"username", server.admin_user}, {"password", server.admin_password}}}};
    auto volume = create(
        VolumeConfig{"influxdb", std::nullopt, std::vector<std::string>{"/p"}, false, props});
    ASSERT_TRUE(volume.has_value()) << volume.error().to_string();
    Json form = (*volume)->get_admin_status();
    EXPECT_EQ(form["url"], server.url);
    EXPECT_EQ(form["__path__"], Json::array({"/p"}));
    EXPECT_FALSE(form.contains("private"));
    // Searches the whole serialized form, so the password is caught under whatever key it appears.
    EXPECT_EQ(form.dump().find(server.admin_password), std::string::npos);

    auto bad = create(VolumeConfig{"influxdb", std::nullopt, std::nullopt, false, Json::object()});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(),
              "Mandatory property `url` for InfluxDb Backend must be a string");
  }
  EXPECT_EQ(dlclose(lib), 0);
}

}  // namespace
}  // namespace ormix
