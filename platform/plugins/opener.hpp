// Hands addresses to the desktop's default handler for their scheme.
#pragma once

#include "platform/core/app.hpp"

namespace platform::plugins {

// Whether the scope lets the opener open the address: some allowed value's
// "url" glob matches the address's text and no denied value's does. Without
// an allowed value nothing may be opened.
bool url_in_scope(const acl::ScopeValues& scope, const url::Url& address);

class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  Result<> start(App& app, const Json& settings) override;
  // Takes "plugin:opener|open_url" from pages: the address is opened only
  // within the scope the call was granted with.
  bool invoke(Invoke& call) override;
  // Opens the whole text of `url` with the default handler, no particular
  // application, without waiting; `done` (may be empty) gets the outcome on
  // the main thread, a failure carrying the handler's text.
  void open_url(std::string_view url, Backend::Completion done = {}) const;

 private:
  // The application owns its plugins: a strong handle would keep it alive.
  WeakApp app_;
};

}  // namespace platform::plugins
