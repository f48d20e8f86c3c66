// Turning a fetched body into text for the model: content kinds, markup
// removal, character references, white space, the title and the frame that
// marks the text as third-party content.
//
// Pure functions over their arguments; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace brevon::webfetch {

// The media type of a Content-Type value: up to the first ";", trimmed and
// lower-cased.
std::string FirstToken(std::string_view content_type);

// "html" or "text" for a Content-Type value (empty: no header), or
// ErrUnsupportedContentType naming the media type.
platform::Result<std::string> KindOf(std::string_view content_type);

// The body without tags, comments, and the whole content of script, style,
// noscript, template, svg and iframe elements. One forward scan: an element
// or comment left open drops everything after it.
std::string StripMarkup(std::string_view body);

// Character references decoded, every run of white space made one space,
// the ends trimmed, and bytes that are not UTF-8 replaced by U+FFFD.
std::string Collapse(std::string_view text);

// Character references decoded; every other byte kept as it is.
std::string UnescapeHTML(std::string_view text);

// The decoded, trimmed text between the first "<name" ... ">" and the
// following "</name"; empty when any of the three is missing.
std::string ExtractTag(std::string_view body, std::string_view name);

// `text` wrapped as untrusted content from `source`, with the notice that
// tells the model not to follow it.
std::string Frame(std::string_view source, std::string_view text);

}  // namespace brevon::webfetch
