/*
 * Checks page requests to open an address against the granted scope and passes allowed ones to the
 * backend's default handler. `invoke` claims only the open_url command. It rejects a missing url
 * argument, any non-null "with", and an address that does not parse or falls outside the scope.
 * For everything else it defers its reply until the backend's completion arrives. `open_url`
 * reaches the backend through the weak handle set by `start`, so a call before `start` or after
 * the application ends reports failure.
 */
#include "platform/plugins/opener.hpp"

#include "platform/core/acl/glob.hpp"

namespace platform::plugins {
namespace {

constexpr std::string_view kOpenUrlCommand = "plugin:opener|open_url";

// A value whose "url" glob matches the address's text.
bool any_url_matches(const std::vector<Json>& values, const std::string& text) {
  for (const Json& value : values) {
    if (!value.is_object()) continue;
    auto pattern_text = value.find("url");
    if (pattern_text == value.end() || !pattern_text->is_string()) continue;
    auto pattern = acl::GlobPattern::compile(pattern_text->get<std::string>());
    // A pattern that does not compile is skipped, never counted as a match, in the allow list and
    // the deny list alike.
    if (pattern && pattern->matches(text)) return true;
  }
  return false;
}

}  // namespace

bool url_in_scope(const acl::ScopeValues& scope, const url::Url& address) {
  const std::string& text = address.href();
  return any_url_matches(scope.allow, text) && !any_url_matches(scope.deny, text);
}

Result<> OpenerPlugin::start(App& app, const Json&) {
  app_ = WeakApp(app);
  return {};
}

void OpenerPlugin::open_url(std::string_view url, Backend::Completion done) const {
  if (auto app = app_.lock()) return app->backend().open_url(url, std::move(done));
  if (done) done(fail("the opener is not running"));
}

bool OpenerPlugin::invoke(Invoke& call) {
  if (call.command() != kOpenUrlCommand) return false;
  auto text = call.string_arg("url");
  if (!text) {
    call.reject(text.error());
    return true;
  }
  // The default handler only: a named application is not offered.
  if (const Json* args = std::get_if<Json>(&call.payload()); args && args->is_object()) {
    auto with = args->find("with");
    if (with != args->end() && !with->is_null()) {
      call.reject("opening with a named application is not supported");
      return true;
    }
  }
  auto address = url::parse(*text);
  if (!address || !url_in_scope(call.scope(), *address)) {
    call.reject("Not allowed to open url " + *text);
    return true;
  }
  // The deferred reply answers false with the handler's text on failure and true with null on
  // success, whenever the backend completes.
  open_url(address->href(), [reply = call.defer()](Result<> opened) {
    if (!opened) return reply(false, Json(opened.error().message));
    reply(true, nullptr);
  });
  return true;
}

}  // namespace platform::plugins
