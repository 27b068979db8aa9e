// corvane-desktop: one window showing the embedded interface, which drives
// everything through the ten commands. One instance per session: a second
// launch shows the first one's window and ends.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "commands.h"
#include "window.h"

namespace {

constexpr const char* kUsage =
    "Usage: corvane-desktop [--help] [--version]\n"
    "Opens the Corvane VPN window, or shows the one that is already open.\n";

struct App {
  corvane::shell::WindowOptions options;
  GtkWidget* window = nullptr;
};

void onActivate(GtkApplication* gtk, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (!app->window) {
    app->window = corvane::shell::openMainWindow(app->options, corvane::shell::commandDispatcher());
    gtk_application_add_window(gtk, GTK_WINDOW(app->window));
  }
  gtk_window_present(GTK_WINDOW(app->window));
}

}  // namespace

int main(int argc, char** argv) {
  App app;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("corvane-desktop %s\n", CORVANE_APP_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--automation") == 0) app.options.automation = true;
  }

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running Corvane desktop: cannot open display\n");
    return 1;
  }
  // A window driven by WebDriver stands alone, so tests never meet a user's instance.
  GtkApplication* gtk = gtk_application_new(
      CORVANE_APP_ID, app.options.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(gtk, "activate", G_CALLBACK(onActivate), &app);
  // The flags were read above; GApplication gets none of them.
  int status = g_application_run(G_APPLICATION(gtk), 1, argv);
  g_object_unref(gtk);
  return status;
}
