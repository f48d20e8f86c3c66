// Opening links in the user's browser. Only the account panel and the
// account service may be opened, so nothing the interface renders can make
// the program open an arbitrary address.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace brevon::api {

// scheme://host[:port] of the panel URL, then of the account-service URL,
// each only when it parses with a host; a repeat is left out.
std::vector<std::string> OpenableOrigins(std::string_view panel_url, std::string_view auth_url);

// Nothing when `url` may be opened; otherwise the sentence to show.
platform::Status AssertOpenable(std::string_view url, const std::vector<std::string>& origins);

// Hands `url` to the desktop's opener without a shell and returns once it
// has started; the opener runs in a session of its own, so it outlives us
// and nothing waits on it. Fails with "could not open the browser: <why>".
platform::Status SystemOpen(const std::string& url);

// The opener the API uses; tests put their own in place.
using Opener = std::function<platform::Status(const std::string& url)>;
Opener CurrentOpener();
void SetOpener(Opener opener);

// The cause every opener failure wraps.
const platform::Error& ErrCouldNotOpen();

}  // namespace brevon::api
