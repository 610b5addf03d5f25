/*
 * Pins down how JSON text becomes Kubernetes records and how a byte stream of watch events is cut
 * into single values. The first group of tests hands whole documents to decode::Decode and looks
 * at the filled record, the error text, the count of skipped list items or the footprint. The
 * second group feeds decode::ValueReader from Pieces, a fake source that controls where reads
 * split, and calls Next until the values or the stream run out. The two halves meet in WatchEvent,
 * whose Object stays raw JSON and can be passed to Decode afterwards as a Pod.
 */
#include "collectors/k8s/api/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "base/json.h"
#include "collectors/k8s/api/objects.h"

namespace stelvarin::collectors::k8s {
namespace {

using ::testing::HasSubstr;

// One rule of decoding, shown on the smallest object that has it.
TEST(Decode, Rules) {
  // A row either sets check, and decoding must succeed, or passes nullptr there and names a part
  // of the expected error. Giving both is pointless, since error is read only when check is empty.
  struct Case {
    const char* name;
    std::string json;
    // Checks the decoded Deployment; unset when decoding must fail.
    std::function<void(const Deployment&)> check;
    const char* error = "";  // part of the error text when it fails
  };
  // Builds roughly 150 KB of nested objects and arrays under a member the record does not read.
  // The spec comes after it on purpose: replicas can only come out as 2 if skipping stops at
  // exactly the right bracket.
  std::string big_managed_fields = R"({"metadata":{"name":"a","managedFields":[)";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) big_managed_fields += ",";
    big_managed_fields +=
        R"({"manager":"m","fieldsV1":{"f:spec":{"f:replicas":{},"f:x":[1,2,{"y":null}]}}})";
  }
  big_managed_fields += R"(]},"spec":{"replicas":2}})";
  // 300 arrays inside two objects make 302 levels, well past the bound of 256. They sit under a
  // member that is not read, so the depth must be counted while skipping too.
  std::string deep =
      R"({"metadata":{"annotations":)" + std::string(300, '[') + std::string(300, ']') + "}}";

  const Case cases[] = {
      {"unknown members are skipped however large", big_managed_fields,
       [](const Deployment& d) {
         EXPECT_EQ(d.Metadata.Name, "a");
         EXPECT_EQ(d.Spec.Replicas, 2);
       }},
      {"a key in another letter case matches",
       R"({"Metadata":{"NAME":"a"},"status":{"ReadyReplicas":2,"observedgeneration":7}})",
       [](const Deployment& d) {
         EXPECT_EQ(d.Metadata.Name, "a");
         EXPECT_EQ(d.Status.ReadyReplicas, 2);
         EXPECT_EQ(d.Status.ObservedGeneration, 7);
       }},
      {"null leaves the zero value",
       R"({"metadata":{"name":null,"labels":null,"generation":null},"spec":{"replicas":null},)"
       R"("status":null})",
       [](const Deployment& d) {
         EXPECT_EQ(d.Metadata.Name, "");
         EXPECT_TRUE(d.Metadata.Labels.empty());
         // The optional stays empty on null, while the plain integer below it falls back to 0.
         EXPECT_EQ(d.Spec.Replicas, std::nullopt);
         EXPECT_EQ(d.Status.Replicas, 0);
       }},
      {"a missing replicas is absent, not 0", R"({"spec":{}})",
       [](const Deployment& d) { EXPECT_EQ(d.Spec.Replicas, std::nullopt); }},
      {"replicas 0 is present", R"({"spec":{"replicas":0}})",
       [](const Deployment& d) { EXPECT_EQ(d.Spec.Replicas, 0); }},
      {"the last of duplicate members wins",
       R"({"metadata":{"name":"first","labels":{"component":"1"},"name":"second",)"
       R"("labels":{"cnpg.io/podRole":"2","cnpg.io/podRole":"3"}}})",
       [](const Deployment& d) {
         EXPECT_EQ(d.Metadata.Name, "second");
         // "component" is a label that gets kept, so its absence here shows that the second labels
         // object replaced the first instead of being merged into it. Inside the second one the
         // same key occurs twice, and the later "3" wins over "2".
         EXPECT_EQ(d.Metadata.Labels, (StringMap{{"cnpg.io/podRole", "3"}}));
       }},
      {"a later list or object replaces the earlier one whole",
       R"({"status":{"conditions":[{"type":"A"},{"type":"B"}],"conditions":[{"type":"C"}]},)"
       R"("spec":{"replicas":1},"spec":{}})",
       [](const Deployment& d) {
         // Must be an ASSERT, because the next line indexes the list. It leaves just this lambda
         // on failure; the loop over the table goes on with the next row.
         ASSERT_EQ(d.Status.Conditions.size(), 1u);
         EXPECT_EQ(d.Status.Conditions[0].Type, "C");
         // The first spec set replicas to 1. The second is an empty object, and since it replaces
         // the first whole, the 1 must not survive.
         EXPECT_EQ(d.Spec.Replicas, std::nullopt);
       }},
      {"signed 64-bit limits",
       R"({"status":{"replicas":9223372036854775807,"readyReplicas":-9223372036854775808}})",
       [](const Deployment& d) {
         // 2^63 - 1 and -2^63 are the outermost values that fit. A row further down takes one step
         // more, 9223372036854775808, and expects an error instead of a wrapped or rounded number.
         EXPECT_EQ(d.Status.Replicas, INT64_MAX);
         EXPECT_EQ(d.Status.ReadyReplicas, INT64_MIN);
       }},
      {"deletionTimestamp present", R"({"metadata":{"deletionTimestamp":"2025-03-01T10:00:00Z"}})",
       [](const Deployment& d) {
         EXPECT_EQ(d.Metadata.DeletionTimestamp, "2025-03-01T10:00:00Z");
       }},
      {"deletionTimestamp absent", R"({"metadata":{}})",
       [](const Deployment& d) { EXPECT_EQ(d.Metadata.DeletionTimestamp, std::nullopt); }},
      {"controller absent, false and true",
       R"({"metadata":{"ownerReferences":[{"kind":"ReplicaSet"},{"controller":false},{"controller":true}]}})",
       [](const Deployment& d) {
         ASSERT_EQ(d.Metadata.OwnerReferences.size(), 3u);
         EXPECT_EQ(d.Metadata.OwnerReferences[0].Controller, std::nullopt);
         // An empty optional does not compare equal to false, so this line tells an explicit false
         // apart from the absent flag of the reference before it.
         EXPECT_EQ(d.Metadata.OwnerReferences[1].Controller, false);
         EXPECT_EQ(d.Metadata.OwnerReferences[2].Controller, true);
       }},
      {"white space around the document", " \n\t{\"metadata\":{\"name\":\"a\"}}\r\n ",
       [](const Deployment& d) { EXPECT_EQ(d.Metadata.Name, "a"); }},
      {"an integer as a string fails the whole object",
       R"({"metadata":{"name":"a"},"status":{"readyReplicas":"2"}})", nullptr,
       "cannot decode string into integer at \"status.readyReplicas\""},
      {"a fraction fails", R"({"status":{"readyReplicas":1.0}})", nullptr,
       "cannot decode number with a fraction into integer"},
      {"an exponent fails", R"({"status":{"readyReplicas":1e3}})", nullptr,
       "cannot decode number with a fraction into integer"},
      {"2^63 is out of range", R"({"status":{"readyReplicas":9223372036854775808}})", nullptr,
       "into integer at \"status.readyReplicas\""},
      {"beyond unsigned 64-bit is out of range",
       R"({"status":{"readyReplicas":99999999999999999999}})", nullptr,
       "cannot decode number out of range into integer"},
      {"a flag as a string", R"({"metadata":{"ownerReferences":[{"controller":"true"}]}})", nullptr,
       "cannot decode string into boolean at \"metadata.ownerReferences.controller\""},
      {"a record as a string", R"({"metadata":"a"})", nullptr,
       "cannot decode string into ObjectMeta at \"metadata\""},
      {"a list as an object", R"({"status":{"conditions":{}}})", nullptr,
       "cannot decode object into list at \"status.conditions\""},
      {"a map value of the wrong type", R"({"metadata":{"labels":{"component":1}}})", nullptr,
       "cannot decode number into string at \"metadata.labels\""},
      {"a label that is not kept is skipped whatever its value",
       R"({"metadata":{"labels":{"a":1,"b":{"c":[]},"component":"x"}}})",
       [](const Deployment& d) {
         // The values of "a" and "b" are a number and an object, which would be errors under a
         // kept key. Being skipped unread, they neither fail the document nor show up in the map.
         EXPECT_EQ(d.Metadata.Labels, (StringMap{{"component", "x"}}));
       }},
      {"the document is not an object", "[]", nullptr, "cannot decode array into Deployment"},
      {"nesting deeper than the bound, even when skipped", deep, nullptr,
       "nested deeper than 256 levels"},
      {"trailing data", R"({"metadata":{}} {})", nullptr, "parse error"},
      {"broken JSON", R"({"metadata":{"name":"a",}})", nullptr, "parse error"},
      {"an empty document", "", nullptr, "parse error"},
  };
  for (const Case& c : cases) {
    Deployment d;
    // Decode has to start from a clean record. The row with a null name expects "", which fails if
    // this text is still there after decoding.
    d.Metadata.Name = "left over";
    auto st = decode::Decode(c.json, d);
    // An empty std::function is false here, which is what turns a row with nullptr into one that
    // must fail.
    if (c.check) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      c.check(d);
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_THAT(st.error().Text(), HasSubstr(c.error)) << c.name;
    }
  }
}

// A record of this test with two keys that differ only in letter case.
struct TwoCases {
  std::string Lower;
  std::string Upper;
};
// The unnamed pointer carries no data and serves to select the overload for this record. The
// description is a function-local static, built on the first call, so the returned reference stays
// valid. The order of the members matters: a key that matches neither exactly goes to the first
// one it folds to.
const decode::Type& decodeType(const TwoCases*) {
  static const decode::RecordType<TwoCases> t("TwoCases",
                                              {decode::member("timelineID", &TwoCases::Lower),
                                               decode::member("timeLineID", &TwoCases::Upper)});
  return t;
}

TEST(Decode, AnExactKeyWinsOverOneInAnotherCase) {
  TwoCases v;
  // With folding alone both keys would land in Lower: "upper" first, then "lower" over it. Lower
  // would still look right, so it is the check of Upper that proves the exact match is tried
  // first.
  ASSERT_TRUE(decode::Decode(R"({"timeLineID":"upper","timelineID":"lower"})", v));
  EXPECT_EQ(v.Lower, "lower");
  EXPECT_EQ(v.Upper, "upper");
  ASSERT_TRUE(decode::Decode(R"({"TIMELINEID":"folded"})", v));
  EXPECT_EQ(v.Lower, "folded");  // the first field it folds to
  // The record is reused from the decode above, so this also shows that the old "upper" was
  // cleared.
  EXPECT_EQ(v.Upper, "");
}

TEST(Decode, CronJobWithoutSuspendOrTimeZoneHasThemAbsent) {
  CronJob c;
  ASSERT_TRUE(decode::Decode(R"({"spec":{"schedule":"*/5 * * * *"}})", c));
  EXPECT_EQ(c.Spec.Schedule, "*/5 * * * *");
  EXPECT_EQ(c.Spec.TimeZone, std::nullopt);
  EXPECT_EQ(c.Spec.Suspend, std::nullopt);
  ASSERT_TRUE(decode::Decode(R"({"spec":{"timeZone":"","suspend":false}})", c));
  // An empty text and a false flag count as present. Comparing with nullopt above and with the
  // bare value here keeps the two states from being mixed up.
  EXPECT_EQ(c.Spec.TimeZone, "");
  EXPECT_EQ(c.Spec.Suspend, false);
}

TEST(Decode, ListEnvelopeAndTheVersionProbe) {
  genericList<Pod> list;
  auto st = decode::Decode(
      R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"77",)"
      R"("continue":"abc"},"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})",
      list);
  // ASSERT before the fields are read, with the decoder's own error text printed when it fails.
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(list.Metadata.ResourceVersion, "77");
  EXPECT_EQ(list.Metadata.Continue, "abc");
  ASSERT_EQ(list.Items.size(), 2u);
  EXPECT_EQ(list.Items[1].Metadata.Name, "b");

  // The probe is run on a full object, not a trimmed one, so null members and a spec and status
  // beside the metadata must not get in the way of finding the version.
  ResourceVersionProbe probe;
  ASSERT_TRUE(decode::Decode(
      R"({"kind":"Pod","apiVersion":"v1","metadata":{"resourceVersion":"12","creationTimestamp":null},)"
      R"("spec":{"containers":null},"status":{}})",
      probe));
  EXPECT_EQ(probe.Metadata.ResourceVersion, "12");
}

// An item of a list that fails to decode is dropped and counted alone; the items around it
// decode, and so does the envelope after it.
TEST(Decode, AListItemThatDoesNotDecodeCostsOnlyItself) {
  // Used twice below: buried in a member of an item, where the depth bound is what fails, and as
  // the item itself, where the wrong shape is reported at the first bracket, before the bound is
  // reached. Either way the decoder must find the end of all 300 brackets to reach the item after
  // it.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    const char* name;
    std::string item;
    const char* error;
  } cases[] = {
      {"a member of the wrong type", R"({"metadata":{"generation":"1"}})",
       "cannot decode string into integer at \"items.metadata.generation\""},
      {"deep nesting in a member that is not read",
       R"({"metadata":{"name":"x","annotations":)" + deep + "}}", "nested deeper than 256 levels"},
      {"an item nested deeper than the bound", deep, "cannot decode array into Pod"},
      {"a number out of range in a list of the item",
       R"({"status":{"containerStatuses":[{"restartCount":99999999999999999999,"name":"c"}]}})",
       "cannot decode number"},
      {"an item that is no object", R"("pod")", "cannot decode string into Pod"},
      {"a kept label of the wrong type", R"({"metadata":{"labels":{"component":{"a":[1]}}}})",
       "cannot decode object into string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    genericList<Pod> list;
    decode::Skipped skipped;
    // The bad item stands between two good ones, and the list metadata comes after the items.
    // Losing track of the position inside the bad item would therefore show in "b" or in the
    // resource version.
    std::string text = R"({"items":[{"metadata":{"name":"a"}},)" + c.item +
                       R"(,{"metadata":{"name":"b"}}],"metadata":{"resourceVersion":"9"}})";
    auto st = decode::Decode(text, list, &skipped);
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_EQ(list.Items.size(), 2u);
    EXPECT_EQ(list.Items[0].Metadata.Name, "a");
    EXPECT_EQ(list.Items[1].Metadata.Name, "b");
    EXPECT_EQ(list.Metadata.ResourceVersion, "9");
    EXPECT_EQ(skipped.count, 1u);
    EXPECT_THAT(skipped.first, HasSubstr(c.error));
  }

  // Every bad item counts; the first one's error is kept.
  genericList<Pod> list;
  decode::Skipped skipped;
  ASSERT_TRUE(decode::Decode(R"({"items":[1,{"metadata":{"name":"a"}},"x",[]]})", list, &skipped));
  ASSERT_EQ(list.Items.size(), 1u);
  // The items 1, "x" and [] fail and the object between them decodes, which gives 3 skipped and 1
  // kept. The kept error must speak of a number, the kind of the first bad item.
  EXPECT_EQ(skipped.count, 3u);
  EXPECT_THAT(skipped.first, HasSubstr("cannot decode number into Pod"));

  // What the parser cannot read past still fails the whole list, and so does an envelope of the
  // wrong shape.
  EXPECT_FALSE(decode::Decode(R"({"items":[{"metadata":{"name":"a"}},{"metadata":]}]})", list));
  // An object in place of the items array is a fault of the envelope, so there is no single item
  // to drop.
  EXPECT_FALSE(decode::Decode(R"({"items":{"metadata":{}}})", list));
  EXPECT_FALSE(decode::Decode(R"({"metadata":{"continue":7},"items":[]})", list));
}

// The footprint the watch store bounds itself by: whatever a record holds on the heap counts.
TEST(Decode, TheFootprintCountsTextsElementsAndEntries) {
  Pod empty;
  const size_t base = decode::Footprint(empty);
  // A default Pod holds nothing on the heap, so its footprint is the size of the struct alone. The
  // cases below measure what is added on top of this base.
  EXPECT_EQ(base, sizeof(Pod));
  struct Case {
    const char* name;
    std::string json;
    // Bytes the decoded record must hold beyond the empty Pod: text lengths plus the size of the
    // elements or map nodes that carry them.
    size_t at_least;
  } cases[] = {
      {"a long name", R"({"metadata":{"name":")" + std::string(100000, 'n') + R"("}})", 100000},
      {"an owner reference",
       R"({"metadata":{"ownerReferences":[{"kind":")" + std::string(5000, 'k') + R"("}]}})",
       5000 + sizeof(OwnerReference)},
      {"1,000 containers",
       [] {
         // The first container is written without a comma in front, and the loop adds 999 more,
         // which makes the 1000 that the lower bound multiplies by.
         std::string c = R"({"spec":{"containers":[{"name":"c"})";
         for (int i = 1; i < 1000; ++i) c += R"(,{"name":"c"})";
         return c + "]}}";
       }(),
       1000 * sizeof(Container)},
      {"a kept label",
       R"({"metadata":{"labels":{"component":")" + std::string(1000, 'v') + R"("}}})",
       1000 + sizeof("component") + decode::kMapNodeBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pod p;
    ASSERT_TRUE(decode::Decode(c.json, p));
    const size_t footprint = decode::Footprint(p);
    EXPECT_GE(footprint, base + c.at_least);
    // The upper bound leaves room for spare capacity in strings and vectors but catches gross
    // overcounting. For the long name the result must lie between base + 100000 and base + 201024.
    EXPECT_LE(footprint, base + 2 * c.at_least + 1024);
  }
}

TEST(Decode, RawMembersKeepTheBytesAsRead) {
  struct Case {
    std::string json;
    // The expected bytes exactly as they stood in the document: inner spaces and escapes are kept,
    // white space around the value is not, and -12.5e3 is not normalized. A missing member gives
    // an empty text, whereas a JSON null gives the four characters null.
    std::string object;
  } cases[] = {
      {R"({"type":"ADDED","object":{"a": [1, 2.5, "x\"}"], "b":{}}})",
       R"({"a": [1, 2.5, "x\"}"], "b":{}})"},
      {R"({"object" :  [ ] ,"type":"X"})", "[ ]"},
      {R"({"object":"text","type":"X"})", R"("text")"},
      {R"({"object":-12.5e3,"type":"X"})", "-12.5e3"},
      {R"({"object":7})", "7"},
      {R"({"object":null})", "null"},
      {R"({"object":true})", "true"},
      {R"({"type":"X"})", ""},
      {R"({"object":{"ü":"€"},"object":{"b":1}})", R"({"b":1})"},
  };
  for (const auto& c : cases) {
    WatchEvent ev;
    auto st = decode::Decode(c.json, ev);
    ASSERT_TRUE(st) << c.json << ": " << st.error().Text();
    EXPECT_EQ(ev.Object, c.object) << c.json;
  }
}

// A byte stream that hands out its text in pieces of the given sizes (the last size repeats),
// then ends, or fails with an error when one is set.
class Pieces {
 public:
  // sizes needs at least one entry, since the last one is looked up by size() - 1, and each entry
  // must be above 0, because a read of 0 bytes means the end of the stream.
  Pieces(std::string text, std::vector<size_t> sizes, std::optional<base::Error> end = {})
      : text_(std::move(text)), sizes_(std::move(sizes)), end_(std::move(end)) {}
  // The returned function captures this, so the Pieces object must stay in place and outlive the
  // reader that calls it.
  decode::ValueReader::ReadFn fn() {
    return [this](char* buf, size_t n) -> base::Result<size_t> {
      // Reached again on each call after the text is used up, so the end or the error repeats
      // however often the reader asks. These calls are not counted as reads.
      if (pos_ == text_.size()) {
        if (end_) return base::Fail(*end_);
        return size_t{0};
      }
      // i_ advances with each read and is clamped to the last index: sizes {3, 5} give reads of 3,
      // 5, 5 and so on.
      size_t want = sizes_[std::min(i_++, sizes_.size() - 1)];
      // Never more than the caller's buffer holds or the text has left, which keeps the memcpy
      // within bounds on both sides.
      size_t take = std::min({want, n, text_.size() - pos_});
      std::memcpy(buf, text_.data() + pos_, take);
      pos_ += take;
      ++reads_;
      return take;
    };
  }
  int reads() const { return reads_; }

 private:
  std::string text_;
  std::vector<size_t> sizes_;
  std::optional<base::Error> end_;
  size_t pos_ = 0, i_ = 0;
  int reads_ = 0;
};

TEST(ValueReader, EventsSplitAnywhereOrSeveralPerRead) {
  std::string e1 =
      R"({"type":"ADDED","object":{"metadata":{"name":"ä-€-𝄞","resourceVersion":"5"}}})";
  std::string e2 = R"({"type":"MODIFIED","object":{"metadata":{"name":"b"},"n":12}})";
  std::string e3 = R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"9"}}})";
  // Quotes, brackets and backslashes inside texts do not end a value; a large value does not
  // stop the ones after it.
  std::string e4 = R"({"type":"MODIFIED","object":{"metadata":{"name":"a\"}]{[\\"}}})";
  std::string e5 =
      R"({"type":"ADDED","object":{"metadata":{"name":")" + std::string(100000, 'n') + R"("}}})";
  // Some events are parted by a newline and others touch directly, so the reader cannot rely on
  // line ends. The trailing white space must lead to a plain end of stream, not to a truncated
  // value.
  std::string stream = e1 + "\n" + e2 + e3 + e4 + "\n" + e5 + e3 + "\n\n  ";
  // A piece of 1 byte splits the multi-byte characters in the name and the escapes in the texts;
  // 4096 delivers several short events in one read and spreads the large one over many.
  for (size_t piece : {1, 2, 3, 5, 7, 64, 4096}) {
    Pieces src(stream, {piece});
    decode::ValueReader reader(src.fn(), 1 << 20);
    std::vector<WatchEvent> got;
    while (true) {
      WatchEvent ev;
      auto st = reader.Next(ev);
      if (!st) {
        EXPECT_TRUE(base::Is(st.error(), decode::kEOF)) << piece << ": " << st.error().Text();
        break;
      }
      got.push_back(ev);
    }
    ASSERT_EQ(got.size(), 6u) << piece;
    EXPECT_EQ(got[0].Type, "ADDED");
    EXPECT_EQ(got[0].Object, R"({"metadata":{"name":"ä-€-𝄞","resourceVersion":"5"}})");
    EXPECT_EQ(got[1].Object, R"({"metadata":{"name":"b"},"n":12})");
    EXPECT_EQ(got[2].Type, "BOOKMARK");
    EXPECT_EQ(got[3].Object, R"({"metadata":{"name":"a\"}]{[\\"}})");
    // The 24 bytes are the wrapper around the long name: 21 up to and including its opening quote,
    // and 3 for the closing quote and two braces.
    EXPECT_EQ(got[4].Object.size(), 100000u + 24);
    EXPECT_EQ(got[5].Type, "BOOKMARK");
    // Takes the second step that a consumer of the stream takes: the raw object is decoded again,
    // now into its own type.
    Pod pod;
    ASSERT_TRUE(decode::Decode(got[0].Object, pod));
    EXPECT_EQ(pod.Metadata.Name, "ä-€-𝄞");
  }
}

// Values of every shape, with texts full of quotes, brackets and backslashes, come out of the
// stream as they went in, whatever the sizes of the reads.
TEST(ValueReader, RandomValuesComeOutAsWritten) {
  // A fixed seed makes each run produce the same values, so a failure can be repeated.
  std::mt19937 rng(69);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Characters that could mislead a scanner looking for the end of a value. Each entry is a whole
  // UTF-8 character, so any mix of them is still valid text.
  const std::vector<std::string> pieces = {"a", "b", "\"", "\\", "{",    "}", "[", "]",
                                           ":", ",", " ",  "\n", "\x01", "é", "𝄞"};
  // Held in a std::function because the lambda calls itself by name, which it could not do as a
  // plain auto variable.
  std::function<base::Json(int)> value = [&](int depth) -> base::Json {
    // Below depth 4 the choice shrinks to the four scalar kinds, which bounds the recursion: lists
    // and objects appear at depths 0 to 4, and nothing goes deeper than 5.
    switch (depth > 4 ? pick(4) : pick(6)) {
      case 0: {
        std::string t;
        for (size_t n = pick(12); n > 0; --n) t += pieces[pick(pieces.size())];
        return t;
      }
      case 1:
        // Widened to 64 bits before subtracting, so the result runs from -2^30 up to about 3.2
        // billion, covering negative numbers and some that exceed 32 bits.
        return static_cast<int64_t>(rng()) - (1 << 30);
      case 2:
        return pick(2) == 0;
      case 3:
        return nullptr;
      case 4: {
        base::Json list = base::Json::array();
        for (size_t n = pick(4); n > 0; --n) list.push_back(value(depth + 1));
        return list;
      }
      default: {
        base::Json obj = base::Json::object();
        for (size_t n = pick(4); n > 0; --n) obj["k" + std::to_string(pick(9))] = value(depth + 1);
        return obj;
      }
    }
  };
  for (int round = 0; round < 50; ++round) {
    std::vector<std::string> objects;
    std::string stream;
    for (size_t n = 1 + pick(20); n > 0; --n) {
      // The dumped text is stored and then put into the stream unchanged, so the comparison below
      // is byte for byte, not by JSON value.
      objects.push_back(base::Dump(value(0)));
      stream += R"({"type":"T","object":)" + objects.back() + "}" + std::string(pick(3), '\n');
    }
    // One read size between 1 and 40 bytes for the whole round.
    Pieces src(stream, {1 + pick(40)});
    decode::ValueReader reader(src.fn(), 1 << 20);
    for (const std::string& want : objects) {
      WatchEvent ev;
      auto st = reader.Next(ev);
      ASSERT_TRUE(st) << st.error().Text() << " in " << stream;
      EXPECT_EQ(ev.Object, want);
    }
    WatchEvent ev;
    // Nothing may be left over after the last expected value, apart from newlines.
    EXPECT_TRUE(base::Is(reader.Next(ev).error(), decode::kEOF));
  }
}

TEST(ValueReader, EndsAndFailures) {
  std::string ev = R"({"type":"ADDED","object":{"metadata":{"name":"a"}}})";
  {
    // Cut in the middle of the second event.
    Pieces src(ev + ev.substr(0, 20), {9});
    decode::ValueReader reader(src.fn(), 1 << 20);
    WatchEvent out;
    ASSERT_TRUE(reader.Next(out));
    auto st = reader.Next(out);
    ASSERT_FALSE(st);
    // The first 20 bytes end inside the key "object". A stream that stops within a value must be
    // told apart from one that ends cleanly between values, which gives kEOF.
    EXPECT_TRUE(base::Is(st.error(), decode::kUnexpectedEOF)) << st.error().Text();
    // Broken for good.
    EXPECT_EQ(reader.Next(out).error().Text(), st.error().Text());
  }
  {
    // A failed read is the error, whether between events or inside one.
    Pieces between(ev, {4096}, base::MakeError("connection reset"));
    decode::ValueReader r1(between.fn(), 1 << 20);
    WatchEvent out;
    ASSERT_TRUE(r1.Next(out));
    EXPECT_EQ(r1.Next(out).error().Text(), "connection reset");
    // 30 bytes break off inside the key "metadata". The source's own error must come through here
    // and not be turned into an unexpected end.
    Pieces inside(ev.substr(0, 30), {4096}, base::MakeError("connection reset"));
    decode::ValueReader r2(inside.fn(), 1 << 20);
    EXPECT_EQ(r2.Next(out).error().Text(), "connection reset");
  }
  {
    // Malformed JSON and a value of the wrong shape.
    Pieces bad(R"({"type":"ADDED","object":{]})", {4096});
    decode::ValueReader r(bad.fn(), 1 << 20);
    WatchEvent out;
    auto st = r.Next(out);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr("parse error"));
    Pieces shape(R"({"type":1})", {4096});
    decode::ValueReader r2(shape.fn(), 1 << 20);
    EXPECT_THAT(r2.Next(out).error().Text(), HasSubstr("cannot decode number into string"));
    // A number is a whole value at the end of the stream too.
    Pieces number("17", {1});
    // No closing bracket marks the end of 17, and with 1-byte reads the 1 arrives alone. The
    // reader has to take the end of the stream as the end of the number; the error expected is
    // about the type, not about truncation.
    decode::ValueReader r3(number.fn(), 1 << 20);
    EXPECT_THAT(r3.Next(out).error().Text(), HasSubstr("cannot decode number into"));
  }
  {
    // The parser's error quotes the token it was reading, but only its start is kept.
    Pieces bad(R"({"type":")" + std::string(1 << 20, 'x') + "\x01\"}", {4096});
    // The bound of 2 MiB lies above the text of 1 MiB, so it is the raw control character that
    // fails and not the size.
    decode::ValueReader r(bad.fn(), 2 << 20);
    WatchEvent out;
    auto st = r.Next(out);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr("control character"));
    EXPECT_LT(st.error().Text().size(), 1024u);
  }
}

TEST(ValueReader, AValueOverTheBoundEndsTheStream) {
  std::string small = R"({"type":"A","object":{}})";  // 24 bytes
  // The wrapper around the text takes 24 bytes, so 76 x's bring the value to exactly 100, the
  // bound given to the reader. The next one has 77 and comes to 101.
  std::string exact = R"({"type":"B","object":")" + std::string(100 - 24, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 100u);
  std::string over = R"({"type":"C","object":")" + std::string(101 - 24, 'x') + "\"}";
  Pieces src(small + exact + "\n" + over + small, {33});
  decode::ValueReader reader(src.fn(), 100);
  WatchEvent ev;
  ASSERT_TRUE(reader.Next(ev));
  auto st = reader.Next(ev);
  // A value of exactly the bound is still accepted, so the limit is inclusive.
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ev.Type, "B");
  st = reader.Next(ev);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("larger than 100 bytes"));
}

TEST(ValueReader, ReadsThroughASmallBufferWithoutHoldingTheStream) {
  // 1000 events of about 1 KiB in one read-size stream: the reader asks for at most 4 KiB at a
  // time whatever the source could give.
  std::string one =
      R"({"type":"MODIFIED","object":{"metadata":{"name":")" + std::string(1000, 'n') + "\"}}}\n";
  std::string stream;
  for (int i = 0; i < 1000; ++i) stream += one;
  // Offers the whole stream in one read, so what limits the size of a read is the buffer length
  // the reader passes in.
  Pieces src(stream, {1 << 30});
  // The stream has 1000 × 1054 = 1,054,000 bytes, slightly more than this bound of 1,048,576.
  // Reading it to the end shows that the bound applies to a single value and not to the total.
  decode::ValueReader reader(src.fn(), 1 << 20);
  WatchEvent ev;
  int n = 0;
  while (reader.Next(ev)) ++n;
  EXPECT_EQ(n, 1000);
  // With a buffer of 4096 bytes this asks for at least 257 reads, while a reader that took the
  // stream in one go would make a single one.
  EXPECT_GE(src.reads(), static_cast<int>(stream.size() / decode::ValueReader::kBufferSize));
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
