// The private X server the window tests run on.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop/launcher/xvfb_test_util.h"

namespace brevon::launcher {
namespace {

// The tests' probes connect and leave while the program starts, so the
// server is often left without clients at the moment the program connects.
// Here clients do the same from several threads at once: every one of them
// must get its connection.
TEST(TestXServer, AcceptsEveryConnectionWhileOthersComeAndGo) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        // The server asks for no credentials, and the default lookup of
        // them in the authority file shares one unguarded buffer across
        // threads; naming none keeps the clients' own threads apart.
        xcb_auth_info_t no_credentials{};
        for (int i = 0; i < 100; ++i) {
          xcb_connection_t* c = xcb_connect_to_display_with_auth_info(x.display().c_str(), &no_credentials, nullptr);
          if (xcb_connection_has_error(c) != 0) refused.fetch_add(1);
          xcb_disconnect(c);
        }
      });
    }
  }
  EXPECT_EQ(refused.load(), 0) << "of 400 connections";
}

}  // namespace
}  // namespace brevon::launcher
