// Update requests end on their own: a loopback peer that accepts and never
// answers, or one that trickles an answer without end, fails the request
// after the updater's time limits instead of holding it forever.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "platform/plugins/update/http.hpp"
#include "platform/plugins/updater.hpp"
#include "support.hpp"

namespace platform::plugins {
namespace {

using namespace std::chrono_literals;
using updater_test::SilentServer;
namespace fs = std::filesystem;

// Far above the limits the tests set: only a request that never ends
// misses it.
constexpr auto kDeadline = 30s;

// Runs `work` and gives its result, or nothing when it has not ended by the
// deadline; the server is then stopped, which ends the request, so that the
// test can go on.
template <typename T>
std::optional<T> within_deadline(SilentServer& server, std::function<T()> work) {
  auto future = std::async(std::launch::async, std::move(work));
  if (future.wait_for(kDeadline) == std::future_status::ready) return future.get();
  server.stop();
  future.wait();
  return std::nullopt;
}

TEST(UpdaterTimeLimits, AGetThatNeverProgressesOrNeverEndsFails) {
  struct Case {
    const char* name;
    bool trickle;
    bool https;
    std::chrono::milliseconds stall_limit;
    std::chrono::milliseconds time_limit;
    const char* why;
  } cases[] = {
      {"accepted, never answered", false, false, 1s, 1h, "nothing received for 1 s"},
      {"TLS handshake never answered", false, true, 1500ms, 1h, "nothing received for 1.5 s"},
      {"answered one byte at a time without end", true, false, 1s, 3s,
       "no complete answer within 3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentServer server(c.trickle);
    auto address = url::parse((c.https ? server.https_base() : server.http_base()) + "/feed.json");
    ASSERT_TRUE(address);
    update::GetOptions options{"application/json", "test",        std::nullopt,
                               1u << 30,           c.stall_limit, c.time_limit};
    options.ca_file = updater_test::Shared::get().pki().ca_cert;
    auto result = within_deadline<Result<update::GetResponse>>(
        server, [&] { return update::http_get(*address, options); });
    ASSERT_TRUE(result) << "the request did not end";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message, "request to " + address->href() + " failed: " + c.why);
    EXPECT_EQ(server.accepted(), 1u);
  }
}

// The updater passes its limits to both of its requests: a check whose feed
// never answers fails, and so does an install whose package never comes;
// the installed folder is left as it was.
TEST(UpdaterTimeLimits, TheFeedAndThePackageRequestsAreBounded) {
  SilentServer server;
  updater_test::TempDir temp;
  const fs::path folder = temp.path() / "app";
  fs::create_directories(folder);
  updater_test::write_file(folder / "quillmere", "#!old\n", 0755);
  updater_test::write_file(folder / "platform-gtk.so", "old module");
  fs::create_directories(folder / "web-extension");
  updater_test::write_file(folder / "web-extension" / "platform-gtk-page.so", "old page");
  updater_test::mark_installed(folder);

  UpdaterSettings settings{{server.http_base() + "/latest.json"}, "", ""};
  UpdaterOptions options;
  options.executable = folder / "quillmere";
  options.stall_limit = 1s;
  options.feed_time_limit = 1h;
  options.package_time_limit = 1h;
  Updater updater(settings, options, updater_test::program_package("0.1.2"));

  auto checked =
      within_deadline<Result<std::optional<Update>>>(server, [&] { return updater.check(); });
  ASSERT_TRUE(checked) << "the check did not end";
  EXPECT_FALSE(*checked);

  Update update;
  update.version = "0.2.0";
  update.current_version = "0.1.2";
  update.download_url = server.http_base() + "/quillmere-0.2.0.tar.gz";
  update.signature = "c2ln";
  auto before = updater_test::snapshot(temp.path());
  auto installed =
      within_deadline<Result<>>(server, [&] { return updater.download_and_install(update); });
  ASSERT_TRUE(installed) << "the install did not end";
  ASSERT_FALSE(*installed);
  EXPECT_NE(installed->error().message.find("quillmere-0.2.0.tar.gz failed"), std::string::npos)
      << installed->error().message;
  EXPECT_EQ(updater_test::snapshot(temp.path()), before);
  EXPECT_EQ(server.accepted(), 2u);
}

}  // namespace
}  // namespace platform::plugins
