/*
 * Checks the stored vault format, token expiry, and each way of keeping the vault. Most tests work
 * in a temporary folder, with a fake command standing in for the keyring and its log showing what
 * it was asked to do. The last test talks to a real keyring service by running this same binary
 * again inside a private session, and is skipped where the needed tools are absent.
 */
#include "desktop/accounts/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/fs/fs.h"
#include "platform/process.h"
#include "desktop/accounts/test_util.h"

namespace brevon::accounts {
namespace {

using namespace std::chrono_literals;
using testing::FakeSecretTool;
using testing::TempDir;

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so a regular
// file stored as 0100600 compares equal to 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

Tokens Account(std::string id, std::string access) {
  Tokens t;
  t.AccessToken = std::move(access);
  // The refresh token is built from `id` before `id` is moved into the record below; the other
  // order could read an emptied string.
  t.RefreshToken = "refresh-" + id;
  t.TokenType = "Bearer";
  t.AccountID = std::move(id);
  return t;
}

TEST(Vault, EncodesTheStoredForm) {
  Tokens full;
  full.AccessToken = "at";
  full.RefreshToken = "rt";
  // This is 1,700,000,000.12 seconds after the epoch, expected below as 22:13:20.12Z with the
  // trailing zeros of the fraction dropped.
  full.ExpiresAt = platform::timefmt::FromUnixNano(1'700'000'000'120'000'000);
  full.TokenType = "Bearer";
  full.Subject = "42";
  full.Name = "Ann";
  full.Email = "ann@example.test";
  full.Plan = "pro";
  full.BillingMode = "credits";
  full.CreditBalanceUSD = 12.5;
  full.AccountID = "organization:7";
  full.AccountType = "organization";
  full.AccountName = "Work account";
  full.OrganizationID = "7";
  full.MembershipID = "9";
  Vault v;
  v.Version = 0;  // always written as 2
  v.ActiveID = "organization:7";
  v.Accounts["organization:7"] = full;
  v.Accounts["b<"] = Tokens{};
  EXPECT_EQ(EncodeVault(v),
            R"({"version":2,"active_id":"organization:7","accounts":{"b\u003c":{"access_token":"","refresh_token":"",)"
            R"("expires_at":"0001-01-01T00:00:00Z","token_type":""},"organization:7":{"access_token":"at",)"
            R"("refresh_token":"rt","expires_at":"2023-11-14T22:13:20.12Z","token_type":"Bearer","subject":"42",)"
            R"("name":"Ann","email":"ann@example.test","plan":"pro","billing_mode":"credits",)"
            R"("credit_balance_usd":12.5,"account_id":"organization:7","account_type":"organization",)"
            R"("account_name":"Work account","organization_id":"7","membership_id":"9"}}})");
  // With no active account the active_id field is left out, while the accounts object is still
  // written empty.
  EXPECT_EQ(EncodeVault(Vault{}), R"({"version":2,"accounts":{}})");
  auto back = DecodeVault(EncodeVault(v));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Encoding wrote 2 in place of the 0 set above, so the original has to be raised to 2 before the
  // two can compare equal.
  v.Version = 2;
  EXPECT_EQ(*back, v);
}

TEST(Vault, ReadsEveryStoredShape) {
  struct Case {
    const char* name;
    const char* text;
    std::string active;
    size_t accounts;
    std::string access;  // of the active record
  };
  // Versions 2 and 3 are read as vaults, anything else here as one bare record that becomes the
  // sole, active account. It is filed under its account_id, or under "legacy" when it has none. In
  // the version 1 case the accounts field is therefore not looked into, which leaves a "legacy"
  // record with an empty token.
  const Case cases[] = {
      {"version 2", R"({"version":2,"active_id":"a","accounts":{"a":{"access_token":"x"},"b":{}}})", "a", 2, "x"},
      {"version 3 is a vault", R"({"version":3,"active_id":"a","accounts":{"a":{"access_token":"x"}}})", "a", 1, "x"},
      {"no accounts", R"({"version":2})", "", 0, ""},
      {"bare record with account id", R"({"access_token":"x","account_id":"acct_9"})", "acct_9", 1, "x"},
      {"bare record without", R"({"access_token":"x","unknown":[1]})", "legacy", 1, "x"},
      {"version 1 is a bare record", R"({"version":1,"accounts":{"a":{"access_token":"x"}}})", "legacy", 1, ""},
  };
  for (const Case& c : cases) {
    auto v = DecodeVault(c.text);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().message();
    EXPECT_EQ(v->ActiveID, c.active) << c.name;
    EXPECT_EQ(v->Accounts.size(), c.accounts) << c.name;
    // The empty-record default lets the case without accounts, where nothing is active, be
    // compared like the others.
    EXPECT_EQ(v->Active().value_or(Tokens{}).AccessToken, c.access) << c.name;
  }
  // Beyond text that is not JSON, these cover valid JSON of the wrong shape: an array at the top,
  // a number for a token, and a time that does not parse.
  for (const char* bad : {"not json", "[1]", R"({"access_token":5})", R"({"expires_at":"yesterday"})"}) {
    EXPECT_FALSE(DecodeVault(bad).has_value()) << bad;
  }
}

// Pins the boundary: 61 and exactly 60 seconds left are still valid, 59 is expired, and a record
// with no expiry set counts as expired. One `now` is used for both the expiry and the check, so
// the time the test takes cannot shift the result.
TEST(Tokens, ExpiredWithLessThanAMinuteLeft) {
  const auto now = std::chrono::system_clock::now();
  Tokens t;
  EXPECT_TRUE(t.Expired(now)) << "unset";
  t.ExpiresAt = now + 61s;
  EXPECT_FALSE(t.Expired(now));
  t.ExpiresAt = now + 60s;
  EXPECT_FALSE(t.Expired(now));
  t.ExpiresAt = now + 59s;
  EXPECT_TRUE(t.Expired(now));
}

TEST(FileStore, WritesPrivatelyAndReadsBack) {
  TempDir home;
  const std::string folder = home / ".velto";
  // The search path names a folder that does not exist, so the command is not found even on a
  // machine that has it installed, and the plain file store is chosen.
  auto store = NewStore(folder, home / "no-such-bin");
  ASSERT_NE(dynamic_cast<FileStore*>(store.get()), nullptr) << "without secret-tool the file is the store";
  auto& file = dynamic_cast<FileStore&>(*store);
  EXPECT_EQ(store->Where(), "file at " + folder + "/session.json");

  auto missing = file.LoadVault();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::Is(missing.error(), ErrNotSignedIn()));
  EXPECT_TRUE(file.ClearVault().has_value()) << "clearing nothing succeeds";

  Vault v;
  v.Version = 0;
  v.ActiveID = "a";
  v.Accounts["a"] = Account("a", "token-a");
  ASSERT_TRUE(file.SaveVault(v).has_value());
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(file.path()), 0600u);
  // Compares the raw bytes, so the file holds the encoded vault and nothing else, such as a
  // trailing newline.
  EXPECT_EQ(*platform::fs::ReadFile(file.path()), EncodeVault(v));
  v.Version = 2;
  EXPECT_EQ(*file.LoadVault(), v);
  EXPECT_EQ(file.Load()->AccessToken, "token-a");

  // A file someone left readable is replaced, not rewritten in its mode.
  ASSERT_EQ(::chmod(file.path().c_str(), 0644), 0);
  // An empty account id is filed under "legacy", and saving a single record replaces the vault, so
  // account "a" is gone afterwards.
  ASSERT_TRUE(file.Save(Account("", "token-legacy")).has_value());
  EXPECT_EQ(ModeOf(file.path()), 0600u);
  EXPECT_EQ(file.LoadVault()->ActiveID, "legacy");

  ASSERT_TRUE(file.Clear().has_value());
  EXPECT_FALSE(std::filesystem::exists(file.path()));
}

TEST(FileStore, ReportsDamageAndFailures) {
  TempDir home;
  FileStore file(home / "session.json");
  ASSERT_TRUE(platform::fs::WriteFile(file.path(), "{not json").has_value());
  auto damaged = file.LoadVault();
  ASSERT_FALSE(damaged.has_value());
  // Only the prefix is checked, as the rest of the message comes from the decoder.
  EXPECT_TRUE(damaged.error().message().starts_with("parsing the session: ")) << damaged.error().message();

  // A plain file where the folder should be.
  ASSERT_TRUE(platform::fs::WriteFile(home / "blocker", "").has_value());
  // The parent folder to create is blocker/sub, which cannot exist beneath a regular file, so the
  // save fails before any vault is written.
  FileStore blocked(home / "blocker/sub/session.json");
  auto st = blocked.SaveVault(Vault{});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("creating the session directory: ")) << st.error().message();
}

TEST(FallbackStore, PrefersTheKeyringAndLeavesTheFileAlone) {
  TempDir dir;
  FakeSecretTool tool(dir);
  const std::string folder = dir / "velto";
  // Passing the fake's folder as the search path makes the lookup find the fake command instead of
  // an installed one.
  auto store = NewStore(folder, tool.bin());
  auto* fallback = dynamic_cast<FallbackStore*>(store.get());
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(store->Where(), "the system keyring");

  auto nothing = fallback->LoadVault();
  ASSERT_FALSE(nothing.has_value());
  EXPECT_TRUE(platform::Is(nothing.error(), ErrNotSignedIn()));
  // Finding nothing in either place must not switch to the file, or a first run would never use
  // the keyring.
  EXPECT_FALSE(fallback->degraded());

  Vault v = Vault::Of(Account("acct_1", "secret-access-token"));
  ASSERT_TRUE(fallback->SaveVault(v).has_value());
  EXPECT_EQ(*platform::fs::ReadFile(tool.item_path()), EncodeVault(v)) << "the vault reaches the item through stdin";
  EXPECT_FALSE(std::filesystem::exists(folder + "/session.json"));
  EXPECT_EQ(fallback->LoadVault()->ActiveID, "acct_1");
  // The token travels on standard input, so it must not turn up in the log of the tool's calls.
  EXPECT_EQ(tool.Log().find("secret-access-token"), std::string::npos) << tool.Log();

  ASSERT_TRUE(fallback->ClearVault().has_value());
  EXPECT_FALSE(std::filesystem::exists(tool.item_path()));
  EXPECT_EQ(store->Where(), "the system keyring");
}

TEST(FallbackStore, RefusedKeyringWriteFallsBackToTheFile) {
  TempDir dir;
  FakeSecretTool tool(dir);
  // Refusal is switched on before the first save, so the keyring write fails and the same call has
  // to finish in the file.
  tool.Refuse(true);
  const std::string folder = dir / "velto";
  auto store = NewStore(folder, tool.bin());
  auto& fallback = dynamic_cast<FallbackStore&>(*store);

  Vault v = Vault::Of(Account("acct_1", "secret-access-token"));
  ASSERT_TRUE(fallback.SaveVault(v).has_value());
  EXPECT_TRUE(fallback.degraded());
  EXPECT_EQ(store->Where(), "file at " + folder + "/session.json - the keychain refused, so this is less protected");
  EXPECT_EQ(*platform::fs::ReadFile(folder + "/session.json"), EncodeVault(v));
  EXPECT_EQ(ModeOf(folder + "/session.json"), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);

  // From now on the keyring is not asked at all, even once it would accept.
  tool.Refuse(false);
  // The log is taken before a save and a load; finding it unchanged afterwards proves the command
  // was not run, which a successful result alone would not show.
  const std::string log_before = tool.Log();
  ASSERT_TRUE(fallback.SaveVault(Vault::Of(Account("acct_2", "second-token"))).has_value());
  EXPECT_EQ(fallback.LoadVault()->ActiveID, "acct_2");
  EXPECT_EQ(tool.Log(), log_before);
  EXPECT_FALSE(std::filesystem::exists(tool.item_path()));

  const std::string log = tool.Log();
  // The refused attempt was logged, so the two searches that follow are made on a log that really
  // contains a store call.
  EXPECT_NE(log.find("store"), std::string::npos);
  EXPECT_EQ(log.find("secret-access-token"), std::string::npos) << log;
  EXPECT_EQ(log.find("refresh-acct_1"), std::string::npos) << log;

  // Clearing reaches both and leaves the store degraded.
  ASSERT_TRUE(fallback.ClearVault().has_value());
  EXPECT_FALSE(std::filesystem::exists(folder + "/session.json"));
  EXPECT_TRUE(fallback.degraded());
}

TEST(FallbackStore, ReadsTheFileWhenTheKeyringHasNothing) {
  TempDir dir;
  FakeSecretTool tool(dir);
  const std::string folder = dir / "velto";
  // Only the file is filled, and the keyring is left empty, so the load has to go past the keyring
  // and then switch over.
  ASSERT_TRUE(FileStore(folder + "/session.json").SaveVault(Vault::Of(Account("acct_f", "from-file"))).has_value());
  auto store = NewStore(folder, tool.bin());
  auto& fallback = dynamic_cast<FallbackStore&>(*store);
  EXPECT_EQ(fallback.Load()->AccessToken, "from-file");
  EXPECT_TRUE(fallback.degraded());
  EXPECT_TRUE(store->Where().ends_with(" - the keychain refused, so this is less protected"));

  // A keyring item wins over the file in a new process.
  ASSERT_TRUE(platform::fs::WriteFile(tool.item_path(), R"({"access_token":"bare","account_id":"acct_k"})"));
  // The switch lives in the store object and is not saved, so a new store starts with the keyring
  // again even though the file is still there.
  auto fresh = NewStore(folder, tool.bin());
  auto v = dynamic_cast<FallbackStore&>(*fresh).LoadVault();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->ActiveID, "acct_k");
  EXPECT_EQ(v->Active()->AccessToken, "bare");
  EXPECT_EQ(fresh->Where(), "the system keyring");

  // Neither readable: Load names the keyring's own error, LoadVault the sentinel.
  ASSERT_TRUE(platform::fs::WriteFile(tool.item_path(), "garbage"));
  ASSERT_TRUE(platform::fs::WriteFile(folder + "/session.json", "garbage"));
  // Both copies are present but unreadable. The failed Load does not switch the store, so the
  // LoadVault after it still tries the keyring first.
  auto broken = NewStore(folder, tool.bin());
  auto load = broken->Load();
  ASSERT_FALSE(load.has_value());
  EXPECT_TRUE(load.error().message().starts_with("parsing the keychain entry: ")) << load.error().message();
  auto loadv = dynamic_cast<FallbackStore&>(*broken).LoadVault();
  ASSERT_FALSE(loadv.has_value());
  EXPECT_TRUE(platform::Is(loadv.error(), ErrNotSignedIn()));
}

// Store, load and clear against a real Secret Service: a private D-Bus
// session with gnome-keyring unlocked by a throwaway password, in a home
// folder of its own. The outer test starts that session and runs this same
// test inside it.
TEST(KeyringStore, RoundTripsThroughTheSecretService) {
  // This branch is the inner run, marked by the variable the outer run sets below. It returns
  // before the launching code, which would otherwise start sessions inside sessions without end.
  if (const char* inner = std::getenv("BREVON_KEYRING_INNER"); inner != nullptr && *inner != '\0') {
    auto program = platform::process::LookPath("secret-tool");
    ASSERT_TRUE(program.has_value());
    KeyringStore keyring(*program);
    auto none = keyring.LoadVault();
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(platform::Is(none.error(), ErrNotSignedIn()));
    Vault v = Vault::Of(Account("acct_1", "keyring-token"));
    // A second account that is not active shows that the whole vault makes the round trip, not
    // just the active record.
    v.Accounts["acct_2"] = Account("acct_2", "other-token");
    auto saved = keyring.SaveVault(v);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    auto back = keyring.LoadVault();
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, v);
    ASSERT_TRUE(keyring.ClearVault().has_value());
    EXPECT_FALSE(keyring.LoadVault().has_value());
    return;
  }
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    if (!platform::process::LookPath(tool)) {
      GTEST_SKIP() << tool << " is not installed (scripts/setup installs dbus, gnome-keyring and libsecret-tools)";
    }
  }
  TempDir home;
  ASSERT_TRUE(platform::fs::MkdirAll(home / "run", 0700).has_value());
  platform::process::Options o;
  // The shell unlocks the keyring daemon with the password from printf, then replaces itself with
  // the test binary, which arrives as "$0" because it is the first argument after the command
  // string. The link is resolved here, since inside the shell /proc/self/exe would name the shell.
  o.argv = {"dbus-run-session",
            "--",
            "/bin/sh",
            "-c",
            "printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
            "--gtest_filter=KeyringStore.RoundTripsThroughTheSecretService",
            std::filesystem::read_symlink("/proc/self/exe").string()};
  o.env = platform::process::Environ();
  // Dropping the bus address keeps the inner run off the user's own session bus, and dropping the
  // GTEST_ variables keeps the outer run's test settings from changing what it runs or prints.
  platform::process::RemoveEnv(
      o.env, [](std::string_view name) { return name == "DBUS_SESSION_BUS_ADDRESS" || name.starts_with("GTEST_"); });
  // The home, data and runtime folders all point into the temporary folder, so the keyring created
  // here stays apart from the user's own.
  platform::process::SetEnv(o.env, "HOME", home.path());
  platform::process::SetEnv(o.env, "XDG_DATA_HOME", home / "data");
  platform::process::SetEnv(o.env, "XDG_RUNTIME_DIR", home / "run");
  platform::process::SetEnv(o.env, "BREVON_KEYRING_INNER", "1");
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 120s);
  auto r = platform::process::RunCaptured(ctx, o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->status.Success()) << r->out << r->err;
  // A clean exit is not enough, because a filter that matches no test also exits with zero. The
  // summary line confirms that one test really ran and passed.
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out << r->err;
}

}  // namespace
}  // namespace brevon::accounts
