// A project folder in a fresh temporary folder, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/path.h"
#include "zedavuvoro/store.h"

namespace brevon::zedavuvoro::testing {

// Owns one folder for the length of a test; the helpers take paths relative to it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = platform::fs::TempDir() + "/zedavuvoro-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    // mkdtemp filled in the name in place. Links are resolved so that path() is the real folder,
    // even when the temporary folder is reached through a symlink.
    path_ = *platform::path::EvalSymlinks(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // With an error code, a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string At(std::string_view rel) const { return platform::path::Join(path_, rel); }

  // Writes a file below the folder, creating its folders.
  void Write(std::string_view rel, std::string_view data) const {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(platform::fs::MkdirAll(platform::path::Dir(At(rel)), 0700));
    ASSERT_TRUE(platform::fs::WriteFile(At(rel), data, 0600));
  }
  void Mkdir(std::string_view rel) const { ASSERT_TRUE(platform::fs::MkdirAll(At(rel), 0700)); }
  // The target is stored as given, not joined to the folder, so it may be relative, missing or
  // outside.
  void Symlink(std::string_view target, std::string_view rel) const {
    ASSERT_EQ(::symlink(std::string(target).c_str(), At(rel).c_str()), 0);
  }

 private:
  std::string path_;
};

// A failed open marks the test failed and returns null, so check before use.
inline std::shared_ptr<Store> OpenStore(const std::string& root, Store::Options options = {}) {
  auto store = Store::New(root, std::move(options));
  EXPECT_TRUE(store) << (store ? "" : store.error().message());
  return store ? *store : nullptr;
}

// Text that does not parse fails the test and gives a default Value.
inline platform::json::Value J(std::string_view text) {
  auto v = platform::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : platform::json::Value();
}

// "" stands for success, so tests can compare outcome and message in one step.
inline std::string ErrorOf(const platform::Status& st) { return st ? "" : st.error().message(); }
template <class T>
std::string ErrorOf(const platform::Result<T>& r) {
  return r ? "" : r.error().message();
}

}  // namespace brevon::zedavuvoro::testing
