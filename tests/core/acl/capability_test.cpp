// Capability JSON: the members, their defaults, and every way a text is
// turned away.
#include <gtest/gtest.h>

#include <string>

#include "platform/core/acl/authority.hpp"

namespace platform::acl {
namespace {

// Every member is filled from one text; "platforms" is accepted alongside the others, but no
// parsed value of it is checked here.
TEST(ParseCapability, AllMembers) {
  auto capability = parse_capability(R"({
    "identifier": "main",
    "description": "The main window",
    "local": false,
    "windows": ["main", "main-*"],
    "webviews": ["inner"],
    "permissions": ["allow-notify", "core:default", "dialog:allow-ask"],
    "remote": {"urls": ["https://app.example.com/*", "https://*.example.com/*"]},
    "platforms": ["linux", "macOS"]
  })");
  // The streamed message is only built when the assertion fails, so error() is read only from a
  // failed parse, and ASSERT stops the test before the dereferences below can run on a missing
  // value.
  ASSERT_TRUE(capability) << capability.error().message;
  EXPECT_EQ(capability->identifier, "main");
  EXPECT_EQ(capability->description, "The main window");
  EXPECT_FALSE(capability->local);
  EXPECT_EQ(capability->windows, (std::vector<std::string>{"main", "main-*"}));
  EXPECT_EQ(capability->webviews, (std::vector<std::string>{"inner"}));
  EXPECT_EQ(capability->permissions,
            (std::vector<std::string>{"allow-notify", "core:default", "dialog:allow-ask"}));
  // The nested "remote" object's "urls" array lands flat in remote_urls, in the order written.
  EXPECT_EQ(capability->remote_urls,
            (std::vector<std::string>{"https://app.example.com/*", "https://*.example.com/*"}));
}

// Only the two required members are given and everything else takes its default: local is true
// here, where the first test set it false, and an empty permissions array is accepted, where a
// missing one is refused below.
TEST(ParseCapability, Defaults) {
  auto capability = parse_capability(R"({"identifier": "x", "permissions": []})");
  ASSERT_TRUE(capability) << capability.error().message;
  EXPECT_TRUE(capability->local);
  EXPECT_EQ(capability->description, "");
  EXPECT_TRUE(capability->windows.empty());
  EXPECT_TRUE(capability->webviews.empty());
  EXPECT_TRUE(capability->permissions.empty());
  EXPECT_TRUE(capability->remote_urls.empty());
}

// Each text must fail with a reason that starts with "invalid capability" and contains the case's
// mentions text. The cases cover broken JSON, a non-object top level, and required members that
// are missing, empty or wrongly typed. They also cover optional members or array elements of the
// wrong type, unknown members at either level such as "window" or "port", and references that
// break the identifier rules, where the reason quotes the reference or, for the reserved prefix,
// just the prefix.
TEST(ParseCapability, RejectedTexts) {
  struct Case {
    const char* text;
    const char* mentions;  // part of the reason
  };
  const Case cases[] = {
      {"", "not JSON"},
      {"{", "not JSON"},
      {R"({"identifier": "x", "permissions": []} trailing)", "not JSON"},
      {R"(["identifier"])", "object"},
      {R"({"permissions": []})", "identifier"},
      {R"({"identifier": "", "permissions": []})", "identifier"},
      {R"({"identifier": "x"})", "permissions"},
      {R"({"identifier": 7, "permissions": []})", "identifier"},
      {R"({"identifier": "x", "description": 1, "permissions": []})", "description"},
      {R"({"identifier": "x", "local": "yes", "permissions": []})", "local"},
      {R"({"identifier": "x", "windows": "main", "permissions": []})", "windows"},
      {R"({"identifier": "x", "windows": ["main", 1], "permissions": []})", "windows"},
      {R"({"identifier": "x", "webviews": [null], "permissions": []})", "webviews"},
      {R"({"identifier": "x", "permissions": "allow-notify"})", "permissions"},
      {R"({"identifier": "x", "permissions": [], "remote": ["https://a.test/*"]})", "remote"},
      {R"({"identifier": "x", "permissions": [], "remote": {}})", "urls"},
      {R"({"identifier": "x", "permissions": [], "remote": {"urls": "https://a.test/*"}})",
       "remote.urls"},
      {R"({"identifier": "x", "permissions": [], "remote": {"urls": [], "port": 1}})", "port"},
      {R"({"identifier": "x", "permissions": [], "platforms": "linux"})", "platforms"},
      {R"({"identifier": "x", "permissions": [], "window": ["main"]})", "window"},
      {R"({"identifier": "x", "permissions": ["allow_notify"]})", "allow_notify"},
      {R"({"identifier": "x", "permissions": ["a:b:c"]})", "a:b:c"},
      {R"({"identifier": "x", "permissions": ["platform-plugin-dialog:default"]})",
       "platform-plugin-dialog"},
  };
  for (const Case& c : cases) {
    auto capability = parse_capability(c.text);
    ASSERT_FALSE(capability) << c.text;
    const std::string& message = capability.error().message;
    EXPECT_TRUE(message.starts_with("invalid capability")) << message;
    // A substring check, so the rest of the wording may change without breaking the test.
    EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace platform::acl
