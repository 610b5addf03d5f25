/*
 * Maps option names to caller-owned variables and fills them while walking the words from left to
 * right. Values are written as soon as each option is read, so targets set before an error or a
 * help request keep their new values. The leftover words are replaced only when parsing succeeds,
 * so Args is meaningful after a kOk result.
 */
#include "cmd/stelvarin/flags.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace stelvarin::cmd {

void FlagSet::Bool(const std::string& name, bool* target, std::string usage) {
  flags_[name] = Flag{target, std::move(usage)};
}

void FlagSet::String(const std::string& name, std::string* target, std::string usage) {
  flags_[name] = Flag{target, std::move(usage)};
}

std::string FlagSet::Usage(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? "" : it->second.usage;
}

// Matches exact spellings only, so "tRUE" or an empty text returns false and leaves *out
// untouched.
bool ParseBool(const std::string& text, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return *out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return *out = false, true;
  }
  return false;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  auto fail = [](std::string reason) { return Result{Outcome::kError, std::move(reason)}; };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& word = args[i];
    // An empty word or a lone "-" counts as an ordinary argument and stays in the leftover words.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", word));
    }
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "config=a=b" gives the name "config" and the value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    // Looking up before testing for help lets a registered "h" or "help" act as a normal option.
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Result{Outcome::kHelp, ""};
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (bool** b = std::get_if<bool*>(&it->second.target)) {
      // An on/off option takes its value only after "="; alone it means true.
      if (!has_value) {
        **b = true;
      } else if (!ParseBool(value, *b)) {
        return fail(
            fmt::format("invalid value {} for flag -{}: parse error", base::Quote(value), name));
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next word is taken whatever it looks like, so "-c --version" stores "--version"; the
      // increment keeps it from being parsed again.
      value = args[++i];
    }
    *std::get<std::string*>(it->second.target) = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result{};
}

}  // namespace stelvarin::cmd
