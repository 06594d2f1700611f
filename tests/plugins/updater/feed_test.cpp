// The update feed against a real HTTPS server on 127.0.0.1: request address,
// headers, statuses, manifest shapes and version order.
#include <gtest/gtest.h>

#include "platform/headless/headless_backend.hpp"
#include "platform/plugins/update/http.hpp"
#include "platform/plugins/update/manifest.hpp"
#include "platform/plugins/updater.hpp"
#include "support.hpp"

namespace platform::plugins {
namespace {

using updater_test::FeedServer;
using updater_test::Shared;

// The feed path the test server answers on; it is what kEndpoint becomes once the updater fills
// {{target}} with "linux" and {{arch}} with the machine name, as the first case of
// PlaceholdersAndHeaders checks.
const std::string kFeedPath = "/desktop/linux-" + updater_test::machine() + "/latest.json";
// An endpoint template: the updater replaces each {{...}} placeholder before it sends the request.
const std::string kEndpoint = "/desktop/{{target}}-{{arch}}/latest.json";

// Builds an updater that asks the test server, checks signatures with the shared test key and
// trusts the test authority; `running` is the version the updater reports as installed.
Updater make_updater(const FeedServer& server, const std::string& running = "0.1.2",
                     std::string endpoint = kEndpoint) {
  // The single endpoint is the server's base address with the template appended.
  UpdaterSettings settings{{server.base() + endpoint}, Shared::get().key().pubkey, ""};
  UpdaterOptions options;
  // Without this authority the server's certificate is not trusted, as TlsChecksStayOn shows.
  options.ca_file = Shared::get().pki().ca_cert;
  return Updater(settings, options, updater_test::program_package(running));
}

// One served response and the outcome check() must give for it.
struct FeedCase {
  const char* name;
  // The HTTP status the server answers with.
  int status;
  std::string body;
  // The version the updater is told is running, compared against the manifest's version.
  const char* running;
  // Expected: "fail:" and part of the error message, "none", or the
  // update's version followed by " " and its package address.
  std::string expected;
};

TEST(UpdaterFeed, StatusesAndManifestShapes) {
  // A platform key with the "-app" bundle kind is chosen over the plain key wherever it stands in
  // the object; the plain key serves only when the other is absent.
  const std::string key_app = "linux-" + updater_test::machine() + "-app";
  const std::string key_plain = "linux-" + updater_test::machine();
  // Builds one platform entry object with the given package address and a fixed signature.
  auto entry = [](const std::string& url) {
    return "{\"url\":\"" + url + "\",\"signature\":\"c2ln\"}";
  };
  // A few cases trace the order of checks: "0.1.2+build" counts as newer than 0.1.2; a bad
  // pub_date fails even on a lower version, so the date is checked before versions are compared;
  // yet a lower version with an empty "platforms" gives "none", so a missing package matters only
  // when an update is offered.
  const std::vector<FeedCase> cases = {
      {"no content", 204, "", "0.1.2", "none"},
      {"platform key with bundle kind first", 200,
       R"({"version":"0.2.0","platforms":{")" + key_plain + "\":" + entry("https://p.test/plain") +
           ",\"" + key_app + "\":" + entry("https://p.test/app") + "}}",
       "0.1.2", "0.2.0 https://p.test/app"},
      {"platform key without bundle kind", 200,
       R"({"version":"0.2.0","platforms":{")" + key_plain + "\":" + entry("https://p.test/plain") +
           "}}",
       "0.1.2", "0.2.0 https://p.test/plain"},
      {"no key for this platform", 200,
       R"({"version":"0.2.0","platforms":{"darwin-x86_64":)" + entry("https://p.test/mac") + "}}",
       "0.1.2", "fail:no package for linux-"},
      {"top-level package", 200,
       R"({"version":"0.2.0","url":"https://p.test/top","signature":"c2ln"})", "0.1.2",
       "0.2.0 https://p.test/top"},
      {"platforms win over the top-level package", 200,
       R"({"version":"0.2.0","url":"https://p.test/top","signature":"c2ln","platforms":{")" +
           key_plain + "\":" + entry("https://p.test/plain") + "}}",
       "0.1.2", "0.2.0 https://p.test/plain"},
      {"no platforms and no signature", 200, R"({"version":"0.2.0","url":"https://p.test/top"})",
       "0.1.2", "fail:no \"signature\""},
      {"platform entry without url", 200,
       R"({"version":"0.2.0","platforms":{")" + key_plain + R"(":{"signature":"c2ln"}}})", "0.1.2",
       "fail:has no \"url\""},
      {"package address not absolute", 200,
       R"({"version":"0.2.0","url":"/relative","signature":"c2ln"})", "0.1.2", "fail:not a URL"},
      {"not found", 404, "", "0.1.2", "fail:status 404"},
      {"server error", 500, R"({"version":"0.2.0"})", "0.1.2", "fail:status 500"},
      {"not JSON", 200, "<html>hello</html>", "0.1.2", "fail:not JSON"},
      {"not an object", 200, R"(["0.2.0"])", "0.1.2", "fail:not a JSON object"},
      {"key twice at the top", 200,
       R"({"version":"0.2.0","version":"0.3.0","url":"https://p.test/top","signature":"c2ln"})",
       "0.1.2", "fail:key twice"},
      {"key twice in a platform entry", 200,
       R"({"version":"0.2.0","platforms":{")" + key_plain +
           R"(":{"url":"https://p.test/a","url":"https://p.test/b","signature":"c2ln"}}})",
       "0.1.2", "fail:key twice"},
      {"key twice, escaped the second time", 200,
       R"({"version":"0.2.0","url":"https://p.test/top","signature":"c2ln","\u0075rl":"x"})",
       "0.1.2", "fail:key twice"},
      {"version and name both", 200,
       R"({"version":"0.2.0","name":"0.2.0","url":"https://p.test/top","signature":"c2ln"})",
       "0.1.2", "fail:version twice"},
      {"name in place of version", 200,
       R"({"name":"0.2.0","url":"https://p.test/top","signature":"c2ln"})", "0.1.2",
       "0.2.0 https://p.test/top"},
      {"leading v removed", 200,
       R"({"version":"v0.2.0","url":"https://p.test/top","signature":"c2ln"})", "0.1.2",
       "0.2.0 https://p.test/top"},
      {"several leading v removed", 200,
       R"({"version":"vvv0.2.0-rc.1","url":"https://p.test/top","signature":"c2ln"})", "0.1.2",
       "0.2.0-rc.1 https://p.test/top"},
      {"version not semantic", 200,
       R"({"version":"0.2","url":"https://p.test/top","signature":"c2ln"})", "0.1.2",
       "fail:not a semantic version"},
      {"build metadata counts as newer", 200,
       R"({"version":"0.1.2+build","url":"https://p.test/top","signature":"c2ln"})", "0.1.2",
       "0.1.2+build https://p.test/top"},
      {"same version", 200, R"({"version":"0.1.2","url":"https://p.test/top","signature":"c2ln"})",
       "0.1.2", "none"},
      {"lower version", 200, R"({"version":"0.1.1","url":"https://p.test/top","signature":"c2ln"})",
       "0.1.2", "none"},
      {"pre-release below its release", 200,
       R"({"version":"0.2.0-beta","url":"https://p.test/top","signature":"c2ln"})", "0.2.0",
       "none"},
      {"lower version with no package for this platform", 200,
       R"({"version":"0.1.0","platforms":{}})", "0.1.2", "none"},
      {"good pub_date", 200,
       R"({"version":"0.2.0","pub_date":"2024-02-29T12:00:00.5+01:00","url":"https://p.test/top","signature":"c2ln"})",
       "0.1.2", "0.2.0 https://p.test/top"},
      {"bad pub_date", 200,
       R"({"version":"0.2.0","pub_date":"2024-02-30 12:00","url":"https://p.test/top","signature":"c2ln"})",
       "0.1.2", "fail:RFC 3339"},
      {"bad pub_date on a lower version", 200,
       R"({"version":"0.1.0","pub_date":"yesterday","url":"https://p.test/top","signature":"c2ln"})",
       "0.1.2", "fail:RFC 3339"},
      {"notes not a text", 200,
       R"({"version":"0.2.0","notes":5,"url":"https://p.test/top","signature":"c2ln"})", "0.1.2",
       "fail:\"notes\" is not a text"},
      {"unknown keys ignored", 200,
       R"({"version":"0.2.0","extra":{"a":1},"url":"https://p.test/top","signature":"c2ln"})",
       "0.1.2", "0.2.0 https://p.test/top"},
  };
  // One server serves every case; each case puts its own response at the feed path before
  // checking.
  FeedServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route(kFeedPath, {c.status, c.body});
    // A new updater per case, so each case can state its own running version.
    auto result = make_updater(server, c.running).check();
    // substr(5) drops the five characters of "fail:", leaving the part that must appear in the
    // error message.
    if (c.expected.starts_with("fail:")) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message.find(c.expected.substr(5)), std::string::npos)
          << result.error().message;
    } else if (c.expected == "none") {
      ASSERT_TRUE(result) << result.error().message;
      // Success with no value means the feed offered nothing newer.
      EXPECT_FALSE(result->has_value());
    } else {
      ASSERT_TRUE(result) << result.error().message;
      ASSERT_TRUE(result->has_value());
      // Beyond version and address, the update keeps the signature, the running version and the
      // whole manifest as parsed JSON.
      const Update& u = **result;
      EXPECT_EQ(u.version + " " + u.download_url, c.expected);
      EXPECT_EQ(u.signature, "c2ln");
      EXPECT_EQ(u.current_version, c.running);
      EXPECT_EQ(u.raw_json, Json::parse(c.body));
    }
  }
}

// Notes and pub_date are handed on exactly as the manifest wrote them.
TEST(UpdaterFeed, UpdateKeepsNotesAndDate) {
  FeedServer server;
  server.route(kFeedPath,
               {200, R"({"version":"0.2.0","notes":"Fixes","pub_date":"2024-01-02T03:04:05Z",
      "url":"https://p.test/top","signature":"c2ln"})"});
  // The running version defaults to 0.1.2, below the offered 0.2.0.
  auto result = make_updater(server).check();
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ((*result)->notes, "Fixes");
  EXPECT_EQ((*result)->pub_date, "2024-01-02T03:04:05Z");
}

// The server has no routes here, so every check ends in a 404; what matters is the request the
// server recorded.
TEST(UpdaterFeed, PlaceholdersAndHeaders) {
  struct Case {
    std::string endpoint;
    std::string running;
    std::string target;  // what the server must see
  };
  const std::string arch = updater_test::machine();
  // Percent-encoded braces (%7B%7B...%7D%7D) are still placeholders; {{bundle_type}} becomes
  // "app"; a '+' in the running version is sent as %2B, so "2.0.0+b" appears as "2.0.0%2Bb" in
  // both spellings of the placeholder.
  const std::vector<Case> cases = {
      {kEndpoint, "0.1.2", kFeedPath},
      {"/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bbundle_type%7D%7D/%7B%7Bcurrent_version%7D%7D",
       "0.1.2", "/linux/" + arch + "/app/0.1.2"},
      {"/u?v={{current_version}}&k={{target}}-{{arch}}-{{bundle_type}}", "1.0.0-beta.2+exp.sha.5",
       "/u?v=1.0.0-beta.2%2Bexp.sha.5&k=linux-" + arch + "-app"},
      {"/u/%7B%7Bcurrent_version%7D%7D/{{current_version}}", "2.0.0+b", "/u/2.0.0%2Bb/2.0.0%2Bb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // A fresh server per case, so seen() holds only this case's request.
    FeedServer server;
    auto result = make_updater(server, c.running, c.endpoint).check();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("404"), std::string::npos);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.target);
    // The request carries exactly these three headers and no others; the User-Agent names the
    // running version.
    const std::map<std::string, std::string> expected_headers{
        {"Accept", "application/json"},
        {"Host", "127.0.0.1:" + std::to_string(server.port())},
        {"User-Agent", "quillmere-updater/" + c.running}};
    EXPECT_EQ(seen[0].headers, expected_headers);
  }
}

// Certificate checks cannot be left out: both an untrusted authority and a wrong host name make
// check() fail.
TEST(UpdaterFeed, TlsChecksStayOn) {
  // Without the test authority the server's certificate is not trusted.
  {
    FeedServer server;
    server.route(kFeedPath, {204, ""});
    // No CA option is given, so the test authority is not trusted.
    UpdaterSettings settings{{server.base() + kEndpoint}, "", ""};
    auto result =
        Updater(settings, UpdaterOptions{}, updater_test::program_package("0.1.2")).check();
    ASSERT_FALSE(result);
    // The failed handshake kept the request from ever reaching the server's handler.
    EXPECT_TRUE(server.seen().empty());
    // The same server succeeds once the test authority is trusted, so the earlier failure came
    // from trust alone.
    ASSERT_TRUE(make_updater(server).check());
  }
  // A certificate of the trusted authority, but for another host name.
  {
    // The certificate comes from the trusted authority but names another host.
    FeedServer server(/*right_name=*/false);
    server.route(kFeedPath, {204, ""});
    EXPECT_FALSE(make_updater(server).check());
    EXPECT_TRUE(server.seen().empty());
  }
}

// A redirect to an https address is followed; one to plain http is refused.
TEST(UpdaterFeed, RedirectsOnlyToHttps) {
  FeedServer server;
  // The last field is the redirect's target address.
  server.route(kFeedPath, {302, "", "", false, server.base() + "/moved.json"});
  server.route("/moved.json",
               {200, R"({"version":"0.2.0","url":"https://p.test/top","signature":"c2ln"})"});
  auto followed = make_updater(server).check();
  ASSERT_TRUE(followed && followed->has_value()) << followed.error().message;
  EXPECT_EQ((*followed)->version, "0.2.0");

  // The same route now redirects to plain http on the server's port.
  server.route(kFeedPath, {302, "", "", false,
                           "http://127.0.0.1:" + std::to_string(server.port()) + "/moved.json"});
  EXPECT_FALSE(make_updater(server).check());
}

// The port comes from a server whose scope has ended, so the request fails in transport rather
// than with a status.
TEST(UpdaterFeed, TransportFailureFails) {
  int port;
  {
    FeedServer server;
    port = server.port();
  }
  UpdaterSettings settings{{"https://127.0.0.1:" + std::to_string(port) + kEndpoint}, "", ""};
  UpdaterOptions options;
  options.ca_file = Shared::get().pki().ca_cert;
  EXPECT_FALSE(Updater(settings, options, updater_test::program_package("0.1.2")).check());
}

// https is allowed for any host; plain http only for loopback: any 127.x.x.x, [::1], "localhost"
// and names ending in ".localhost". Names that merely contain "localhost", other addresses and
// other schemes are refused.
TEST(UpdaterFeed, AllowedAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://updates.example.com/x", true},
      {"https://127.0.0.1:8443/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.8.9.10/x", true},
      {"http://[::1]:8080/x", true},
      {"http://localhost:8080/x", true},
      {"http://app.localhost:47613/x", true},
      {"http://localhost.example.com/x", false},
      {"http://evil-localhost/x", false},
      {"http://updates.example.com/x", false},
      {"http://128.0.0.1/x", false},
      {"http://[::2]/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"data:text/plain,x", false},
  };
  for (const auto& [address, allowed] : cases) {
    auto parsed = url::parse(address);
    ASSERT_TRUE(parsed) << address;
    EXPECT_EQ(update::allowed_address(*parsed), allowed) << address;
  }
  // A plain http endpoint elsewhere is refused before anything is sent.
  UpdaterSettings settings{{"http://updates.example.com/latest.json"}, "", ""};
  auto refused =
      Updater(settings, UpdaterOptions{}, updater_test::program_package("0.1.2")).check();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("https"), std::string::npos);
}

// Accepted: fractional seconds, numeric offsets, second 60 and lowercase "t"/"z". Refused: Feb 29
// outside a leap year, month 13, hour 24, a missing offset, a space for "T", a dot with no digits,
// an offset without its colon, trailing text, one-digit fields and the empty string.
TEST(UpdaterFeed, Rfc3339Dates) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1985-04-12T23:20:50.52Z", true},   {"1996-12-19T16:39:57-08:00", true},
      {"1990-12-31T23:59:60Z", true},      {"2024-02-29t00:00:00z", true},
      {"2023-02-29T00:00:00Z", false},     {"2024-13-01T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},     {"2024-01-01T00:00:00", false},
      {"2024-01-01 00:00:00Z", false},     {"2024-01-01T00:00:00.Z", false},
      {"2024-01-01T00:00:00+0100", false}, {"2024-01-01T00:00:00+01:00 ", false},
      {"2024-1-01T00:00:00Z", false},      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(update::is_rfc3339(text), valid) << text;
}

// A minimal build context; the "updater" plugin settings are added only when given, so a null Json
// leaves the plugin unconfigured.
GeneratedContext plugin_context(Json updater_settings) {
  GeneratedContext ctx;
  ctx.config.identifier = "org.example.updater-test";
  ctx.package.name = "Test";
  // The package version carries build metadata, so the '+' encoding shows in the request below.
  ctx.package.version = *SemVer::parse("1.2.3+rel");
  if (!updater_settings.is_null()) ctx.config.plugins.emplace("updater", updater_settings);
  return ctx;
}

TEST(UpdaterPluginTest, MakesUpdatersForTheRunningVersion) {
  FeedServer server;
  UpdaterOptions options;
  options.ca_file = Shared::get().pki().ca_cert;
  // A headless application with the updater plugin, configured through the context's plugin
  // settings.
  auto app = Builder(std::make_unique<headless::HeadlessBackend>())
                 .plugin(std::make_unique<UpdaterPlugin>(options))
                 .build(plugin_context(
                     Json{{"endpoints", {server.base() + "/v/{{current_version}}/{{target}}.json"}},
                          {"pubkey", Shared::get().key().pubkey},
                          {"windows", {{"installMode", "passive"}}}}));
  ASSERT_TRUE(app) << app.error().message;
  auto* plugin = app->plugin<UpdaterPlugin>();
  ASSERT_TRUE(plugin);
  // The windows installMode setting is read into the settings even on this platform.
  EXPECT_EQ(plugin->settings().windows_install_mode, "passive");
  // The route is the decoded path; the raw target recorded below keeps the '+' as %2B.
  server.route("/v/1.2.3+rel/linux.json", {204, ""});
  // Makes an Updater from the configured settings and the running package.
  auto updater = plugin->updater();
  ASSERT_TRUE(updater) << updater.error().message;
  // The program's path is taken at start, while it still names the
  // installed folder (after an update it names the removed old tree), and
  // administrator installs start on the application's main thread.
  EXPECT_EQ(updater->options().executable, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(updater->options().on_main_thread);
  auto checked = updater->check();
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_FALSE(checked->has_value());
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].target, "/v/1.2.3%2Brel/linux.json");
  // The User-Agent names the package it runs in.
  EXPECT_EQ(server.seen()[0].headers.at("User-Agent"), "test-updater/1.2.3+rel");

  // Configured with only a pubkey: the plugin builds, but updater() has no endpoint to use.
  auto without = Builder(std::make_unique<headless::HeadlessBackend>())
                     .plugin(std::make_unique<UpdaterPlugin>())
                     .build(plugin_context(Json{{"pubkey", "a2V5"}}));
  ASSERT_TRUE(without);
  auto none = without->plugin<UpdaterPlugin>()->updater();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no update endpoint configured");
  // A plugin that was never built into an application gives no updater either.
  EXPECT_FALSE(UpdaterPlugin().updater());
}

}  // namespace
}  // namespace platform::plugins
