/*
 * Checks the option parser through tables of command lines, each run against a fresh set of
 * options. The parse helper registers the same three options every time and gathers the outcome,
 * the targets and the leftover words in one record. One test covers accepted forms, one the exact
 * error texts, and one the precedence of help requests.
 */
#include "cmd/stelvarin/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace stelvarin::cmd {
namespace {

using ::testing::ElementsAreArray;

// The config default is a non-empty word so that a case can tell an untouched target from one set
// to an empty value, as "--config=" does.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string error;
  std::string config = "default";
  bool version = false;
  std::vector<std::string> rest;
};

Parsed parse(const std::vector<std::string>& words) {
  FlagSet flags;
  Parsed p;
  // Both names write to the same string, so whichever comes last wins: "-c a --config b" ends with
  // "b", and the reverse order with "a".
  flags.String("config", &p.config, "Path to configuration file");
  flags.String("c", &p.config, "Path to configuration file (shortcut)");
  flags.Bool("version", &p.version, "Show version information and exit");
  auto r = flags.Parse(words);
  p.outcome = r.outcome;
  p.error = r.error;
  p.rest = flags.Args();
  return p;
}

TEST(FlagSet, AcceptedForms) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> words;
    std::string config;
    bool version;
    std::vector<std::string> rest;
  };
  // Each row lists the words, then the expected config, version and leftover words. In the last
  // row "false" is left over and version stays true, since an on/off option never takes the next
  // word.
  const Case cases[] = {
      {{}, "default", false, {}},
      {{"-config", "a"}, "a", false, {}},
      {{"--config", "a"}, "a", false, {}},
      {{"--config=a=b"}, "a=b", false, {}},
      {{"-c=a"}, "a", false, {}},
      {{"--config="}, "", false, {}},
      {{"-c", "a", "--config", "b"}, "b", false, {}},
      {{"--config", "b", "-c", "a"}, "a", false, {}},
      {{"-c", "--version"}, "--version", false, {}},
      {{"--version"}, "default", true, {}},
      {{"-version=true"}, "default", true, {}},
      {{"--version=T"}, "default", true, {}},
      {{"--version", "--version=0"}, "default", false, {}},
      {{"--version=False"}, "default", false, {}},
      // Parsing stops at the first word that is not an option, or after "--".
      {{"run", "--version"}, "default", false, {"run", "--version"}},
      {{"-c", "a", "-", "--version"}, "a", false, {"-", "--version"}},
      {{"--", "--version"}, "default", false, {"--version"}},
      {{"--version", "false"}, "default", true, {"false"}},
  };
  for (const auto& tc : cases) {
    // All rows share the same expectations, so the trace adds the row's words to a failure message
    // to show which one broke.
    SCOPED_TRACE(::testing::PrintToString(tc.words));
    Parsed p = parse(tc.words);
    EXPECT_EQ(p.outcome, O::kOk) << p.error;
    EXPECT_EQ(p.config, tc.config);
    EXPECT_EQ(p.version, tc.version);
    EXPECT_THAT(p.rest, ElementsAreArray(tc.rest));
  }
}

TEST(FlagSet, Errors) {
  // The messages name the option with one dash however many were typed, while a syntax error
  // repeats the word as given.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1", "--version"}, "flag provided but not defined: -nope"},
      {{"--version", "-x"}, "flag provided but not defined: -x"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"--version=maybe"}, "invalid value \"maybe\" for flag -version: parse error"},
      {{"--version="}, "invalid value \"\" for flag -version: parse error"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [words, want] : cases) {
    Parsed p = parse(words);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kError) << want;
    EXPECT_EQ(p.error, want);
  }
}

TEST(FlagSet, HelpUnlessDefined) {
  for (const char* w : {"-h", "--h", "-help", "--help", "--help=x"}) {
    // The undefined "--nope" after the help word would be an error if it were reached, so kHelp
    // shows that parsing stops at once. "--help=x" also counts because the value is split off
    // before the name is compared.
    EXPECT_EQ(parse({"-c", "a", w, "--nope"}).outcome, FlagSet::Outcome::kHelp) << w;
  }
  // Only the words before help are looked at: an earlier error wins.
  EXPECT_EQ(parse({"--nope", "-h"}).outcome, FlagSet::Outcome::kError);
}

}  // namespace
}  // namespace stelvarin::cmd
