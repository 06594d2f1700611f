/*
 * Carries one page command from dispatch to its single answer, holding the app, the webview, the
 * command name, the payload, a reply callback and scope values. resolve and reject each call the
 * reply at most once and then clear it. defer hands the callback out so the answer can come later,
 * and the destructor answers null if nothing else did. The argument getters look a key up in an
 * object payload, check its type, and produce messages that name both the key and the command.
 */
#include <cmath>

#include "platform/core/app_inner.hpp"

namespace platform {

namespace {

// How the JSON reader names a value it did not expect.
std::string describe(const Json& v) {
  // Used in type and range messages. For example, 5 gives integer `5`, and "a" gives string "a"
  // (its quotes come from dump). Arrays and objects are named without their content.
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

}  // namespace

Invoke::Invoke(App app, WebView webview, std::string command, InvokePayload payload,
               std::function<void(bool, Json)> reply, acl::ScopeValues scope)
    : app_(app.inner_),
      webview_(std::make_unique<WebView>(std::move(webview))),
      command_(std::move(command)),
      payload_(std::move(payload)),
      reply_(std::move(reply)),
      scope_(std::move(scope)) {}

Invoke::~Invoke() {
  // A handler that took the command without answering resolves it with null.
  if (reply_) resolve(nullptr);
}

App Invoke::app() const {
  return App(app_);
}
const WebView& Invoke::webview() const {
  return *webview_;
}

void Invoke::resolve(Json value) {
  if (!reply_) return;
  // reply_ is moved out and cleared before the call, so a reply that leads back into this Invoke
  // finds it empty and cannot answer a second time.
  auto reply = std::move(reply_);
  reply_ = nullptr;
  reply(true, std::move(value));
}

std::function<void(bool, Json)> Invoke::defer() {
  // After defer, resolve, reject and the destructor all do nothing; whoever holds the returned
  // callback must answer.
  return std::exchange(reply_, nullptr);
}

void Invoke::reject(std::string message) {
  if (!reply_) return;
  auto reply = std::move(reply_);
  reply_ = nullptr;
  reply(false, Json(std::move(message)));
}

std::string Invoke::invalid_args(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(reason);
}

// The returned pointer points into payload_ and stays valid while this Invoke lives. A bytes
// payload is refused, and a payload that is not an object is reported as a missing key.
std::expected<const Json*, std::string> Invoke::raw_arg(std::string_view key) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload_)) {
    return std::unexpected(invalid_args(key, "command " + command_ + " expected a value for key " +
                                                 std::string(key) +
                                                 " but the IPC call used a bytes payload"));
  }
  const Json& args = std::get<Json>(payload_);
  auto missing = [&] {
    return std::unexpected(
        invalid_args(key, "command " + command_ + " missing required key " + std::string(key)));
  };
  if (!args.is_object()) return missing();
  auto it = args.find(key);
  if (it == args.end()) return missing();
  return &*it;
}

std::expected<std::string, std::string> Invoke::string_arg(std::string_view key) const {
  auto value = raw_arg(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string())
    return std::unexpected(
        invalid_args(key, "invalid type: " + describe(**value) + ", expected a string"));
  return (*value)->get<std::string>();
}

std::expected<std::uint32_t, std::string> Invoke::u32_arg(std::string_view key) const {
  auto value = raw_arg(key);
  if (!value) return std::unexpected(value.error());
  const Json& v = **value;
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // Unsigned values are compared directly, and signed ones must lie between 0 and 4294967295. So
    // -1 and 4294967296 fail as invalid values, while 3.5 fails as an invalid type.
    bool in_range = v.is_number_unsigned()
                        ? v.get<std::uint64_t>() <= 0xFFFFFFFFull
                        : v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFFll;
    if (!in_range)
      return std::unexpected(invalid_args(key, "invalid value: " + describe(v) + ", expected u32"));
    // The value is known to be in range and non-negative here, so reading it as 64-bit unsigned
    // gives the same number.
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  return std::unexpected(invalid_args(key, "invalid type: " + describe(v) + ", expected u32"));
}

}  // namespace platform
