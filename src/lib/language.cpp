#include "src/lib/language.hpp"

#include "platform/url/ascii.hpp"
#include "platform/url/utf8.hpp"

namespace quillmere {

bool is_dutch(const std::vector<std::string>& preferred_languages) {
  if (preferred_languages.empty()) return false;
  const std::string& first = preferred_languages.front();
  // An entry that is not valid UTF-8 counts as no language.
  if (!platform::url::is_valid_utf8(first)) return false;
  // Only N and L lower-case to a text that begins with n or l, so comparing
  // the first two bytes without regard to ASCII case is the whole test.
  if (first.size() < 2) return false;
  return platform::ascii::to_lower(first[0]) == 'n' && platform::ascii::to_lower(first[1]) == 'l';
}

bool is_dutch(const platform::App& app) {
  return is_dutch(app.preferred_languages());
}

}  // namespace quillmere
