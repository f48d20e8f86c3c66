// A quick JSON reader for well-formed text. Internal to platform/json*.cpp.
//
// nlohmann's lexer keeps every token twice while it reads (the decoded
// text grown a character at a time, and the raw bytes for its messages),
// so a 16 MiB string costs about five times its size at its peak. This
// reader finds where each string ends first and decodes it into a buffer of
// that size, so a string is held once beside the text it came from.
//
// It reads only what it is sure of: anything it does not accept (any
// syntax error, a byte-order mark, a surrogate escape that is not a pair,
// a number that does not fit its type exactly) ends the attempt with
// kGaveUp, and the caller reads the text again with nlohmann's reader,
// whose values and messages then decide. For everything it accepts it
// feeds the builder exactly the calls nlohmann's parser would.
//
// Pure function of its input; any thread.
#pragma once

#include <string_view>

#include "platform/json/json.h"
#include "platform/json/dom.h"

namespace brevon::platform::json::detail {

enum class QuickRead {
  kDone,    // one whole value was read (the builder may have refused a
            // container for its depth: check its too_deep())
  kGaveUp,  // read the text the ordinary way; the builder's value is
            // unspecified
};

// `text` must be valid UTF-8. With `first_only`, whatever follows the
// first value is ignored; otherwise only white space may follow it.
QuickRead ReadQuickly(std::string_view text, bool first_only, BoundedDom<Value>& dom);
QuickRead ReadQuickly(std::string_view text, bool first_only, BoundedDom<Ordered>& dom);

}  // namespace brevon::platform::json::detail
