// The lenient name folding: every spelling a server might take for the same
// name comes out the same, and distinct names stay distinct.
#include "platform/url/loose_fold.hpp"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

TEST(LooseFold, SpellingsOfOneNameMeet) {
  const struct {
    const char* text;
    const char* folded;
  } cases[] = {
      {"", ""},
      {"MiXeD-Case_1.json", "mixed-case_1.json"},
      {"\xFF"
       "a",
       "\xEF\xBF\xBD"
       "a"},                                      // ill-formed byte: U+FFFD
      {"\uFF21\uFF30\uFF29", "api"},              // fullwidth capitals
      {"\uFF41\uFF50\uFF49", "api"},              // fullwidth small letters
      {"des\u212Atop", "desktop"},                // Kelvin sign
      {"ap\u0131", "api"},                        // dotless i
      {"AP\u0130", "api"},                        // capital I with dot
      {"de\u017Fktop", "desktop"},                // long s
      {"\u00AApi", "api"},                        // feminine ordinal
      {"ap\u2071", "api"},                        // superscript i
      {"\u24D0pi", "api"},                        // circled a
      {"\U0001D41A\U0001D429\U0001D422", "api"},  // mathematical bold
      {"a\u00ADp\u200Bi\u2060", "api"},           // invisible format characters
      {"a\u0301pi\u0308", "api"},                 // combining marks
      {"\u00C1PI", "api"},                        // precomposed accent
      {"Stra\u00DFe", "strasse"},
      {"\uFB01le", "file"},                          // ligature
      {"api\uFF0Ejson", "api.json"},                 // fullwidth full stop
      {"api\u00A0", "api "},                         // no-break space
      {"api\u3000", "api "},                         // ideographic space
      {"\u043A\u0438\u0432", "\u043A\u0438\u0432"},  // other scripts stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(loose_fold(c.text), c.folded);
  }
}

TEST(LooseFold, KeepsNulsAndDistinctNames) {
  using namespace std::string_literals;
  EXPECT_EQ(loose_fold("API\0x"s), "api\0x"s);
  EXPECT_EQ(loose_fold("\u00E9\0"s), "e\0"s);
  EXPECT_NE(loose_fold("apis"), loose_fold("api"));
  EXPECT_NE(loose_fold("\u0430pi"), "api");  // Cyrillic a is another letter
}

}  // namespace
}  // namespace platform::url
