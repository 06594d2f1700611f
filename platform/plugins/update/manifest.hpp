// The update manifest: the JSON object with which the feed announces a
// release, read strictly (a key given twice, a bad date or a missing package
// makes it invalid), and the package chosen from it for this machine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/core/json.hpp"
#include "platform/core/semver.hpp"

namespace platform::plugins::update {

struct PackageRef {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version_text;  // as written, leading "v"s included
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Platform key -> package; when present the top-level package plays no role.
  std::optional<std::map<std::string, PackageRef>> platforms;
  std::optional<PackageRef> package;  // top-level "url"/"signature"
  Json raw;
};

// Reads a feed answer body; fails when it is not JSON or not a valid manifest.
Result<Manifest> parse_manifest(std::string_view body);

// The package for "<target>-<arch>-<bundle_type>", else "<target>-<arch>",
// from "platforms"; without "platforms", the top-level one.
Result<PackageRef> choose_package(const Manifest& manifest, std::string_view target,
                                  std::string_view arch, std::string_view bundle_type);

// Any number of leading "v" characters removed.
std::string_view strip_v(std::string_view version);

// Whether `text` is a date-time in the RFC 3339 format
// ("1985-04-12T23:20:50.52Z", "1996-12-19T16:39:57-08:00").
bool is_rfc3339(std::string_view text);

}  // namespace platform::plugins::update
