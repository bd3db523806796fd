/*
 * Checks that quoted_text quotes text so it can neither close its own quotes nor start a new log
 * line: quotes, backslashes and control bytes are escaped, and UTF-8 passes through unchanged.
 */
#include "support/log_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvane {
namespace {

TEST(LogText, QuotedTextCannotEndTheQuotesOrTheLine) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string quoted;
  };
  // With max_bytes 3, cutting "ab" plus a two-byte character at byte 3 would split that character,
  // so only "ab" is kept and "..." marks the cut; four bytes under a limit of 4 stay whole with no
  // marker.
  const Case cases[] = {
      {"/var/lib/talvane/interface.zip", std::string::npos, R"("/var/lib/talvane/interface.zip")"},
      {"", std::string::npos, R"("")"},
      {"say \"hi\"\\", std::string::npos, R"("say \"hi\"\\")"},
      {"a\nb\r\tc", std::string::npos, R"("a\nb\r\tc")"},
      {std::string("nul\0esc\x1b del\x7f", 13), std::string::npos,
       R"("nul\u{0}esc\u{1b} del\u{7f}")"},
      {"\xC3\xA1rv\xC3\xADzt\xC5\xB1r", std::string::npos, "\"\xC3\xA1rv\xC3\xADzt\xC5\xB1r\""},
      // A cut never splits a character, and is marked.
      {"ab\xC3\xA1", 3, R"("ab"...)"},
      {"abcd", 4, R"("abcd")"},
      {"abcd", 2, R"("ab"...)"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_text(c.text, c.max_bytes), c.quoted) << c.text;
}

}  // namespace
}  // namespace talvane
