// One running instance per user: a second launch hands its arguments,
// working directory and activation token to the running program and ends
// with status 0. A launch that can neither hand over nor be sure no instance
// runs fails to start (its shell is not built) instead of becoming a second
// instance.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/core/app.hpp"

namespace platform::plugins {

using SecondInstanceCallback =
    std::function<void(App&, std::vector<std::string> arguments, std::string working_directory)>;

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  std::string_view name() const override { return "single-instance"; }

  // Before anything else is built: when the program already runs, hands
  // this launch to it and ends this process with status 0, as `start` does
  // after a hand-over. Otherwise does nothing and `start` claims later.
  static void hand_over_first(Backend& backend, const std::string& identifier);
  Result<> start(App& app, const Json& settings) override;

  // A second launch reached this program (called on the service's listener
  // thread): its links go to the deep-link service, the program's callback
  // runs, and the launch counts as a reopen.
  void deliver(std::vector<std::string> arguments, std::string working_directory);

 private:
  SecondInstanceCallback callback_;
  // The application owns its plugins: a strong handle would keep it alive.
  WeakApp app_;
};

}  // namespace platform::plugins
