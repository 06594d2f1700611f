/*
 * Answers page commands. kHandlers pairs each name with its function, in the order of
 * config::kPageCommands, and a static_assert checks that order. invoke_handler finds the called
 * name by linear search and runs its function. Handlers reject on the first bad argument. notify
 * and login answer later through a deferred reply; the others resolve at once.
 */
#include "src/lib/commands.hpp"

#include <array>

#include "config/page_commands.hpp"
#include "platform/plugins/notification.hpp"
#include "src/lib/address_policy.hpp"
#include "src/lib/main_window.hpp"
#include "src/lib/sign_in.hpp"

namespace quillmere {

namespace {

void notify(platform::Invoke& call) {
  auto title = call.string_arg("title");
  // The title is checked first, so a call missing both arguments is rejected for its title.
  if (!title) return call.reject(title.error());
  auto body = call.string_arg("body");
  if (!body) return call.reject(body.error());
  auto* service = call.app().plugin<platform::plugins::NotificationPlugin>();
  if (service == nullptr) return call.reject("the notification service is not available");
  // Answered when the service has: the page waits, the window does not.
  service->show({take_chars(*title, 120), take_chars(*body, 300)},
                [reply = call.defer()](platform::Result<> shown) {
                  // A failed show rejects with the service's message as a JSON string; success
                  // resolves with null.
                  if (!shown) return reply(false, platform::Json(shown.error().message));
                  reply(true, nullptr);
                });
}

void app_info(platform::Invoke& call) {
  platform::Json info = platform::Json::object();
  info["version"] = call.app().package_info().version.to_string();
  info["platform"] = kAppPlatform;
  call.resolve(std::move(info));
}

void set_badge(platform::Invoke& call) {
  auto count = call.u32_arg("count");
  if (!count) return call.reject(count.error());
  // Without a main window the call is still resolved.
  if (auto main = call.app().get_window(kMainWindow)) {
    std::optional<std::int64_t> shown;
    // A count of 0 passes no value rather than 0; a u32 always fits the int64.
    if (*count > 0) shown = *count;
    // The page is answered alike whether the desktop shows a badge or not.
    (void)main->set_badge_count(shown);
  }
  call.resolve(nullptr);
}

void login(platform::Invoke& call) {
  auto app = call.app();
  // Passes the app's PendingLogin state; a failure's text becomes the rejection value.
  desktop_login(app, app.state<PendingLogin>(),
                [reply = call.defer()](std::expected<void, std::string> done) {
                  if (!done) return reply(false, platform::Json(done.error()));
                  reply(true, nullptr);
                });
}

void open_external(platform::Invoke& call) {
  auto text = call.string_arg("url");
  if (!text) return call.reject(text.error());
  auto url = platform::url::parse(*text);
  if (!url) return call.reject("invalid url");
  // A parsed address with a scheme open_in_system ignores is still resolved with null.
  open_in_system(call.app(), *url);
  call.resolve(nullptr);
}

}  // namespace

// Counts bytes that are not continuation bytes. For "héllo" with n = 2, the third lead byte ("l")
// stops the scan and "hé" is returned. n = 0 gives "". The text is not validated.
std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A scalar value starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

namespace {

// The handlers, one per listed command and in the list's order.
constexpr std::array<PageCommandHandler, config::kPageCommands.size()> kHandlers = {{
    {"desktop_login", login},
    {"notify", notify},
    {"set_badge", set_badge},
    {"app_info", app_info},
    {"open_external", open_external},
}};

// The array's size is fixed to the list's, so surplus initializers do not compile; a renamed or
// reordered entry fails this comparison.
constexpr bool matches_list() {
  for (std::size_t i = 0; i < kHandlers.size(); ++i)
    if (kHandlers[i].name != config::kPageCommands[i]) return false;
  return true;
}
static_assert(matches_list(), "every listed page command needs its handler, in the list's order");

}  // namespace

std::span<const PageCommandHandler> page_command_handlers() {
  return kHandlers;
}

bool invoke_handler(platform::Invoke& call) {
  const std::string& name = call.command();
  // Unknown names return false without answering the call.
  for (const PageCommandHandler& handler : kHandlers) {
    if (handler.name == name) {
      handler.run(call);
      return true;
    }
  }
  return false;
}

}  // namespace quillmere
