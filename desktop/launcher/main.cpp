// The desktop program: settings, the store, the gateway client, the turn
// runner and the local API, then one window whose every request reaches the
// root handler; the long-lived parts are torn down in a fixed order when the
// window closes. There is no command line and no network listener.
#include <cstdlib>
#include <memory>
#include <optional>

#include "engine/model/llm/http_provider.h"
#include "engine/history/store.h"
#include "engine/safety/audit/secrets.h"
#include "engine/tools/child_env.h"
#include "platform/fs/fs.h"
#include "engine/safety/audit/shell.h"
#include "platform/sandbox.h"
#include "platform/log.h"
#include "platform/pool.h"
#include "platform/fs/path.h"
#include "desktop/api/server.h"
#include "desktop/api/live_services.h"
#include "desktop/conversations/service.h"
#include "desktop/api/setup.h"
#include "desktop/schedules/service.h"
#include "desktop/skills/service.h"
#include "desktop/skills/store.h"
#include "desktop/runner/cloud_tools.h"
#include "desktop/runner/runner.h"
#include "desktop/runner/skill_tool.h"
#include "desktop/accounts/account.h"
#include "desktop/accounts/session.h"
#include "desktop/cloud/cloud.h"
#include "desktop/accounts/store.h"
#include "desktop/ui_server/handler.h"
#include "desktop/launcher/config.h"
#include "desktop/launcher/root.h"
#include "desktop/launcher/window.h"

namespace brevon::launcher {
namespace {

[[noreturn]] void Fatal(const platform::Error& err) {
  platform::LogLine(err.message());
  std::exit(1);
}

// A second instance stops the program; anything else a store meets at
// start-up (a file it cannot read included) costs only that store, whose
// routes then say why.
bool StopsStartUp(const platform::Error& err) {
  const std::string& text = err.message();
  return text == schedules::kSchedulesLockedText || text == skills::kSkillsLockedText;
}

// The active account's key as the features' account checks read it: the
// server's own reading of the same account.
routes::CurrentAccount AccountKey(std::shared_ptr<accounts::Account> account) {
  return [account] { return accounts::ActiveAccountKey(account.get()); };
}

int Main() {
  CloseWindowOnSignals();
  auto cfg = LoadConfig();
  if (!cfg) Fatal(cfg.error());
  // Read once above; from here on a command that reads this process's
  // environment block finds no key.
  tools::ScrubProgramCredentials();
  auto opened = history::Open(cfg->store_root);
  if (!opened) Fatal(opened.error());
  auto st = std::make_shared<history::Store>(*opened);
  // No command that runs unasked may read the store (keys, tokens, every
  // conversation), the sign-in vault, or the credentials the private-file
  // rule knows; the store's own folder keeps their private package caches.
  {
    platform::sandbox::ProgramFolders folders{.store = st->Root(), .hidden = audit::PrivateHomePaths()};
    folders.hidden.push_back(st->Root());
    folders.hidden.push_back(VaultFolder(st->Root()));
    platform::sandbox::SetProgramFolders(std::move(folders));
  }

  // Read at the first request that needs the accounts, not here.
  auto session = accounts::NewSession(accounts::NewStore(VaultFolder(st->Root())), cfg->auth_url);
  // The key and the accounts' tokens are the program's own: a tool call
  // that would carry one out, in any encoding, is refused like a credential.
  audit::SetProgramSecrets("config", {cfg->api_key});
  session->OnSecrets([](std::vector<std::string> tokens) { audit::SetProgramSecrets("session", std::move(tokens)); });

  auto provider = std::make_shared<llm::HTTPProvider>();
  provider->BaseURL = cfg->base_url;
  provider->APIKey = cfg->api_key;
  provider->OAuthBaseURL = cfg->auth_url + "/app/v1";
  provider->OAuth = session;
  provider->Model = cfg->model;

  auto runner = std::make_shared<runner::Runner>();
  runner->Store = st;
  runner->PrivateFolders = {VaultFolder(st->Root())};
  runner->Provider = provider;
  runner->BaseURL = cfg->base_url;
  runner->APIKey = cfg->api_key;
  runner->Model = cfg->model;
  runner->MaxSteps = static_cast<int>(cfg->max_steps);
  runner->MaxTokens = cfg->max_tokens;
  runner->Thinking = cfg->thinking;
  runner->Verify = cfg->verify;
  runner->DefaultWebSearchUses = cfg->web_search_uses;

  auto account = accounts::AccountOf(session);
  auto skill_service = std::make_shared<skills::SkillService>(AccountKey(account.account), account);
  runner->Skills = runner::RegisterSkills(skill_service);

  auto cloud = std::make_shared<cloud::Service>(account);
  // The live turns with the activity and team rules over them: the server
  // serves them, team-mode turns bind through them, the scheduler waits on
  // them.
  auto live = api::LiveServices::New(st.get(), AccountKey(account.account));
  auto server = api::Server::New(st, runner, live);
  server->WithAccount(account.account).WithCloud(cloud).WithPanelURL(cfg->panel_url).WithAuthURL(cfg->auth_url);
  server->WithSkills(skill_service);
  auto conversation_views = std::make_shared<conversations::Service>(st);
  if (auto path = UserConfigPath()) conversation_views->WithPrivateFolder(platform::path::Dir(*path));
  server->WithConversations(conversation_views);
  runner->Cloud = runner::RegisterCloudTools(cloud);
  runner->TeamScope = api::LiveServices::TeamScope(live);

  // The schedules lock keeps a second instance of the program from starting,
  // before it opens any window. A store that cannot be read (a damaged
  // file, which stays as it is) or written (read-only or full) costs only
  // that feature: the program starts and its routes say why.
  schedules::Needs schedule_needs;
  schedule_needs.runner = runner;
  schedule_needs.turns = &live->ScheduleGate();
  schedule_needs.current_account = AccountKey(account.account);
  schedule_needs.project_folders = schedules::ProjectFoldersOf(st);
  schedule_needs.private_folders = {st->Root(), VaultFolder(st->Root())};
  schedule_needs.cloud = cloud;
  std::shared_ptr<schedules::Service> local_tasks;
  // Held while a schedules.json that cannot be read keeps the store closed,
  // as an open store would hold it.
  std::optional<platform::fs::FileLock> schedules_lock;
  const std::string schedules_folder = platform::path::Join(st->Root(), "schedules");
  if (auto opened = schedules::Service::Open(schedules_folder, std::move(schedule_needs)); !opened) {
    if (StopsStartUp(opened.error())) Fatal(opened.error());
    if (platform::Is(opened.error(), schedules::ErrSchedulesUnreadable())) {
      auto lock = schedules::LockSchedules(schedules_folder);
      if (!lock && StopsStartUp(lock.error())) Fatal(lock.error());
      if (lock) schedules_lock = std::move(*lock);
      platform::Logf("reridav: {}", opened.error().message());
      server->WithSchedulesUnavailable(opened.error().message());
    } else {
      platform::Logf("reridav: local tasks are unavailable: {}", opened.error().message());
    }
  } else {
    local_tasks = *opened;
    server->WithSchedules(local_tasks);
    if (const auto& unsaved = local_tasks->store().unsaved()) {
      platform::Logf("reridav: local tasks could not be saved at start-up: {}", unsaved->message());
    }
  }
  if (auto ok = skill_service->Open(platform::path::Join(st->Root(), "skills")); !ok) {
    if (StopsStartUp(ok.error())) Fatal(ok.error());
    if (platform::Is(ok.error(), skills::ErrSkillIndexUnreadable())) {
      platform::Logf("reridav: {}", ok.error().message());
    } else {
      platform::Logf("reridav: personal skills are unavailable: {}", ok.error().message());
    }
  } else if (const auto& unsaved = skill_service->Store()->Unsaved()) {
    platform::Logf("reridav: personal skills could not be saved at start-up: {}", unsaved->message());
  }

  const Config loaded = *cfg;
  auto status = [loaded, session, from_environment = SetByEnvironment()] {
    api::SetupStatus s = api::DescribeSetup(loaded.base_url, loaded.model, loaded.api_key, loaded.auth_url,
                                            session->SignedIn(), loaded.panel_url);
    s.FromEnvironment = from_environment;
    return s;
  };
  auto saver = [](const api::SetupInput& in) -> platform::Status {
    auto path = UserConfigPath();
    if (!path) return platform::Fail(path.error());
    return api::SaveSetupConfig(*path, in);
  };
  auto picker = [](const platform::Context&) {
    return ChooseFolder(platform::Context::Background(), "Choose project folder");
  };
  auto api_handler = api::WithSetupRoutes(server->Handler(), status, saver, picker);

  WindowOptions opts;
  opts.title = "Brevon AI Reridav";
  opts.about_title = "Brevon AI Reridav";
  opts.about_message = "Brevon AI Reridav, the coding agent for your projects.";
  opts.about_version = BREVON_VERSION;
  opts.about_logo_svg = std::string(ui_server::BrandMark());
  opts.handler = RootHandler(api_handler, ui_server::Handler());
  opts.on_startup = [local_tasks](const platform::Context& window) {
    if (local_tasks) local_tasks->StartSchedules(window);
  };
  // Start-up never switches the polled transport on; stopping it is then a
  // no-op, but keeps shutdown right if that changes.
  opts.on_shutdown = [server] { server->StopPollingTurns(); };
  auto shown = RunWindow(opts);
  if (!shown) Fatal(shown.error());

  int stopped = runner->StopTerminals();
  platform::Logf("reridav: stopped {} background terminals", stopped);
  skill_service->CloseSkills();
  // Waits for a running scheduled task to record its outcome.
  if (local_tasks) local_tasks->StopSchedules();
  return 0;
}

}  // namespace
}  // namespace brevon::launcher

int main() {
  brevon::platform::CapAllocatorArenas();
  return brevon::launcher::Main();
}
