#include "lib/app_core.h"

#include <cstdlib>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "store/store.h"

namespace corvane::app {
namespace {

Result<Json> call(AppCore& core, std::string_view name) {
  std::promise<Result<Json>> done;
  core.commands().dispatch(name, Json::object(), [&](Result<Json> r) { done.set_value(std::move(r)); });
  return done.get_future().get();
}

// The product wiring: commands find the data directory under the data home
// and the application identifier, and run on the core's own workers.
TEST(AppCoreTest, ProductWiringServesCommands) {
  char tmpl[] = "/tmp/corvane-core-XXXXXX";
  std::string home = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  {
    AppCore core;
    EXPECT_EQ(*call(core, "service_start"), Json(false));
    EXPECT_EQ(*call(core, "get_settings"), settingsToJson(Settings::defaults()));
    EXPECT_TRUE(std::filesystem::is_directory(home + "/" CORVANE_APP_ID));
  }
  unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace corvane::app
