// The stand-in web application, started in-process on a free loopback port
// and used over HTTP(S) the way the end-to-end tests and the program use it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver/pages.hpp"
#include "devserver/server.hpp"
#include "devserver/test_tls.hpp"
#include "devserver/text.hpp"

namespace quillmere::devserver {
namespace {

using nlohmann::json;

// The head of a response exactly as sent (the HTTP library's client decodes
// %XX escapes in header values, so exact Location and Set-Cookie bytes are
// read from the socket).
std::string raw_head(int port, const std::string& target) {
  // Opens a plain TCP connection to the loopback port. It sends a minimal GET with Connection:
  // close, so the server ends the stream, and reads until recv returns 0 or an error.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // A failed socket gives an empty head, which the caller's status-line check then rejects.
  if (sock < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  // On a failed connect or a short send nothing is read, and the head comes back empty.
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test process.
    if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, n);
    }
  }
  ::close(sock);
  // Keeps only the status line and headers. When no blank line arrived, find gives npos and the
  // whole response is kept.
  return response.substr(0, response.find("\r\n\r\n"));
}

// The value of a header in a raw response head ("" when absent).
std::string raw_header(const std::string& head, const std::string& name) {
  // Putting CRLF before the name skips the status line and stops a name from matching the tail of
  // a longer header name. The match is case-sensitive and uses the bytes as sent.
  auto key = "\r\n" + name + ": ";
  auto at = head.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  // For the last header of the head there is no further CRLF. npos minus at then takes the rest of
  // the string.
  return head.substr(at, head.find("\r\n", at) - at);
}

// Each test gets a fresh server, so recorded requests, events and settings start empty. The port
// is read back after start rather than chosen by the test.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    // The second loopback address gives the start page's cross-origin frame an origin that differs
    // from the page's own.
    options.also_listen = {"127.0.0.2"};
    server_ = std::make_unique<Server>(options);
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error();
    port_ = server_->port();
  }

  // Timeouts in seconds make a hung server fail the test instead of blocking it.
  httplib::Client client(const std::string& address = "127.0.0.1") {
    httplib::Client c(address, port_);
    c.set_connection_timeout(10);
    c.set_read_timeout(10);
    return c;
  }

  // GET with an explicit Host header (the server answers for any).
  httplib::Result get(const std::string& target, const std::string& host = {},
                      const httplib::Headers& more = {}) {
    // Headers from more are copied first, and a non-empty host adds its own Host entry.
    httplib::Headers headers = more;
    if (!host.empty()) headers.emplace("Host", host);
    return client().Get(target.c_str(), headers);
  }

  httplib::Result post_json(const std::string& path, const json& body) {
    return client().Post(path.c_str(), body.dump(), "application/json");
  }

  // Returns null when the request failed, so callers can still index the result. A non-200 body is
  // parsed anyway.
  json get_json(const std::string& target) {
    auto res = get(target);
    EXPECT_TRUE(res) << target;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << target;
    return json::parse(res->body);
  }

  std::string port_text() const { return std::to_string(port_); }

  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(DevServerTest, StartPageHasEveryCommandLinkAndFrame) {
  // Asked for under app.localhost with the port, the page echoes that host and builds its absolute
  // and subdomain links from it.
  auto res = get("/", "app.localhost:" + port_text());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = res->body;

  std::vector<std::string> expected{
      "<title>Quillmere (stand-in)</title>",
      "const SHELL_GLOBAL = \"__SHELL__\";",
      "async function callCommand(name, args)",
      "\"no bridge\"",
      "id=\"page-origin\"",
      "id=\"signin-status\">signed out<",
      "id=\"server-host\">app.localhost:" + port_text() + "<",
      // Inputs for the arguments, with their initial values.
      "id=\"arg-notify-title\" value=\"Hello\"",
      "id=\"arg-notify-body\"",
      "id=\"arg-set_badge-count\" value=\"3\"",
      "id=\"arg-open_external-url\" value=\"https://example.org/external\"",
      // Links of every kind.
      "id=\"link-same-host\" href=\"/page2\"",
      "id=\"link-same-host-absolute\" href=\"http://app.localhost:" + port_text() + "/page2\"",
      "id=\"link-subdomain\" href=\"http://sub.app.localhost:" + port_text() + "/\"",
      "id=\"link-other-site\" href=\"https://example.org/\"",
      "id=\"link-mailto\" href=\"mailto:",
      "id=\"link-tel\" href=\"tel:",
      "id=\"link-javascript\" href=\"javascript:void(0)\"",
      "id=\"link-other-scheme\" href=\"ftp:",
      "id=\"link-data\" href=\"data:text/html,",
      "id=\"link-blob\"",
      "id=\"link-blank-internal\" href=\"/page2\" target=\"_blank\"",
      "id=\"link-blank-external\" href=\"https://example.org/blank\" target=\"_blank\"",
      "id=\"open-window-internal\"",
      "id=\"open-window-external\"",
      "id=\"result-window-open\"",
      "id=\"link-download-named\" href=\"/download/report.pdf\"",
      "id=\"link-download-unnamed\" href=\"/files/My%20File.bin\"",
      "id=\"link-workspace\"",
      "id=\"link-login\" href=\"/login\"",
      "id=\"link-api\" href=\"/api/x\"",
      // Frames: another loopback address by default, data:, sandboxed.
      "id=\"frame-cross-origin\" src=\"http://127.0.0.2:" + port_text() +
          "/frame?source=cross-origin\"",
      "id=\"frame-data\" src=\"data:text/html;charset=utf-8,",
      "id=\"frame-sandboxed\" sandbox=\"allow-scripts\" src=\"/frame?source=sandboxed\"",
      "id=\"outcome-frame-cross-origin\"",
      "id=\"outcome-frame-data\"",
      "id=\"outcome-frame-sandboxed\"",
      "const AUTO_RUN = [];",
  };
  // Every command in kCommands needs its button, with the name in both id and data-command, and a
  // result slot.
  for (auto command : kCommands) {
    std::string name(command);
    expected.push_back("id=\"cmd-" + name + "\" data-command=\"" + name + "\"");
    expected.push_back("id=\"result-" + name + "\"");
  }
  for (const auto& text : expected) EXPECT_NE(page.find(text), std::string::npos) << text;
}

TEST_F(DevServerTest, StartPageQueries) {
  struct Case {
    std::string target;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string p = port_text();
  // Query parameters change the page. sub and frame replace the subdomain link and the
  // cross-origin frame, frames=0 drops every frame, and run keeps only known command names. title,
  // count and url prefill the inputs. The absent checks prove each echoed value comes out
  // HTML-escaped.
  const std::vector<Case> cases{
      {"/?sub=http://team.app.localhost:" + p + "&frame=http://other.app.localhost:" + p,
       {"id=\"link-subdomain\" href=\"http://team.app.localhost:" + p + "/\"",
        "id=\"frame-cross-origin\" src=\"http://other.app.localhost:" + p +
            "/frame?source=cross-origin\""},
       {"sub.app.localhost", "127.0.0.2"}},
      {"/?frames=0", {"id=\"cmd-notify\""}, {"<iframe", "id=\"outcome-frame-"}},
      {"/?run=notify,bogus,app_info", {"const AUTO_RUN = [\"notify\",\"app_info\"];"}, {"bogus"}},
      {"/?title=%3Cscript%3Ex%3C%2Fscript%3E&count=12&url=mailto%3Aa%40b.c",
       {"value=\"&lt;script&gt;x&lt;/script&gt;\"", "id=\"arg-set_badge-count\" value=\"12\"",
        "value=\"mailto:a@b.c\""},
       {"<script>x</script>"}},
      {"/?sub=%22%3E%3Cb%3E", {"href=\"&quot;&gt;&lt;b&gt;/\""}, {"\"><b>"}},
  };
  for (const auto& c : cases) {
    auto res = get(c.target, "app.localhost:" + p);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, 200) << c.target;
    for (const auto& text : c.present)
      EXPECT_NE(res->body.find(text), std::string::npos) << c.target << " lacks " << text;
    for (const auto& text : c.absent)
      EXPECT_EQ(res->body.find(text), std::string::npos) << c.target << " has " << text;
  }
}

TEST_F(DevServerTest, FramePageIsServedOnTheOtherLoopbackAddress) {
  // The frame page answers on both listening addresses. The request record keeps, in order, the
  // local address each request arrived on.
  for (const std::string address : {"127.0.0.1", "127.0.0.2"}) {
    auto res = client(address).Get("/frame?source=cross-origin");
    ASSERT_TRUE(res) << address;
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("const SOURCE = \"cross-origin\";"), std::string::npos);
    EXPECT_NE(res->body.find("const FRAME_RECORD_URL = \"/api/record\";"), std::string::npos);
    EXPECT_NE(res->body.find("shellInvoker(window.parent)"), std::string::npos);
    EXPECT_NE(res->body.find("const REQUEST_EVENT = \"__shell_ipc_request\";"), std::string::npos);
  }
  auto requests = get_json("/__record/requests?path=/frame");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["local_addr"], "127.0.0.1");
  EXPECT_EQ(requests[1]["local_addr"], "127.0.0.2");
}

TEST_F(DevServerTest, InternalPagesAndApiPaths) {
  struct Case {
    std::string target;
    int status;
    std::string content_type;
    std::string contains;
  };
  // Each kind of path has its content type. /workspace shows its path percent-decoded, /status/N
  // answers with status N, and an unknown double-underscore path gets a JSON 404.
  const std::vector<Case> cases{
      {"/page2", 200, "text/html; charset=utf-8", "<h1 id=\"page-heading\">Page 2</h1>"},
      {"/login", 200, "text/html; charset=utf-8", "Login (stand-in)"},
      {"/workspace/a%20b?x=1", 200, "text/html; charset=utf-8",
       "id=\"server-path\">/workspace/a b<"},
      {"/s/shared", 200, "text/html; charset=utf-8", "id=\"echo-hash\""},
      {"/api/x", 200, "application/json", "\"path\":\"/api/x\""},
      {"/api/deep/er?q=1", 200, "application/json", "\"ok\":true"},
      {"/status/418", 418, "text/plain; charset=utf-8", "status 418"},
      {"/__nothing", 404, "application/json", "unknown control path"},
  };
  for (const auto& c : cases) {
    auto res = get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type) << c.target;
    // Every answer, errors included, must forbid caching.
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.target;
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << c.target << ": " << res->body;
  }
  auto posted = client().Post("/api/anything", "{}", "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
}

TEST_F(DevServerTest, ConfigAnswersPerHost) {
  const std::string p = port_text();
  struct Step {
    json control;                                     // null: no change
    std::vector<std::pair<std::string, int>> expect;  // Host header -> status
  };
  // Rules persist from step to step. A rule for a bare host ignores the port and case, so
  // Other.Localhost:1 matches other.localhost. A rule naming host and port matches only that port.
  // * covers hosts with no rule of their own, and a later rule for the same host replaces the
  // earlier one.
  const std::vector<Step> steps{
      {nullptr, {{"app.localhost:" + p, 200}, {"other.localhost:" + p, 200}}},
      {{{"host", "other.localhost"}, {"status", 404}},
       {{"app.localhost:" + p, 200}, {"other.localhost:" + p, 404}, {"Other.Localhost:1", 404}}},
      {{{"host", "app.localhost:" + p}, {"status", 404}},
       {{"app.localhost:" + p, 404}, {"app.localhost:1", 200}}},
      {{{"host", "*"}, {"status", 500}},
       {{"third.localhost:" + p, 500}, {"other.localhost:" + p, 404}}},
      {{{"host", "other.localhost"}, {"status", 200}}, {{"other.localhost:" + p, 200}}},
  };
  for (const auto& step : steps) {
    if (!step.control.is_null()) {
      auto res = post_json("/__control/config-status", step.control);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
    }
    for (const auto& [host, status] : step.expect) {
      auto res = get("/api/config", host);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, status) << host << " after " << step.control.dump();
      if (status == 200) {
        EXPECT_EQ(res->body, "{}");
      }
    }
  }

  // Malformed control requests change nothing.
  for (const std::string body :
       {"not json", "[]", "{\"host\":\"x\"}", "{\"status\":99}", "{\"status\":\"404\"}"}) {
    // Each body is refused with 400: not JSON, not an object, no status, a status out of range,
    // and a status given as text.
    auto res = client().Post("/__control/config-status", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
  }
  // The * rule from the steps above still answers 500, which shows the refused requests changed
  // nothing.
  EXPECT_EQ(get("/api/config", "app.localhost:1")->status, 500);
}

TEST_F(DevServerTest, SignInStartSendsTheBrowserBackWithTheState) {
  const std::string state(64, 'a');
  struct Case {
    std::string target;
    int status;
    std::string location_prefix;  // exact Location, or its prefix when generated
    bool generated_code;
  };
  // With auto=1 the start redirects to the custom scheme, carrying a given code or a generated
  // one. Without auto it answers with a page. A missing or empty state is a 400.
  const std::vector<Case> cases{
      {"/api/auth/desktop/start?state=" + state + "&auto=1", 302, "quillmere://auth?code=code-",
       true},
      {"/api/auth/desktop/start?state=s%2F1%2B2&code=x%20y&auto=1", 302,
       "quillmere://auth?code=x%20y&state=s%2F1%2B2", false},
      {"/api/auth/desktop/start?state=only-page", 200, "", false},
      {"/api/auth/desktop/start", 400, "", false},
      {"/api/auth/desktop/start?state=", 400, "", false},
  };
  for (const auto& c : cases) {
    // raw_head is used so Location is compared with its %XX escapes exactly as sent.
    auto head = raw_head(port_, c.target);
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << head;
    auto location = raw_header(head, "Location");
    if (c.generated_code) {
      ASSERT_EQ(location.rfind(c.location_prefix, 0), 0u) << location;
      // The generated code is the prefix's last five characters, code-, plus 32 more. Rebuilding
      // the whole Location from it proves only the state follows.
      auto code = location.substr(c.location_prefix.size() - 5, 5 + 32);
      EXPECT_EQ(location, "quillmere://auth?code=" + code + "&state=" + state);
    } else {
      EXPECT_EQ(location, c.location_prefix) << c.target;
    }
  }

  // The page form: a button that leads to the same link.
  auto page = get("/api/auth/desktop/start?state=st&code=cd");
  // This answers with a page whose continue button leads to the same link the redirect would use.
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("id=\"signin-continue\""), std::string::npos);
  EXPECT_NE(page->body.find("location.href = \"quillmere://auth?code=cd&state=st\""),
            std::string::npos);

  // Four starts are recorded: the three cases with a state plus this page request. The two 400s
  // are not. last_state is the state of the latest start.
  auto auth = get_json("/__record/auth");
  ASSERT_EQ(auth["starts"].size(), 4u);
  EXPECT_EQ(auth["starts"][0]["state"], state);
  EXPECT_EQ(auth["starts"][0]["auto"], true);
  // Starts keep decoded values: s%2F1%2B2 becomes s/1+2 and x%20y becomes x y.
  EXPECT_EQ(auth["starts"][1]["state"], "s/1+2");
  EXPECT_EQ(auth["starts"][1]["code"], "x y");
  EXPECT_EQ(auth["last_state"], "st");

  // Unlike the auth record, the request record has all six calls, the refused ones included. It
  // keeps the raw query next to the decoded params.
  auto requests = get_json("/__record/requests?path=/api/auth/desktop/start");
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0]["params"]["state"], state);
  EXPECT_EQ(requests[1]["query"], "state=s%2F1%2B2&code=x%20y&auto=1");
}

TEST_F(DevServerTest, RedeemSetsTheSessionCookieAndRedirects) {
  auto res = get("/api/auth/desktop/redeem?code=c0de&state=" + std::string(64, 'b'));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/?signed-in=1");
  // The session cookie carries the redeemed code.
  EXPECT_EQ(res->get_header_value("Set-Cookie"), "session=c0de; Path=/; HttpOnly");

  // The cookie value is percent-encoded, so any code fits in it.
  auto odd = raw_head(port_, "/api/auth/desktop/redeem?code=a%3Bb%20c&state=s");
  // raw_head is needed here because the client would decode %3B in the header value.
  EXPECT_EQ(odd.rfind("HTTP/1.1 302 ", 0), 0u) << odd;
  EXPECT_EQ(raw_header(odd, "Set-Cookie"), "session=a%3Bb%20c; Path=/; HttpOnly");

  auto missing = get("/api/auth/desktop/redeem?state=s");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_FALSE(missing->has_header("Set-Cookie"));

  // The start page shows the session the cookie carries.
  struct Case {
    std::string cookie;
    std::string status;
  };
  // The page says signed in only when a session cookie has a non-empty value, wherever it sits
  // among the cookies.
  for (const auto& c : std::vector<Case>{{"session=c0de", "signed in"},
                                         {"other=1; session=c0de", "signed in"},
                                         {"session=", "signed out"},
                                         {"", "signed out"}}) {
    httplib::Headers headers;
    if (!c.cookie.empty()) headers.emplace("Cookie", c.cookie);
    auto page = get("/?signed-in=1", "", headers);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("id=\"signin-status\">" + c.status + "<"), std::string::npos)
        << c.cookie;
  }

  // Only the two successful redeems are recorded, each with its code decoded.
  auto auth = get_json("/__record/auth");
  ASSERT_EQ(auth["redeems"].size(), 2u);
  EXPECT_EQ(auth["redeems"][0]["code"], "c0de");
  EXPECT_EQ(auth["redeems"][0]["state"], std::string(64, 'b'));
  EXPECT_EQ(auth["redeems"][1]["code"], "a;b c");
}

TEST_F(DevServerTest, DownloadsWithAndWithoutASuggestedName) {
  struct Case {
    std::string target;
    std::string disposition;
    std::string content_type;
    std::string name;
  };
  // A /download path offers its last segment as a quoted filename, with inner quotes
  // backslash-escaped. A /files path sends a bare attachment. The body is download_body of the
  // decoded name every time.
  const std::vector<Case> cases{
      {"/download/report.pdf", "attachment; filename=\"report.pdf\"", "application/pdf",
       "report.pdf"},
      {"/download/a%22b.txt", "attachment; filename=\"a\\\"b.txt\"", "application/octet-stream",
       "a\"b.txt"},
      {"/files/My%20File.bin", "attachment", "application/octet-stream", "My File.bin"},
  };
  for (const auto& c : cases) {
    auto res = get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, 200) << c.target;
    EXPECT_EQ(res->get_header_value("Content-Disposition"), c.disposition) << c.target;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type) << c.target;
    EXPECT_EQ(res->body, download_body(c.name)) << c.target;
  }
}

TEST_F(DevServerTest, UpdateFeedAndPackagesAsConfigured) {
  const std::string feed = "/desktop/linux-x86_64/latest.json";
  const std::string other = "/desktop/darwin-x86_64/latest.json";
  struct Step {
    json control;  // null: reset everything
    std::string path;
    int status;
    std::string body;
  };
  const std::string origin = "http://127.0.0.1:" + port_text();
  // Feed settings merge, so a step changes only the fields it names. Settings for another platform
  // stay apart from this one's. With nothing set the feed is 204 with no body. {{origin}} in a
  // JSON body becomes the server's origin, and keys come out sorted. A string body is sent byte
  // for byte, duplicate keys and all.
  const std::vector<Step> steps{
      {json::object(), feed, 204, ""},
      {{{"status", 200}, {"body", {{"version", "0.2.0"}, {"url", "{{origin}}/packages/p.tgz"}}}},
       feed,
       200,
       "{\"url\":\"" + origin + "/packages/p.tgz\",\"version\":\"0.2.0\"}"},
      {{{"body", "{\"version\":\"1\",\"version\":\"2\"}"}},
       feed,
       200,
       "{\"version\":\"1\",\"version\":\"2\"}"},
      {{{"status", 404}, {"platform", "darwin-x86_64"}}, other, 404, ""},
      {json::object(), feed, 200, "{\"version\":\"1\",\"version\":\"2\"}"},
      {{{"status", 204}}, feed, 204, ""},
      {{{"status", 500}, {"body", "oops"}}, feed, 500, "oops"},
      {nullptr, feed, 204, ""},
  };
  // A null control resets everything, and an empty object posts nothing.
  for (const auto& step : steps) {
    if (step.control.is_null()) {
      ASSERT_EQ(client().Post("/__control/reset", "", "text/plain")->status, 200);
    } else if (!step.control.empty()) {
      auto res = post_json("/__control/feed", step.control);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200) << res->body;
    }
    // Feed requests record their headers under lowercase names.
    httplib::Headers headers{{"Accept", "application/json"}, {"User-Agent", "quillmere-test/1"}};
    auto res = client().Get(step.path.c_str(), headers);
    ASSERT_TRUE(res) << step.control.dump();
    EXPECT_EQ(res->status, step.status) << step.control.dump();
    EXPECT_EQ(res->body, step.body) << step.control.dump();
  }
  auto feed_requests = get_json("/__record/requests?path=" + feed);
  ASSERT_FALSE(feed_requests.empty());
  EXPECT_EQ(feed_requests[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(feed_requests[0]["headers"]["user-agent"], "quillmere-test/1");

  // Packages: any bytes back as uploaded; unknown names and reset give 404.
  std::string bytes;
  // Three passes over every byte value from 0 to 255 show that binary bodies, NUL included, come
  // back unchanged.
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  auto put = client().Put("/__control/packages/app-0.2.0.tar.gz", bytes, "application/gzip");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200);
  auto got = get("/packages/app-0.2.0.tar.gz");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got->body, bytes);
  EXPECT_EQ(get("/packages/none.tar.gz")->status, 404);
  // Reset also drops uploaded packages.
  ASSERT_EQ(client().Post("/__control/reset", "", "text/plain")->status, 200);
  EXPECT_EQ(get("/packages/app-0.2.0.tar.gz")->status, 404);
}

TEST_F(DevServerTest, RecordsRequestsAndPageEvents) {
  httplib::Headers cookie{{"Cookie", "session=abc; theme=dark"}};
  // This request's query, host and cookies are checked further down through requests[0].
  ASSERT_EQ(get("/workspace/one?x=1&y=%20", "app.localhost:" + port_text(), cookie)->status, 200);
  ASSERT_EQ(
      client()
          .Post("/api/record", R"({"source":"command:notify","outcome":"no bridge"})", "text/plain")
          ->status,
      204);
  // The Origin of null that a data: frame sends still gets Access-Control-Allow-Origin *, and the
  // event keeps null as its origin.
  httplib::Headers origin{{"Origin", "null"}};
  auto event =
      client().Post("/api/record", origin,
                    R"({"source":"frame:data","outcome":"refused","reached":false})", "text/plain");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->status, 204);
  EXPECT_EQ(event->get_header_value("Access-Control-Allow-Origin"), "*");
  // A body that is not an object is refused but still recorded, as the third POST in the expected
  // list shows.
  EXPECT_EQ(client().Post("/api/record", "[1]", "text/plain")->status, 400);
  // The CORS preflight answers 204 with the same allow header.
  auto preflight = client().Options("/api/record");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "*");

  // Control and record calls are not recorded themselves.
  ASSERT_EQ(post_json("/__control/config-status", {{"status", 200}})->status, 200);
  auto requests = get_json("/__record/requests");
  struct Expected {
    std::string method;
    std::string path;
  };
  // The GET, the three POSTs and the preflight appear in order, while the control post and the
  // record reads do not. seq rises with each one.
  const std::vector<Expected> expected{{"GET", "/workspace/one"},
                                       {"POST", "/api/record"},
                                       {"POST", "/api/record"},
                                       {"POST", "/api/record"},
                                       {"OPTIONS", "/api/record"}};
  ASSERT_EQ(requests.size(), expected.size()) << requests.dump(1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(requests[i]["method"], expected[i].method) << i;
    EXPECT_EQ(requests[i]["path"], expected[i].path) << i;
    if (i > 0) {
      EXPECT_GT(requests[i]["seq"], requests[i - 1]["seq"]);
    }
  }
  // Bytes that are not UTF-8 neither break the page nor the record.
  ASSERT_EQ(get("/%FF?title=%FE")->status, 200);
  // /%FF decodes to a byte that is not UTF-8. The record stores it as U+FFFD, so its JSON stays
  // valid.
  ASSERT_EQ(get("/frame?source=%FE")->status, 200);
  auto with_bytes = get_json("/__record/requests");
  ASSERT_EQ(with_bytes.size(), expected.size() + 2);
  EXPECT_EQ(with_bytes[expected.size()]["path"], "/\uFFFD");

  // requests was read before the two requests with stray bytes, so its first entry is still the
  // workspace GET.
  const auto& first = requests[0];
  EXPECT_EQ(first["query"], "x=1&y=%20");
  EXPECT_EQ(first["params"]["y"], " ");
  EXPECT_EQ(first["host"], "app.localhost:" + port_text());
  // The Cookie header is split into a name-to-value object.
  EXPECT_EQ(first["cookies"], json({{"session", "abc"}, {"theme", "dark"}}));
  EXPECT_EQ(first["scheme"], "http");
  EXPECT_FALSE(first["headers"].contains("remote_addr"));

  auto events = get_json("/__record/events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["source"], "command:notify");
  EXPECT_EQ(events[0]["outcome"], "no bridge");
  EXPECT_EQ(events[1]["source"], "frame:data");
  EXPECT_EQ(events[1]["reached"], false);
  EXPECT_EQ(events[1]["origin"], "null");

  // clear empties requests, events and the auth record, and sets last_state back to null.
  ASSERT_EQ(client().Post("/__record/clear", "", "text/plain")->status, 200);
  EXPECT_EQ(get_json("/__record/requests"), json::array());
  EXPECT_EQ(get_json("/__record/events"), json::array());
  auto auth = get_json("/__record/auth");
  EXPECT_EQ(auth["starts"], json::array());
  EXPECT_TRUE(auth["last_state"].is_null());
}

TEST(DevServerOptions, RefusesWhatItCannotServeSafely) {
  struct Case {
    Options options;
    std::string error_part;
  };
  auto with = [](auto change) {
    Options o;
    change(o);
    return o;
  };
  // start refuses hosts and extra addresses that are not loopback, a certificate without a key,
  // and certificate files it cannot load. Each reason is returned as text.
  const std::vector<Case> cases{
      {with([](Options& o) { o.host = "0.0.0.0"; }), "not a loopback address: \"0.0.0.0\""},
      {with([](Options& o) { o.host = "example.org"; }), "not a loopback address"},
      {with([](Options& o) { o.also_listen = {"::"}; }), "not a loopback address: \"::\""},
      {with([](Options& o) { o.tls_cert = "/nonexistent/cert.pem"; }), "both a TLS certificate"},
      {with([](Options& o) {
         o.tls_cert = "/nonexistent/cert.pem";
         o.tls_key = "/nonexistent/key.pem";
       }),
       "cannot load the TLS certificate"},
  };
  for (const auto& c : cases) {
    Server server(c.options);
    auto started = server.start();
    ASSERT_FALSE(started) << c.error_part;
    EXPECT_NE(started.error().find(c.error_part), std::string::npos) << started.error();
  }

  // A taken port is reported, not ignored.
  Server first({});
  // A second server asking for the port the first holds must fail, naming the address and port.
  ASSERT_TRUE(first.start());
  Options same;
  same.port = first.port();
  Server second(same);
  auto started = second.start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("cannot listen on 127.0.0.1 port"), std::string::npos);
}

TEST(DevServerLifecycle, StopsRightAfterStartAndStartsAgain) {
  // A stop that comes before the listener threads run must still end them.
  for (int round = 0; round < 20; ++round) {
    Server server({});
    ASSERT_TRUE(server.start()) << round;
    EXPECT_GT(server.port(), 0);
  }
  Server server({});
  ASSERT_TRUE(server.start());
  // A second start while running is an error. stop may be called twice, and a stopped server
  // starts again and serves.
  auto again = server.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the server is already started");
  server.stop();
  server.stop();
  ASSERT_TRUE(server.start());
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Get("/api/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(DevServerText, Helpers) {
  struct Loopback {
    std::string address;
    bool loopback;
  };
  // Any 127.x.y.z address, localhost and ::1 count as loopback. Wildcard addresses, the empty
  // string and names under localhost do not.
  for (const auto& c : std::vector<Loopback>{{"127.0.0.1", true},
                                             {"127.255.0.9", true},
                                             {"localhost", true},
                                             {"::1", true},
                                             {"128.0.0.1", false},
                                             {"0.0.0.0", false},
                                             {"::", false},
                                             {"", false},
                                             {"app.localhost", false}})
    EXPECT_EQ(is_loopback_address(c.address), c.loopback) << c.address;

  struct Host {
    std::string header;
    std::string host;
  };
  // host_without_port trims spaces, lowercases, drops the port and keeps the brackets of an IPv6
  // literal.
  for (const auto& c : std::vector<Host>{{"App.Localhost:8080", "app.localhost"},
                                         {"example.org", "example.org"},
                                         {"[::1]:443", "[::1]"},
                                         {" 127.0.0.1:1 ", "127.0.0.1"}})
    EXPECT_EQ(host_without_port(c.header), c.host) << c.header;

  struct Percent {
    std::string plain;
    std::string encoded;
  };
  // Only unreserved ASCII stays as it is. Every other byte is escaped on its own, so é becomes two
  // escapes, and decoding inverts it.
  for (const auto& c : std::vector<Percent>{{"abcXYZ019-._~", "abcXYZ019-._~"},
                                            {"a b+c/d?e=f&g", "a%20b%2Bc%2Fd%3Fe%3Df%26g"},
                                            {"\xC3\xA9", "%C3%A9"}}) {
    EXPECT_EQ(percent_encode(c.plain), c.encoded);
    EXPECT_EQ(percent_decode(c.encoded), c.plain);
  }
  // A % without two hex digits after it is kept literally.
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");

  // A later duplicate wins, spaces around names and values are trimmed, and an empty value is
  // kept. Items with no name or no = are dropped.
  EXPECT_EQ(parse_cookies("a=1; b = two ;c=;=x; a=3; junk"),
            (std::map<std::string, std::string>{{"a", "3"}, {"b", "two"}, {"c", ""}}));
  // Escaping < keeps a string inside a script element from closing it early.
  EXPECT_EQ(script_json("\"</script>\""), "\"\\u003c/script>\"");
  EXPECT_EQ(html_escape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
  // The length shows two hex characters for each byte asked for, and two calls differ.
  EXPECT_EQ(random_hex(32).size(), 64u);
  EXPECT_NE(random_hex(32), random_hex(32));
}

TEST(DevServerTls, ServesHttpsWithATestAuthority) {
  // mkdtemp replaces the X characters in place, which is why the string's own buffer is passed.
  std::string dir_template = ::testing::TempDir() + "devserver-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;
  auto files = write_test_tls(dir);
  ASSERT_TRUE(files) << files.error();

  Options options;
  options.tls_cert = files->cert.string();
  options.tls_key = files->key.string();
  options.also_listen = {"127.0.0.2"};
  Server server(options);
  auto started = server.start();
  ASSERT_TRUE(started) << started.error();
  // With a certificate the origin switches to https.
  EXPECT_EQ(server.origin(), "https://127.0.0.1:" + std::to_string(server.port()));

  // Trusted through the authority, for both addresses (names checked).
  for (const std::string address : {"127.0.0.1", "127.0.0.2"}) {
    // Verification against the test authority passes on both addresses, so the certificate must
    // name both. The page's subdomain links switch to https as well.
    httplib::SSLClient client(address, server.port());
    client.set_ca_cert_path(files->ca_cert.string());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(10);
    auto res = client.Get("/", {{"Host", "app.localhost:" + std::to_string(server.port())}});
    ASSERT_TRUE(res) << address << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("href=\"https://sub.app.localhost:"), std::string::npos);

    auto feed = client.Get("/desktop/linux-x86_64/latest.json");
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->status, 204);
  }

  // With only the system's authorities the certificate is refused.
  httplib::SSLClient untrusting("127.0.0.1", server.port());
  // Without the test authority, verification fails, so no request reaches the page.
  untrusting.enable_server_certificate_verification(true);
  untrusting.set_connection_timeout(10);
  auto refused = untrusting.Get("/");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);

  // Only the two trusted requests to / were recorded, and each one keeps the https scheme.
  auto requests = server.store().requests("/");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["scheme"], "https");

  // The server is stopped before its certificate files are removed.
  server.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::devserver
