#include "commands.h"

#include <gio/gio.h>

#include <memory>

#include "lib/app_core.h"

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
  GTaskExecutor executor;
  app::AppCore core{&executor};
};

}  // namespace

Dispatch commandDispatcher() {
  // Lives until the process ends: worker threads may still settle calls
  // while the window closes.
  static App* app = new App;
  return [](const std::string& command, const Json& args, std::function<void(Result<Json>)> settle) {
    app->core.commands().dispatch(command, args, std::move(settle));
  };
}

}  // namespace corvane::shell
