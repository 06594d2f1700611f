// Identifier rules of permission references and the keys commands are
// invoked under.
#include <gtest/gtest.h>

#include <string>

#include "platform/core/acl/permissions.hpp"

namespace platform::acl {
namespace {

// Every underscore in the command becomes a hyphen after the allow- or deny- prefix.
TEST(PermissionIdentifier, AllowAndDenyNamesWriteUnderscoresAsHyphens) {
  EXPECT_EQ(allow_identifier("open_external"), "allow-open-external");
  EXPECT_EQ(deny_identifier("open_external"), "deny-open-external");
  EXPECT_EQ(allow_identifier("notify"), "allow-notify");
  EXPECT_EQ(deny_identifier("set_badge_count"), "deny-set-badge-count");
}

// The cases bound a reference at 116 characters and allow ASCII letters in either case, digits,
// hyphens and colons. No colon-separated part may be empty or start or end with a hyphen, and a
// third part is allowed only after "core". Names under the "platform-plugin-" prefix are refused,
// while "platform-pluginx" is not.
TEST(PermissionIdentifier, Validity) {
  struct Case {
    std::string reference;
    bool valid;
  };
  const Case cases[] = {
      {"allow-notify", true},
      {"core:path:default", true},
      {"core:a:b:c", true},
      {"dialog:default", true},
      {"a1", true},
      {"1a", true},
      {"Dialog:Allow-Ask", true},
      {std::string(116, 'a'), true},
      {"", false},
      {std::string(117, 'a'), false},
      {"-a", false},
      {":a", false},
      {"a-", false},
      {"a-:b", false},
      {"a:-b", false},
      {"a:b:c", false},
      {"corex:a:b", false},
      {"a:", false},
      {"core::x", false},
      {"core:", false},
      {"A_b", false},
      {"a b", false},
      {"a.b", false},
      {"platform-plugin-x", false},
      {"platform-plugin-x:default", false},
      {"platform-pluginx", true},
      {"caf\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_identifier(c.reference), c.valid) << '"' << c.reference << '"';
  }
}

// The app manifest's commands keep their bare names. Any other manifest gives "plugin:" plus its
// name without a leading "core:", then '|' and the command, so "core:path" and "join" give
// "plugin:path|join".
TEST(PermissionIdentifier, CommandKeys) {
  struct Case {
    const char* manifest;
    const char* command;
    const char* key;
  };
  const Case cases[] = {
      {"__app-acl__", "notify", "notify"},
      {"__app-acl__", "open_external", "open_external"},
      {"core:path", "join", "plugin:path|join"},
      {"core:window", "set_title", "plugin:window|set_title"},
      {"dialog", "message", "plugin:dialog|message"},
      {"core", "version", "plugin:core|version"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_key(c.manifest, c.command), c.key) << c.manifest << " " << c.command;
  }
}

}  // namespace
}  // namespace platform::acl
