#include "support/percent_decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvane {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(PercentDecode, DecodesRequestTargets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "/index.html"},
      {"/", "/"},
      {"", ""},
      // The query is cut at the first "?", even an empty one.
      {"/index.html?x=1", "/index.html"},
      {"/index.html?", "/index.html"},
      {"/a?b?c", "/a"},
      {"?only=query", ""},
      {"/q%3Fx?y", "/q?x"},
      // Escapes, either letter case; "+" is not a space here.
      {"/assets/a%20b.js", "/assets/a b.js"},
      {"/a+b.js", "/a+b.js"},
      {"/%41%62%2f%2F", "/Ab//"},
      {"/%2e%2e/x", "/../x"},
      // A "%" without two hex digits stays.
      {"/100%", "/100%"},
      {"/%4", "/%4"},
      {"/%zz", "/%zz"},
      {"/%%41", "/%A"},
      {"/%4%41", "/%4A"},
      // Valid UTF-8, raw or escaped, stays.
      {"/%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9"},
      {"/\xC3\xA9", "/\xC3\xA9"},
      {"/%F0%9F%98%80", "/\xF0\x9F\x98\x80"},
      {"/%EF%BF%BF%F4%8F%BF%BF", "/\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"/%00", std::string("/\0", 2)},
      // Invalid UTF-8 becomes U+FFFD, one per maximal invalid subsequence.
      {"/%FF", "/" + kFFFD},
      {"/%80", "/" + kFFFD},
      {"/%C3", "/" + kFFFD},
      {"/%C3x", "/" + kFFFD + "x"},
      {"/%C0%AF", "/" + kFFFD + kFFFD},                        // overlong "/"
      {"/%E0%80%AF", "/" + kFFFD + kFFFD + kFFFD},             // overlong, 3 bytes
      {"/%F0%80%80%AF", "/" + kFFFD + kFFFD + kFFFD + kFFFD},  // overlong, 4 bytes
      {"/%ED%A0%80", "/" + kFFFD + kFFFD + kFFFD},             // surrogate
      {"/%F4%90%80%80", "/" + kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"/%F5%80", "/" + kFFFD + kFFFD},
      {"/%E2%82", "/" + kFFFD},           // truncated at the end
      {"/%E2%82/x", "/" + kFFFD + "/x"},  // truncated in the middle
      {"/%F0%9F%98", "/" + kFFFD},        // truncated 4-byte sequence
      {"/%F0%9F%98%F0%9F%98%80", "/" + kFFFD + "\xF0\x9F\x98\x80"},
      {"/\xFF%41", "/" + kFFFD + "A"},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(decode_request_path(target), path) << target;
}

TEST(PercentDecode, ReplaceInvalidUtf8LeavesValidTextAlone) {
  const std::string valid = "plain \xC3\xA1 \xE2\x82\xAC \xF0\x90\x8D\x88 \x7F";
  EXPECT_EQ(replace_invalid_utf8(valid), valid);
  EXPECT_EQ(replace_invalid_utf8("a\xC1\xBF"
                                 "b"),
            "a" + kFFFD + kFFFD + "b");
  EXPECT_EQ(replace_invalid_utf8(kFFFD), kFFFD);
  EXPECT_EQ(replace_invalid_utf8(""), "");
}

}  // namespace
}  // namespace talvane
