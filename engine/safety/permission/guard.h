// The permission guard: the one gate every tool call of a turn passes.
//
// It applies the turn's Policy, the "always" and "never" answers the user
// gave earlier in the conversation, the independent reviewers and, where the
// mode leaves the decision to a person, the Prompter. One guard lives for one
// turn and is shared by the turn's agent, its child agents and team workers;
// the turn runner carries the remembered answers from one turn's guard to
// the next turn's of the same conversation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agent/guard.h"
#include "engine/safety/permission/policy.h"
#include "engine/safety/permission/request.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/thread_annotations.h"

namespace brevon::permission {

// The user's answer to one question.
struct Answer {
  bool Granted = false;  // yes or no
  bool Always = false;   // remember it for the scope for the rest of the conversation
};

// The answers given with "always", by approval scope.
struct Remembered {
  std::set<std::string> Always;  // allowed
  std::set<std::string> Never;   // refused

  bool operator==(const Remembered&) const = default;
};

// The party that asks the user. Ask blocks until the user answers or the
// context is done; an error (a cancelled wait, a lost connection) ends the
// call and is returned by Permit unchanged. Called from the thread running
// the tool call, possibly from several at once, never with the guard's
// lock held.
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual platform::Result<Answer> Ask(const platform::Context& ctx, const Request& req) = 0;
};

// One logged decision.
struct Outcome {
  permission::Effect Effect = permission::Effect::Deny;
  std::string Reason;
  bool Asked = false;    // the user was asked
  bool Granted = false;  // the user said yes

  bool operator==(const Outcome&) const = default;
};

// "Permission denied: <tool> was not run because <reason>. Do not retry it;
// continue with what you can do, or explain what you need."
std::string denial(std::string_view tool, std::string_view reason);

class Guard : public agent::Guard {
 public:
  // `prompter` may be null: then nobody can be asked. `remembered`: the
  // answers of earlier turns of the conversation.
  Guard(permission::Policy policy, std::shared_ptr<Prompter> prompter, Remembered remembered = {});

  // Run, or a refusal handed to the model in place of the result. An error:
  // the context's own error after a cancellation, the prompter's error, or an
  // audit::ApprovalRequired that pauses the turn. Safe to call from several threads at once; the lock is
  // never held while the classifier, a reviewer or the prompter runs.
  platform::Result<agent::Verdict> Permit(const platform::Context& ctx, std::string_view tool,
                                          std::string_view arguments, bool read_only,
                                          const audit::Transcript& transcript) override;

  // A Permit already under way keeps the policy it copied at its start.
  void SetPolicy(permission::Policy policy);
  permission::Policy Policy() const;
  void SetPrompter(std::shared_ptr<Prompter> prompter);

  // A copy of every decision so far, in order.
  std::vector<Outcome> Decisions() const;
  // The sorted, distinct tool names of the scopes remembered as "always"
  // (each scope up to its first ":").
  std::vector<std::string> ApprovedTools() const;
  // A copy of the answers remembered so far, those it started with included.
  Remembered RememberedAnswers() const;

 private:
  void record(Outcome o) EXCLUDES(mu_);

  mutable std::mutex mu_;
  permission::Policy policy_ GUARDED_BY(mu_);
  std::shared_ptr<Prompter> prompter_ GUARDED_BY(mu_);
  Remembered remembered_ GUARDED_BY(mu_);
  std::vector<Outcome> log_ GUARDED_BY(mu_);
};

// A guard holding `policy` and `prompter` (which may be null), starting
// from `remembered` (none by default) and an empty log.
std::shared_ptr<Guard> New(Policy policy, std::shared_ptr<Prompter> prompter, Remembered remembered = {});

}  // namespace brevon::permission
