// Shared by the store's tests: a store in a fresh temporary folder and
// builders of typical events.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/session/event.h"
#include "internal/session/message.h"
#include "internal/store/store.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace brevon::store::testing {

// Gives each test its own temporary folder holding a store under "root" and a project for the
// workspace "ws". SetUp builds them in that order and TearDown removes the whole folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/brevon-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolved so that tests build on the real path even where /tmp is itself a link.
    tmp_ = *platform::path::EvalSymlinks(tmpl);
    auto s = Open(tmp_ + "/root");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_.emplace(*s);
    std::filesystem::create_directories(tmp_ + "/ws");
    auto p = store_->Project(tmp_ + "/ws");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    project_.emplace(*p);
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  // The mask drops the file type and keeps the permission bits, so a private regular file compares
  // equal to 0600. A missing file gives 0, as `st` starts zeroed.
  static mode_t ModeOf(const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // An unreadable file gives "<missing>", so a comparison fails visibly.
  std::string Read(const std::string& p) { return platform::fs::ReadFile(p).value_or("<missing>"); }
  void Write(const std::string& p, const std::string& data) {
    ASSERT_TRUE(platform::fs::WriteFile(p, data).has_value());
  }

  std::string tmp_;
  // Optional because the store and project exist only once SetUp has opened them.
  std::optional<Store> store_;
  std::optional<Project> project_;
};

// The time is derived from `seq`, so events are reproducible and ordered: seq 3 gives
// 1700000000003.
inline session::Event MessageEvent(int64_t seq, std::string_view type, session::Message m,
                                   std::optional<session::SurfaceOp> op = session::AppendOp()) {
  session::Event e;
  e.Seq = seq;
  e.Type = std::string(type);
  e.Time = 1700000000000 + seq;
  e.Payload = std::move(m);
  e.Surface = op;
  return e;
}

inline session::Message Msg(std::string_view role, std::vector<session::Block> blocks) {
  session::Message m;
  m.Role = std::string(role);
  m.Content = std::move(blocks);
  return m;
}

inline session::Event User(int64_t seq, std::string text) {
  return MessageEvent(seq, session::kUserMessage, Msg(session::kRoleUser, {session::Text(std::move(text))}));
}
inline session::Event Assistant(int64_t seq, std::string text) {
  return MessageEvent(seq, session::kAssistantMessage, Msg(session::kRoleAssistant, {session::Text(std::move(text))}));
}
// One call block per id, in order; the calls differ only in their ids.
inline session::Event AssistantCalls(int64_t seq, std::vector<std::string> call_ids) {
  std::vector<session::Block> blocks;
  for (auto& id : call_ids) blocks.push_back(session::ToolCall(id, "read", R"({"path":"a"})"));
  return MessageEvent(seq, session::kAssistantMessage, Msg(session::kRoleAssistant, std::move(blocks)));
}
// Pass an id given to AssistantCalls to make this the answer to that call.
inline session::Event ToolResultEvent(int64_t seq, std::string call_id) {
  return MessageEvent(seq, session::kToolResult,
                      Msg(session::kRoleTool, {session::ToolResult(std::move(call_id), "ok", false)}));
}

}  // namespace brevon::store::testing
