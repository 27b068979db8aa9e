/*
 * Builds the main window: a fresh web context with the corvane scheme, a content manager carrying
 * the command bridge, and a web view joining the two. The view's settings turn off developer
 * tools, hardware acceleration and swipe navigation. With automation on, WebDriver is allowed, and
 * every session is pointed at this one view. The window gets its title, size limits and centred
 * position, keeps the web context alive as object data, and loads the start page before it is
 * shown.
 */
#include "window.h"

#include <webkit2/webkit2.h>

#include "scheme.h"

namespace corvane::shell {
namespace {

constexpr const char* kTitle = "Corvane VPN";
constexpr int kWidth = 1040, kHeight = 700;
constexpr int kMinWidth = 820, kMinHeight = 600;

// Every request a WebDriver session makes for a new view returns the existing one, so tests drive
// the real window and never open a second.
WebKitWebView* onAutomationWebView(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

// Names the application to the automation session and routes its view requests to this window's
// view.
void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kTitle);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationWebView), view);
}

}  // namespace

GtkWidget* openMainWindow(const WindowOptions& options, Dispatch dispatch) {
  WebKitWebContext* context = webkit_web_context_new();
  registerScheme(context);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  installBridge(content, std::move(dispatch));

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content,
                                            "is-controlled-by-automation", options.automation,
                                            nullptr));
  // The view keeps its own reference to the content manager; this one is no longer needed.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Without developer extras the page has no inspector and no inspect entry in its context menu.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page is small and flat: painting it without compositing layers saves
  // about a hundred megabytes in the web process.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Swipe gestures would otherwise move the single-page interface back or forward in its history.
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    // The view is passed untyped; onAutomationWebView casts it back for each session.
    g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), view);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  // The icon the package installs into the theme, named like the application.
  gtk_window_set_icon_name(GTK_WINDOW(window), CORVANE_APP_ID);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  // Zero-filled, and only the two minimum fields are read, because of GDK_HINT_MIN_SIZE.
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Hands this function's reference to the web context to the window, which releases it when the
  // window is finalized.
  g_object_set_data_full(G_OBJECT(window), "corvane-context", context, g_object_unref);

  // Loading starts before the window is shown.
  webkit_web_view_load_uri(view, kStartUrl);
  gtk_widget_show_all(window);
  return window;
}

}  // namespace corvane::shell
