// The desktop backend: its single-instance service works without the rest of
// the backend, which is loaded once, when first needed.
#include "platform/desktop/desktop_backend.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/headless/headless_backend.hpp"
#include "platform/plugins/single_instance.hpp"
#include "tests/core/shell_fixture.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform::desktop {
namespace {

using headless::HeadlessBackend;
using platform::testing::outcome_of;
using quillmere::testing::TempDir;

// A loader that counts its calls and makes a headless backend, or fails.
struct CountingLoader {
  std::atomic<int> calls{0};
  HeadlessBackend* made = nullptr;
  bool fails = false;
  BackendLoader loader() {
    return [this]() -> Result<std::unique_ptr<Backend>> {
      ++calls;
      if (fails) return fail("cannot load the backend: no such module");
      auto backend = std::make_unique<HeadlessBackend>();
      made = backend.get();
      return std::unique_ptr<Backend>(std::move(backend));
    };
  }
};

TEST(DesktopBackend, SecondClaimHandsOverWithoutLoadingTheBackend) {
  TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  CountingLoader first_loader, second_loader;
  auto first = make_desktop_backend(first_loader.loader());
  auto second = make_desktop_backend(second_loader.loader());

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> handed_cwd;
  auto primary = first->claim_single_instance("com.example.desktop-test",
                                              [&](std::vector<std::string>, std::string cwd) {
                                                std::lock_guard lock(mutex);
                                                handed_cwd.push_back(std::move(cwd));
                                                arrived.notify_all();
                                              });
  ASSERT_TRUE(primary) << primary.error().message;
  EXPECT_TRUE(*primary);

  auto handed = second->claim_single_instance("com.example.desktop-test",
                                              [](std::vector<std::string>, std::string) {});
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_FALSE(*handed) << "the second claim should hand over to the first";

  std::unique_lock lock(mutex);
  ASSERT_TRUE(
      arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !handed_cwd.empty(); }));
  EXPECT_EQ(handed_cwd[0], std::filesystem::current_path().string());
  EXPECT_EQ(first_loader.calls, 0);
  EXPECT_EQ(second_loader.calls, 0);
}

TEST(DesktopBackend, LoadsOnFirstUseOnceAndForwards) {
  CountingLoader loader;
  auto backend = make_desktop_backend(loader.loader());
  EXPECT_EQ(loader.calls, 0);
  EXPECT_EQ(backend->env("HOME"), std::optional<std::string>(std::getenv("HOME")));
  EXPECT_EQ(loader.calls, 0);

  // Services used from several threads at once: one load.
  std::vector<std::thread> users;
  for (int i = 0; i < 8; ++i) users.emplace_back([&] { backend->post([] {}); });
  for (auto& t : users) t.join();
  EXPECT_EQ(loader.calls, 1);
  ASSERT_NE(loader.made, nullptr);
  ASSERT_TRUE(outcome_of([&](auto done) { backend->show_notification("Title", "Body", done); }));
  ASSERT_EQ(loader.made->notifications().size(), 1u);
  EXPECT_EQ(loader.made->notifications()[0].title, "Title");
  EXPECT_EQ(loader.calls, 1);
}

TEST(DesktopBackend, AFailedLoadIsReportedByEveryService) {
  CountingLoader loader;
  loader.fails = true;
  auto backend = make_desktop_backend(loader.loader());
  const std::string reason = "cannot load the backend: no such module";

  auto init = backend->init(BackendSetup{"com.example.desktop-test"});
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message, reason);
  auto shown = outcome_of([&](auto done) { backend->show_notification("Title", "Body", done); });
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message, reason);
  auto opened = outcome_of([&](auto done) { backend->open_url("https://example.org/", done); });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, reason);
  std::optional<DialogAnswer> answer;
  backend->show_message_dialog(MessageDialogSpec{"T", "M", "OK", "Cancel"},
                               [&](DialogAnswer a) { answer = a; });
  EXPECT_EQ(answer, DialogAnswer::dismissed);
  EXPECT_EQ(backend->run([] {}), 101);
  EXPECT_EQ(loader.calls, 1);
}

TEST(DesktopBackend, ModuleLoadingFailuresAreValues) {
  auto missing = load_backend_module("/nonexistent/platform-gtk.so");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("cannot load the backend: "))
      << missing.error().message;

  // A real library that is not a backend module.
  auto foreign = load_backend_module("libm.so.6");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message,
            "cannot load the backend: libm.so.6 has no platform_backend_new");
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// An environment with no private folder for the instance socket: the
// runtime folder is shared with everyone, and no home or cache folder.
struct WithoutAPrivateFolder {
  TempDir shared;
  ScopedEnv env;
  WithoutAPrivateFolder() {
    ::chmod(shared.path().c_str(), 0777);
    env.set("XDG_RUNTIME_DIR", shared.path().c_str());
    env.set("XDG_CACHE_HOME", nullptr);
    env.set("HOME", nullptr);
  }
};

// A launch that cannot make sure it is the only instance does not start as
// a second one: the shell is not built, and the reason is its error.
TEST(DesktopBackend, ALaunchWithoutAPrivateFolderDoesNotStart) {
  WithoutAPrivateFolder no_private_folder;
  CountingLoader loader;
  bool called = false;
  auto app = Builder(make_desktop_backend(loader.loader()))
                 .plugin(std::make_unique<plugins::SingleInstancePlugin>(
                     [&](App&, std::vector<std::string>, std::string) { called = true; }))
                 .build(platform::testing::test_context());
  ASSERT_FALSE(app) << "the launch started as an instance of its own";
  EXPECT_NE(
      app.error().message.find("plugin single-instance failed to start: no private folder for the "
                               "single-instance socket"),
      std::string::npos)
      << app.error().message;
  EXPECT_EQ(loader.calls, 0);
  EXPECT_FALSE(called);
}

// The first try of a later launch, made before anything is built: it hands
// over when the program runs, claims nothing when it does not, and a
// failure waits for the claim to report it.
TEST(DesktopBackend, AFirstTryHandsOverOnlyToARunningInstance) {
  TempDir runtime;
  ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", runtime.path().c_str());
  const std::string id = "com.example.first-try";
  CountingLoader loader;
  auto nobody = make_desktop_backend(loader.loader());
  EXPECT_FALSE(nobody->hand_over_to_running_instance(id));
  EXPECT_FALSE(std::filesystem::exists(runtime.path() / id / "instance.sock"))
      << "the first try claimed the instance";

  std::mutex mutex;
  std::condition_variable arrived;
  int launches = 0;
  auto primary = nobody->claim_single_instance(id, [&](std::vector<std::string>, std::string) {
    std::lock_guard lock(mutex);
    ++launches;
    arrived.notify_all();
  });
  ASSERT_TRUE(primary && *primary);
  auto later = make_desktop_backend(loader.loader());
  EXPECT_TRUE(later->hand_over_to_running_instance(id));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return launches == 1; }));
  EXPECT_EQ(loader.calls, 0);
}

TEST(DesktopBackend, AFailedFirstTryIsTheClaimsFailure) {
  WithoutAPrivateFolder no_private_folder;
  ScopedEnv& env = no_private_folder.env;
  CountingLoader loader;
  auto backend = make_desktop_backend(loader.loader());
  EXPECT_FALSE(backend->hand_over_to_running_instance("com.example.first-try"));
  // A private folder now exists, but the launch still fails as the first
  // try did: it is not tried a second time.
  TempDir runtime;
  env.set("XDG_RUNTIME_DIR", runtime.path().c_str());
  auto claimed = backend->claim_single_instance("com.example.first-try",
                                                [](std::vector<std::string>, std::string) {});
  ASSERT_FALSE(claimed);
  EXPECT_NE(claimed.error().message.find("no private folder for the single-instance socket"),
            std::string::npos)
      << claimed.error().message;
}

}  // namespace
}  // namespace platform::desktop
