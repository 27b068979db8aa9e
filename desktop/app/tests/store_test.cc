/*
 * Tests the settings and device stores against files in a fresh temporary directory per test:
 * defaults when no file exists, exact indented output, all-or-nothing parsing, owner-only device
 * files under any umask, whole-file replacement under concurrent saves, registration state, and
 * how the data directory is found from the environment. StoreTest creates the directory with
 * mkdtemp in SetUp and deletes it in TearDown. Its write and read helpers give tests raw file
 * access beside the store's own API, so they can plant malformed files and check the exact bytes a
 * save produced.
 */
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "api/base_urls.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-store-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place and returns it; dir_ keeps a copy because tmpl
    // ends with SetUp.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const char* name, const std::string& text) { std::ofstream(fs::path(dir_) / name) << text; }
  std::string read(const char* name) {
    std::ifstream in(fs::path(dir_) / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

TEST_F(StoreTest, SettingsWithoutFileAreTheDefaults) {
  Settings s = load_settings(dir_);
  EXPECT_EQ(s.lang, "");
  EXPECT_EQ(s.protocol, "auto");
  EXPECT_TRUE(s.split_ru);
  EXPECT_EQ(s.api_base, primaryBaseAddress());
  EXPECT_EQ(s.location, "auto");
  EXPECT_FALSE(s.kill_switch);
  // Loading the defaults does not create settings.json.
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "settings.json"));
}

TEST_F(StoreTest, SettingsFileIsWrittenIndentedInFieldOrder) {
  // Positional order is lang, protocol, split_ru, api_base, location, kill_switch, the same order
  // the file must list its members in.
  Settings s{"ru", "vless", false, "https://x.example", "de-fra", true};
  ASSERT_TRUE(save_settings(dir_, s));
  EXPECT_EQ(read("settings.json"),
            "{\n  \"lang\": \"ru\",\n  \"protocol\": \"vless\",\n  \"split_ru\": false,\n"
            "  \"api_base\": \"https://x.example\",\n  \"location\": \"de-fra\",\n  \"kill_switch\": true\n}");
  EXPECT_EQ(load_settings(dir_), s);
}

// A file is used whole or not at all; only lang and kill_switch have their own defaults.
TEST_F(StoreTest, SettingsAreReadAllOrDefaults) {
  // These four members have no defaults of their own, so a usable file must contain every one of
  // them.
  const std::string four = R"("protocol":"vless","split_ru":false,"api_base":"https://x","location":"nl")";
  struct Case {
    const char* name;
    std::string text;
    bool usable;
  } cases[] = {
      {"lang and kill_switch missing", "{" + four + "}", true},
      {"members reordered, unknown member, spaces", "  {\"extra\":[1],\"kill_switch\":true," + four + "}\n", true},
      {"api_base missing", R"({"protocol":"vless","split_ru":false,"location":"nl"})", false},
      {"wrong type", R"({"protocol":"vless","split_ru":"no","api_base":"https://x","location":"nl"})", false},
      {"null lang", "{\"lang\":null," + four + "}", false},
      {"duplicate member", "{\"location\":\"fi\"," + four + "}", false},
      {"trailing text", "{" + four + "} x", false},
      {"not an object", "[]", false},
      {"not JSON", "lang=ru", false},
      {"invalid UTF-8", "{\"lang\":\"\xff\"," + four + "}", false},
  };
  // Every case overwrites the same file; a usable file must yield its own protocol and location,
  // with lang falling back to "".
  for (const auto& c : cases) {
    write("settings.json", c.text);
    Settings s = load_settings(dir_);
    if (c.usable) {
      EXPECT_EQ(s.protocol, "vless") << c.name;
      EXPECT_EQ(s.location, "nl") << c.name;
      EXPECT_EQ(s.lang, "") << c.name;
    } else {
      EXPECT_EQ(s, Settings::defaults()) << c.name;
    }
  }
  // The unknown member "extra" is accepted on load but does not survive a save, because only known
  // fields are written back.
  write("settings.json", "{\"extra\":1,\"kill_switch\":true," + four + "}");
  EXPECT_TRUE(load_settings(dir_).kill_switch);
  ASSERT_TRUE(save_settings(dir_, load_settings(dir_)));
  EXPECT_EQ(read("settings.json").find("extra"), std::string::npos);
}

// The token never lands in a file that others can read: not in the old
// file, however loose its bits, and not in a new one before its mode is set.
TEST_F(StoreTest, DeviceFileIsOwnerOnlyFromItsCreationWhateverTheUmask) {
  const std::string file = (fs::path(dir_) / "device.json").string();
  // Under umask 0 a plainly created file would be world-readable, and 0277 would even strip the
  // owner's write bit; expecting 0600 in each case means the store sets the mode itself rather
  // than relying on the umask.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    write("device.json", "{\"device_id\":\"desktop-old\"}");
    // Loosens the old file to 0644 so the reader opened next stands for another user who can read
    // it.
    fs::permissions(file, fs::perms(0644));
    // Someone who could read the old file keeps it open across the save.
    int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    mode_t old = umask(mask);
    Device d{"desktop-1", "tok", "linux"};
    Status saved = save_device(dir_, d);
    umask(old);
    ASSERT_TRUE(saved) << saved.error().text;
    char buf[256];
    // Reads through the descriptor opened before the save. If the save had rewritten that file in
    // place, the token would show up here; seeing the old bytes means the new content went to a
    // different file that replaced the name.
    ssize_t n = ::pread(reader, buf, sizeof buf, 0);
    ::close(reader);
    EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "{\"device_id\":\"desktop-old\"}")
        << "the token went into the file that others could open";
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read("device.json"),
              "{\n  \"device_id\": \"desktop-1\",\n  \"token\": \"tok\",\n  \"platform\": \"linux\"\n}");
    EXPECT_EQ(load_device(dir_), d);
  }
  // Only device.json is left in the directory, so no temporary file remains after any of the three
  // saves.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file is left";
}

// Saves that overlap each other and a reader: every load sees one complete
// file that some save wrote, never a mixture that falls back to the defaults.
TEST_F(StoreTest, ConcurrentSavesNeverLeaveAnUnreadableFile) {
  std::vector<Settings> variants;
  // api_base lengths of 4, 44, 84 and 124 'a's give each variant a different file size, so any
  // mixture of two saves would fail to parse or match no variant; lang, split_ru and kill_switch
  // alternate with i.
  for (int i = 0; i < 4; i++)
    variants.push_back({i % 2 ? "ru" : "", "vless", i % 2 == 0, "https://" + std::string(size_t(4 + 40 * i), 'a'),
                        "loc-" + std::to_string(i), i % 2 == 1});
  ASSERT_TRUE(save_settings(dir_, variants[0]));
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0}, failed{0};
  std::thread reader([&] {
    while (!done) {
      Settings s = load_settings(dir_);
      // Any load that matches no variant, such as the defaults returned for a torn file, counts as
      // unreadable.
      if (std::find(variants.begin(), variants.end(), s) == variants.end()) unreadable++;
    }
  });
  {
    // jthreads join when this scope ends, so all 400 saves have finished before done is set.
    std::vector<std::jthread> writers;
    for (const auto& v : variants)
      writers.emplace_back([&, v] {
        for (int i = 0; i < 100; i++)
          if (!save_settings(dir_, v)) failed++;
      });
  }
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(unreadable, 0);
  // The last file left must be one of the variants, whichever save finished last.
  EXPECT_NE(std::find(variants.begin(), variants.end(), load_settings(dir_)), variants.end());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file is left";
}

// A token is reused only with platform "linux" and a non-null token; in every case the existing
// device_id is kept.
TEST_F(StoreTest, RegistrationIsNeededWithoutALinuxToken) {
  struct Case {
    const char* text;
    bool needed;
  } cases[] = {
      {R"({"device_id":"desktop-a","token":"t","platform":"linux"})", false},
      {R"({"device_id":"desktop-a","token":"t","platform":null})", true},
      {R"({"device_id":"desktop-a","token":"t","platform":"windows"})", true},
      {R"({"device_id":"desktop-a","token":null,"platform":"linux"})", true},
      {R"({"device_id":"desktop-a"})", true},
  };
  for (const auto& c : cases) {
    write("device.json", c.text);
    auto d = ensure_device(dir_);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->device_id, "desktop-a") << c.text;
    EXPECT_EQ(needs_registration(*d), c.needed) << c.text;
  }
  // record_registration stores the new token and sets the platform to "linux", as the reload
  // shows.
  auto d = record_registration(dir_, *ensure_device(dir_), "fresh");
  ASSERT_TRUE(d);
  EXPECT_EQ(load_device(dir_), (Device{"desktop-a", "fresh", "linux"}));
}

TEST_F(StoreTest, UnusableDeviceFileIsReplacedByANewIdentity) {
  // Matches "desktop-" followed by a random (version 4) UUID: the version digit is 4 and the
  // variant digit is 8, 9, a or b.
  const std::regex uuid4("desktop-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The three texts cover a missing device_id, a device_id that is not a string, and truncated
  // JSON.
  for (const char* text : {R"({"token":"t","platform":"linux"})", R"({"device_id":5})", "{"}) {
    write("device.json", text);
    auto d = ensure_device(dir_);
    ASSERT_TRUE(d);
    EXPECT_TRUE(std::regex_match(d->device_id, uuid4)) << d->device_id;
    EXPECT_FALSE(d->token);
    EXPECT_EQ(load_device(dir_), *d) << "the new identity is saved at once";
  }
  EXPECT_NE(*newDeviceId(), *newDeviceId());
}

TEST_F(StoreTest, ResetDeviceSucceedsAlsoWithoutAFile) {
  ASSERT_TRUE(save_device(dir_, Device{"desktop-x", {}, {}}));
  write("settings.json", "{}");
  EXPECT_TRUE(reset_device(dir_));
  // A second reset finds no file and still succeeds; settings.json is left alone either way.
  EXPECT_TRUE(reset_device(dir_));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "device.json"));
  EXPECT_TRUE(fs::exists(fs::path(dir_) / "settings.json"));
}

TEST_F(StoreTest, DataDirectoryFollowsXdgDataHomeOrHome) {
  std::string xdg = dir_ + "/xdg", home = dir_ + "/home";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  EXPECT_EQ(*app_data_dir("org.test.app"), xdg + "/org.test.app");
  EXPECT_TRUE(fs::is_directory(xdg + "/org.test.app"));
  // A relative XDG_DATA_HOME is ignored, and the directory falls back to HOME/.local/share.
  setenv("XDG_DATA_HOME", "relative/path", 1);
  EXPECT_EQ(*app_data_dir("org.test.app"), home + "/.local/share/org.test.app");
  write("file", "x");
  // Pointing XDG_DATA_HOME at a regular file makes directory creation fail, and the error carries
  // the system message with its errno in the "(os error N)" form.
  setenv("XDG_DATA_HOME", (dir_ + "/file").c_str(), 1);
  auto bad = app_data_dir("org.test.app");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Not a directory (os error 20)");
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace corvane::app
