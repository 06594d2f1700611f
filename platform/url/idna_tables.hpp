// The UTS #46 data domain to ASCII runs on (generated into idna_tables.cpp
// by tables/gen_idna_tables.mjs): the IDNA mapping table, per code point
// the properties the label checks need, and the canonical compositions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::url::idna_tables {

enum class Status : std::uint8_t { mapped, valid, disallowed, deviation, ignored };

// Code points start..end (inclusive) have `status`; a mapped one is
// replaced by the UTF-8 text kMappingText[offset, offset + length).
struct MappingRow {
  std::uint32_t start;
  std::uint32_t end;
  Status status;
  std::uint16_t offset;
  std::uint8_t length;
};

// Code points from `start` up to the next run's start have `properties`.
struct PropertyRun {
  std::uint32_t start;
  std::uint16_t properties;
};

// Bits of PropertyRun::properties.
enum Property : std::uint16_t {
  kCombiningMark = 1 << 0,     // General_Category=Mark
  kVirama = 1 << 1,            // Canonical_Combining_Class=Virama
  kJoinsBefore = 1 << 2,       // Joining_Type L or D: may stand before a ZWNJ
  kJoinsTransparent = 1 << 3,  // Joining_Type T
  kJoinsAfter = 1 << 4,        // Joining_Type R or D: may stand after a ZWNJ
  kBidiDomain = 1 << 5,        // Bidi_Class R, AL or AN
  kBidiL = 1 << 6,
  kBidiROrAl = 1 << 7,
  kBidiRtlAllowed = 1 << 8,  // R AL AN EN ES CS ET ON BN NSM
  kBidiRtlEnd = 1 << 9,      // R AL EN AN
  kBidiNsm = 1 << 10,
  kBidiEn = 1 << 11,
  kBidiAn = 1 << 12,
  kBidiLtrAllowed = 1 << 13,  // L EN ES CS ET ON BN NSM
  kBidiLtrEnd = 1 << 14,      // L EN
};

// A canonical composition: `first` followed by `second` composes to
// `composite`. Sorted by first, then second.
struct Composition {
  std::uint32_t first;
  std::uint32_t second;
  std::uint32_t composite;
};

extern const MappingRow kMapping[];
extern const std::size_t kMappingSize;
extern const unsigned char kMappingText[];
extern const PropertyRun kProperties[];
extern const std::size_t kPropertiesSize;
extern const Composition kCompositions[];
extern const std::size_t kCompositionsSize;
// The same compositions sorted by composite.
extern const Composition kDecompositions[];

}  // namespace platform::url::idna_tables
