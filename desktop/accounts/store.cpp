/*
 * Keeps the sign-in vault across runs, in a file, in the system keyring through a command, or in
 * both with one as fallback. Single-record calls on the file and keyring stores go through the
 * whole-vault calls, so loading picks the active account and saving replaces the entire vault. The
 * fallback store asks the keyring first and shares one flag between calls: once that flag is set,
 * loads and saves go to the file alone.
 */
#include "desktop/accounts/store.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/context.h"
#include "platform/fs/fs.h"
#include "platform/fs/path.h"
#include "platform/process.h"

namespace brevon::accounts {

using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::Wrap;

Result<Tokens> VaultBackedStore::Load() {
  auto v = LoadVault();
  // A vault that cannot be loaded keeps its own error, while one that loads without an active
  // account counts as not signed in.
  if (!v) return Fail(v.error());
  auto active = v->Active();
  if (!active) return Fail(ErrNotSignedIn());
  return *active;
}

Status VaultBackedStore::Save(const Tokens& t) { return SaveVault(Vault::Of(t)); }

// --- file ---

Result<Vault> FileStore::LoadVault() {
  auto text = platform::fs::ReadFile(path_);
  if (!text) {
    // A missing file is the normal state before the first sign-in, so it becomes the sentinel
    // callers test for; other read errors keep their cause.
    if (platform::fs::IsNotExist(text.error())) return Fail(ErrNotSignedIn());
    return Fail(Wrap("reading the session", text.error()));
  }
  auto v = DecodeVault(*text);
  if (!v) return Fail(Wrap("parsing the session", v.error()));
  return v;
}

Status FileStore::SaveVault(const Vault& v) {
  const std::string data = EncodeVault(v);
  if (auto st = platform::fs::MkdirAll(platform::path::Dir(path_), 0700); !st) {
    return Fail(Wrap("creating the session directory", st.error()));
  }
  // Replaced whole and synced, so a crash leaves the old vault or the new
  // one, and a file of another mode left by someone else ends up 0600.
  if (auto st = platform::fs::WriteFileAtomic(path_, data, 0600); !st) {
    return Fail(Wrap("writing the session", st.error()));
  }
  return Ok();
}

Status FileStore::ClearVault() {
  // A file that is already gone counts as cleared, so clearing twice succeeds.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap("clearing the session", platform::fs::OsError("remove", path_, errno)));
  }
  return Ok();
}

// --- keyring ---

namespace {

constexpr const char* kService = "velto-quarnel";
constexpr const char* kAccount = "session";

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  // All-blank text must return here, because substr at npos would throw. Otherwise both ends are
  // kept: for " ab\n" b is 1 and e is 2, giving two characters, "ab".
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// How a failed run reads in errors: "exit status N", or the signal that ended it.
std::string ExitText(const platform::process::ExitStatus& st) {
  if (st.exited) return fmt::format("exit status {}", st.code);
  return fmt::format("signal: {}", strsignal(st.signal));
}

}  // namespace

namespace {

// Runs the command to its end, or until the limit passes, and captures its output. Secrets belong
// in `input`, which does not become part of argv.
Result<platform::process::Captured> RunSecretTool(const std::string& program, std::chrono::milliseconds limit,
                                                  std::vector<std::string> args,
                                                  std::optional<std::string> input = std::nullopt) {
  platform::process::Options o;
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = platform::process::Environ();
  o.input = std::move(input);
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), limit);
  return platform::process::RunCaptured(ctx, std::move(o));
}

}  // namespace

Result<Vault> KeyringStore::LoadVault() {
  auto r = RunSecretTool(program_, limit_, {"lookup", "service", kService, "account", kAccount});
  // A failed launch and a non-zero exit both read as not signed in, which lets the fallback store
  // go on to try the file. Only an entry that is present but does not parse gives a different
  // error.
  if (!r || !r->status.Success()) return Fail(ErrNotSignedIn());
  const std::string text = Trim(r->out);
  if (text.empty()) return Fail(ErrNotSignedIn());
  auto v = DecodeVault(text);
  if (!v) return Fail(Wrap("parsing the keychain entry", v.error()));
  return v;
}

Status KeyringStore::SaveVault(const Vault& v) {
  auto r = RunSecretTool(program_, limit_,
                         {"store", "--label=Brevon AI Reridav sign-in", "service", kService, "account", kAccount},
                         EncodeVault(v));
  if (!r) return Fail(platform::WrapErrorf(r.error(), "writing to the keychain: {}: ", r.error().message()));
  if (!r->status.Success()) {
    platform::Error cause(ExitText(r->status));
    return Fail(platform::WrapErrorf(cause, "writing to the keychain: {}: {}", cause.message(), Trim(r->err)));
  }
  return Ok();
}

// The outcome of the command is dropped, so this reports success even when there was no entry to
// remove.
Status KeyringStore::ClearVault() {
  (void)RunSecretTool(program_, limit_, {"clear", "service", kService, "account", kAccount});
  return Ok();
}

// --- fallback ---

FallbackStore::Members FallbackStore::Read() const {
  // Copies the pointers and the flag under the lock, so callers can run slow store operations
  // after it is released.
  std::scoped_lock lock(mu_);
  return {preferred_, secondary_, degraded_};
}

void FallbackStore::Degrade() {
  std::scoped_lock lock(mu_);
  degraded_ = true;
}

bool FallbackStore::degraded() const { return Read().degraded; }

std::string FallbackStore::Where() {
  Members m = Read();
  if (m.degraded) return m.secondary->Where() + " - the keychain refused, so this is less protected";
  return m.preferred->Where();
}

Result<Vault> FallbackStore::LoadVault() {
  Members m = Read();
  if (m.degraded) return m.secondary->LoadVault();
  auto v = m.preferred->LoadVault();
  if (v) return v;
  // The keyring gave nothing, so the file decides. Only a readable file switches the store over;
  // if both fail, the flag stays unset and the next call tries the keyring again.
  auto second = m.secondary->LoadVault();
  if (!second) return Fail(ErrNotSignedIn());
  Degrade();
  return second;
}

Result<Tokens> FallbackStore::Load() {
  Members m = Read();
  if (m.degraded) return m.secondary->Load();
  auto t = m.preferred->Load();
  if (t) return t;
  auto second = m.secondary->Load();
  // Unlike LoadVault, this passes on the keyring's own error when both fail.
  if (!second) return Fail(t.error());
  Degrade();
  return second;
}

Status FallbackStore::SaveVault(const Vault& v) {
  Members m = Read();
  if (!m.degraded) {
    if (m.preferred->SaveVault(v)) return Ok();
    // The switch comes before the file write, so it holds even if that write fails too.
    Degrade();
  }
  return m.secondary->SaveVault(v);
}

Status FallbackStore::Save(const Tokens& t) { return SaveVault(Vault::Of(t)); }

Status FallbackStore::ClearVault() {
  Members m = Read();
  // Both places are cleared whatever the flag says, since an older copy may remain in the one not
  // in use. The file's error is reported ahead of the keyring's.
  Status first = m.preferred->ClearVault();
  Status second = m.secondary->ClearVault();
  if (!second) return second;
  return first;
}

std::shared_ptr<Store> NewStore(const std::string& folder, std::optional<std::string_view> path_list) {
  auto file = std::make_shared<FileStore>(platform::path::Join(folder, "session.json"));
  auto program = platform::process::LookPath("secret-tool", path_list);
  if (!program) return file;
  return std::make_shared<FallbackStore>(std::make_shared<KeyringStore>(*program), file);
}

}  // namespace brevon::accounts
