#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace stelvarin::base {

// Lexical helpers for slash-separated paths; nothing is looked up on disk.
// CleanPath: the shortest equivalent path, with repeated slashes, "." elements, ".." after a
// name and trailing slashes removed, and ".." at the root dropped:
// CleanPath("a//b/../c/") == "a/c", CleanPath("/../x") == "/x", CleanPath("") == ".".
std::string CleanPath(std::string_view p);
// JoinPath joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string JoinPath(std::initializer_list<std::string_view> elems);
// DirPath: all but the last element, cleaned ("." when there is no slash).
std::string DirPath(std::string_view p);
// BasePath: the last element, trailing slashes removed ("." for "", "/" for "/").
std::string BasePath(std::string_view p);
bool IsAbsPath(std::string_view p);

}  // namespace stelvarin::base
