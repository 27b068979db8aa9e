// Feeds arbitrary bytes to the readers of what the application takes in from
// outside its own code: daemon reply lines and the two files on disk. None
// may crash, and whatever the strict reader accepts must be JSON by any
// other reader too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/daemon_client.h"
#include "lib/strict_json.h"
#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvane::app::parseDaemonResponse(text);
  (void)corvane::app::settingsFromText(text);
  (void)corvane::app::deviceFromText(text);
  if (corvane::app::isValidUtf8(text) && corvane::app::parseStrictJson(text) &&
      !nlohmann::json::accept(text.begin(), text.end()))
    std::abort();
  return 0;
}
