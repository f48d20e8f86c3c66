// Shared by the store's tests: a store in a fresh temporary folder and
// builders of typical events.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/conversation/event.h"
#include "engine/conversation/message.h"
#include "engine/history/store.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"

namespace brevon::history::testing {

// Gives each test its own root, an existing "ws" folder and the project opened for it. SetUp's
// order matters: the temporary folder holds the rest, and the store must be open before it can
// give a project.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/brevon-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolved first because the store records resolved paths. Where /tmp is itself a link,
    // comparing with the unresolved name would fail.
    tmp_ = *platform::path::EvalSymlinks(tmpl);
    auto s = Open(tmp_ + "/root");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_.emplace(*s);
    std::filesystem::create_directories(tmp_ + "/ws");
    auto p = store_->Project(tmp_ + "/ws");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    project_.emplace(*p);
  }
  // GoogleTest calls this even after a fatal failure in SetUp, so a half-built folder is removed
  // too.
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  // Masks off the file type bits: 0100600 gives 0600. For a missing file the zeroed struct gives
  // 0, which matches no expected mode.
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string Read(const std::string& p) { return platform::fs::ReadFile(p).value_or("<missing>"); }
  // A failed write fails the test but returns only from this helper; the test body runs on.
  void Write(const std::string& p, const std::string& data) {
    ASSERT_TRUE(platform::fs::WriteFile(p, data).has_value());
  }

  std::string tmp_;
  // Optional because Store and Project have private constructors and can't exist before SetUp
  // opens them.
  std::optional<Store> store_;
  std::optional<Project> project_;
};

// The time follows from the number, so events are repeatable and in order: seq 3 gives
// 1700000000003. Pass std::nullopt as `op` for an event without a surface operation.
inline conversation::Event MessageEvent(int64_t seq, std::string_view type, conversation::Message m,
                                        std::optional<conversation::SurfaceOp> op = conversation::AppendOp()) {
  conversation::Event e;
  e.Seq = seq;
  e.Type = std::string(type);
  e.Time = 1700000000000 + seq;
  e.Payload = std::move(m);
  e.Surface = op;
  return e;
}

inline conversation::Message Msg(std::string_view role, std::vector<conversation::Block> blocks) {
  conversation::Message m;
  m.Role = std::string(role);
  m.Content = std::move(blocks);
  return m;
}

inline conversation::Event User(int64_t seq, std::string text) {
  return MessageEvent(seq, conversation::kUserMessage,
                      Msg(conversation::kRoleUser, {conversation::Text(std::move(text))}));
}
inline conversation::Event Assistant(int64_t seq, std::string text) {
  return MessageEvent(seq, conversation::kAssistantMessage,
                      Msg(conversation::kRoleAssistant, {conversation::Text(std::move(text))}));
}
// One event with a call block per id, all with the same tool and arguments. Give the same id to
// ToolResultEvent to pair a result with its call.
inline conversation::Event AssistantCalls(int64_t seq, std::vector<std::string> call_ids) {
  std::vector<conversation::Block> blocks;
  for (auto& id : call_ids) blocks.push_back(conversation::ToolCall(id, "read", R"({"path":"a"})"));
  return MessageEvent(seq, conversation::kAssistantMessage, Msg(conversation::kRoleAssistant, std::move(blocks)));
}
inline conversation::Event ToolResultEvent(int64_t seq, std::string call_id) {
  return MessageEvent(seq, conversation::kToolResult,
                      Msg(conversation::kRoleTool, {conversation::ToolResult(std::move(call_id), "ok", false)}));
}

}  // namespace brevon::history::testing
