/*
 * Reads the feed's manifest JSON into a Manifest and picks this machine's package from it.
 * parse_manifest parses with a per-object duplicate-key check, then takes the version from
 * "version" or "name" (never both), checks the optional "notes" and "pub_date", and reads either a
 * "platforms" map of packages or one top-level package, each needing a parseable url and a
 * signature. choose_package then looks up the most specific platform key that exists. strip_v is
 * also used by the signature check to compare versions.
 */
#include "platform/plugins/update/manifest.hpp"

#include <set>
#include <vector>

#include "platform/url/ascii.hpp"
#include "platform/url/url.hpp"

namespace platform::plugins::update {
namespace {

// Parses JSON, failing on any object that names a key twice (the plain
// parser would silently keep the last value).
Result<Json> parse_json_unique_keys(std::string_view body) {
  // One set of seen keys per object still open, kept as a stack, so the same key in a nested or
  // sibling object is not counted as a repeat.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  // Always returns true, so no value is dropped; the callback only watches.
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // insert returns false in .second when the key is already in the innermost open object's
        // set.
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      default:
        break;
    }
    return true;
  };
  // Without exceptions, a syntax error yields a discarded value instead of throwing; this is
  // checked before the duplicate flag.
  Json value = Json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("the update manifest is not JSON");
  if (duplicate) return fail("the update manifest names a key twice");
  return value;
}

// A member that may be absent; null counts as absent.
const Json* member(const Json& object, const char* key) {
  // The returned pointer points into `object` and is valid only while it lives.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Three outcomes: absent or null gives an empty optional, a string gives its text, any other type
// is an error.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) return fail(std::string("manifest key \"") + key + "\" is not a text");
  return std::optional<std::string>(value->get<std::string>());
}

// Type errors for "url" or "signature" are reported before either is reported missing.
Result<PackageRef> read_package(const Json& object, std::string_view where) {
  auto url = optional_text(object, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = optional_text(object, "signature");
  if (!signature) return std::unexpected(signature.error());
  if (!*url) return fail(std::string(where) + " has no \"url\"");
  if (!*signature) return fail(std::string(where) + " has no \"signature\"");
  if (!url::parse(**url)) return fail(std::string(where) + " has a \"url\" that is not a URL");
  return PackageRef{std::move(**url), std::move(**signature)};
}

// Parses exactly `n` ASCII digits at `at` into `out`, e.g. "2024" gives 2, 20, 202, 2024; fails if
// the text is too short or a non-digit appears.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!ascii::is_digit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must already be 1 to 12, since it indexes the table.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// "vv1.0" becomes "1.0"; the result views the caller's text.
std::string_view strip_v(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  return version;
}

bool is_rfc3339(std::string_view s) {
  // full-date "T" partial-time time-offset; "T" and "Z" in either case.
  int year, month, day, hour, minute, second;
  // The first 19 characters, "YYYY-MM-DDTHH:MM:SS", are checked; each digits call checks its own
  // bounds, and the size check before the later indexing makes them safe.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return false;
  // The month range test comes first, so days_in_month never gets an index outside its table.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  // A second of 60 is allowed for a leap second.
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t at = 19;
  // Optional fraction: at least one digit after the dot, e.g. ".52" in "…50.52Z" moves `at` from
  // 19 to 22.
  if (s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && ascii::is_digit(s[at])) ++at;
    if (at == start) return false;
  }
  if (at >= s.size()) return false;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  int off_hour, off_minute;
  // A numeric offset takes exactly six characters, e.g. "-08:00" at index 19 of a 25-character
  // text.
  return at + 6 == s.size() && digits(s, at + 1, 2, off_hour) && s[at + 3] == ':' &&
         digits(s, at + 4, 2, off_minute) && off_hour <= 23 && off_minute <= 59;
}

Result<Manifest> parse_manifest(std::string_view body) {
  auto json = parse_json_unique_keys(body);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return fail("the update manifest is not a JSON object");
  const Json& root = *json;
  Manifest m;

  // "name" is the same field as "version" under a second key.
  const Json* version = member(root, "version");
  const Json* name = member(root, "name");
  // Both keys at once is rejected rather than letting one win.
  if (version && name) return fail("the update manifest gives its version twice");
  if (!version) version = name;
  if (!version) return fail("the update manifest has no version");
  if (!version->is_string()) return fail("the update manifest's version is not a text");
  m.version_text = version->get<std::string>();
  // Only the parsed copy loses the leading "v"s; version_text keeps them, e.g. "v1.2.3" parses as
  // 1.2.3.
  auto parsed = SemVer::parse(strip_v(m.version_text));
  if (!parsed) return fail("the update manifest's version is not a semantic version");
  m.version = std::move(*parsed);

  auto notes = optional_text(root, "notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = std::move(*notes);
  auto pub_date = optional_text(root, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  if (*pub_date && !is_rfc3339(**pub_date))
    return fail("the update manifest's pub_date is not an RFC 3339 date");
  m.pub_date = std::move(*pub_date);

  // When "platforms" is present, the top-level url and signature are not read at all.
  if (const Json* platforms = member(root, "platforms")) {
    if (!platforms->is_object()) return fail("the update manifest's platforms is not an object");
    m.platforms.emplace();
    for (const auto& [key, entry] : platforms->items()) {
      std::string where = "platform entry \"" + key + "\"";
      if (!entry.is_object()) return fail(where + " is not an object");
      auto package = read_package(entry, where);
      if (!package) return std::unexpected(package.error());
      // Keys are unique because duplicate keys already failed the parse, so emplace never drops an
      // entry.
      m.platforms->emplace(key, std::move(*package));
    }
  } else {
    auto package = read_package(root, "the update manifest");
    if (!package) return std::unexpected(package.error());
    m.package = std::move(*package);
  }
  // Moved last because `root` and the member pointers refer into *json.
  m.raw = std::move(*json);
  return m;
}

Result<PackageRef> choose_package(const Manifest& manifest, std::string_view target,
                                  std::string_view arch, std::string_view bundle_type) {
  if (!manifest.platforms) {
    if (!manifest.package) return fail("the update manifest names no package");
    return *manifest.package;
  }
  std::string base = std::string(target) + "-" + std::string(arch);
  // Most specific first, e.g. "linux-x86_64-appimage" is tried before "linux-x86_64".
  for (const std::string& key : {base + "-" + std::string(bundle_type), base}) {
    if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) return it->second;
  }
  return fail("the update manifest has no package for " + base);
}

}  // namespace platform::plugins::update
