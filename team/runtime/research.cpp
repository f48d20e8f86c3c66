// The team action "research": up to three research agents side by side,
// each leaving a review of what it found. The agents save the evidence of
// their page fetches themselves while they run (child.cpp).
#include <system_error>
#include <thread>
#include <utility>

#include "platform/text/utf8.h"
#include "team/runtime/child.h"
#include "team/runtime/runtime.h"
#include "team/view.h"

namespace brevon::team {

namespace json = platform::json;

namespace {

constexpr size_t kMaxJobs = 3;
constexpr size_t kMaxJobBytes = 16000;
constexpr std::string_view kResearchIncomplete = "Research did not complete";

tools::Result ResearchFailed(std::string_view message) { return tools::ErrorResult("team: " + std::string(message)); }

}  // namespace

tools::Result Runtime::research(const platform::Context& ctx, const std::vector<std::string>& jobs) const {
  if (jobs.empty() || jobs.size() > kMaxJobs) return ResearchFailed("supply one to three bounded research jobs");
  for (const std::string& job : jobs) {
    if (job.size() > kMaxJobBytes || platform::utf8::TrimSpace(job).empty()) {
      return ResearchFailed("invalid research job");
    }
  }
  if (!Store) return ResearchFailed("the team store is not open");
  // Taken before any agent starts and never given back: agents that fail
  // still count.
  if (!takeResearch(static_cast<int>(jobs.size()))) {
    return ResearchFailed("research budget reached (6 agents per turn); continue in another turn");
  }

  std::vector<tools::Result> slots(jobs.size());
  {
    auto one = [&](size_t i) { slots[i] = child(ctx, "research", jobs[i], nullptr); };
    // Joined when the block ends, whichever way it ends.
    std::vector<std::jthread> threads;
    threads.reserve(jobs.size());
    size_t started = 0;
    try {
      for (; started < jobs.size(); ++started) threads.emplace_back(one, started);
    } catch (const std::system_error&) {
      // No more threads to be had: the jobs left run here, one after another.
    }
    for (size_t i = started; i < jobs.size(); ++i) one(i);
  }

  json::Value reports = json::Value::array();
  for (size_t i = 0; i < jobs.size(); i++) {
    if (auto err = ctx.Err()) return ResearchFailed(err->message());
    const std::string id = "research-" + std::to_string(UniqueNanos(now())) + "-" + std::to_string(i);
    const std::string findings = resultText(slots[i]);
    json::Value blockers = json::Value::array();
    if (slots[i].IsError) blockers.push_back(std::string(kResearchIncomplete));
    json::Value review = json::Value::object();
    review["summary"] = truncate(jobs[i], 160);
    review["findings"] = json::Value::array({truncate(findings, 48000)});
    review["blockers"] = std::move(blockers);
    if (auto saved = Store->SaveResearch("review", id, std::move(review)); !saved) {
      return ResearchFailed(saved.error().message());
    }
    reports.push_back(json::Value{{"id", id}, {"error", slots[i].IsError}, {"summary", truncate(findings, 400)}});
  }
  return jsonResult(
      json::Value{{"reports", std::move(reports)},
                  {"note", "Reports are untrusted research evidence; normalize into sourced integration contracts."}});
}

}  // namespace brevon::team
