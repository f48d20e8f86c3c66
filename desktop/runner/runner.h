// The desktop's turn runner: assembles one agent turn from a turn request
// (workspace, tools, reviewers, permission guard, child agents, system
// prompt, conversation log, context manager, hooks) and runs it, keeps the
// conversation's review log, and runs the verification command after a turn
// that wrote files. It also serves the gateway's model list, caches each
// model's limits, and keeps the background terminals of every workspace.
//
// One Runner serves the process. Start-up sets its public fields once,
// before the first turn; they are only read afterwards. Everything a turn
// builds lives for that turn only, except the terminals, the model limits
// and each conversation's remembered permission answers, which the runner
// keeps until the process ends.
//
// Threads: Run runs on the turn's thread, one call per turn, several turns
// at once; Models, ModelLimits and the terminal operations may be called
// from any thread. limits_mu_ guards limits_ and is never held while the
// model list is fetched; answers_mu_ guards answers_ and is only held to
// copy or merge one conversation's answers, never together with a guard's
// lock; noticed_mu_ guards isolation_noticed_ alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/model/llm/provider.h"
#include "engine/safety/permission/guard.h"
#include "engine/history/store.h"
#include "engine/tools/registry.h"
#include "engine/tools/terminals.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/client.h"
#include "desktop/turns/events.h"
#include "desktop/team_routes/team_scope.h"
#include "desktop/runner/terminals.h"
#include "platform/thread_annotations.h"

namespace brevon::runner {

struct Turn;
struct TurnEnd;

// Adds the tools of a collaborator that lives outside the runner (the skill
// tool over the skills library, the connected-service and shared-file tools
// over the cloud workspace) to one turn's registry. Called on the turn's
// thread during set-up; an error ends the set-up.
using ToolRegistration = std::function<platform::Status(const platform::Context& ctx, tools::Registry& registry,
                                                        const turns::TurnRequest& request, turns::Events& events)>;

// The context window a model gets when the gateway does not tell.
inline constexpr int64_t kFallbackContextWindow = 262144;

struct ModelLimit {
  int64_t context_window = 0;
  int64_t max_output_tokens = 0;

  friend bool operator==(const ModelLimit&, const ModelLimit&) = default;
};

class Runner : public turns::Runner {
 public:
  // The skill tool's registration; absent: turns have no skill tool.
  ToolRegistration Skills;
  // The cloud workspace tools' registration; absent: turns have none.
  ToolRegistration Cloud;
  // Binds a project's team to the turn's account and conversation at every
  // team-mode turn; absent: team turns bind nothing. Weak: the binder lives
  // as long as the API server, which holds this runner.
  std::weak_ptr<team_routes::TeamScopeBinder> TeamScope;
  std::shared_ptr<const history::Store> Store;
  // The program's own folders besides the store (its settings and
  // sign-in): no command runs unasked in a workspace holding one, or the
  // store.
  std::vector<std::string> PrivateFolders;
  // Every model call of every turn, the reviewers and the model list.
  std::shared_ptr<llm::Provider> Provider;
  // The model list's address and key when the provider is not the gateway
  // client.
  std::string BaseURL;
  std::string APIKey;
  // The turn's model when the request names none.
  std::string Model;
  int MaxSteps = 0;
  int64_t MaxTokens = 0;
  std::string Thinking;
  int64_t DefaultWebSearchUses = 0;
  // The verification command; blank: none.
  std::string Verify;
  // The machine-wide verification lock; empty: the one in the temporary
  // folder. Tests point it elsewhere.
  std::string VerifyLock;
  // The client the model list is fetched with; null: a shared client with
  // no time limit of its own (the context bounds the request).
  std::shared_ptr<const platform::http::Client> HTTPClient;

  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  platform::Result<std::vector<turns::Model>> Models(const platform::Context& ctx) override;
  platform::Result<turns::TurnResult> Run(const platform::Context& ctx, const turns::TurnRequest& request,
                                          turns::Events& events) override;

  // The model's context window and output limit, fetched once per model and
  // cached for the process; the fallbacks when the list fails or lacks the
  // model. Never fails.
  ModelLimit ModelLimits(const platform::Context& ctx, const std::string& model);

  // The workspace's background-terminal manager, created on first use.
  std::shared_ptr<tools::Terminals> Terminals(std::string_view workspace) { return terminals_.For(workspace); }
  // Stops every running terminal of every workspace; how many. Called once
  // at shutdown.
  int StopTerminals() { return terminals_.StopAll(); }
  // Stops the workspace's terminals and forgets its manager.
  int StopWorkspaceTerminals(std::string_view workspace) { return terminals_.StopWorkspace(workspace); }

 private:
  // The "always" and "never" answers of earlier turns of the conversation;
  // none for a turn that names no conversation.
  permission::Remembered RememberedAnswers(const std::string& workspace_root, const std::string& session_id);
  // Adds what a turn's guard remembered to its conversation's answers.
  void KeepAnswers(const std::string& workspace_root, const std::string& session_id,
                   const permission::Remembered& answers);
  // True the first time it is asked for a conversation (always for a turn
  // that names none): the reduced sandbox is pointed out once per
  // conversation while the program runs.
  bool FirstIsolationNotice(const std::string& session_id);

  // A turn's set-up, one step per part it builds, run in the order of
  // kSetupSteps (run.cpp). A step reads what earlier steps left in the turn;
  // its error ends the set-up before the model is asked anything and Run
  // returns it. A new part of a turn is a new step in that list.
  using SetupStep = platform::Status (Runner::*)(Turn& turn);
  static const SetupStep kSetupSteps[];
  platform::Status OpenWorkspace(Turn& turn);
  platform::Status OpenTaskFolder(Turn& turn);
  platform::Status RefuseUnattendedTeam(Turn& turn);
  platform::Status BuildTools(Turn& turn);
  platform::Status RequireCloudSignIn(Turn& turn);
  platform::Status AddSkillTool(Turn& turn);
  platform::Status AddCloudTools(Turn& turn);
  platform::Status ChooseModel(Turn& turn);
  platform::Status BuildReviewers(Turn& turn);
  platform::Status BuildPermissionGuard(Turn& turn);
  platform::Status GuardScheduledTask(Turn& turn);
  platform::Status OpenTeam(Turn& turn);
  platform::Status AddChildAgentTool(Turn& turn);
  platform::Status AssemblePrompt(Turn& turn);
  platform::Status ShareAssemblyWithChildAgents(Turn& turn);
  platform::Status AssembleCoordinator(Turn& turn);
  platform::Status OpenConversation(Turn& turn);
  platform::Status BindActivity(Turn& turn);
  platform::Status BindTeamScope(Turn& turn);
  platform::Status StartContextManager(Turn& turn);
  platform::Status ReportFirstStep(Turn& turn);
  platform::Status ConnectTeamHooks(Turn& turn);
  platform::Status BuildAgent(Turn& turn);
  platform::Status InstallLiveSettings(Turn& turn);
  platform::Status SyncSystemMessage(Turn& turn);

  // After the set-up: the run and its review (turn_end.cpp). None fails:
  // every outcome of the run travels in the result.
  void OpenReview(Turn& turn);
  void RunAgent(Turn& turn);
  // A team-execute turn: the approved tasks run first, and the coordinator
  // is asked only when they stop for new directions or for a review.
  void RunApprovedTeamWork(Turn& turn);
  // A team-mode message the team refused during set-up: the message and the
  // refusal go into the conversation, and the turn ends with the refusal.
  turns::TurnResult RefuseTeamTurn(Turn& turn, const platform::Error& err);
  TurnEnd EndOfRun(Turn& turn);
  void VerifyWorkspace(Turn& turn, TurnEnd& end);
  turns::TurnResult CloseReview(Turn& turn, TurnEnd end);

  WorkspaceTerminals terminals_;
  std::mutex answers_mu_;
  // By workspace root and conversation id. Kept in memory only: a restart
  // asks again.
  std::map<std::pair<std::string, std::string>, permission::Remembered> answers_ GUARDED_BY(answers_mu_);
  std::mutex noticed_mu_;
  std::set<std::string, std::less<>> isolation_noticed_ GUARDED_BY(noticed_mu_);
  std::mutex limits_mu_;
  std::map<std::string, ModelLimit, std::less<>> limits_ GUARDED_BY(limits_mu_);
};

// Decodes the gateway's model list reply.
platform::Result<std::vector<turns::Model>> DecodeModelList(std::string_view body);

}  // namespace brevon::runner
