// Hands addresses to the desktop's default handler for their scheme.
#pragma once

#include "platform/core/app.hpp"

namespace platform::plugins {

class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  Result<> start(App& app, const Json& settings) override;
  // Opens the whole text of `url` with the default handler, no particular
  // application, without waiting; `done` (may be empty) gets the outcome on
  // the main thread, a failure carrying the handler's text.
  void open_url(std::string_view url, Backend::Completion done = {}) const;

 private:
  std::optional<App> app_;
};

}  // namespace platform::plugins
