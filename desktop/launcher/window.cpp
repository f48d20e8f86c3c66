#include "desktop/launcher/window.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/pool.h"

namespace brevon::launcher {

namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

// Runs `fn` on the GTK main loop. Safe from any thread.
void OnMain(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The one open window. `mu` guards every field.
struct WindowState {
  std::mutex mu;
  GtkWidget* window = nullptr;
  bool started = false;
  platform::Context ctx = platform::Context::Background();
  platform::CancelFunc cancel;
  http::Handler handler;
  // The requests under way, each on a thread of the worker pool: a request
  // may last as long as a turn, so each gets a thread at once, and the
  // threads stay for the next requests. Made when the window opens, waited
  // for when it closes.
  std::unique_ptr<platform::TaskGroup> requests;
};

WindowState& State() {
  static WindowState state;
  return state;
}

// Writes a handler's reply into the pipe whose other end the web view reads.
class PipeWriter : public http::ResponseWriter {
 public:
  PipeWriter(WebKitURISchemeRequest* req, int read_fd, int write_fd, platform::Context ctx, platform::CancelFunc cancel)
      : req_(req), read_fd_(read_fd), write_fd_(write_fd), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  http::Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (sent_) return;
    sent_ = true;
    http::Header h = header_;
    WebKitURISchemeRequest* req = req_;
    int fd = read_fd_;
    OnMain([req, fd, status, h]() {
      GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
      WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, -1);
      webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
      std::string type = h.Get("Content-Type");
      if (!type.empty()) webkit_uri_scheme_response_set_content_type(resp, type.c_str());
      // The page only sees Content-Type when it is in the header map too.
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [k, v] : h.Entries()) {
        if (k == "Content-Length") continue;
        soup_message_headers_append(headers, k.c_str(), v.c_str());
      }
      webkit_uri_scheme_response_set_http_headers(resp, headers);
      webkit_uri_scheme_request_finish_with_response(req, resp);
      g_object_unref(resp);
      g_object_unref(stream);
      g_object_unref(req);
    });
  }

  bool Write(std::string_view data) override {
    WriteHeader(200);
    while (!data.empty()) {
      if (gone_ || ctx_.Done()) return false;
      ssize_t n = ::write(write_fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        pollfd p{write_fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EPIPE: the page dropped the request.
      gone_ = true;
      cancel_();
      return false;
    }
    return true;
  }

  // Bytes go to the pipe as they are written; nothing is held back.
  bool Flush() override {
    WriteHeader(200);
    return !gone_ && !ctx_.Done();
  }
  bool CanFlush() const override { return true; }

  bool sent() const { return sent_; }

 private:
  WebKitURISchemeRequest* req_;
  int read_fd_;
  int write_fd_;
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  http::Header header_;
  bool sent_ = false;
  bool gone_ = false;
};

void ServeRequest(const http::Handler& handler, WebKitURISchemeRequest* req, http::Request r,
                  platform::CancelFunc cancel) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    OnMain([req] {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no pipe for the reply");
      webkit_uri_scheme_request_finish_error(req, err);
      g_error_free(err);
      g_object_unref(req);
    });
    return;
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  // The main loop watches the pipe while the handler runs: a dropped
  // request closes the read end, which shows up as an error or hang-up on
  // ours even when nothing is being written (a turn waiting for an
  // approval, for instance).
  GSource* watch = g_unix_fd_source_new(fds[1], static_cast<GIOCondition>(G_IO_ERR | G_IO_HUP));
  GUnixFDSourceFunc on_dropped = +[](gint, GIOCondition, gpointer data) -> gboolean {
    (*static_cast<platform::CancelFunc*>(data))();
    return G_SOURCE_REMOVE;
  };
  // GLib's way: the source calls it with the arguments of its own kind.
  g_source_set_callback(watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_dropped)),
                        new platform::CancelFunc(cancel),
                        [](gpointer data) { delete static_cast<platform::CancelFunc*>(data); });
  g_source_attach(watch, nullptr);
  {
    PipeWriter w(req, fds[0], fds[1], r.ctx, cancel);
    handler(w, r);
    w.WriteHeader(200);
  }
  // Safe from this thread; the callback's data goes once the loop has let
  // go of the source.
  g_source_destroy(watch);
  g_source_unref(watch);
  ::close(fds[1]);
}

void OnSchemeRequest(WebKitURISchemeRequest* req, gpointer) {
  WindowState& st = State();
  http::Request r;
  r.method = webkit_uri_scheme_request_get_http_method(req) ? webkit_uri_scheme_request_get_http_method(req) : "GET";
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  // reridav://app/path?query#fragment
  std::string rest = uri.substr(uri.find("://") == std::string::npos ? 0 : uri.find("://") + 3);
  if (size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  size_t slash = rest.find('/');
  r.host = rest.substr(0, slash);
  std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t q = target.find('?');
  r.raw_path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&it, &name, &value)) r.header.Add(name, value);
  }
  // Nothing sends Host through the scheme handler; the URI names it.
  r.header.Set("Host", r.host);
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(req)) {
    // A declared length sizes the buffer once: grown by doubling, a large
    // body would hold one and a half copies of itself on the way.
    size_t declared = 0;
    const std::string length = r.header.Get("Content-Length");
    if (std::from_chars(length.data(), length.data() + length.size(), declared).ec == std::errc()) {
      r.body.reserve(std::min(declared, platform::http::kMaxRequestBody + 1));
    }
    char buf[65536];
    // One byte past the bound is enough for the handler to refuse it.
    while (r.body.size() <= platform::http::kMaxRequestBody) {
      gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
    }
    g_object_unref(body);
  }
  g_object_ref(req);
  std::scoped_lock lock(st.mu);
  auto [ctx, cancel] = platform::WithCancel(st.ctx);
  r.ctx = ctx;
  st.requests->RunBlocking([handler = st.handler, req, r = std::move(r), cancel]() mutable {
    ServeRequest(handler, req, std::move(r), cancel);
  });
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string prefix = std::string(kScheme) + "://";
  // The view stays on the program's own pages; links open through the API.
  // A frame drawn from the page's own markup (a design's prototype, shown in
  // a frame without scripts) loads as "about:srcdoc".
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      (std::string_view(uri).starts_with(prefix) || std::string_view(uri) == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

WindowSize FitWindow(const WindowOptions& options, int work_width, int work_height) {
  auto fit = [](int wanted, int work) { return work > 0 ? std::min(wanted, work * 9 / 10) : wanted; };
  WindowSize size;
  size.width = fit(options.width, work_width);
  size.height = fit(options.height, work_height);
  size.min_width = std::min(options.min_width, size.width);
  size.min_height = std::min(options.min_height, size.height);
  return size;
}

platform::Status RunWindow(const WindowOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return platform::Fail("window: no display is available; Brevon AI Reridav needs a graphical session");
  }
  WindowState& st = State();
  {
    std::scoped_lock lock(st.mu);
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    st.ctx = ctx;
    st.cancel = cancel;
    st.handler = options.handler;
    st.requests = std::make_unique<platform::TaskGroup>();
  }

  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, kScheme, OnSchemeRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  GdkRectangle work{};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &work);
  const WindowSize size = FitWindow(options, work.width, work.height);
  gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
  GdkGeometry geometry{};
  geometry.min_width = size.min_width;
  geometry.min_height = size.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);

  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), options.title.c_str());
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  GtkWidget* about = gtk_button_new_from_icon_name("help-about-symbolic", GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(about, "About");
  struct AboutText {
    std::string title, message, version, logo_svg;
  };
  auto* about_text =
      new AboutText{options.about_title, options.about_message, options.about_version, options.about_logo_svg};
  g_signal_connect_data(
      about, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
        auto* t = static_cast<AboutText*>(data);
        GtkWidget* top = State().window;
        // Without a logo of its own the dialog shows a missing-image icon.
        GdkPixbuf* logo = nullptr;
        if (!t->logo_svg.empty()) {
          GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
          gdk_pixbuf_loader_set_size(loader, 64, 64);
          const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(t->logo_svg.data()),
                                                    t->logo_svg.size(), nullptr) &&
                            gdk_pixbuf_loader_close(loader, nullptr);
          if (read && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr) {
            logo = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
          }
          g_object_unref(loader);
        }
        if (logo != nullptr) {
          gtk_show_about_dialog(top ? GTK_WINDOW(top) : nullptr, "program-name", t->title.c_str(), "version",
                                t->version.c_str(), "comments", t->message.c_str(), "logo", logo, nullptr);
          g_object_unref(logo);
        } else {
          gtk_show_about_dialog(top ? GTK_WINDOW(top) : nullptr, "program-name", t->title.c_str(), "version",
                                t->version.c_str(), "comments", t->message.c_str(), "logo-icon-name",
                                "help-about-symbolic", nullptr);
        }
      }),
      about_text, +[](gpointer data, GClosure*) { delete static_cast<AboutText*>(data); }, GConnectFlags(0));
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), about);
  gtk_window_set_titlebar(GTK_WINDOW(window), bar);

  GtkWidget* view = webkit_web_view_new_with_context(web);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

  std::string start = std::string(kScheme) + "://" + kAppHost + options.start_path;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
  gtk_widget_show_all(window);

  platform::Context window_ctx = platform::Context::Background();
  {
    std::scoped_lock lock(st.mu);
    st.window = window;
    st.started = true;
    window_ctx = st.ctx;
  }
  if (options.on_startup) options.on_startup(window_ctx);

  gtk_main();

  std::unique_ptr<platform::TaskGroup> requests;
  {
    std::scoped_lock lock(st.mu);
    st.window = nullptr;
    st.started = false;
    requests = std::move(st.requests);
  }
  if (options.on_shutdown) options.on_shutdown();
  st.cancel();
  requests.reset();  // waits for every request
  return platform::Ok();
}

void CloseWindow() {
  OnMain([] {
    GtkWidget* w = nullptr;
    {
      std::scoped_lock lock(State().mu);
      w = State().window;
    }
    if (w) gtk_widget_destroy(w);
  });
}

void CloseWindowOnSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  // GLib's handler only records the signal and wakes its loop; the window
  // is closed from the main loop, where GTK may be called. A blocked mask
  // would not do: threads that libraries start before main keep the
  // signals open, and the kernel may deliver them there.
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        sig,
        +[](gpointer) -> gboolean {
          CloseWindow();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
}

platform::Result<std::string> ChooseFolder(const platform::Context& ctx, const std::string& title) {
  // The chooser lives on the window: once the window has closed its loop
  // answers nothing, and the caller must not wait for the chooser any more.
  platform::Context window = platform::Context::Background();
  {
    std::scoped_lock lock(State().mu);
    if (!State().started) return platform::Fail("native folder picker is not ready");
    window = State().ctx;
  }
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string path;
  };
  auto pending = std::make_shared<Pending>();
  OnMain([pending, title] {
    GtkWidget* parent = State().window;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), parent ? GTK_WINDOW(parent) : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_show_hidden(GTK_FILE_CHOOSER(chooser), FALSE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), FALSE);
    // Left to itself the chooser opens on "Recent", which lists no folders
    // and where a typed path leads nowhere; the home folder is where
    // projects usually live.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
    auto* keep = new std::shared_ptr<Pending>(pending);
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto& p = *static_cast<std::shared_ptr<Pending>*>(data);
          std::string path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              path = file;
              g_free(file);
            }
          }
          {
            std::scoped_lock lock(p->mu);
            p->done = true;
            p->path = path;
          }
          p->cv.notify_all();
          g_object_unref(dialog);
        }),
        keep, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  auto wake = [pending] {
    // Under the lock, so that the waiter cannot miss the wake between its
    // check and its sleep.
    std::scoped_lock lock(pending->mu);
    pending->cv.notify_all();
  };
  auto reg = ctx.OnCancel(wake);
  auto window_reg = window.OnCancel(wake);
  std::unique_lock lock(pending->mu);
  pending->cv.wait(lock, [&] { return pending->done || ctx.Done() || window.Done(); });
  if (pending->done) return pending->path;
  return platform::Fail(ctx.Done() ? *ctx.Err() : *window.Err());
}

}  // namespace brevon::launcher
