#include "desktop/launcher/window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>
#include <cstdio>

#include "desktop/launcher/xvfb_test_util.h"

// GTK, fontconfig and D-Bus keep process-lifetime allocations that the leak
// checker would report on every run of this binary.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace brevon::launcher {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

constexpr const char* kPage = R"(<!doctype html>
<html><head><title>window test</title></head>
<body style="font-family: sans-serif"><h1>Brevon AI Reridav</h1><p id="status">loading</p>
<iframe sandbox="" srcdoc="<p>framed</p><img src='/api/framed'>"></iframe>
<script>
async function report(name, value) {
  await fetch('/api/report/' + name, {method: 'POST', body: value, headers: {'X-Test': 'yes'}});
}
(async () => {
  const health = await fetch('/api/health');
  await report('health', health.headers.get('content-type') + ' ' + await health.text());
  const stream = await fetch('/api/stream');
  const reader = stream.body.getReader();
  const first = await reader.read();
  await report('first', new TextDecoder().decode(first.value));
  let rest = '';
  for (;;) { const c = await reader.read(); if (c.done) break; rest += new TextDecoder().decode(c.value); }
  await report('rest', rest);
  const abort = new AbortController();
  const hang = await fetch('/api/hang', {signal: abort.signal});
  await hang.body.getReader().read();
  abort.abort();
  document.getElementById('status').textContent = 'all checks sent';
  await report('aborted', 'yes');
})().catch(e => report('error', String(e)));
</script></body></html>)";

TEST(Window, ServesThePageStreamsAndCancels) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start (is it installed?)";
  ::setenv("DISPLAY", x.display().c_str(), 1);

  std::mutex mu;
  std::map<std::string, std::string> reports;
  std::promise<void> first_seen, hang_cancelled, all_done, framed;
  std::atomic<bool> framed_set{false};
  std::shared_future<void> first_seen_f = first_seen.get_future().share();
  std::atomic<bool> first_set{false};
  std::string shutdown_order;

  http::ServeMux mux;
  ASSERT_TRUE(mux.Handle("GET /api/health",
                         [](http::ResponseWriter& w, http::Request&) {
                           w.header().Set("Content-Type", "application/json");
                           w.Write("{\"ok\":true}\n");
                         })
                  .has_value());
  ASSERT_TRUE(mux.Handle("GET /api/stream",
                         [&](http::ResponseWriter& w, http::Request&) {
                           w.header().Set("Content-Type", "text/event-stream");
                           w.Write("event: started\n\n");
                           w.Flush();
                           // The page reports the first frame before this handler returns.
                           first_seen_f.wait_for(20s);
                           w.Write("event: done\n\n");
                         })
                  .has_value());
  ASSERT_TRUE(mux.Handle("GET /api/hang",
                         [&](http::ResponseWriter& w, http::Request& r) {
                           w.Write("x");
                           w.Flush();
                           auto start = std::chrono::steady_clock::now();
                           bool cancelled = !r.ctx.WaitFor(20s);
                           if (cancelled && std::chrono::steady_clock::now() - start < 10s) hang_cancelled.set_value();
                         })
                  .has_value());
  // Asked for by the sandboxed frame's own document: the frame was drawn.
  ASSERT_TRUE(mux.Handle("GET /api/framed",
                         [&](http::ResponseWriter& w, http::Request&) {
                           if (!framed_set.exchange(true)) framed.set_value();
                           w.Write("x");
                         })
                  .has_value());
  ASSERT_TRUE(mux.Handle("POST /api/report/{name}",
                         [&](http::ResponseWriter& w, http::Request& r) {
                           std::string name = r.PathValue("name");
                           {
                             std::scoped_lock lock(mu);
                             reports[name] = r.body + (r.header.Get("X-Test") == "yes" ? "" : " (header lost)");
                           }
                           if (name == "first" && !first_set.exchange(true)) first_seen.set_value();
                           if (name == "aborted" || name == "error") all_done.set_value();
                           w.Write("ok");
                         })
                  .has_value());
  ASSERT_TRUE(mux.Handle("/",
                         [](http::ResponseWriter& w, http::Request& r) {
                           if (r.raw_path == "/") {
                             w.header().Set("Content-Type", "text/html; charset=utf-8");
                             w.Write(kPage);
                             return;
                           }
                           http::NotFound(w, r);
                         })
                  .has_value());

  WindowOptions opts;
  opts.title = "Brevon AI Reridav";
  opts.about_title = "Brevon AI Reridav";
  opts.about_message = "Brevon AI Reridav, the coding agent for your projects.";
  opts.handler = mux.AsHandler();
  std::jthread driver;
  opts.on_startup = [&](const platform::Context&) {
    shutdown_order += "startup;";
    driver = std::jthread([&] {
      auto f = all_done.get_future();
      f.wait_for(60s);
      auto h = hang_cancelled.get_future();
      h.wait_for(10s);
      framed.get_future().wait_for(20s);
      std::this_thread::sleep_for(300ms);
      // Keep a picture of the window as a test artefact.
      std::string cmd = "import -display " + x.display() + " -window root window-test.png >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
      CloseWindow();
    });
  };
  opts.on_shutdown = [&] { shutdown_order += "shutdown;"; };

  auto folder_before = ChooseFolder(platform::Context::Background(), "Choose project folder");
  ASSERT_FALSE(folder_before.has_value());
  EXPECT_EQ(folder_before.error().message(), "native folder picker is not ready");

  auto status = RunWindow(opts);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  driver = std::jthread();
  EXPECT_EQ(shutdown_order, "startup;shutdown;");
  std::scoped_lock lock(mu);
  std::string seen;
  for (const auto& [k, v] : reports) seen += k + "=" + v + "; ";
  SCOPED_TRACE("reports: " + seen);
  EXPECT_EQ(reports["error"], "");
  EXPECT_EQ(reports["health"], "application/json {\"ok\":true}\n");
  EXPECT_EQ(reports["first"], "event: started\n\n");
  EXPECT_EQ(reports["rest"], "event: done\n\n");
  EXPECT_EQ(reports["aborted"], "yes");
  EXPECT_TRUE(framed_set.load()) << "a sandboxed frame drawn from the page's markup did not load";
}

TEST(Window, FitsTheMonitorsWorkArea) {
  struct Case {
    const char* name;
    int work_width, work_height;
    WindowSize want;
  };
  const std::vector<Case> cases = {
      {"large screen", 2560, 1400, {1240, 860, 640, 620}},
      {"laptop", 1366, 740, {1229, 666, 640, 620}},
      {"small", 700, 600, {630, 540, 630, 540}},
      {"unknown", 0, 0, {1240, 860, 640, 620}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WindowSize got = FitWindow(WindowOptions{}, tc.work_width, tc.work_height);
    EXPECT_EQ(std::tie(got.width, got.height, got.min_width, got.min_height),
              std::tie(tc.want.width, tc.want.height, tc.want.min_width, tc.want.min_height));
  }
}

// A process opens one window in its life (the page scheme is registered
// once, and an earlier test may have opened one), so a test that needs a
// window of its own runs `test` of this program again in a child, which
// writes its report to the pipe named by the environment variable `fd_var`.
// What it wrote; a child that stays silent for two minutes is killed, and
// what it wrote until then is given.
std::string ReportOfFreshProcess(const char* test, const char* fd_var) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t child = ::fork();
  if (child < 0) return "";
  if (child == 0) {
    ::close(fds[0]);
    ::setenv(fd_var, std::to_string(fds[1]).c_str(), 1);
    const std::string filter = std::string("--gtest_filter=") + test;
    ::execl("/proc/self/exe", "launcher_test", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string report;
  pollfd pfd{fds[0], POLLIN, 0};
  char buf[256];
  bool silent = false;
  for (;;) {
    if (::poll(&pfd, 1, 120'000) <= 0) {
      silent = true;
      break;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (silent) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return report;
}

// A page laid out as the interface is, its composer at the foot of the
// view, reports where that foot is on a 1366 by 768 screen.
// Opens the window on the current display with a page laid out as the
// interface is, its composer at the foot of the view; what the page saw:
// "<view width> <view height> <foot of the composer>".
std::string LaptopPageReport() {
  std::promise<std::string> reported;
  std::atomic<bool> reported_once{false};
  http::ServeMux mux;
  EXPECT_TRUE(mux.Handle("POST /api/report",
                         [&](http::ResponseWriter& w, http::Request& r) {
                           if (!reported_once.exchange(true)) reported.set_value(r.body);
                           w.Write("ok");
                         })
                  .has_value());
  EXPECT_TRUE(mux.Handle("/",
                         [](http::ResponseWriter& w, http::Request& r) {
                           if (r.raw_path != "/") return http::NotFound(w, r);
                           w.header().Set("Content-Type", "text/html; charset=utf-8");
                           w.Write(R"(<!doctype html><html><body style="margin:0">
<div style="height:100vh;display:flex;flex-direction:column">
<div style="flex:1">conversation</div><div id="composer" style="height:120px">composer</div></div>
<script>
addEventListener('load', () => {
  const foot = document.getElementById('composer').getBoundingClientRect().bottom;
  fetch('/api/report', {method: 'POST', body: [innerWidth, innerHeight, Math.round(foot)].join(' ')});
});
</script></body></html>)");
                         })
                  .has_value());

  WindowOptions opts;
  opts.title = "Brevon AI Reridav";
  opts.handler = mux.AsHandler();
  std::jthread driver;
  std::string report;
  opts.on_startup = [&](const platform::Context&) {
    driver = std::jthread([&] {
      auto f = reported.get_future();
      if (f.wait_for(60s) == std::future_status::ready) report = f.get();
      CloseWindow();
    });
  };
  auto status = RunWindow(opts);
  driver = std::jthread();
  return status.has_value() ? report : "";
}

// Run only by the test below, in a process of its own.
TEST(Window, LaptopPageInAFreshProcess) {
  const char* fd = std::getenv("BREVON_LAPTOP_REPORT_FD");
  if (fd == nullptr) GTEST_SKIP() << "opened by OnALaptopScreenTheFootOfThePageIsOnScreen";
  const std::string seen = LaptopPageReport();
  (void)!::write(std::atoi(fd), seen.data(), seen.size());
}

TEST(Window, OnALaptopScreenTheFootOfThePageIsOnScreen) {
  Xvfb x("1366x768x24");
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start (is it installed?)";
  ::setenv("DISPLAY", x.display().c_str(), 1);

  // The window opens in a fresh run of this program, which reports what the
  // page saw through a pipe.
  const std::string report = ReportOfFreshProcess("Window.LaptopPageInAFreshProcess", "BREVON_LAPTOP_REPORT_FD");
  int width = 0, height = 0, foot = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "%d %d %d", &width, &height, &foot), 3) << report;
  // The view and the window bar above it stay within 90 % of the screen.
  EXPECT_GT(height, 400);
  EXPECT_LE(height, 768 * 9 / 10);
  EXPECT_LE(width, 1366 * 9 / 10);
  EXPECT_LE(foot, height);
}

// Run only by the test below, in a process of its own: a page asks for the
// folder chooser and the window is closed while the chooser is open; what the
// picker answered is written to the pipe once the window loop has returned.
TEST(Window, PickerOpenAtCloseInAFreshProcess) {
  const char* fd = std::getenv("BREVON_PICKER_REPORT_FD");
  if (fd == nullptr) GTEST_SKIP() << "opened by ClosingTheWindowEndsAnOpenFolderChooser";
  std::promise<void> picking;
  std::atomic<bool> picking_once{false};
  std::mutex mu;
  std::string answer = "no answer";
  http::ServeMux mux;
  ASSERT_TRUE(mux.Handle("POST /api/pick",
                         [&](http::ResponseWriter& w, http::Request&) {
                           if (!picking_once.exchange(true)) picking.set_value();
                           // As start-up hands it over: the request's context is not the picker's.
                           auto picked = ChooseFolder(platform::Context::Background(), "Choose project folder");
                           std::scoped_lock lock(mu);
                           answer = picked ? "picked " + *picked : picked.error().message();
                           w.Write("ok");
                         })
                  .has_value());
  ASSERT_TRUE(mux.Handle("/",
                         [](http::ResponseWriter& w, http::Request& r) {
                           if (r.raw_path != "/") return http::NotFound(w, r);
                           w.header().Set("Content-Type", "text/html; charset=utf-8");
                           w.Write("<!doctype html><script>fetch('/api/pick', {method: 'POST'});</script>");
                         })
                  .has_value());
  WindowOptions opts;
  opts.title = "Brevon AI Reridav";
  opts.handler = mux.AsHandler();
  std::jthread driver;
  opts.on_startup = [&](const platform::Context&) {
    driver = std::jthread([&] {
      (void)picking.get_future().wait_for(60s);
      // Closed once the chooser is on screen, as a person would close the
      // program with the chooser still open.
      const std::string find =
          "timeout 20 xdotool search --sync --onlyvisible --name '^Choose project folder$' "
          ">/dev/null 2>&1";
      (void)std::system(find.c_str());
      CloseWindow();
    });
  };
  auto status = RunWindow(opts);
  driver = std::jthread();
  std::string report = status.has_value() ? "closed: " : "failed: ";
  {
    std::scoped_lock lock(mu);
    report += answer;
  }
  (void)!::write(std::atoi(fd), report.data(), report.size());
}

TEST(Window, ClosingTheWindowEndsAnOpenFolderChooser) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start (is it installed?)";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  // A window that waits for the chooser for ever never reports.
  EXPECT_EQ(ReportOfFreshProcess("Window.PickerOpenAtCloseInAFreshProcess", "BREVON_PICKER_REPORT_FD"),
            "closed: context canceled");
}

}  // namespace
}  // namespace brevon::launcher
