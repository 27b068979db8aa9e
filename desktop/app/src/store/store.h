// The user's settings and the installation's device identity: two small JSON
// files in the per-user data directory, read afresh by every command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace corvane::app {

struct Settings {
  std::string lang;              // interface language; "" follows the system language
  std::string protocol = "auto"; // "auto", "vless" or "hysteria2" (not checked here)
  bool split_ru = true;          // Russian sites bypass the tunnel
  std::string api_base;          // backend base address as typed; default: the primary one
  std::string location = "auto"; // location identifier or "auto"
  bool kill_switch = false;      // arm the daemon's kill switch when connecting

  static Settings defaults();
  bool operator==(const Settings&) const = default;
};

struct Device {
  std::string device_id;               // "desktop-" and a version-4 UUID
  std::optional<std::string> token;    // bearer token from registration
  std::optional<std::string> platform; // platform the token was obtained for

  bool operator==(const Device&) const = default;
};

// The two records as JSON objects in field order (the files' and the
// commands' shape), and strict reads of them: a missing required member, a
// wrong type, a repeated member or trailing text is an error.
Json settingsToJson(const Settings& s);
Result<Settings> settingsFromText(std::string_view text);
// The same rules for a value handed over by the page (messages without positions).
Result<Settings> settingsFromJson(const Json& value);
Json deviceToJson(const Device& d);
Result<Device> deviceFromText(std::string_view text);

// The data home (XDG_DATA_HOME when absolute, else ~/.local/share) joined
// with appId, created with its parents.
Result<std::string> app_data_dir(std::string_view appId);

Settings load_settings(const std::string& dir);
Status save_settings(const std::string& dir, const Settings& s);
std::optional<Device> load_device(const std::string& dir);
Status save_device(const std::string& dir, const Device& d);
// The stored identity, or a new one saved at once (a failed save is ignored).
// Fails only when the system's random source cannot deliver.
Result<Device> ensure_device(const std::string& dir);
bool needs_registration(const Device& d);
Result<Device> record_registration(const std::string& dir, Device d, std::string token);
Status reset_device(const std::string& dir);

// "desktop-" followed by a random version-4 UUID in lower-case hex.
Result<std::string> newDeviceId();

}  // namespace corvane::app
