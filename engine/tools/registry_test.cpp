/*
 * Exercises registration, lookup, schema listing and execution through small fake tools. Echo
 * builds a tool that answers with its own name and arguments, so a test can see from the text
 * which tool ran and what it was given. FailingTool and RendezvousTool cover the two things an
 * echo cannot show: that a tool's error comes through and that calls overlap. The last test checks
 * the result builders directly.
 */
#include "engine/tools/registry.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brevon::tools {
namespace {

using namespace std::chrono_literals;

// Answers every call with its own name and the arguments it received.
class EchoTool : public Tool {
 public:
  explicit EchoTool(tools::Definition def) : def_(std::move(def)) {}
  tools::Definition Definition() const override { return def_; }
  // The name comes first and the arguments follow after one space, so a call of echo with empty
  // arguments reads "echo {}" once the registry has filled them in.
  platform::Result<Result> Execute(const platform::Context&, std::string_view arguments) const override {
    return Text(def_.Name + " " + std::string(arguments));
  }

 private:
  tools::Definition def_;
};

// The parameters come before the description here, the reverse of Definition, so that a test can
// give a schema alone and leave the description at its default.
std::shared_ptr<Tool> Echo(std::string name, std::string parameters = R"({"type":"object"})",
                           std::string description = "Echoes.") {
  return std::make_shared<EchoTool>(
      tools::Definition{std::move(name), std::move(description), std::move(parameters), false, false});
}

std::string AllText(const Result& r) {
  std::string out;
  for (const auto& b : r.Content) out += b.Text;
  return out;
}

TEST(Registry, RefusesBadDefinitions) {
  struct Case {
    std::string name, description, parameters;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "d", "{}", "tools: a tool must have a name"},
      {" \t\n", "d", "{}", "tools: a tool must have a name"},
      {"two words", "d", "{}", R"(tools: "two words" must not contain whitespace)"},
      {"tab\tbed", "d", "{}", R"(tools: "tab\tbed" must not contain whitespace)"},
      {"new\nline", "d", "{}", R"(tools: "new\nline" must not contain whitespace)"},
      {"mute", " \n", "{}", R"(tools: "mute" must have a description)"},
      {"mute", "d", "", R"(tools: "mute" must declare its parameters)"},
      {"list", "d", "[]", R"(tools: "list" parameters: must be a JSON object describing the parameters)"},
      {"bad", "d", "{\"a\":", R"(tools: "bad" parameters: not valid JSON: unexpected end of JSON input)"},
      // Validation stops at the first failure, in this order.
      {"a b", "", "", R"(tools: "a b" must not contain whitespace)"},
  };
  // All cases share one registry, so the empty name list at the end shows that no refused tool
  // left an entry behind.
  auto reg = NewRegistry();
  for (const auto& c : cases) {
    auto st = reg->Register(Echo(c.name, c.parameters, c.description));
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_TRUE(reg->Names().empty());
}

TEST(Registry, ParameterErrorKeepsTheDecoderCause) {
  auto reg = NewRegistry();
  auto st = reg->Register(Echo("bad", "{nope}"));
  ASSERT_FALSE(st.has_value());
  ASSERT_NE(st.error().cause(), nullptr);
  // The outer message is the prefix plus the cause's message, so the text shown and the cause
  // chain cannot drift apart.
  EXPECT_EQ(st.error().message(), R"(tools: "bad" parameters: )" + st.error().cause()->message());
  EXPECT_TRUE(st.error().cause()->message().starts_with("not valid JSON: "));
}

TEST(Registry, OtherWhiteSpaceInANameIsAllowed) {
  auto reg = NewRegistry();
  // Trimming leaves this name non-empty, and the white space check looks only for space, tab and
  // newline.
  EXPECT_TRUE(reg->Register(Echo("carriage\rreturn")).has_value());
  EXPECT_NE(reg->Get("carriage\rreturn"), nullptr);
}

TEST(Registry, SecondToolOfANameIsRefused) {
  auto reg = NewRegistry();
  auto first = Echo("read");
  ASSERT_TRUE(reg->Register(first).has_value());
  // The schema differs from the first tool's, so the checks below can tell that neither the tool
  // nor its stored definition was replaced.
  auto st = reg->Register(Echo("read", R"({"other":true})"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(tools: "read" is already registered)");
  EXPECT_EQ(reg->Get("read"), first);
  ASSERT_EQ(reg->Schemas().size(), 1u);
  EXPECT_EQ(reg->Schemas()[0].Parameters, R"({"type":"object"})");
}

TEST(Registry, SchemasAreCanonicalAndSortedByName) {
  auto reg = NewRegistry();
  // The schema has line breaks, unsorted keys and angle brackets, so that canonicalising it
  // changes the text in a way the test can see.
  auto deferred = std::make_shared<EchoTool>(
      tools::Definition{"read", "Reads.", "{\n  \"b\": 1,\n  \"a\": \"<x>\"\n}", true, true});
  ASSERT_TRUE(reg->Register(deferred).has_value());
  ASSERT_TRUE(reg->Register(Echo("Bash")).has_value());
  ASSERT_TRUE(reg->Register(Echo("_under")).has_value());

  // Byte order puts upper case before the underscore and the underscore before lower case: B is
  // 0x42, _ is 0x5F and r is 0x72. The tools were registered in another order.
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"Bash", "_under", "read"}));
  const auto schemas = reg->Schemas();
  ASSERT_EQ(schemas.size(), 3u);
  EXPECT_EQ(schemas[0].Name, "Bash");
  EXPECT_FALSE(schemas[0].DeferLoad);
  EXPECT_EQ(schemas[2].Name, "read");
  EXPECT_EQ(schemas[2].Description, "Reads.");
  // Canonical text has sorted keys, no white space between tokens, and the angle brackets written
  // as escapes.
  EXPECT_EQ(schemas[2].Parameters, R"({"a":"\u003cx\u003e","b":1})");
  EXPECT_TRUE(schemas[2].DeferLoad);
  // The tool itself still gives its own literal and its read-only flag.
  EXPECT_TRUE(reg->Get("read")->Definition().ReadOnly);
}

TEST(Registry, ExecuteRunsTheNamedTool) {
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->Register(Echo("echo")).has_value());
  const auto ctx = platform::Context::Background();

  auto got = reg->Execute(ctx, "echo", R"({"x":1})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(AllText(*got), R"(echo {"x":1})");
  EXPECT_FALSE(got->IsError);

  auto empty = reg->Execute(ctx, "echo", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(AllText(*empty), "echo {}");

  auto missing = reg->Execute(ctx, "nope", "{}");
  ASSERT_TRUE(missing.has_value());
  // Compares the whole result, so a stray exit code, diff or omission would fail here too.
  EXPECT_EQ(*missing, ErrorResult(R"(No tool named "nope" is available.)"));
  EXPECT_TRUE(missing->IsError);
  EXPECT_EQ(reg->Get("nope"), nullptr);
}

class FailingTool : public Tool {
 public:
  tools::Definition Definition() const override { return {"fail", "Fails.", "{}", false, false}; }
  platform::Result<Result> Execute(const platform::Context&, std::string_view) const override {
    return platform::Fail(err);
  }
  // Public so that the test can look for this very error in what Execute returns.
  platform::Error err{"fail: nothing left for the model"};
};

TEST(Registry, ExecutePassesTheToolErrorThrough) {
  auto reg = NewRegistry();
  auto tool = std::make_shared<FailingTool>();
  ASSERT_TRUE(reg->Register(tool).has_value());
  auto got = reg->Execute(platform::Context::Background(), "fail", "{}");
  ASSERT_FALSE(got.has_value());
  // Matches the error itself and not its text, so an Execute that turned it into a result or a new
  // error would fail.
  EXPECT_TRUE(platform::Is(got.error(), tool->err));
}

// Both calls must be inside the tool at once, which fails if the registry
// held its lock (or any lock) while a tool runs.
class RendezvousTool : public Tool {
 public:
  tools::Definition Definition() const override { return {"meet", "Waits.", "{}", false, true}; }
  platform::Result<Result> Execute(const platform::Context&, std::string_view) const override {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    // Waiting releases the mutex, which lets the second call in to raise the count and wake the
    // first. The count never goes down, so both see 2. If calls were serialised, the first would
    // give up after 20 seconds and answer "alone" instead of hanging.
    const bool met = cv_.wait_for(lock, 20s, [&] { return inside_ >= 2; });
    return Text(met ? "met" : "alone");
  }

 private:
  // Execute is const, so the state the calls share has to be mutable.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int inside_ = 0;
};

TEST(Registry, CallsRunConcurrently) {
  auto reg = NewRegistry();
  ASSERT_TRUE(reg->Register(std::make_shared<RendezvousTool>()).has_value());
  std::string a, b;
  {
    // Each thread writes its own string, and both are joined at the end of the scope before the
    // strings are read.
    std::jthread ta([&] { a = AllText(*reg->Execute(platform::Context::Background(), "meet", "{}")); });
    std::jthread tb([&] { b = AllText(*reg->Execute(platform::Context::Background(), "meet", "{}")); });
  }
  EXPECT_EQ(a, "met");
  EXPECT_EQ(b, "met");
}

TEST(Result, BuildersHoldOneTextBlock) {
  const Result text = Text("hello");
  ASSERT_EQ(text.Content.size(), 1u);
  EXPECT_EQ(text.Content[0], conversation::Text("hello"));
  EXPECT_FALSE(text.IsError);
  EXPECT_FALSE(text.ExitCode.has_value());
  // A plain text must report nothing left out, which is the zero value of Omitted.
  EXPECT_EQ(text.Omitted, Omitted{});
  EXPECT_TRUE(text.Diff.empty());

  const Result err = ErrorResult("read: no such file");
  EXPECT_TRUE(err.IsError);
  ASSERT_EQ(err.Content.size(), 1u);
  EXPECT_TRUE(err.Content[0].IsText());
  EXPECT_EQ(err.Content[0].Text, "read: no such file");
}

}  // namespace
}  // namespace brevon::tools
