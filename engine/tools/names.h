// The names the model calls tools by. Guards, audits and hooks decide by
// these names, so they are spelled once here: a rename or a typo in one
// comparison would otherwise silently route a tool around its check.
#pragma once

#include <string_view>

namespace brevon::tools::names {

inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kEdit = "edit";
inline constexpr std::string_view kGlob = "glob";
inline constexpr std::string_view kGrep = "grep";
inline constexpr std::string_view kBash = "bash";
inline constexpr std::string_view kTerminal = "terminal";
inline constexpr std::string_view kBrowser = "browser";
inline constexpr std::string_view kWebFetch = "webfetch";
inline constexpr std::string_view kTask = "task";
inline constexpr std::string_view kSkill = "skill";
// The cloud workspace's file tools.
inline constexpr std::string_view kProjectFilesList = "project_files_list";
inline constexpr std::string_view kProjectFilesRead = "project_files_read";
inline constexpr std::string_view kProjectFilesWrite = "project_files_write";

}  // namespace brevon::tools::names
