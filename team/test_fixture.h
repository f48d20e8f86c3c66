// A project folder in a fresh temporary folder, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/fs/path.h"
#include "team/view.h"
#include "team/store.h"
#include "team/workspace.h"

namespace brevon::team::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = platform::fs::TempDir() + "/zedavuvoro-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = *platform::path::EvalSymlinks(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string At(std::string_view rel) const { return platform::path::Join(path_, rel); }

  // Writes a file below the folder, creating its folders.
  void Write(std::string_view rel, std::string_view data) const {
    ASSERT_TRUE(platform::fs::MkdirAll(platform::path::Dir(At(rel)), 0700));
    ASSERT_TRUE(platform::fs::WriteFile(At(rel), data, 0600));
  }
  void Mkdir(std::string_view rel) const { ASSERT_TRUE(platform::fs::MkdirAll(At(rel), 0700)); }
  void Symlink(std::string_view target, std::string_view rel) const {
    ASSERT_EQ(::symlink(std::string(target).c_str(), At(rel).c_str()), 0);
  }

 private:
  std::string path_;
};

// Sets an environment variable for the rest of a scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The program's store folder of the tests, which holds the installation
// key: one for the whole test program, removed when it ends.
inline const std::string& TestKeyFolder() {
  static const TempDir folder;
  return folder.path();
}

// Opens a store; without a key folder, under the tests' installation key.
inline std::shared_ptr<Store> OpenStore(const std::string& root, Store::Options options = {}) {
  if (options.key_folder.empty()) options.key_folder = TestKeyFolder();
  auto store = Store::New(root, std::move(options));
  EXPECT_TRUE(store) << (store ? "" : store.error().message());
  return store ? *store : nullptr;
}

inline platform::json::Value J(std::string_view text) {
  auto v = platform::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : platform::json::Value();
}

inline std::string ErrorOf(const platform::Status& st) { return st ? "" : st.error().message(); }
template <class T>
std::string ErrorOf(const platform::Result<T>& r) {
  return r ? "" : r.error().message();
}

// git in `dir`: its output, or "" with a test failure.
inline std::string GitIn(const std::string& dir, const std::vector<std::string>& args) {
  auto out = gitCommand(platform::Context::Background(), dir, args);
  EXPECT_TRUE(out) << ErrorOf(out);
  return out ? *out : "";
}

// Puts records into state.json as one locked change.
inline void Change(Store& store, const std::function<void(State&)>& fn) {
  auto st = store.Locked([&](State& s) {
    fn(s);
    return store.Persist(s);
  });
  ASSERT_TRUE(st) << ErrorOf(st);
}

inline team::Run RunOf(std::string status, int64_t attempts) {
  team::Run r;
  r.Status = std::move(status);
  r.Attempts = attempts;
  return r;
}

// A child process holding the lease of the project at `root` while task
// `task` has a run "running", as a program that crashes in the middle of
// team work leaves it; Kill ends it with SIGKILL, as such a crash would.
class LeaseHolderProcess {
 public:
  LeaseHolderProcess(const std::string& root, const std::string& task) {
    int held[2];
    EXPECT_EQ(::pipe(held), 0);
    pid_ = ::fork();
    EXPECT_GE(pid_, 0);
    if (pid_ == 0) {
      auto store = Store::New(root);
      if (store) {
        (void)(*store)->Locked([&](State& s) -> platform::Status {
          s.Runs[task] = RunOf("running", 1);
          (void)(*store)->Persist(s);
          char c = 'h';
          (void)!::write(held[1], &c, 1);
          for (;;) ::pause();
        });
      }
      ::_exit(1);
    }
    char c = 0;
    EXPECT_EQ(::read(held[0], &c, 1), 1);
    ::close(held[0]);
    ::close(held[1]);
  }
  ~LeaseHolderProcess() { Kill(); }
  LeaseHolderProcess(const LeaseHolderProcess&) = delete;
  LeaseHolderProcess& operator=(const LeaseHolderProcess&) = delete;

  void Kill() {
    if (pid_ <= 0) return;
    EXPECT_EQ(::kill(pid_, SIGKILL), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFSIGNALED(status));
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

inline void MustSave(Store& store, std::string_view kind, std::string_view id, const char* content) {
  auto st = store.Save(kind, id, J(content));
  ASSERT_TRUE(st) << kind << " " << id << ": " << ErrorOf(st);
}

// The current fingerprint of a gate.
inline std::string Gate(Store& store, const std::string& gate) { return store.View()->Gates[gate]; }

inline void MustApprove(Store& store, const std::string& gate) {
  auto st = store.Approve(gate, Gate(store, gate));
  ASSERT_TRUE(st) << gate << ": " << ErrorOf(st);
}

// Commits the worktree of the store's execution and records all of it as
// what QA verified.
inline void CommitVerified(Store& store, const std::string& worktree) {
  auto st = store.Locked([&](State& s) -> platform::Status {
    auto commit = checkpoint(platform::Context::Background(), worktree, *s.Execution, "work");
    if (!commit) return platform::Fail(commit.error());
    auto snap = sourceFiles(worktree);
    if (!snap) return platform::Fail(snap.error());
    s.Execution->VerifiedFiles = *snap;
    return store.Persist(s);
  });
  ASSERT_TRUE(st) << ErrorOf(st);
}

// A flexible team with an approved design and a complete, unapproved plan:
// tasks "setup" and "qa" (after setup).
inline void FlexiblePlan(Store& store) {
  MustSave(store, "brief", "app", R"({"summary":"Shop"})");
  MustSave(store, "design", "app", R"({"summary":"Look","prototype_html":"<p>hi</p>"})");
  MustApprove(store, "design");
  MustSave(store, "spec", "app", R"({"summary":"Spec","acceptance":["orders list"]})");
  MustSave(store, "task", "setup", R"({"summary":"Setup","acceptance":["boots"]})");
  MustSave(store, "task", "qa", R"({"summary":"QA","acceptance":["tested"],"role":"qa","depends_on":["setup"]})");
  MustSave(store, "review", "app", R"({"summary":"Fine","findings":[],"blockers":[]})");
}

// FlexiblePlan with the spec approved: "setup" is ready.
inline void ApprovedFlexiblePlan(Store& store) {
  FlexiblePlan(store);
  MustApprove(store, "spec");
}

}  // namespace brevon::team::testing
