#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace stelvarin::cmd {

// FlagSet parses command-line options the way the agent has always accepted them: one or two
// leading dashes ("-config" equals "--config"), a value after "=" or as the next word, on/off
// options without a value or with "=true"/"=false" (also 1/0, t/f and the capitalised forms),
// parsing stopping at the first word that is not an option (or after "--"), and "-h"/"-help"
// asking for help unless defined as options.
class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };
  struct Result {
    Outcome outcome = Outcome::kOk;
    // For kError: the one-line reason, such as "flag provided but not defined: -x".
    std::string error;
  };

  // Register options; the targets must outlive the set. A later word for the same option
  // overwrites an earlier one.
  void Bool(const std::string& name, bool* target, std::string usage);
  void String(const std::string& name, std::string* target, std::string usage);

  // Parses the words after the program name.
  Result Parse(const std::vector<std::string>& args);
  // The words left after the options (the first non-option and everything after it).
  const std::vector<std::string>& Args() const { return rest_; }
  // The help text an option was registered with; empty when it is unknown.
  std::string Usage(const std::string& name) const;

 private:
  struct Flag {
    std::variant<bool*, std::string*> target;
    std::string usage;
  };
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

// ParseBool accepts the words an on/off option takes: 1, t, T, TRUE, true, True and
// 0, f, F, FALSE, false, False.
bool ParseBool(const std::string& text, bool* out);

}  // namespace stelvarin::cmd
