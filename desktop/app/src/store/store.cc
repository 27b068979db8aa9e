/*
 * Reads and writes the two JSON records, settings.json and device.json, in the per-user data
 * directory. Loads are forgiving: a missing, unreadable or invalid settings file yields the
 * defaults, and a bad device file yields no device. Every save goes through replaceFile, which
 * writes a temporary file, syncs it and renames it over the target. The device identity is made
 * from the kernel's random source, registered by storing a token with platform "linux", and
 * forgotten by deleting its file.
 */
#include "store/store.h"

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "api/base_urls.h"
#include "lib/os_error.h"
#include "lib/strict_json.h"

namespace corvane::app {
namespace {

constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kDeviceFile = "device.json";

std::string pathIn(const std::string& dir, std::string_view name) { return (std::filesystem::path(dir) / name).string(); }

// Returns nullopt when the file cannot be opened or a hard read error occurs; an empty file gives
// an empty string.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// Loops over short writes and retries on EINTR: a 10-byte write that returns 6 is followed by one
// of the remaining 4.
Status writeAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{osErrorText(errno)};
    done += size_t(n);
  }
  return {};
}

// A temporary file beside the target, opened exclusively with `mode` (before
// the umask, or exactly when `exactMode`). The process id and a counter keep
// concurrent writers apart; a name left by a dead process is skipped.
Result<std::pair<int, std::string>> createTemp(const std::string& dir, const char* name, mode_t mode, bool exactMode) {
  // Shared by every thread and call, so two saves within one process never build the same name.
  static std::atomic<uint64_t> counter{0};
  for (int tries = 0;; tries++) {
    // For example ".settings.json.4711.0.tmp": hidden, beside the target, and unique to this
    // process and counter value.
    std::string path = pathIn(dir, "." + std::string(name) + "." + std::to_string(::getpid()) + "." +
                                       std::to_string(counter++) + ".tmp");
    // O_EXCL refuses any existing name and O_NOFOLLOW refuses a symlink, so the file opened is
    // always newly created here.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    // Each retry takes a new counter value; after 17 attempts that all find existing names, the
    // EEXIST error is returned.
    if (fd < 0 && errno == EEXIST && tries < 16) continue;
    if (fd < 0) return Error{osErrorText(errno)};
    // The umask may have taken owner bits away; set them before any byte is written.
    if (exactMode && ::fchmod(fd, mode) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Error{osErrorText(err)};
    }
    return std::pair{fd, path};
  }
}

// Replaces dir/name whole: written to a temporary file in the same directory,
// flushed to disk and renamed over the old one, so a reader or a concurrent
// writer only ever sees a complete file, and one that was readable by others
// before never receives the new content.
Status replaceFile(const std::string& dir, const char* name, const std::string& content, mode_t mode,
                   bool exactMode) {
  auto temp = createTemp(dir, name, mode, exactMode);
  if (!temp) return temp.error();
  auto [fd, tempPath] = *temp;
  Status st = writeAll(fd, content);
  // Syncing before the rename means the name never points at content still unwritten on disk.
  if (st && ::fsync(fd) != 0) st = Error{osErrorText(errno)};
  // The descriptor is always closed; a close error is kept only when no earlier step had failed.
  if (::close(fd) != 0 && st) st = Error{osErrorText(errno)};
  if (st && ::rename(tempPath.c_str(), pathIn(dir, name).c_str()) != 0) st = Error{osErrorText(errno)};
  // On any failure the temporary file is removed; on success the rename has already consumed it.
  if (!st) ::unlink(tempPath.c_str());
  return st;
}

// Two-space indent; invalid UTF-8 in a string is replaced instead of making dump throw.
std::string pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

Json optionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// XDG_DATA_HOME counts only when absolute: "data" is ignored and $HOME/.local/share is used. An
// empty HOME falls back to the password database.
std::optional<std::string> dataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0]) {
    home = h;
  } else {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    // If the record does not fit the buffer the call fails, home stays empty and nullopt is
    // returned.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && found->pw_dir[0])
      home = found->pw_dir;
  }
  if (home.empty()) return std::nullopt;
  return (std::filesystem::path(home) / ".local" / "share").string();
}

}  // namespace

Settings Settings::defaults() {
  Settings s;
  s.api_base = primaryBaseAddress();
  return s;
}

Json settingsToJson(const Settings& s) {
  Json j = Json::object();
  j["lang"] = s.lang;
  j["protocol"] = s.protocol;
  j["split_ru"] = s.split_ru;
  j["api_base"] = s.api_base;
  j["location"] = s.location;
  j["kill_switch"] = s.kill_switch;
  return j;
}

namespace {

// Starts from the defaults so api_base falls back to the primary address. lang and kill_switch are
// reset so their absence reads as "" and false, while the other four members are required.
Result<Settings> readSettings(const JsonDocument& doc) {
  Settings s = Settings::defaults();
  RecordReader r(doc, doc.root, "Settings");
  s.lang.clear();
  r.optionalString("lang", s.lang, false);
  r.requireString("protocol", s.protocol);
  r.requireBool("split_ru", s.split_ru);
  r.requireString("api_base", s.api_base);
  r.requireString("location", s.location);
  s.kill_switch = false;
  r.optionalBool("kill_switch", s.kill_switch);
  // Whatever the reader recorded is returned as the error; otherwise the filled record.
  if (auto st = r.status(); !st) return st.error();
  return s;
}

}  // namespace

Result<Settings> settingsFromText(std::string_view text) {
  if (!isValidUtf8(text)) return Error{"stream did not contain valid UTF-8"};
  auto doc = parseStrictJson(text);
  if (!doc) return doc.error();
  return readSettings(*doc);
}

Result<Settings> settingsFromJson(const Json& value) {
  // Re-serialized so a value from the page goes through the same strict reader as a file;
  // positions are turned off because this text was never the caller's.
  auto doc = parseStrictJson(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!doc) return doc.error();
  doc->positions = false;
  return readSettings(*doc);
}

Json deviceToJson(const Device& d) {
  Json j = Json::object();
  j["device_id"] = d.device_id;
  j["token"] = optionalText(d.token);
  j["platform"] = optionalText(d.platform);
  return j;
}

Result<Device> deviceFromText(std::string_view text) {
  if (!isValidUtf8(text)) return Error{"stream did not contain valid UTF-8"};
  auto doc = parseStrictJson(text);
  if (!doc) return doc.error();
  Device d;
  RecordReader r(*doc, doc->root, "Device");
  r.requireString("device_id", d.device_id);
  std::string v;
  // token and platform are set only when the reader reports them present; otherwise they stay
  // nullopt.
  if (r.optionalString("token", v, true)) d.token = v;
  if (r.optionalString("platform", v, true)) d.platform = v;
  if (auto st = r.status(); !st) return st.error();
  return d;
}

Result<std::string> app_data_dir(std::string_view appId) {
  auto home = dataHome();
  if (!home) return Error{"unknown path"};
  std::string dir = (std::filesystem::path(*home) / appId).string();
  std::error_code ec;
  // Creating an existing directory is not an error; only a real failure is reported, as the OS
  // error text.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error{osErrorText(ec.value())};
  return dir;
}

Settings load_settings(const std::string& dir) {
  auto text = readFile(pathIn(dir, kSettingsFile));
  if (!text) return Settings::defaults();
  auto s = settingsFromText(*text);
  // Never fails: any problem yields the defaults, so a broken file is replaced on the next save.
  return s ? *s : Settings::defaults();
}

Status save_settings(const std::string& dir, const Settings& s) {
  // 0666 before the umask, unlike the device file, whose mode is exact.
  return replaceFile(dir, kSettingsFile, pretty(settingsToJson(s)), 0666, false);
}

std::optional<Device> load_device(const std::string& dir) {
  auto text = readFile(pathIn(dir, kDeviceFile));
  if (!text) return std::nullopt;
  auto d = deviceFromText(*text);
  if (!d) return std::nullopt;
  return *d;
}

Status save_device(const std::string& dir, const Device& d) {
  // Owner-only from its creation, whatever the umask or the old file's bits.
  return replaceFile(dir, kDeviceFile, pretty(deviceToJson(d)), 0600, true);
}

// Fills 16 bytes from getrandom, retrying short reads and EINTR, then prints them as a UUID.
Result<std::string> newDeviceId() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"random source: " + osErrorText(errno)};
    got += size_t(n);
  }
  // Sets the high nibble of byte 6 to 4, the UUID version.
  b[6] = (b[6] & 0x0F) | 0x40;
  // Sets the top two bits of byte 8 to 10, the UUID variant.
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char kHex[] = "0123456789abcdef";
  std::string id = "desktop-";
  for (int i = 0; i < 16; i++) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits: 36 characters after
    // "desktop-", 44 in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0F];
  }
  return id;
}

Result<Device> ensure_device(const std::string& dir) {
  if (auto d = load_device(dir)) return *d;
  auto id = newDeviceId();
  if (!id) return id.error();
  Device d{*id, std::nullopt, std::nullopt};
  (void)save_device(dir, d);
  return d;
}

// True for a device without a token or whose platform is not "linux", including an unset platform.
bool needs_registration(const Device& d) { return !d.token || d.platform != "linux"; }

Result<Device> record_registration(const std::string& dir, Device d, std::string token) {
  d.token = std::move(token);
  d.platform = "linux";
  if (auto st = save_device(dir, d); !st) return st.error();
  return d;
}

Status reset_device(const std::string& dir) {
  // A file that is already gone counts as success, so resetting twice is harmless.
  if (::unlink(pathIn(dir, kDeviceFile).c_str()) != 0 && errno != ENOENT) return Error{osErrorText(errno)};
  return {};
}

}  // namespace corvane::app
