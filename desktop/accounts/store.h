// Where the vault is kept between runs: the system keyring (the freedesktop
// Secret Service, through the `secret-tool` command), the private file
// `session.json`, or the keyring falling back to the file once the keyring
// refuses. The account Session is the only reader and writer.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/accounts/tokens.h"
#include "platform/thread_annotations.h"

namespace brevon::accounts {

// What every store offers: the active account's record, and the whole
// vault.
class Store {
 public:
  virtual ~Store() = default;
  // The active account's record; ErrNotSignedIn when nothing is stored.
  virtual platform::Result<Tokens> Load() = 0;
  // Replaces everything stored by a vault holding only `t`, active.
  virtual platform::Status Save(const Tokens& t) = 0;
  virtual platform::Status Clear() = 0;
  // A sentence fragment for the user saying where the vault is kept.
  virtual std::string Where() = 0;

  virtual platform::Result<Vault> LoadVault() = 0;
  // Writes version 2 whatever `v.Version` says.
  virtual platform::Status SaveVault(const Vault& v) = 0;
  virtual platform::Status ClearVault() = 0;
};

// A store that keeps a whole vault and gives the single-record contract
// through it.
class VaultBackedStore : public Store {
 public:
  platform::Result<Tokens> Load() override;
  platform::Status Save(const Tokens& t) override;
  platform::Status Clear() override { return ClearVault(); }
};

// The file `session.json`: written whole to a temporary file that replaces
// it (0600, synced), in a folder created 0700.
class FileStore : public VaultBackedStore {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  platform::Result<Vault> LoadVault() override;
  platform::Status SaveVault(const Vault& v) override;
  platform::Status ClearVault() override;
  std::string Where() override { return "file at " + path_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One Secret Service item (attributes service "velto-quarnel", account
// "session") whose secret is the vault JSON. The JSON goes to `secret-tool`
// on its standard input, never in its arguments.
class KeyringStore : public VaultBackedStore {
 public:
  // `program`: the secret-tool executable.
  explicit KeyringStore(std::string program, std::chrono::milliseconds limit = std::chrono::minutes(2))
      : program_(std::move(program)), limit_(limit) {}
  platform::Result<Vault> LoadVault() override;
  platform::Status SaveVault(const Vault& v) override;
  platform::Status ClearVault() override;
  std::string Where() override { return "the system keyring"; }

 private:
  std::string program_;
  // A keyring that waits for an unlock nobody gives must not hold the
  // session for ever.
  std::chrono::milliseconds limit_;
};

// The keyring first; once it refuses a write, or cannot be read while the
// file can, every later operation of the process uses the file.
class FallbackStore : public Store {
 public:
  FallbackStore(std::shared_ptr<Store> preferred, std::shared_ptr<Store> secondary)
      : preferred_(std::move(preferred)), secondary_(std::move(secondary)) {}
  platform::Result<Tokens> Load() override;
  platform::Status Save(const Tokens& t) override;
  platform::Status Clear() override { return ClearVault(); }
  std::string Where() override;
  platform::Result<Vault> LoadVault() override;
  platform::Status SaveVault(const Vault& v) override;
  platform::Status ClearVault() override;
  bool degraded() const;

 private:
  struct Members {
    std::shared_ptr<Store> preferred;
    std::shared_ptr<Store> secondary;
    bool degraded;
  };
  Members Read() const;
  void Degrade();

  std::shared_ptr<Store> preferred_;
  std::shared_ptr<Store> secondary_;
  // Guards degraded_ only; never held while a member store works. Taken
  // after the Session's lock.
  mutable std::mutex mu_;
  bool degraded_ GUARDED_BY(mu_) = false;
};

// The store for the vault folder: the keyring with the file `session.json`
// of `folder` as its fallback when `secret-tool` is on the search path
// (`path_list`, this process's PATH when absent), else the file alone. The
// folder is not created here.
std::shared_ptr<Store> NewStore(const std::string& folder, std::optional<std::string_view> path_list = std::nullopt);

}  // namespace brevon::accounts
