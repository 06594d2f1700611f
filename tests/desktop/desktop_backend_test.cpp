// The desktop backend: its single-instance service works without the rest of
// the backend, which is loaded once, when first needed.
#include "platform/desktop/desktop_backend.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/headless/headless_backend.hpp"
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

}  // namespace
}  // namespace platform::desktop
