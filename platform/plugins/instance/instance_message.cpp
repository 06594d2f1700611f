/*
 * Builds and reads the message a later launch sends to the running instance. encode_launch puts
 * the body's length in four little-endian bytes before the compact JSON body. decode_launch
 * accepts a message only when that length matches the body, stays within kMaxMessageBody, and
 * every field has the expected type. this_launch gathers this process's arguments, working folder
 * and activation token.
 */
#include "platform/plugins/instance/instance_message.hpp"

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/core/json.hpp"
#include "platform/core/this_process.hpp"
#include "platform/url/ascii.hpp"

namespace platform::instance {

std::string encode_launch(const SecondLaunch& launch) {
  Json message = Json::object();
  message["cwd"] = launch.working_directory;
  message["args"] = launch.arguments;
  if (!launch.activation_token.empty()) message["token"] = launch.activation_token;
  // Compact output; invalid UTF-8 in any string is replaced instead of throwing.
  std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out(4, '\0');
  auto size = static_cast<std::uint32_t>(body.size());
  // A 300-byte body gives the header bytes 0x2C, 0x01, 0x00, 0x00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return out + body;
}

std::uint32_t announced_length(std::string_view header) {
  std::uint32_t size = 0;
  // Bytes are read as unsigned so that a high byte does not sign-extend; a header shorter than
  // four bytes yields only the bytes present.
  for (std::size_t i = 0; i < 4 && i < header.size(); ++i)
    size |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
  return size;
}

std::optional<SecondLaunch> decode_launch(std::string_view message) {
  if (message.size() < 4) return std::nullopt;
  if (message.size() - 4 != announced_length(message) || message.size() - 4 > kMaxMessageBody)
    return std::nullopt;
  // Parses without exceptions; malformed text comes back discarded.
  auto json = Json::parse(message.substr(4), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto cwd = json.find("cwd");
  auto args = json.find("args");
  if (cwd == json.end() || !cwd->is_string() || args == json.end() || !args->is_array())
    return std::nullopt;
  SecondLaunch launch;
  launch.working_directory = cwd->get<std::string>();
  // One non-string argument rejects the whole message.
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    launch.arguments.push_back(a.get<std::string>());
  }
  if (auto token = json.find("token"); token != json.end()) {
    if (!token->is_string()) return std::nullopt;
    launch.activation_token = token->get<std::string>();
  }
  return launch;
}

std::optional<std::uint32_t> startup_id_time(std::string_view token) {
  // The last "_TIME" counts; for "x_TIME1234" the result is 1234.
  auto at = token.rfind("_TIME");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = token.substr(at + 5);
  // Ten digits always fit in 64 bits, so the loop cannot overflow before the range check.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!ascii::is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // 0 is X11's "current time", which proves nothing.
  if (value == 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

SecondLaunch this_launch(const EnvLookup& env) {
  SecondLaunch self;
  self.arguments = launch_arguments();
  std::error_code ec;
  // On failure the error code is set and the folder is left empty.
  self.working_directory = std::filesystem::current_path(ec).string();
  // Wayland desktops pass an xdg-activation token, X11 ones a startup
  // notification id; either lets the running instance raise its window.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    if (auto token = env(name); token && !token->empty()) {
      self.activation_token = *token;
      break;
    }
  }
  return self;
}

}  // namespace platform::instance
