// The program's one window, "main": the embedded interface in a web view.
#pragma once

#include <gtk/gtk.h>

#include "bridge.h"

namespace corvane::shell {

struct WindowOptions {
  // Let WebKit's WebDriver drive the page (the window tests); off for users.
  bool automation = false;
};

// Builds the window, loads "index.html" from the embedded files and shows it.
GtkWidget* openMainWindow(const WindowOptions& options, Dispatch dispatch);

}  // namespace corvane::shell
