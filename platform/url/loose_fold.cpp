#include "platform/url/loose_fold.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <limits>

#include "platform/url/ascii.hpp"

namespace platform::url {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// Runs an ICU call that writes into a buffer, growing it once when the
// first guess was too small.
template <typename Call>
std::u16string with_buffer(std::size_t guess, Call call) {
  std::u16string out(guess, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = call(out.data(), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    n = call(out.data(), static_cast<int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::u16string normalize(const UNormalizer2* normalizer, const std::u16string& in) {
  return with_buffer(in.size() * 2 + 16, [&](UChar* out, int32_t size, UErrorCode* status) {
    return unorm2_normalize(normalizer, in.data(), static_cast<int32_t>(in.size()), out, size,
                            status);
  });
}

std::u16string to_upper(const std::u16string& in) {
  return with_buffer(in.size() * 2 + 16, [&](UChar* out, int32_t size, UErrorCode* status) {
    return u_strToUpper(out, size, in.data(), static_cast<int32_t>(in.size()), "", status);
  });
}

bool is_mark(UChar32 c) {
  auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

}  // namespace

std::string loose_fold(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii::to_lower(text);
  // ICU counts in 32-bit lengths; a text this large is no name, and its
  // folded form only needs to differ from every real one.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4))
    return std::string(text);

  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* fold = unorm2_getNFKCCasefoldInstance(&status);
  const UNormalizer2* decompose = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) return std::string(text);

  std::u16string wide = with_buffer(text.size() + 16, [&](UChar* out, int32_t size, UErrorCode* s) {
    int32_t n = 0;
    u_strFromUTF8WithSub(out, size, &n, text.data(), static_cast<int32_t>(text.size()),
                         kReplacement, nullptr, s);
    return n;
  });
  // Folding, upper-casing, folding again: the second pass brings letters
  // that only upper-case to ASCII (dotless i, long s) to their ASCII form.
  std::u16string folded = normalize(decompose, normalize(fold, to_upper(normalize(fold, wide))));

  std::u16string kept;
  kept.reserve(folded.size());
  for (std::size_t i = 0; i < folded.size();) {
    UChar32 c;
    U16_NEXT(folded.data(), i, folded.size(), c);
    if (is_mark(c)) continue;
    if (U_IS_BMP(c)) {
      kept += static_cast<char16_t>(c);
    } else {
      kept += static_cast<char16_t>(U16_LEAD(c));
      kept += static_cast<char16_t>(U16_TRAIL(c));
    }
  }

  std::string out(kept.size() * 3 + 16, '\0');
  int32_t n = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n, kept.data(),
                     static_cast<int32_t>(kept.size()), kReplacement, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace platform::url
