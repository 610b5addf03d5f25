#include "base/redact.h"

#include <gtest/gtest.h>

namespace stelvarin::base {
namespace {

TEST(RedactURL, HidesEveryPasswordAndNothingElse) {
  struct Row {
    std::string in, want;
  };
  const Row rows[] = {
      {"https://u:p@h/x", "https://u:xxxxx@h/x"},
      {"http://user:secret@127.0.0.1:8080", "http://user:xxxxx@127.0.0.1:8080"},
      {"https://u:@h", "https://u:xxxxx@h"},
      {"https://u@h/x", "https://u@h/x"},
      {"https://h/x?a=b:c@d", "https://h/x?a=b:c@d"},
      {"https://h#u:p@x", "https://h#u:p@x"},
      // A password holding "@" or ":" ends at the last "@" of the authority.
      {"https://u:p@ss:w@h/", "https://u:xxxxx@h/"},
      // URLs inside error texts, quoted or not, several in one text.
      {"request failed: POST \"http://u:s3@127.0.0.1:9/agent/data\": Couldn't connect",
       "request failed: POST \"http://u:xxxxx@127.0.0.1:9/agent/data\": Couldn't connect"},
      {"from https://a:1@x to https://b:2@y, then http://z",
       "from https://a:xxxxx@x to https://b:xxxxx@y, then http://z"},
      {"GET \"http://h\": user:pw@other", "GET \"http://h\": user:pw@other"},
      {"no URL here: user:pw@host", "no URL here: user:pw@host"},
      {"", ""},
      {"://", "://"},
      {"x://:@", "x://:xxxxx@"},
      // However the URL is written: a URL parser takes one to three slashes after the scheme,
      // a backslash after the first, and a scheme in any letter case.
      {"http:///u:p@h/x", "http:///u:xxxxx@h/x"},
      {"https:/u:p@h", "https:/u:xxxxx@h"},
      {"http:/\\u:p@h", "http:/\\u:xxxxx@h"},
      {"http://h\\u:p@x/", "http://h\\u:xxxxx@x/"},
      {"HTTPS://u:p@h", "HTTPS://u:xxxxx@h"},
      {"https://u:p%2Fw%3F%23@h/", "https://u:xxxxx@h/"},
      {"http://u:p\"w@h", "http://u:xxxxx@h"},
      // A password with an unencoded "/", "?" or "#" ends the authority early; the "@" later
      // in the same token still marks it for user info.
      {"http://u:pa/ss@127.0.0.1:9/agent/data", "http://u:xxxxx@127.0.0.1:9/agent/data"},
      {"https://u:pa?ss@h/x", "https://u:xxxxx@h/x"},
      {"https://u:pa#ss@h", "https://u:xxxxx@h"},
      {"https://u:/?#@h", "https://u:xxxxx@h"},
      {"POST \"http://u:p/w@127.0.0.1:9/agent/data\": URL rejected: Port number was not a "
       "decimal number between 0 and 65535",
       "POST \"http://u:xxxxx@127.0.0.1:9/agent/data\": URL rejected: Port number was not a "
       "decimal number between 0 and 65535"},
      // Which cannot be told apart from a port followed by a path with an "@": hidden too.
      {"https://h:8443/a@b", "https://h:xxxxx@b"},
      // An "@" beyond white space belongs to other words.
      {"http://h:80/x y@z", "http://h:80/x y@z"},
      {"at 12:30/x@y", "at 12:30/x@y"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(RedactURL(r.in), r.want) << r.in;
    EXPECT_EQ(RedactURL(RedactURL(r.in)), r.want) << "twice: " << r.in;
  }
}

TEST(RedactError, KeepsTheKindRecognisable) {
  constexpr ErrorKind kOwn{"own"};
  Error inner = MakeError(kOwn, "GET \"https://u:pw@h/\": timed out").Wrap("fetching config");
  Error out = RedactError(inner);
  EXPECT_EQ(out.Text(), "fetching config: GET \"https://u:xxxxx@h/\": timed out");
  EXPECT_TRUE(Is(out, kOwn));
  EXPECT_EQ(RedactError(MakeError("plain")).Text(), "plain");
}

}  // namespace
}  // namespace stelvarin::base
