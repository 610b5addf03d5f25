// Decoding the service's replies: the benchmark profile of the settings.
#include "transmit/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace stelvarin::transmit {
namespace {

// The three raw strings join into one JSON object. It is the value of "cis_profile" only; the test
// puts the outer object around it.
const char* const kProfile =
    R"({"revision":12,"benchmark":"CIS RHEL 9 v2.0.0","levels":[1,2],)"
    R"("enabled_checks":["cis_rhel9_1_1_1_1","cis_rhel9_5_1_4","cis_rhel9_7_2_6"],)"
    R"("overrides":{"cis_rhel9_5_1_4":{"expected":"ops admin"}},"waivers":["cis_rhel9_6_2_3_1"]})";

TEST(DecodeCISProfile, DecodesEveryMember) {
  auto data = base::ParseJson(std::string(R"({"cis_profile":)") + kProfile + "}");
  ASSERT_TRUE(data);
  auto p = DecodeCISProfile(*data);
  ASSERT_TRUE(p) << p.error().Text();
  // The line above checks that decoding succeeded; this one checks that a profile came back, since
  // success with a null pointer means that there is none.
  ASSERT_TRUE(*p);
  metrics::BenchmarkProfile want;
  want.Revision = 12;
  want.Benchmark = "CIS RHEL 9 v2.0.0";
  want.Levels = {1, 2};
  want.EnabledChecks = {"cis_rhel9_1_1_1_1", "cis_rhel9_5_1_4", "cis_rhel9_7_2_6"};
  want.Overrides = {{"cis_rhel9_5_1_4", {"ops admin"}}};
  want.Waivers = {"cis_rhel9_6_2_3_1"};
  // Compares the whole struct, so a value that lands in the wrong member fails the test too.
  EXPECT_EQ(**p, want);

  // A missing member and an explicit null must both succeed and give a null pointer.
  for (const char* none : {R"({})", R"({"cis_profile":null})"}) {
    auto r = DecodeCISProfile(*base::ParseJson(none));
    ASSERT_TRUE(r) << none;
    EXPECT_EQ(*r, nullptr) << none;
  }
  // Null members and null entries give empty values.
  auto empty = DecodeCISProfile(*base::ParseJson(
      R"({"cis_profile":{"revision":null,"levels":null,"overrides":{"a":null,"b":{}},"waivers":[]}})"));
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ((*empty)->Revision, 0);
  EXPECT_TRUE((*empty)->Levels.empty());
  // "a" is null and "b" is an empty object, yet both ids must appear in the map.
  EXPECT_EQ((*empty)->Overrides.size(), 2u);
  EXPECT_EQ((*empty)->Overrides.at("a").Expected, "");
}

TEST(DecodeCISProfile, RejectsMembersOfTheWrongType) {
  // profile is raw JSON text set in as the value of "cis_profile", so it can also be something
  // other than an object; want is the full error text.
  struct Case {
    std::string profile;
    std::string want;
  };
  // The first two cases have no "cis_profile: " prefix because the member itself has the wrong
  // type. The number 9223372036854775808 is one above the largest int64, and so is refused like a
  // fraction.
  const std::vector<Case> cases = {
      {R"("rhel9")", R"(member "cis_profile" has type string, want object)"},
      {R"([])", R"(member "cis_profile" has type array, want object)"},
      {R"({"revision":1.5})", R"(cis_profile: member "revision" is not a whole number)"},
      {R"({"revision":9223372036854775808})",
       R"(cis_profile: member "revision" is not a whole number)"},
      {R"({"benchmark":7})", R"(cis_profile: member "benchmark" has type number, want string)"},
      {R"({"levels":1})", R"(cis_profile: member "levels" has type number, want array)"},
      {R"({"levels":[1,"2"]})", R"(cis_profile: member "levels[1]" has type string, want number)"},
      {R"({"enabled_checks":[true]})",
       R"(cis_profile: member "enabled_checks[0]" has type bool, want string)"},
      {R"({"waivers":{}})", R"(cis_profile: member "waivers" has type object, want array)"},
      {R"({"overrides":[]})", R"(cis_profile: member "overrides" has type array, want object)"},
      {R"({"overrides":{"x":"no"}})",
       R"(cis_profile: member "overrides[x]" has type string, want object)"},
      {R"({"overrides":{"x":{"expected":0}}})",
       R"(cis_profile: overrides[x]: member "expected" has type number, want string)"},
  };
  for (const auto& c : cases) {
    auto data = base::ParseJson(R"({"cis_profile":)" + c.profile + "}");
    // The text must parse, so that the failure expected below comes from the decoder and not from
    // broken JSON.
    ASSERT_TRUE(data) << c.profile;
    auto r = DecodeCISProfile(*data);
    ASSERT_FALSE(r) << c.profile;
    // Matching the exact text pins the path to the bad member as well as the failure.
    EXPECT_EQ(r.error().Text(), c.want) << c.profile;
  }
}

}  // namespace
}  // namespace stelvarin::transmit
