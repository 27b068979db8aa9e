/*
 * Maps each command name to its blocking work, checks arguments on the calling thread, and runs
 * the work through the executor with a wrapper that turns any error or exception into one settle
 * call. The command bodies read the data directory through CommandDeps on each call and share the
 * daemon client and the connection slot, which vpnConnect, vpnDisconnect and resetDevice update
 * and every status reply is mapped against.
 */
#include "lib/commands.h"

#include <exception>
#include <limits>

#include "lib/connect.h"
#include "lib/strict_json.h"
#include "lib/tcp_ping.h"
#include "lib/vpn_status.h"
#include "store/store.h"

namespace corvane::app {
namespace {

std::string badArgs(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

// Null both when args is not an object and when the key is absent, so either case reads as a
// missing key.
const Json* argument(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string missingKey(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

// The port argument as an unsigned 16-bit number, or the complaint.
Result<uint16_t> portArgument(const Json& v) {
  // Example: 80 passes; -1 is a signed integer and gets the value complaint; a string such as "80"
  // gets the type complaint.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<uint16_t>::max())
    return uint16_t(v.get<uint64_t>());
  if (v.is_number_integer()) return Error{"invalid value: integer `" + v.dump() + "`, expected u16"};
  return Error{"invalid type: " + describeUnexpected(v) + ", expected u16"};
}

}  // namespace

const std::vector<std::string>& Commands::names() {
  static const std::vector<std::string> kNames = {"get_settings", "set_settings",   "get_locations", "vpn_status",
                                                  "service_start", "vpn_connect",   "vpn_disconnect", "vpn_unblock",
                                                  "tcp_ping",      "reset_device"};
  return kNames;
}

void Commands::dispatch(std::string_view command, const Json& args, Settle settle) {
  // Each branch either settles an argument error at once and returns without work, or sets work;
  // only set work reaches the executor.
  std::function<Result<Json>()> work;
  if (command == "get_settings") {
    work = [this] { return getSettings(); };
  } else if (command == "set_settings") {
    const Json* s = argument(args, "settings");
    if (!s) return settle(Error{missingKey(command, "settings")});
    auto checked = settingsFromJson(*s);
    if (!checked) return settle(Error{badArgs(command, "settings", checked.error().text)});
    // The checked settings are copied into the task, so it does not depend on args after dispatch
    // returns.
    work = [this, value = *checked] { return setSettings(value); };
  } else if (command == "get_locations") {
    work = [this] { return getLocations(); };
  } else if (command == "vpn_status") {
    work = [this] { return vpnStatus(); };
  } else if (command == "service_start") {
    work = [] { return Result<Json>(false); };
  } else if (command == "vpn_connect") {
    work = [this] { return vpnConnect(); };
  } else if (command == "vpn_disconnect") {
    work = [this] { return vpnDisconnect(); };
  } else if (command == "vpn_unblock") {
    work = [this] { return vpnUnblock(); };
  } else if (command == "tcp_ping") {
    const Json* host = argument(args, "host");
    const Json* port = argument(args, "port");
    if (!host) return settle(Error{missingKey(command, "host")});
    if (!host->is_string())
      return settle(Error{badArgs(command, "host", "invalid type: " + describeUnexpected(*host) + ", expected a string")});
    if (!port) return settle(Error{missingKey(command, "port")});
    auto p = portArgument(*port);
    if (!p) return settle(Error{badArgs(command, "port", p.error().text)});
    // Host and port are captured by value; a ping that yields no time answers null.
    work = [h = host->get<std::string>(), p = *p] {
      auto ms = tcp_ping(h, p);
      return Result<Json>(ms ? Json(*ms) : Json(nullptr));
    };
  } else if (command == "reset_device") {
    work = [this] { return resetDevice(); };
  } else {
    return settle(Error{"command " + std::string(command) + " not found"});
  }

  auto task = [work = std::move(work), settle] {
    // The default stays when work throws something that is not a std::exception, so settle still
    // runs once with an error.
    Result<Json> result = Error{"task failed"};
    try {
      result = work();
    } catch (const std::exception& e) {
      result = Error{std::string("task failed: ") + e.what()};
    } catch (...) {
    }
    settle(std::move(result));
  };
  try {
    // If submit throws, the error is settled here instead.
    d_.executor.submit(std::move(task));
  } catch (const std::exception& e) {
    settle(Error{std::string("task failed: ") + e.what()});
  }
}

Result<Json> Commands::getSettings() {
  auto dir = d_.dataDir();
  if (!dir) return dir.error();
  return settingsToJson(load_settings(*dir));
}

Result<Json> Commands::setSettings(const Settings& s) {
  auto dir = d_.dataDir();
  if (!dir) return dir.error();
  if (auto st = save_settings(*dir, s); !st) return st.error();
  return settingsToJson(s);
}

Result<Json> Commands::getLocations() {
  auto dir = d_.dataDir();
  if (!dir) return dir.error();
  // The API base comes from the saved settings on every call.
  return d_.backend.fetch_locations(load_settings(*dir).api_base);
}

Result<Json> Commands::vpnStatus() { return vpnStatusToJson(mapStatus(daemon_call(d_.daemon, "status"), d_.conn)); }

Result<Json> Commands::vpnConnect() {
  auto dir = d_.dataDir();
  if (!dir) return dir.error();
  auto outcome = connect_procedure(*dir, d_.backend, d_.daemon);
  if (!outcome) return outcome.error();
  // The slot takes the new location and protocol only after an ok reply, before the status is
  // mapped against it.
  if (outcome->reply.ok) d_.conn.set({outcome->location, outcome->protocol});
  return vpnStatusToJson(mapStatus(outcome->reply, d_.conn));
}

Result<Json> Commands::vpnDisconnect() {
  auto reply = daemon_call(d_.daemon, "stop");
  // The slot is cleared whatever the stop reply was.
  d_.conn.clear();
  return vpnStatusToJson(mapStatus(reply, d_.conn));
}

Result<Json> Commands::vpnUnblock() { return vpnStatusToJson(mapStatus(daemon_call(d_.daemon, "unblock"), d_.conn)); }

Result<Json> Commands::resetDevice() {
  auto dir = d_.dataDir();
  if (!dir) return dir.error();
  (void)daemon_call(d_.daemon, "stop");
  d_.conn.clear();
  if (auto st = reset_device(*dir); !st) return st.error();
  return Json(nullptr);
}

}  // namespace corvane::app
