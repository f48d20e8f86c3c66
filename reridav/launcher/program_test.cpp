// The program itself under a private X server: it opens its window, shows
// the interface, and closes cleanly when asked to stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "reridav/launcher/xvfb_test_util.h"


namespace brevon::launcher {
namespace {

using namespace std::chrono_literals;
namespace process = platform::process;

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// What the program wrote, without waiting for helper processes that may
// still hold the pipe.
std::string Drain(int fd, int wait_ms = 2000) {
  std::string log;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<size_t>(n));
  }
  return log;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brevon-program-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  process::Options Options(const std::string& display) {
    process::Options o;
    o.argv = {RERIDAV_EXE};
    o.env = process::Environ();
    process::SetEnv(o.env, "HOME", home_);
    process::SetEnv(o.env, "DISPLAY", display);
    process::SetEnv(o.env, "QUARNEL_BASE_URL", "http://127.0.0.1:9/v1");
    process::SetEnv(o.env, "QUARNEL_HTTP_LOG", "1");
    process::RemoveEnv(o.env, [](std::string_view n) { return n == "QUARNEL_STORE" || n == "WAYLAND_DISPLAY"; });
    // Keep the sanitizer's leak report out: GTK holds memory for good.
    process::SetEnv(o.env, "ASAN_OPTIONS", "detect_leaks=0");
    return o;
  }

  std::string home_;
};

TEST_F(ProgramTest, OpensItsWindowAndShutsDownInOrder) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  auto proc = process::Process::Start(Options(x.display()));
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  auto out = (*proc)->TakeOutput();

  std::string tree;
  for (int i = 0; i < 300 && tree.find("\"Brevon AI Reridav\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    tree = Capture("xwininfo -display " + x.display() + " -root -tree 2>/dev/null");
  }
  ASSERT_NE(tree.find("\"Brevon AI Reridav\""), std::string::npos) << tree;
  // The store was opened under the home folder's default root.
  EXPECT_TRUE(std::filesystem::is_directory(home_ + "/.velto/projects"));
  // The page came through the program's scheme and called the API.
  std::string log;
  for (int i = 0; i < 120 && log.find("http GET /api/") == std::string::npos; ++i) log += Drain(out.get(), 500);
  EXPECT_NE(log.find("http GET /api/"), std::string::npos) << log;
  std::this_thread::sleep_for(1500ms);
  (void)std::system(("import -display " + x.display() + " -window root program-test.png >/dev/null 2>&1").c_str());

  // As a user's Ctrl-C or the session's logout would: the program alone,
  // not its web view's helper processes.
  ASSERT_EQ(::kill((*proc)->pid(), SIGTERM), 0);
  auto status = (*proc)->WaitFor(30s);
  ASSERT_TRUE(status.has_value()) << "the program did not stop";
  EXPECT_TRUE(status->Success()) << "exit " << status->ExitCode() << " signal " << status->signal;
  log += Drain(out.get());
  EXPECT_NE(log.find("reridav: stopped 0 background terminals"), std::string::npos) << log;
}

TEST_F(ProgramTest, WithoutADisplayItFailsWithOneLine) {
  auto opts = Options(":999");
  auto proc = process::Process::Start(opts);
  ASSERT_TRUE(proc.has_value());
  auto out = (*proc)->TakeOutput();
  auto status = (*proc)->WaitFor(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->ExitCode(), 1);
  std::string log = Drain(out.get());
  EXPECT_NE(log.find("no display is available"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
}  // namespace brevon::launcher
