// User notifications: a title and a body, shown by the desktop.
#pragma once

#include <string>

#include "platform/core/app.hpp"

namespace platform::plugins {

struct Notification {
  std::string title;
  std::string body;
};

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  Result<> start(App& app, const Json& settings) override;
  // Shows the notification without waiting; `done` (may be empty) gets the
  // outcome on the main thread, a failure carrying the service's text.
  void show(const Notification& notification, Backend::Completion done = {}) const;

 private:
  // The application owns its plugins: a strong handle would keep it alive.
  WeakApp app_;
};

}  // namespace platform::plugins
