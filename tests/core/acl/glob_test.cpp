// Label globs: whole-label, case-sensitive matching with '*', '?' and
// character classes.
#include <gtest/gtest.h>

#include "platform/core/acl/glob.hpp"

namespace platform::acl {
namespace {

TEST(GlobPattern, Matches) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything/at all", true},
      {"main-*", "main-", true},
      {"main-*", "main-editor", true},
      {"main-*", "main", false},
      {"*-panel", "left-panel", true},
      {"*-panel", "left-panel2", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyybc", true},
      {"a*b*c", "axxbyybcd", false},
      {"*a*a*", "banana", true},
      {"*ab", "aab", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"w?n", "win", true},
      {"w?n", "wn", false},
      {"?", "\xC3\xA9", true},  // one two-byte character
      {"??", "\xC3\xA9", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[abc]", "", false},
      {"tab[0-9]", "tab7", true},
      {"tab[0-9]", "tabx", false},
      {"tab[0-9]", "tab10", false},
      {"[!x]", "y", true},
      {"[!x]", "x", false},
      {"[!a-c]", "b", false},
      {"[]a]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"[\xC3\xA9]", "\xC3\xA9", true},
      {"[\xC3\xA9]", "\xE9", false},  // a stray byte is not U+00E9
      {"win[0-9]-*", "win3-detail", true},
  };
  for (const Case& c : cases) {
    auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
    EXPECT_EQ(pattern->matches(c.label), c.match) << c.pattern << " vs " << c.label;
  }
}

// Each source is unclosed or has a reversed range; "[]" counts as unclosed because its ']' is
// taken as a member, and every error must quote the full source.
TEST(GlobPattern, MalformedPatternsFail) {
  for (const char* source : {"[", "main[", "[abc", "[!", "[]", "[z-a]", "a[b-"}) {
    auto pattern = GlobPattern::compile(source);
    ASSERT_FALSE(pattern) << source;
    EXPECT_NE(pattern.error().message.find(source), std::string::npos) << pattern.error().message;
  }
}

TEST(GlobPattern, KeepsItsSource) {
  auto pattern = GlobPattern::compile("main-*");
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->source(), "main-*");
}

// Eight stars before a final 'b' against 2000 letters with no 'b': the match must still fail,
// where a matcher retrying each split of the label among the stars would face on the order of 2000
// to the eighth power tries.
TEST(GlobPattern, ManyStarsOnALongLabel) {
  auto pattern = GlobPattern::compile("*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(pattern);
  EXPECT_FALSE(pattern->matches(std::string(2000, 'a')));
  EXPECT_TRUE(pattern->matches(std::string(2000, 'a') + "b"));
}

}  // namespace
}  // namespace platform::acl
