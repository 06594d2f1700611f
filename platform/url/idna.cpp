#include "platform/url/idna.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/url/ascii.hpp"
#include "platform/url/icu_functions.hpp"
#include "platform/url/idna_tables.hpp"
#include "platform/url/punycode.hpp"
#include "platform/url/utf8.hpp"

namespace platform::url {
namespace {

using idna_tables::Status;
using Label = std::u32string;

const idna_tables::MappingRow& mapping_of(char32_t c) {
  const auto* begin = idna_tables::kMapping;
  const auto* end = begin + idna_tables::kMappingSize;
  // The rows cover every code point in order; find the last that starts at
  // or before c.
  const auto* row =
      std::upper_bound(begin, end, c,
                       [](char32_t value, const auto& r) { return value < r.start; }) -
      1;
  return *row;
}

std::uint16_t properties_of(char32_t c) {
  const auto* begin = idna_tables::kProperties;
  const auto* end = begin + idna_tables::kPropertiesSize;
  const auto* run =
      std::upper_bound(begin, end, c,
                       [](char32_t value, const auto& r) { return value < r.start; }) -
      1;
  return run->properties;
}

bool has(char32_t c, std::uint16_t property) {
  return (properties_of(c) & property) != 0;
}

// Decodes the code point of valid UTF-8 (the host parser repairs it first)
// at `i` and moves `i` past it.
char32_t decode_one(std::string_view text, std::size_t& i) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  std::size_t length = utf8::lead_length(*p);
  // Never past the end, even of text that is not what it should be.
  char32_t c = utf8::decode(p, std::min(length, text.size() - i));
  i += length;
  return c;
}

Label decode_utf8(std::string_view text) {
  Label out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out += decode_one(text, i);
  return out;
}

// UTS #46 step 1, non-transitional: mapped code points are replaced,
// ignored ones dropped, every other one kept (disallowed ones fail later).
// Reads the domain as UTF-8 straight away, so that ASCII costs one step.
Label map_code_points(std::string_view utf8) {
  Label out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    // ASCII is valid, but for the upper-case letters, which map to lower case.
    if (b < 0x80) {
      out += static_cast<unsigned char>(ascii::to_lower(static_cast<char>(b)));
      ++i;
      continue;
    }
    char32_t c = decode_one(utf8, i);
    const auto& row = mapping_of(c);
    if (row.status == Status::ignored) continue;
    if (row.status == Status::mapped) {
      out += decode_utf8(std::string_view(
          reinterpret_cast<const char*>(idna_tables::kMappingText) + row.offset, row.length));
    } else {
      out += c;
    }
  }
  return out;
}

std::u16string to_utf16(const Label& in) {
  std::u16string out;
  out.reserve(in.size());
  for (char32_t c : in) {
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD7C0 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

Label from_utf16(const std::u16string& in) {
  Label out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    }
    out += c;
  }
  return out;
}

// The composite of first + second when ICU does not know it (its Unicode
// data is older than the reference's); nothing otherwise.
std::optional<char32_t> late_composite(const IcuFunctions& icu, char32_t first, char32_t second) {
  const auto* begin = idna_tables::kCompositions;
  const auto* end = begin + idna_tables::kCompositionsSize;
  const auto* at =
      std::lower_bound(begin, end, std::pair{first, second},
                       [](const auto& c, const std::pair<char32_t, char32_t>& key) {
                         return c.first != key.first ? c.first < key.first : c.second < key.second;
                       });
  if (at == end || at->first != first || at->second != second) return std::nullopt;
  auto composite = static_cast<UChar32>(at->composite);
  if (icu.char_type(composite) != U_UNASSIGNED) return std::nullopt;
  return at->composite;
}

// Appends c canonically decomposed, when it is a composite ICU does not
// know; else c itself.
void append_decomposed(const IcuFunctions& icu, Label& out, char32_t c) {
  if (icu.char_type(static_cast<UChar32>(c)) == U_UNASSIGNED) {
    const auto* begin = idna_tables::kDecompositions;
    const auto* end = begin + idna_tables::kCompositionsSize;
    const auto* at = std::lower_bound(begin, end, c, [](const auto& composition, char32_t value) {
      return composition.composite < value;
    });
    if (at != end && at->composite == c) {
      append_decomposed(icu, out, at->first);
      append_decomposed(icu, out, at->second);
      return;
    }
  }
  out += c;
}

// Completes ICU's NFC for the compositions its Unicode data is too old to
// know: decomposes such composites, then composes such pairs. A code point
// composes with the last starter unless a character between them is a
// starter or has a combining class at least its own.
Label compose_late_pairs(const IcuFunctions& icu, Label in) {
  // Unicode keeps the composition of text in assigned characters stable, so
  // a composition ICU does not know always involves a character it does
  // not know.
  bool unknown = std::any_of(in.begin(), in.end(), [&](char32_t c) {
    return c >= 0x80 && icu.char_type(static_cast<UChar32>(c)) == U_UNASSIGNED;
  });
  if (!unknown) return in;
  Label decomposed;
  decomposed.reserve(in.size());
  for (char32_t c : in) append_decomposed(icu, decomposed, c);
  Label out;
  out.reserve(decomposed.size());
  std::size_t starter = Label::npos;
  int last_class = 0;
  for (char32_t c : decomposed) {
    int combining_class = icu.combining_class(static_cast<UChar32>(c));
    if (starter != Label::npos) {
      bool adjacent = starter + 1 == out.size();
      bool blocked = !adjacent && (last_class == 0 || last_class >= combining_class);
      if (!blocked) {
        if (auto composite = late_composite(icu, out[starter], c)) {
          out[starter] = *composite;
          continue;
        }
      }
    }
    if (combining_class == 0) starter = out.size();
    last_class = combining_class;
    out += c;
  }
  return out;
}

// NFC; nothing when ICU cannot do it.
std::optional<Label> nfc_whole(Label in) {
  const IcuFunctions* loaded = icu_functions();
  if (loaded == nullptr) return std::nullopt;
  const IcuFunctions& icu = *loaded;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = icu.nfc_instance(&status);
  if (U_FAILURE(status)) return std::nullopt;
  std::u16string text = to_utf16(in);
  auto length = static_cast<int32_t>(text.size());
  if (icu.is_normalized(normalizer, text.data(), length, &status) && U_SUCCESS(status))
    return compose_late_pairs(icu, std::move(in));
  status = U_ZERO_ERROR;
  std::u16string out(text.size() * 3 + 16, u'\0');
  int32_t n = icu.normalize(normalizer, text.data(), length, out.data(),
                            static_cast<int32_t>(out.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return compose_late_pairs(icu, from_utf16(out));
}

// NFC. Code points below U+0300 are in NFC and never compose with what
// comes before them, so a run of them at the start stays as it is, but for
// its last one, which a mark after it may compose with. Only the rest goes
// through the normalizer.
std::optional<Label> nfc(Label in) {
  auto first = std::find_if(in.begin(), in.end(), [](char32_t c) { return c >= 0x300; });
  if (first == in.end()) return in;
  auto kept = static_cast<std::size_t>(first - in.begin());
  if (kept > 0) --kept;
  if (kept == 0) return nfc_whole(std::move(in));
  auto rest = nfc_whole(in.substr(kept));
  if (!rest) return std::nullopt;
  in.resize(kept);
  in += *rest;
  return in;
}

bool is_ascii(const Label& label) {
  return std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
}

bool starts_with_xn(const Label& label) {
  return label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' &&
         label[3] == '-';
}

std::vector<Label> split_labels(const Label& domain) {
  std::vector<Label> labels;
  for (std::size_t start = 0;;) {
    std::size_t dot = domain.find(U'.', start);
    labels.emplace_back(domain, start, dot == Label::npos ? Label::npos : dot - start);
    if (dot == Label::npos) return labels;
    start = dot + 1;
  }
}

// The contextual rules for zero-width joiners (RFC 5892, appendix A): a
// joiner must follow a virama; a non-joiner may instead sit between a
// letter joining on its right and one joining on its left, with only
// transparent letters between. Like the reference, a non-joiner that is not
// after a virama is judged on the stretch from just after the last
// non-joiner so judged up to the next non-joiner.
bool passes_joiner_rules(const Label& label) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char32_t c = label[i];
    if (c != 0x200C && c != 0x200D) continue;
    if (i > 0 && has(label[i - 1], idna_tables::kVirama)) continue;
    if (c == 0x200D || i == 0) return false;
    std::size_t next = i + 1;
    while (next < label.size() && label[next] != 0x200C) ++next;
    bool found = false;
    for (std::size_t z = last; z < next && !found; ++z) {
      if (label[z] != 0x200C) continue;
      std::size_t b = z;
      while (b > last && has(label[b - 1], idna_tables::kJoinsTransparent)) --b;
      if (b == last || !has(label[b - 1], idna_tables::kJoinsBefore)) continue;
      std::size_t a = z + 1;
      while (a < next && has(label[a], idna_tables::kJoinsTransparent)) ++a;
      found = a < next && has(label[a], idna_tables::kJoinsAfter);
    }
    if (!found) return false;
    last = i + 1;
  }
  return true;
}

// The bidi rule (RFC 5893, section 2) for a label of a domain with
// right-to-left text, without its first condition: a label holding an R or
// AL character is held to conditions 2 to 4, any other label to 5 and 6, so
// that a label such as "1" may stand beside an Arabic one ("1.\u064A").
bool passes_bidi_rule(const Label& label) {
  bool rtl = std::any_of(label.begin(), label.end(),
                         [](char32_t c) { return has(c, idna_tables::kBidiROrAl); });
  std::size_t end = label.size();
  while (end > 0 && has(label[end - 1], idna_tables::kBidiNsm)) --end;
  if (end == 0) return false;
  if (rtl) {
    bool en = false, an = false;
    for (char32_t c : label) {
      if (!has(c, idna_tables::kBidiRtlAllowed)) return false;
      en = en || has(c, idna_tables::kBidiEn);
      an = an || has(c, idna_tables::kBidiAn);
    }
    return !(en && an) && has(label[end - 1], idna_tables::kBidiRtlEnd);
  }
  for (char32_t c : label)
    if (!has(c, idna_tables::kBidiLtrAllowed)) return false;
  return has(label[end - 1], idna_tables::kBidiLtrEnd);
}

// UTS #46 validity criteria with CheckHyphens and UseSTD3ASCIIRules off,
// CheckJoiners and CheckBidi on, non-transitional.
bool is_valid_label(const Label& label, bool decoded, bool bidi_domain) {
  if (label.empty()) return true;
  // A label of text already in NFC is in NFC: '.' neither composes nor
  // reorders with its neighbours. Only a decoded label needs the check.
  if (decoded) {
    auto normalized = nfc(label);
    if (!normalized || *normalized != label) return false;
  }
  if (starts_with_xn(label)) return false;
  if (std::find(label.begin(), label.end(), U'.') != label.end()) return false;
  if (has(label[0], idna_tables::kCombiningMark)) return false;
  for (char32_t c : label) {
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') return false;
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    auto status = mapping_of(c).status;
    if (status != Status::valid && status != Status::deviation) return false;
  }
  if (!passes_joiner_rules(label)) return false;
  return !bidi_domain || passes_bidi_rule(label);
}

// UTS #46 ToASCII of a non-ASCII domain: map, normalize, break into labels,
// decode and check each, encode the non-ASCII ones as Punycode.
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  auto normalized = nfc(map_code_points(domain));
  if (!normalized) return std::nullopt;
  std::vector<Label> labels = split_labels(*normalized);

  // Whether the domain has right-to-left text: its labels with Punycode
  // decoded (a label that does not decode counts as empty).
  bool bidi_domain = false;
  for (const auto& label : labels) {
    const Label* text = &label;
    std::optional<Label> decoded;
    if (starts_with_xn(label)) {
      decoded = is_ascii(label) ? punycode_decode(label.substr(4)) : std::nullopt;
      if (!decoded) continue;
      *decoded = from_utf16(to_utf16(*decoded));
      text = &*decoded;
    }
    bidi_domain = std::any_of(text->begin(), text->end(), [](char32_t c) {
      return c >= 0x80 && has(c, idna_tables::kBidiDomain);
    });
    if (bidi_domain) break;
  }

  for (auto& label : labels) {
    bool decoded = starts_with_xn(label);
    if (decoded) {
      if (!is_ascii(label)) return std::nullopt;
      auto text = punycode_decode(label.substr(4));
      if (!text || text->empty() || is_ascii(*text)) return std::nullopt;
      // Decoded surrogate halves that form a pair count as the one code
      // point they encode, as in the reference's UTF-16 strings.
      label = from_utf16(to_utf16(*text));
    }
    if (!is_valid_label(label, decoded, bidi_domain)) return std::nullopt;
  }

  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += '.';
    if (is_ascii(labels[i])) {
      std::size_t at = out.size();
      out.resize(at + labels[i].size());
      for (char32_t c : labels[i]) out[at++] = static_cast<char>(c);
      continue;
    }
    auto encoded = punycode_encode(labels[i]);
    if (!encoded) return std::nullopt;
    out += "xn--";
    out += *encoded;
  }
  return out;
}

bool is_ascii_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
  const auto failure = std::unexpected(ParseError{"domain-to-ASCII"});
  std::optional<std::string> ascii;
  if (is_ascii_text(domain)) {
    // An ASCII domain is only lower-cased, "xn--" labels included, whatever
    // UTS #46 would say of it (web compatibility).
    ascii.emplace(domain);
    for (char& c : *ascii) c = platform::ascii::to_lower(c);
  } else {
    ascii = uts46_to_ascii(domain);
    if (!ascii) return failure;
  }
  if (ascii->empty()) return failure;
  for (char c : *ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return std::unexpected(ParseError{"domain-invalid-code-point"});
  return std::move(*ascii);
}

}  // namespace platform::url
