#include "base/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/file.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::base {
namespace {

// A listing that takes many reads (entries of long names), from the start each time however far
// an earlier one went, with each name a C string and its type.
TEST(ForEachDirEntry, ListsEveryEntryFromTheStart) {
  testing::TempDir tmp;
  std::set<std::string> want = {".", ".."};
  for (int i = 0; i < 300; ++i) {
    std::string name = std::string(60, 'n') + std::to_string(i);
    tmp.WriteFile(name, "");
    want.insert(name);
  }
  tmp.WriteFile("sub/x", "");
  want.insert("sub");
  UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);

  int seen = 0;
  ASSERT_TRUE(ForEachDirEntry(dir.get(), tmp.path(),
                              [&](std::string_view, unsigned char) { return ++seen < 10; }));
  EXPECT_EQ(seen, 10);
  for (int pass = 0; pass < 2; ++pass) {
    std::set<std::string> got;
    auto st =
        ForEachDirEntry(dir.get(), tmp.path(), [&](std::string_view name, unsigned char type) {
          EXPECT_EQ(name.data()[name.size()], '\0');  // a C string in place
          if (name == "sub") {
            EXPECT_EQ(type, DT_DIR);
          }
          got.insert(std::string(name));
          return true;
        });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(got, want);
  }
}

TEST(ForEachDirEntry, AFileIsNoDirectory) {
  testing::TempDir tmp;
  UniqueFd f(::open(tmp.WriteFile("f", "text").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(f);
  auto st = ForEachDirEntry(f.get(), "f", [](std::string_view, unsigned char) { return true; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find('f'), std::string::npos);
}

}  // namespace
}  // namespace stelvarin::base
