/*
 * Exercises Commands through name-based dispatch, wired to a FakeBackend, a FakeDaemon that
 * answers each method with a canned reply, a ThreadPool, a Conn slot and a data-directory supplier
 * over a temporary directory. Each call waits on a promise until the command's callback delivers
 * its result. The tests check the result alongside the files left behind (settings, device.json),
 * the recorded backend calls, the sequence of daemon requests and the location/protocol pair held
 * in the Conn slot. They cover argument checking, the register-fetch-start path of a connect,
 * token renewal, kill-switch blocking, behaviour with the daemon down, and status staying
 * answerable while a connect blocks.
 */
#include "lib/commands.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "fake_backend.h"
#include "fake_daemon_link.h"
#include "api/base_urls.h"
#include "store/store.h"

namespace corvane::app {
namespace {

using testing::echoGrant;
using testing::FakeBackend;
using testing::FakeDaemon;

// Canned daemon replies: a stopped status, and a running state used as the start reply.
constexpr const char* kStopped = R"({"id":1,"ok":true,"status":{"state":"stopped","version":"v"}})";
constexpr const char* kRunning = R"({"id":1,"ok":true,"status":{"state":"running","uptime_sec":3}})";

class CommandsTest : public ::testing::Test {
 protected:
  // commands_ is built before the body sets dir_, which works because the supplier reads dir_
  // through this only when a command runs.
  CommandsTest() : commands_({backend_, daemon_, pool_, conn_, [this] { return dataDir(); }}) {
    char tmpl[] = "/tmp/corvane-cmd-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // By default every config request echoes its job, and registration yields the token "tok-new".
    backend_.onConfig = [](const std::string&, const ConfigRequest& r) { return ConfigResult(echoGrant(r)); };
    backend_.onRegister = [](const std::string&) { return Result<std::string>("tok-new"); };
    daemon_.replies["status"] = kStopped;
    daemon_.replies["start"] = kRunning;
  }
  ~CommandsTest() override { std::filesystem::remove_all(dir_); }

  Result<std::string> dataDir() {
    // A non-empty dataDirError_ makes the supplier fail, and commands that need the directory
    // reject with this text.
    if (!dataDirError_.empty()) return Error{dataDirError_};
    return dir_;
  }

  // Blocks the test thread until the callback fires, which may happen on a pool worker.
  Result<Json> call(std::string_view name, const Json& args = Json::object()) {
    std::promise<Result<Json>> done;
    commands_.dispatch(name, args, [&](Result<Json> r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }

  // Writes the settings file directly, bypassing set_settings.
  void settings(const std::string& protocol, const std::string& location, bool killSwitch = false) {
    Settings s = Settings::defaults();
    s.protocol = protocol;
    s.location = location;
    s.kill_switch = killSwitch;
    ASSERT_TRUE(save_settings(dir_, s));
  }

  // Stores an already registered identity with the fixed id "desktop-fixed".
  void device(const char* token) { ASSERT_TRUE(save_device(dir_, Device{"desktop-fixed", token, "linux"})); }

  // Flattens a result to its JSON dump, or to "rejected: " plus the error text.
  std::string text(const Result<Json>& r) { return r ? r->dump() : "rejected: " + r.error().text; }

  FakeBackend backend_;
  FakeDaemon daemon_;
  ThreadPool pool_;
  Conn conn_;
  Commands commands_;
  std::string dir_;
  std::string dataDirError_;
};

TEST_F(CommandsTest, DispatcherChecksNamesAndArguments) {
  // Port 70000 exceeds the u16 maximum of 65535 and is refused as a value; the string "443" is
  // refused as a type, not converted.
  struct Case {
    const char* command;
    Json args;
    std::string want;
  } cases[] = {
      {"nope", Json::object(), "rejected: command nope not found"},
      {"set_settings", Json::object(), "rejected: command set_settings missing required key settings"},
      {"set_settings", Json{{"settings", {{"lang", "en"}}}},
       "rejected: invalid args `settings` for command `set_settings`: missing field `protocol`"},
      {"set_settings", Json{{"settings", 3}},
       "rejected: invalid args `settings` for command `set_settings`: invalid type: integer `3`, expected struct Settings"},
      {"tcp_ping", Json{{"port", 1}}, "rejected: command tcp_ping missing required key host"},
      {"tcp_ping", Json{{"host", 5}, {"port", 1}},
       "rejected: invalid args `host` for command `tcp_ping`: invalid type: integer `5`, expected a string"},
      {"tcp_ping", Json{{"host", "h"}, {"port", 70000}},
       "rejected: invalid args `port` for command `tcp_ping`: invalid value: integer `70000`, expected u16"},
      {"tcp_ping", Json{{"host", "h"}, {"port", "443"}},
       "rejected: invalid args `port` for command `tcp_ping`: invalid type: string \"443\", expected u16"},
      {"service_start", Json::object(), "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(call(c.command, c.args)), c.want) << c.command << " " << c.args;
  // Exactly ten command names are registered.
  EXPECT_EQ(Commands::names().size(), 10u);
}

TEST_F(CommandsTest, SettingsAreStoredAsGiven) {
  Json got = *call("get_settings");
  EXPECT_EQ(got, settingsToJson(Settings::defaults()));
  // The padded api_base and the unknown location are stored as given, with no trimming or
  // checking.
  Json mine = R"({"lang":"ru","protocol":"hysteria2","split_ru":false,"api_base":" https://x/ ",
                  "location":"nowhere","kill_switch":true})"_json;
  // Re-parsing the dump fixes key order, so the reply can be compared as text with the settings
  // round trip.
  Json ordered = Json::parse(mine.dump());
  EXPECT_EQ(call("set_settings", {{"settings", ordered}})->dump(), settingsToJson(*settingsFromJson(ordered)).dump());
  EXPECT_EQ((*call("get_settings"))["location"], "nowhere");
  EXPECT_EQ((*call("get_settings"))["api_base"], " https://x/ ");

  dataDirError_ = "unknown path";
  // Each of these reads the data directory first and rejects with the supplier's error.
  for (const char* cmd : {"get_settings", "get_locations", "vpn_connect", "reset_device"})
    EXPECT_EQ(text(call(cmd)), "rejected: unknown path") << cmd;
}

TEST_F(CommandsTest, ConnectWithAFixedProtocolRegistersAndStartsOneConfig) {
  settings("vless", "de");
  // The grant claims four variants, but a fixed protocol starts only one config.
  backend_.onConfig = [](const std::string&, const ConfigRequest& r) { return ConfigResult(echoGrant(r, 4)); };
  Json status = *call("vpn_connect");
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["location"], "de");
  EXPECT_EQ(status["protocol"], "vless");

  auto stored = load_device(dir_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token, "tok-new");
  // With no stored device, a fresh id is registered at the primary base address first, and its new
  // token is used for the config.
  EXPECT_EQ(backend_.calls(), (std::vector<std::string>{"register " + stored->device_id + " at " + primaryBaseAddress(),
                                                        "config de/vless/0 with tok-new"}));
  auto sent = daemon_.requests();
  // Status is asked before start.
  ASSERT_EQ(daemon_.methods(), (std::vector<std::string>{"status", "start"}));
  // The start request is compact with sorted keys, and carries no kill_switch key when the kill
  // switch is off.
  EXPECT_EQ(sent[1].dump(), R"({"config":{"job":"de/vless/0"},"id":1,"method":"start"})");
  // A successful start records the pair in the slot.
  EXPECT_EQ(conn_.get()->location, "de");
}

// The location list is fetched alongside the main configuration: it is only
// handed out once the main request has arrived, which a connect that fetched
// one after the other would wait for in vain (and start without nl).
TEST_F(CommandsTest, AutoConnectStartsCandidatesAndTakesThePairFromTheActiveLabel) {
  settings("auto", "auto", true);
  device("tok");
  std::mutex mu;
  std::condition_variable cv;
  int mains = 0, lists = 0;
  backend_.onConfig = [&](const std::string&, const ConfigRequest& r) {
    std::lock_guard lock(mu);
    if (r.location == "auto" && r.protocol == "vless") mains++;
    cv.notify_all();
    return ConfigResult(echoGrant(r));
  };
  backend_.onLocations = [&] {
    std::unique_lock lock(mu);
    int mine = ++lists;
    // The list is released only once at least as many main requests as list requests have arrived.
    // A connect fetching them one after the other would wait five seconds here and get the error
    // "sequential".
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return mains >= mine; })) return Result<Json>(Error{"sequential"});
    return Result<Json>(R"([{"id":"auto"},{"id":"nl"}])"_json);
  };
  // An active label "nl|hysteria2|0" splits into its pair. An empty one gives auto/vless, and an
  // unsplittable one gives the settings' auto/auto.
  struct Case {
    std::string startReply;
    const char* location;
    const char* protocol;
  } cases[] = {
      {R"({"ok":true,"status":{"state":"running","fallback":{"active":"nl|hysteria2|0"}}})", "nl", "hysteria2"},
      {R"({"ok":true,"status":{"state":"running","fallback":{"active":""}}})", "auto", "vless"},
      {R"({"ok":true,"status":{"state":"running","fallback":{"active":"odd-label"}}})", "auto", "auto"},
  };
  for (const auto& c : cases) {
    daemon_.replies["start"] = c.startReply;
    Json status = *call("vpn_connect");
    EXPECT_EQ(status["location"], c.location) << c.startReply;
    EXPECT_EQ(status["protocol"], c.protocol) << c.startReply;
  }
  // Index 1 is the first connect's start; index 0 is its status.
  SortedJson start = daemon_.requests()[1];
  EXPECT_EQ(start["kill_switch"], true);
  // Candidate starts carry a 7000 ms probe timeout.
  EXPECT_EQ(start["probe"].dump(), R"({"timeout_ms":7000})");
  std::vector<std::string> labels;
  for (const auto& c : start["candidates"]) labels.push_back(c["label"]);
  // The list [auto, nl] leaves only nl as an extra; the main echo claims one variant, so no
  // variant jobs follow.
  EXPECT_EQ(labels, (std::vector<std::string>{"auto|vless|0", "auto|hysteria2|0", "nl|vless|0", "nl|hysteria2|0"}));
  auto calls = backend_.calls();
  // Each of the three connects fetches the list once.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "locations at " + primaryBaseAddress()), 3);
}

TEST_F(CommandsTest, BlockingKillSwitchStopsConnectBeforeTheDeviceOrBackend) {
  settings("vless", "de");
  // A "blocking" kill switch in the status makes connect reject before any device file is written
  // or the backend is called.
  daemon_.replies["status"] = R"({"ok":true,"status":{"state":"stopped","kill_switch":"blocking"}})";
  EXPECT_EQ(text(call("vpn_connect")), "rejected: code:blocked");
  EXPECT_TRUE(backend_.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/device.json"));

  daemon_.replies["unblock"] = kStopped;
  ASSERT_TRUE(call("vpn_unblock"));
  daemon_.replies["status"] = kStopped;
  EXPECT_TRUE(call("vpn_connect"));
}

TEST_F(CommandsTest, RevokedTokenIsRenewedOnceAndRetried) {
  settings("vless", "de");
  device("old");
  backend_.onConfig = [](const std::string& token, const ConfigRequest& r) {
    // The stored token "old" is refused, which triggers one re-registration.
    if (token == "old") return ConfigResult(ConfigError::Unauthorized());
    return ConfigResult(echoGrant(r));
  };
  ASSERT_TRUE(call("vpn_connect"));
  // Re-registration reuses the stored device id rather than making a new one.
  EXPECT_EQ(backend_.calls(),
            (std::vector<std::string>{"config de/vless/0 with old", "register desktop-fixed at " + primaryBaseAddress(),
                                      "config de/vless/0 with tok-new"}));
  EXPECT_EQ(load_device(dir_)->token, "tok-new");

  backend_.onConfig = [](const std::string&, const ConfigRequest&) { return ConfigResult(ConfigError::Unauthorized()); };
  // A second Unauthorized after renewal is not retried again.
  EXPECT_EQ(text(call("vpn_connect")), "rejected: API 401: unauthorized");
}

TEST_F(CommandsTest, ConnectFailuresAndRefusals) {
  settings("hysteria2", "fi");
  // Registration fails, so no start is sent; the device id was saved before the attempt, as the
  // next lines read it.
  backend_.onRegister = [](const std::string&) { return Result<std::string>(Error{"code:api_unreachable"}); };
  EXPECT_EQ(text(call("vpn_connect")), "rejected: code:api_unreachable");
  EXPECT_EQ(daemon_.methods(), std::vector<std::string>{"status"}) << "no start was sent";
  std::string firstId = load_device(dir_)->device_id;

  // The daemon is down: the connect still registers and fetches, then fails at the start.
  backend_.onRegister = [](const std::string&) { return Result<std::string>("tok"); };
  // With no replies, every daemon call fails with downText.
  daemon_.replies.clear();
  // The slot is preset to show that a failing connect leaves it untouched.
  conn_.set({"old", "pair"});
  EXPECT_EQ(text(call("vpn_connect")), "rejected: " + daemon_.downText);
  EXPECT_EQ(load_device(dir_)->device_id, firstId) << "the identity made before is kept";
  EXPECT_EQ(conn_.get()->location, "old");

  // A refused start resolves, carries the daemon's message and keeps the slot.
  daemon_.replies["status"] = kStopped;
  // A refused start resolves rather than rejects, carrying the daemon's error in the status.
  daemon_.replies["start"] = R"({"ok":false,"error":"kill switch: no node address found in the config","status":{"state":"stopped"}})";
  Json status = *call("vpn_connect");
  EXPECT_EQ(status["error"], "kill switch: no node address found in the config");
  EXPECT_EQ(conn_.get()->location, "old");
}

TEST_F(CommandsTest, DisconnectAndResetClearTheSlotEvenWithTheDaemonDown) {
  daemon_.replies.clear();
  device("tok");
  conn_.set({"de", "vless"});
  // Unblock with the daemon down resolves with daemon_reachable false instead of rejecting.
  Json status = *call("vpn_unblock");
  EXPECT_EQ(status["daemon_reachable"], false);
  EXPECT_TRUE(conn_.get()) << "unblock leaves the slot alone";

  // Disconnect resolves as stopped, carries the failure text and clears the slot.
  status = *call("vpn_disconnect");
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_EQ(status["error"], daemon_.downText);
  EXPECT_FALSE(conn_.get());

  conn_.set({"de", "vless"});
  // Reset resolves with null, clears the slot and deletes device.json, and sends a stop like
  // disconnect does.
  EXPECT_EQ(text(call("reset_device")), "null");
  EXPECT_FALSE(conn_.get());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/device.json"));
  EXPECT_EQ(daemon_.methods(), (std::vector<std::string>{"unblock", "stop", "stop"}));
}

TEST_F(CommandsTest, StatusIsAnsweredWhileAConnectWaits) {
  settings("vless", "de");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> registering;
  // Signals that the connect is inside registration, then blocks it until release.
  backend_.onRegister = [&](const std::string&) {
    registering.set_value();
    released.wait();
    return Result<std::string>("tok");
  };
  std::promise<Result<Json>> connected;
  // Dispatched directly, because call would block this thread until the connect finished.
  commands_.dispatch("vpn_connect", Json::object(), [&](Result<Json> r) { connected.set_value(std::move(r)); });
  registering.get_future().wait();
  // Answered while the connect's worker is still blocked; if status queued behind the connect,
  // this would never return.
  EXPECT_EQ((*call("vpn_status"))["state"], "stopped");
  release.set_value();
  EXPECT_TRUE(connected.get_future().get());
}

}  // namespace
}  // namespace corvane::app
