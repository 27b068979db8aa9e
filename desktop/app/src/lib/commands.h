// The ten commands behind one dispatcher: the only surface the page sees.
// dispatch takes a command name and a JSON object of arguments, checks the
// arguments, runs the command's blocking work on the executor and settles
// exactly once with a JSON value or a plain error string. Settle is called
// on a worker thread; the shell hands the result back to its own loop.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/backend.h"
#include "common/json.h"
#include "common/result.h"
#include "daemon/daemon_client.h"
#include "lib/conn.h"
#include "lib/worker_pool.h"
#include "store/store.h"

namespace corvane::app {

struct CommandDeps {
  Backend& backend;
  Daemon& daemon;
  Executor& executor;
  Conn& conn;  // the process-wide connection slot
  // The application data directory, created when missing (app_data_dir).
  std::function<Result<std::string>()> dataDir;
};

class Commands {
 public:
  using Settle = std::function<void(Result<Json>)>;

  explicit Commands(CommandDeps deps) : d_(std::move(deps)) {}

  // The ten command names, for the shell's registration.
  static const std::vector<std::string>& names();

  void dispatch(std::string_view command, const Json& args, Settle settle);

 private:
  Result<Json> getSettings();
  Result<Json> setSettings(const Settings& s);
  Result<Json> getLocations();
  Result<Json> vpnStatus();
  Result<Json> vpnConnect();
  Result<Json> vpnDisconnect();
  Result<Json> vpnUnblock();
  Result<Json> resetDevice();

  CommandDeps d_;
};

}  // namespace corvane::app
