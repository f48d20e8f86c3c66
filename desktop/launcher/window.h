// The desktop window: one GTK window whose web view shows the program's
// interface. There is no network listener: every request of the web view, of
// any method, goes through the program's own URL scheme ("reridav://app/...")
// to the root handler, each on a thread of its own, and the handler's reply
// streams back to the page as it is written and flushed.
//
// Threads: RunWindow runs the GTK main loop on the calling thread (the main
// thread) and returns when the window closes. Request threads are owned by
// the window and joined before RunWindow returns; their contexts are
// cancelled when the page drops a request or the window closes.
// ChooseFolder and CloseWindow may be called from any thread.
#pragma once

#include <functional>
#include <string>

#include "platform/context.h"
#include "platform/http/server.h"

namespace brevon::launcher {

// The scheme under which the web view loads the interface, and its origin.
inline constexpr const char* kScheme = "reridav";
inline constexpr const char* kAppHost = "app";

struct WindowOptions {
  std::string title;
  // The size wanted on a large screen; a smaller one gets less (FitWindow).
  int width = 1240;
  int height = 860;
  int min_width = 640;
  int min_height = 620;
  std::string about_title;
  std::string about_message;
  std::string about_version;
  // The about box's logo: an SVG image; none when empty or unreadable.
  std::string about_logo_svg;
  // Every request of the web view.
  platform::http::Handler handler;
  // The first page loaded, a path under the program's scheme.
  std::string start_path = "/";
  // Called once on the main thread when the window has started, with a
  // context that is cancelled when the window closes.
  std::function<void(const platform::Context&)> on_startup;
  // Called once on the main thread after the window has closed, before the
  // request threads are joined.
  std::function<void()> on_shutdown;
};

struct WindowSize {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// The opening and smallest sizes on a monitor whose work area (the screen
// without panels and docks) is `work_width` by `work_height`: at most 90 % of
// it, so that the whole window, its bottom edge included, is on screen. An
// unknown work area (0 or less) leaves the wanted sizes.
WindowSize FitWindow(const WindowOptions& options, int work_width, int work_height);

// Fails at once when no display can be opened; otherwise blocks until the
// window closes.
platform::Status RunWindow(const WindowOptions& options);

// Asks the window to close, as if the user had closed it. Safe from any
// thread; does nothing when no window is open.
void CloseWindow();

// From now on SIGINT and SIGTERM close the window as the user would, so the
// program's shutdown steps still run, whichever thread the kernel hands the
// signal to; one that comes before the window has opened closes it as soon
// as its loop runs. SIGPIPE is ignored: a page that drops a request shows up
// as a failed write. Call once, first thing in main.
void CloseWindowOnSignals();

// The native folder chooser (folders only), run on the window's main loop.
// Gives the chosen folder, or "" when the user cancelled. Fails with
// "native folder picker is not ready" before the window has started.
platform::Result<std::string> ChooseFolder(const platform::Context& ctx, const std::string& title);

}  // namespace brevon::launcher
