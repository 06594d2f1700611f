/*
 * Holds the steps run() takes in order: the terminate handler, assembling the shell, building the
 * generated context and building the application. assemble_shell registers eight plugins, the
 * PendingLogin state that sign-in links read, the command handler and the set-up step.
 * make_generated_context runs the build callback on a thread with an 8 MiB stack and ends the
 * process with status 101 when that thread fails. run_event_handler keeps window "main" alive: a
 * close request only hides it, and a reopen event brings it forward.
 */
#include "src/lib/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/plugins/dialog.hpp"
#include "platform/plugins/notification.hpp"
#include "platform/plugins/opener.hpp"
#include "platform/plugins/process.hpp"
#include "platform/plugins/single_instance.hpp"
#include "platform/plugins/updater.hpp"
#include "platform/plugins/window_state.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/main_window.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/sign_in.hpp"

namespace quillmere {

void end_uncaught_failures_with_101() {
  std::set_terminate([] {
    std::string what = "the program failed";
    // Rethrowing the pending exception is the only way to read its message; a non-standard
    // exception keeps the generic text.
    if (auto failure = std::current_exception()) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what += ": " + std::string(e.what());
      } catch (...) {
      }
    }
    platform::stop(what);
  });
}

namespace plugins = platform::plugins;

void run_event_handler(platform::App& app, platform::RunEvent& event) {
  if (std::holds_alternative<platform::ReopenEvent>(event)) {
    focus_main_window(app);
    return;
  }
  // Only window "main" is kept: the close is prevented and the window hidden, while other windows
  // close as requested.
  if (auto* close = std::get_if<platform::WindowCloseRequested>(&event)) {
    if (close->label != kMainWindow) return;
    close->request->prevent();
    if (auto main = app.get_window(kMainWindow)) (void)main->hide();
  }
}

void second_instance_callback(platform::App& app, std::vector<std::string>, std::string) {
  // Called on the single-instance listener: the window work happens on the
  // main thread. The queued task holds the shell weakly: one the ended loop
  // never runs must not keep it alive.
  app.run_on_main_thread([weak = platform::WeakApp(app)] {
    // A shell that has already ended leaves the queued task with nothing to do.
    if (auto live = weak.lock()) focus_main_window(*live);
  });
}

platform::Builder assemble_shell(std::unique_ptr<platform::Backend> backend,
                                 plugins::DeepLinkPlugin::ArgumentSource launch_arguments,
                                 plugins::UpdaterOptions updater_options) {
  platform::Builder builder(std::move(backend));
  builder.plugin(std::make_unique<plugins::SingleInstancePlugin>(second_instance_callback))
      .plugin(std::make_unique<plugins::DeepLinkPlugin>(std::move(launch_arguments)))
      .plugin(std::make_unique<plugins::WindowStatePlugin>())
      .plugin(std::make_unique<plugins::NotificationPlugin>())
      .plugin(std::make_unique<plugins::UpdaterPlugin>(std::move(updater_options)))
      .plugin(std::make_unique<plugins::ProcessPlugin>())
      .plugin(std::make_unique<plugins::DialogPlugin>())
      .plugin(std::make_unique<plugins::OpenerPlugin>());
  // The sign-in state that desktop_login fills and handle_deep_link reads through try_state.
  builder.manage<PendingLogin>();
  builder.invoke_handler(invoke_handler);
  builder.setup(setup);
  return builder;
}

platform::App build_or_stop(platform::Builder& builder, platform::GeneratedContext context) {
  auto app = builder.build(std::move(context));
  if (!app) platform::stop("Quillmere starten mislukt: " + app.error().message);
  return *std::move(app);
}

platform::GeneratedContext make_generated_context(
    platform::EmbeddedAssetTable assets,
    std::function<platform::GeneratedContext(platform::EmbeddedAssetTable)> build) {
  auto thread = platform::spawn_named_thread(
      "generated-context", 8 * 1024 * 1024,
      [assets = std::move(assets), build = std::move(build)]() mutable {
        // The failure is logged with the thread's name and rethrown, so join reports it as a
        // failed context.
        try {
          return build(std::move(assets));
        } catch (const std::exception& e) {
          std::fprintf(stderr, "thread 'generated-context' failed: %s\n", e.what());
          throw;
        }
      });
  if (!thread) platform::stop("unable to create thread with 8MiB stack: " + thread.error().message);
  auto context = thread->join();
  // A thread that threw leaves no context to use.
  if (!context) {
    // One line of 55 bytes with its line feed.
    std::fputs("the thread creating the generated context failed; exit\n", stderr);
    std::fflush(stderr);
    // _Exit ends at once with status 101, running no exit handlers or destructors.
    std::_Exit(101);
  }
  return std::move(*context);
}

}  // namespace quillmere
