#include <cstdlib>
#include <fstream>

#include "platform/plugins/deep_link.hpp"
#include "platform/plugins/dialog.hpp"
#include "platform/plugins/notification.hpp"
#include "platform/plugins/opener.hpp"
#include "platform/plugins/process.hpp"
#include "platform/plugins/single_instance.hpp"
#include "platform/plugins/updater.hpp"
#include "platform/plugins/window_state.hpp"

namespace platform::plugins {

Result<> NotificationPlugin::start(App& app, const Json&) {
  app_ = WeakApp(app);
  return {};
}

void NotificationPlugin::show(const Notification& n, Backend::Completion done) const {
  if (auto app = app_.lock())
    return app->backend().show_notification(n.title, n.body, std::move(done));
  if (done) done(fail("the notification service is not running"));
}

Result<> DialogPlugin::start(App& app, const Json&) {
  app_ = WeakApp(app);
  return {};
}

void DialogPlugin::message(MessageDialogSpec spec,
                           std::function<void(DialogAnswer)> on_answer) const {
  auto app = app_.lock();
  if (!app) return;
  // The queued task holds the application weakly: a task the ended loop
  // never runs must not keep it alive.
  app->run_on_main_thread(
      [weak = app_, spec = std::move(spec), on_answer = std::move(on_answer)]() mutable {
        if (auto live = weak.lock())
          live->backend().show_message_dialog(spec, std::move(on_answer));
      });
}

Result<> ProcessPlugin::start(App& app, const Json&) {
  app_ = WeakApp(app);
  return {};
}

void ProcessPlugin::exit(int code) const {
  if (auto app = app_.lock()) app->exit(code);
}

void ProcessPlugin::restart() const {
  if (auto app = app_.lock()) app->restart();
}

Result<> DeepLinkPlugin::start(App& app, const Json& settings) {
  app_ = WeakApp(app);
  schemes_.clear();
  if (settings.is_object()) {
    auto desktop = settings.find("desktop");
    if (desktop != settings.end() && desktop->is_object()) {
      auto schemes = desktop->find("schemes");
      if (schemes != desktop->end() && schemes->is_array()) {
        for (const auto& s : *schemes)
          if (s.is_string()) schemes_.push_back(s.get<std::string>());
      }
    }
  }
  current_ = links_in(launch_arguments_ ? launch_arguments_() : std::vector<std::string>{});
  return {};
}

std::vector<url::Url> DeepLinkPlugin::links_in(const std::vector<std::string>& arguments) const {
  std::vector<url::Url> links;
  for (const auto& arg : arguments) {
    auto parsed = url::parse(arg);
    if (!parsed) continue;
    for (const auto& scheme : schemes_) {
      if (parsed->scheme() == scheme) {
        links.push_back(std::move(*parsed));
        break;
      }
    }
  }
  return links;
}

Result<std::optional<std::vector<url::Url>>> DeepLinkPlugin::get_current() const {
  if (current_.empty()) return std::optional<std::vector<url::Url>>();
  return std::optional<std::vector<url::Url>>(current_);
}

void DeepLinkPlugin::handle_arguments(const std::vector<std::string>& arguments) const {
  auto links = links_in(arguments);
  if (links.empty()) return;
  auto app = app_.lock();
  if (!app) return;
  Json batch = Json::array();
  for (const auto& link : links) batch.push_back(link.href());
  app->emit(kDeepLinkEvent, batch.dump());
}

Result<> SingleInstancePlugin::start(App& app, const Json&) {
  app_ = WeakApp(app);
  // The listener thread belongs to the backend, which may outlive this
  // plugin: it reaches the plugin through the application, and only while
  // the application exists.
  auto primary = app.backend().claim_single_instance(
      app.config().identifier, [weak = app_](std::vector<std::string> arguments, std::string cwd) {
        auto live = weak.lock();
        if (!live) return;
        if (auto* self = live->plugin<SingleInstancePlugin>())
          self->deliver(std::move(arguments), std::move(cwd));
      });
  // A launch that can neither hand over nor be sure it is the only one
  // (no private folder, a running instance that does not answer, arguments
  // too large to hand over) fails: a second instance would lose what the
  // running one holds, such as a sign-in in progress.
  if (!primary) return std::unexpected(primary.error());
  if (!*primary) std::exit(0);
  return {};
}

void SingleInstancePlugin::hand_over_first(Backend& backend, const std::string& identifier) {
  if (backend.hand_over_to_running_instance(identifier)) std::exit(0);
}

void SingleInstancePlugin::deliver(std::vector<std::string> arguments,
                                   std::string working_directory) {
  auto held = app_.lock();
  if (!held) return;
  App app = std::move(*held);
  // The links are emitted from the event loop, so a launch that arrives while
  // the program is still starting waits for the set-up step and the listeners
  // it registers instead of finding none.
  // The task finds the plugin again when it runs: the application may be
  // gone by then.
  if (app.plugin<DeepLinkPlugin>() != nullptr) {
    app.run_on_main_thread([weak = app_, arguments]() {
      if (auto live = weak.lock())
        if (auto* deep_link = live->plugin<DeepLinkPlugin>())
          deep_link->handle_arguments(arguments);
    });
  }
  if (callback_) callback_(app, std::move(arguments), std::move(working_directory));
  app.dispatch_run_event(ReopenEvent{});
}

}  // namespace platform::plugins
