// Deep links: addresses of the configured schemes that the program was
// started with, and later ones (from second launches) emitted as one JSON
// array of URL strings per batch on "deep-link://new-url".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/core/app.hpp"
#include "platform/core/this_process.hpp"

namespace platform::plugins {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

class DeepLinkPlugin final : public Plugin {
 public:
  using ArgumentSource = std::function<std::vector<std::string>()>;
  explicit DeepLinkPlugin(ArgumentSource launch_arguments = platform::launch_arguments)
      : launch_arguments_(std::move(launch_arguments)) {}

  std::string_view name() const override { return "deep-link"; }
  // Reads the scheme list from the settings' "desktop"."schemes".
  Result<> start(App& app, const Json& settings) override;

  // The links the program was started with, in argument order; nothing
  // when there are none.
  Result<std::optional<std::vector<url::Url>>> get_current() const;
  // Emits the links among a second launch's arguments as one batch.
  void handle_arguments(const std::vector<std::string>& arguments) const;

  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<url::Url> links_in(const std::vector<std::string>& arguments) const;
  ArgumentSource launch_arguments_;
  std::vector<std::string> schemes_;
  std::vector<url::Url> current_;
  // The application owns its plugins: a strong handle would keep it alive.
  WeakApp app_;
};

}  // namespace platform::plugins
