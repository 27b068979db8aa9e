#include "commands.h"

#include <gio/gio.h>

#include <memory>

#include "api/api_client.h"
#include "daemon/daemon_client.h"
#include "lib/commands.h"
#include "lib/conn.h"
#include "store/store.h"

namespace corvane::shell {
namespace {

// Runs work on GLib's worker threads, which grow when tasks block long, so a
// connect that probes for minutes does not hold up status polls and pings.
class GTaskExecutor : public app::Executor {
 public:
  void submit(std::function<void()> work) override {
    GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_set_task_data(task, new std::function<void()>(std::move(work)),
                         [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
      (*static_cast<std::function<void()>*>(data))();
      g_task_return_boolean(t, TRUE);
    });
    g_object_unref(task);
  }
};

struct App {
  app::ApiClient backend;
  app::DaemonClient daemon;
  GTaskExecutor executor;
  app::Conn conn;
  app::Commands commands{{backend, daemon, executor, conn,
                          [] { return app::app_data_dir(CORVANE_APP_ID); }}};
};

}  // namespace

Dispatch commandDispatcher() {
  // Lives until the process ends: worker threads may still settle calls
  // while the window closes.
  static App* app = new App;
  return [](const std::string& command, const Json& args, std::function<void(Result<Json>)> settle) {
    app->commands.dispatch(command, args, std::move(settle));
  };
}

}  // namespace corvane::shell
