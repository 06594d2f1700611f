#include "platform/url/loose_fold.hpp"

#include <unicode/utf16.h>

#include <limits>

#include "platform/url/ascii.hpp"
#include "platform/url/icu_functions.hpp"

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

std::u16string normalize(const IcuFunctions& icu, const UNormalizer2* normalizer,
                         const std::u16string& in) {
  return with_buffer(in.size() * 2 + 16, [&](UChar* out, int32_t size, UErrorCode* status) {
    return icu.normalize(normalizer, in.data(), static_cast<int32_t>(in.size()), out, size, status);
  });
}

std::u16string to_upper(const IcuFunctions& icu, const std::u16string& in) {
  return with_buffer(in.size() * 2 + 16, [&](UChar* out, int32_t size, UErrorCode* status) {
    return icu.to_upper(out, size, in.data(), static_cast<int32_t>(in.size()), "", status);
  });
}

bool is_mark(const IcuFunctions& icu, UChar32 c) {
  auto type = static_cast<UCharCategory>(icu.char_type(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

}  // namespace

std::optional<std::string> loose_fold(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii::to_lower(text);
  // ICU counts in 32-bit lengths; a text this large is no name, and its
  // folded form only needs to differ from every real one.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4))
    return std::string(text);

  const IcuFunctions* icu = icu_functions();
  if (icu == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* fold = icu->nfkc_casefold_instance(&status);
  const UNormalizer2* decompose = icu->nfd_instance(&status);
  if (U_FAILURE(status)) return std::nullopt;

  std::u16string wide = with_buffer(text.size() + 16, [&](UChar* out, int32_t size, UErrorCode* s) {
    int32_t n = 0;
    icu->from_utf8(out, size, &n, text.data(), static_cast<int32_t>(text.size()), kReplacement,
                   nullptr, s);
    return n;
  });
  // Folding, upper-casing, folding again: the second pass brings letters
  // that only upper-case to ASCII (dotless i, long s) to their ASCII form.
  std::u16string folded = normalize(
      *icu, decompose, normalize(*icu, fold, to_upper(*icu, normalize(*icu, fold, wide))));

  std::u16string kept;
  kept.reserve(folded.size());
  for (std::size_t i = 0; i < folded.size();) {
    UChar32 c;
    U16_NEXT(folded.data(), i, folded.size(), c);
    if (is_mark(*icu, c)) continue;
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
  icu->to_utf8(out.data(), static_cast<int32_t>(out.size()), &n, kept.data(),
               static_cast<int32_t>(kept.size()), kReplacement, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace platform::url
