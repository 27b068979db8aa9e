// The application core as the shell uses it: the backend client, the daemon
// client, the connection slot and the commands, wired with the product's
// defaults. One per process; the shell registers commands().dispatch behind
// its command bridge and nothing else.
#pragma once

#include <memory>

#include "api/api_client.h"
#include "daemon/daemon_client.h"
#include "lib/commands.h"
#include "lib/conn.h"
#include "lib/worker_pool.h"

namespace corvane::app {

class AppCore {
 public:
  // With an executor of the shell's own (for example over its main loop's
  // task pool); otherwise the core's thread pool runs the commands.
  explicit AppCore(Executor* executor = nullptr);
  // Lets the core's own workers finish the commands in flight first.
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  Commands& commands() { return commands_; }

 private:
  std::unique_ptr<ThreadPool> pool_;  // only without an executor of the shell's
  ApiClient api_;
  DaemonClient daemon_;
  Conn conn_;
  Commands commands_;
};

}  // namespace corvane::app
