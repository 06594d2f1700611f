#include "src/lib/language.hpp"

namespace quillmere {

bool is_dutch(const std::vector<std::string>& preferred_languages) {
  if (preferred_languages.empty()) return false;
  const std::string& first = preferred_languages.front();
  // Only N and L lower-case to a text that begins with n or l, so comparing
  // the first two bytes without regard to ASCII case is the whole test.
  if (first.size() < 2) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(first[0]) == 'n' && lower(first[1]) == 'l';
}

bool is_dutch(const platform::App& app) {
  return is_dutch(app.preferred_languages());
}

}  // namespace quillmere
