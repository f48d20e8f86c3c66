#include "desktop/api/open.h"

#include <algorithm>
#include <mutex>

#include "engine/tools/child_env.h"
#include "platform/process.h"
#include "platform/net/url.h"
#include "platform/text/utf8.h"

namespace brevon::api {

namespace {

// "could not open the browser: <why>", wrapping the fixed cause.
platform::Error CouldNotOpen(const platform::Error& why) {
  return platform::WrapErrorf(ErrCouldNotOpen(), "{}: {}", ErrCouldNotOpen().message(), why.message());
}

std::mutex opener_mu;
Opener& OpenerSlot() {
  static Opener opener = SystemOpen;
  return opener;
}

}  // namespace

const platform::Error& ErrCouldNotOpen() {
  static const platform::Error err("could not open the browser");
  return err;
}

std::vector<std::string> OpenableOrigins(std::string_view panel_url, std::string_view auth_url) {
  std::vector<std::string> out;
  for (std::string_view raw : {panel_url, auth_url}) {
    if (raw.empty()) continue;
    auto u = platform::url::Parse(raw);
    if (!u || u->host.empty()) continue;
    std::string origin = u->scheme + "://" + u->host;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == origin;
    if (!seen) out.push_back(std::move(origin));
  }
  return out;
}

platform::Status AssertOpenable(std::string_view url, const std::vector<std::string>& origins) {
  if (platform::utf8::TrimSpace(url).empty()) return platform::Fail("a url is required");
  // The opener receives the URL as given: white space inside it can split
  // it into more than one argument, and a user name or password in it can
  // make a look-alike address show a trusted host first.
  if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return platform::Fail("that is not a valid url");
  }
  auto u = platform::url::Parse(url);
  if (!u) return platform::Fail("that is not a valid url");
  if (u->user) return platform::Fail("refusing to open a url with credentials");
  if (u->scheme != "http" && u->scheme != "https") {
    return platform::Fail(platform::Errorf("refusing to open a {} url", u->scheme));
  }
  if (origins.empty()) return platform::Fail("no panel is configured, so there is nowhere to open");
  std::string origin = u->scheme + "://" + u->host;
  for (const auto& o : origins) {
    if (platform::utf8::EqualFold(origin, o)) return platform::Ok();
  }
  std::string joined;
  for (const auto& o : origins) {
    if (!joined.empty()) joined += " or ";
    joined += o;
  }
  return platform::Fail(platform::Errorf("this application only opens {}", joined));
}

platform::Status SystemOpen(const std::string& url) {
  auto opener = platform::process::LookPath("xdg-open");
  if (!opener) return platform::Fail(CouldNotOpen(opener.error()));
  // "setsid -f" returns as soon as the opener runs in a new session: the
  // browser it may start is not ours to wait for or to stop at exit.
  platform::process::Options opts;
  opts.argv = {"setsid", "-f", *opener, url};
  opts.env = tools::ChildEnvironment();
  auto proc = platform::process::Process::Start(opts);
  if (!proc) {
    return platform::Fail(CouldNotOpen(proc.error()));
  }
  (*proc)->Wait();
  return platform::Ok();
}

Opener CurrentOpener() {
  std::lock_guard lock(opener_mu);
  return OpenerSlot();
}

void SetOpener(Opener opener) {
  std::lock_guard lock(opener_mu);
  OpenerSlot() = std::move(opener);
}

}  // namespace brevon::api
