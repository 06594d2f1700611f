#include "platform/url/idna.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

namespace platform::url {
namespace {

// UTS #46 errors that the URL Standard's settings do not check: hyphen
// placement (CheckHyphens off), empty labels and DNS lengths
// (VerifyDnsLength off).
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// The processor is immutable once opened and safe to share between threads.
const UIDNA* processor() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                               UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                           &status);
  }();
  return idna;
}

using NameFunction = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*,
                                 UErrorCode*);

// Runs one ICU conversion, growing the output buffer as needed.
std::optional<std::string> convert(NameFunction fn, std::string_view in, std::uint32_t& errors) {
  std::string out(in.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = fn(processor(), in.data(), static_cast<int32_t>(in.size()), out.data(),
                   static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    errors = info.errors;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

bool is_bidi_class(UCharDirection d, std::initializer_list<UCharDirection> set) {
  for (auto s : set)
    if (d == s) return true;
  return false;
}

// The bidi rule of RFC 5893, applied label by label to a domain given in its
// Unicode form. A label counts as right-to-left when it holds an R or AL
// character and is then held to rules 2 to 4; any other label is held to
// rules 5 and 6. Rule 1 (the first character decides the direction) is not
// applied, so that a label such as "1" may stand beside an Arabic label.
bool passes_relaxed_bidi_rule(std::string_view unicode) {
  std::vector<std::vector<UCharDirection>> labels(1);
  bool bidi_domain = false;
  for (int32_t i = 0; i < static_cast<int32_t>(unicode.size());) {
    UChar32 c;
    U8_NEXT(unicode.data(), i, static_cast<int32_t>(unicode.size()), c);
    if (c == '.') {
      labels.emplace_back();
      continue;
    }
    auto d = static_cast<UCharDirection>(u_charDirection(c));
    if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC || d == U_ARABIC_NUMBER)
      bidi_domain = true;
    labels.back().push_back(d);
  }
  if (!bidi_domain) return true;
  for (const auto& label : labels) {
    if (label.empty()) continue;
    bool rtl = false;
    for (auto d : label)
      if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC) rtl = true;
    std::size_t last = label.size();
    while (last > 0 && label[last - 1] == U_DIR_NON_SPACING_MARK) --last;
    if (last == 0) return false;
    if (rtl) {
      bool en = false, an = false;
      for (auto d : label) {
        if (!is_bidi_class(d, {U_RIGHT_TO_LEFT, U_RIGHT_TO_LEFT_ARABIC, U_ARABIC_NUMBER,
                               U_EUROPEAN_NUMBER, U_EUROPEAN_NUMBER_SEPARATOR,
                               U_COMMON_NUMBER_SEPARATOR, U_EUROPEAN_NUMBER_TERMINATOR,
                               U_OTHER_NEUTRAL, U_BOUNDARY_NEUTRAL, U_DIR_NON_SPACING_MARK}))
          return false;
        en = en || d == U_EUROPEAN_NUMBER;
        an = an || d == U_ARABIC_NUMBER;
      }
      if (en && an) return false;
      if (!is_bidi_class(label[last - 1], {U_RIGHT_TO_LEFT, U_RIGHT_TO_LEFT_ARABIC,
                                           U_EUROPEAN_NUMBER, U_ARABIC_NUMBER}))
        return false;
    } else {
      for (auto d : label) {
        if (!is_bidi_class(d, {U_LEFT_TO_RIGHT, U_EUROPEAN_NUMBER, U_EUROPEAN_NUMBER_SEPARATOR,
                               U_COMMON_NUMBER_SEPARATOR, U_EUROPEAN_NUMBER_TERMINATOR,
                               U_OTHER_NEUTRAL, U_BOUNDARY_NEUTRAL, U_DIR_NON_SPACING_MARK}))
          return false;
      }
      if (!is_bidi_class(label[last - 1], {U_LEFT_TO_RIGHT, U_EUROPEAN_NUMBER})) return false;
    }
  }
  return true;
}

bool needs_processing(std::string_view domain) {
  bool label_start = true;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80) return true;
    if (label_start && i + 4 <= domain.size() && (domain[i] | 0x20) == 'x' &&
        (domain[i + 1] | 0x20) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-')
      return true;
    label_start = c == '.';
  }
  return false;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // An ASCII domain without Punycode labels only needs lower-casing.
  if (!needs_processing(domain)) {
    if (domain.empty()) return std::nullopt;
    std::string out(domain);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  if (processor() == nullptr) return std::nullopt;
  std::uint32_t errors = 0;
  auto ascii = convert(uidna_nameToASCII_UTF8, domain, errors);
  if (!ascii) return std::nullopt;
  errors &= ~kIgnoredErrors;
  if (errors == UIDNA_ERROR_BIDI) {
    std::uint32_t unicode_errors = 0;
    auto unicode = convert(uidna_nameToUnicodeUTF8, domain, unicode_errors);
    if (!unicode || !passes_relaxed_bidi_rule(*unicode)) return std::nullopt;
    errors = 0;
  }
  if (errors != 0 || ascii->empty()) return std::nullopt;
  return ascii;
}

}  // namespace platform::url
