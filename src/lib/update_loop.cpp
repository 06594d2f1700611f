#include "src/lib/update_loop.hpp"

#include <cstdio>
#include <thread>

#include "platform/plugins/dialog.hpp"
#include "platform/plugins/updater.hpp"
#include "src/lib/language.hpp"

namespace quillmere {

UpdateDialogTexts update_dialog_texts(bool dutch, std::string_view version) {
  std::string v(version);
  if (dutch)
    return {"Update ge\xC3\xAFnstalleerd", "Quillmere " + v + " staat klaar. Nu herstarten?",
            "Herstarten", "Later"};
  return {"Update installed", "Quillmere " + v + " is ready. Restart now?", "Restart", "Later"};
}

void sleeper_thread_body(platform::Clock& clock, platform::Clock::Duration duration,
                         std::promise<void> sender) {
  clock.sleep_for(duration);
  sender.set_value();
}

void drop_sleep(std::future<void>& job) {
  job = std::future<void>();
}

void sleep_for(const platform::App& app, platform::Clock::Duration duration,
               std::function<void()> then) {
  std::promise<void> sender;
  auto receiver = sender.get_future();
  // The sleeper holds a share of the clock: it may outlive the runtime.
  try {
    std::thread([clock = app.runtime().shared_clock(), duration,
                 sender = std::move(sender)]() mutable {
      sleeper_thread_body(*clock, duration, std::move(sender));
    }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    return;
  }
  // The blocking job waits for the sleeper, then hands the rest of the task
  // back to the runtime's workers; no worker waits meanwhile. It holds the
  // application weakly: a waiting job must not keep it alive, and once it is
  // gone the rest of the task is dropped.
  auto job =
      app.runtime().spawn_blocking([weak = platform::WeakApp(app), receiver = std::move(receiver),
                                    then = std::move(then)]() mutable {
        // An application that ends meanwhile leaves this job to its thread
        // after the runtime's grace; it then only finds the application gone.
        receiver.wait();
        auto live = weak.lock();
        if (!live) return;
        if (auto resumed = live->runtime().spawn(std::move(then)); !resumed)
          std::fprintf(stderr, "%s\n", resumed.error().message.c_str());
      });
  if (!job) {
    std::fprintf(stderr, "%s\n", job.error().message.c_str());
    return;
  }
  drop_sleep(*job);
}

platform::Error box_update_error(std::string_view step, const platform::Error& error) {
  return platform::Error{std::string(step) + ": " + error.message};
}

std::optional<std::string> answer_label(platform::DialogAnswer answer,
                                        const UpdateDialogTexts& question) {
  switch (answer) {
    case platform::DialogAnswer::ok:
      return question.confirm;
    case platform::DialogAnswer::cancel:
      return question.cancel;
    case platform::DialogAnswer::dismissed:
      break;
  }
  return std::nullopt;
}

void restart_on_confirm(const platform::App& app, const UpdateDialogTexts& question,
                        platform::DialogAnswer answer) {
  if (answer_label(answer, question) == question.confirm) app.restart();
}

platform::Result<> run_update_cycle(const platform::App& app) {
  auto* plugin = app.plugin<platform::plugins::UpdaterPlugin>();
  if (plugin == nullptr) return platform::fail("no updater");
  auto updater = plugin->updater();
  if (!updater) return std::unexpected(box_update_error("updater", updater.error()));
  auto update = updater->check();
  if (!update) return std::unexpected(box_update_error("check", update.error()));
  if (!*update) return {};
  if (auto installed = updater->download_and_install(**update); !installed)
    return std::unexpected(box_update_error("install", installed.error()));

  auto texts = update_dialog_texts(is_dutch(app), (*update)->version);
  auto* dialogs = app.plugin<platform::plugins::DialogPlugin>();
  if (dialogs == nullptr) return {};
  platform::MessageDialogSpec question{texts.title, texts.message, texts.confirm, texts.cancel};
  dialogs->message(std::move(question),
                   [weak = platform::WeakApp(app), texts](platform::DialogAnswer a) {
                     if (auto live = weak.lock()) restart_on_confirm(*live, texts, a);
                   });
  return {};
}

namespace {

void cycle_then_wait(const platform::App& app);

// The next cycle, for as long as the application exists.
std::function<void()> next_cycle(const platform::App& app) {
  return [weak = platform::WeakApp(app)] {
    if (auto live = weak.lock()) cycle_then_wait(*live);
  };
}

void cycle_then_wait(const platform::App& app) {
  // A failed cycle shows nothing; the next one comes after the interval.
  (void)run_update_cycle(app);
  sleep_for(app, kUpdateInterval, next_cycle(app));
}

}  // namespace

void update_loop(const platform::App& app) {
  sleep_for(app, kFirstUpdateDelay, next_cycle(app));
}

void spawn_update_loop(const platform::App& app) {
  // Without a thread of its own the program runs on without updates.
  (void)app.runtime().spawn([weak = platform::WeakApp(app)] {
    if (auto live = weak.lock()) update_loop(*live);
  });
}

}  // namespace quillmere
