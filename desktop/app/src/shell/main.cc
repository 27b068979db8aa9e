// corvane-desktop: one window showing the embedded interface, which drives
// everything through the ten commands.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "commands.h"
#include "window.h"

int main(int argc, char** argv) {
  corvane::shell::WindowOptions options;
  for (int i = 1; i < argc; i++)
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running Corvane desktop: cannot open display\n");
    return 1;
  }
  GtkWidget* window = corvane::shell::openMainWindow(options, corvane::shell::commandDispatcher());
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
