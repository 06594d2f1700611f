/*
 * Turns the text a backend's page side posts into a Message, and a reply into its JSON text.
 * parse_message splits off the origin line and hands the rest to parse_request. parse_request
 * checks the size, reads the JSON under a depth limit, and then requires an object with a numeric
 * id and a string cmd. Each failure becomes a Refusal that carries the best id it could find, so
 * the caller can still answer the page. A payload in the {"__bytes": [...]} shape becomes raw
 * bytes.
 */
#include "platform/core/bridge_wire.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/json_reader.hpp"
#include "platform/core/json_writer.hpp"

namespace platform::bridge {

namespace {

// {"__bytes": [..]} with every element an integer 0..255.
std::optional<std::vector<std::uint8_t>> as_bytes(const Json& payload) {
  // The object must have exactly one key, so an object with "__bytes" beside other keys stays
  // plain JSON.
  if (!payload.is_object() || payload.size() != 1) return std::nullopt;
  auto it = payload.find("__bytes");
  if (it == payload.end() || !it->is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(it->size());
  for (const Json& b : *it) {
    if (!b.is_number_integer() && !b.is_number_unsigned()) return std::nullopt;
    auto v = b.get<std::int64_t>();
    // A single bad element, such as 256 in [104, 256], makes the whole payload stay JSON rather
    // than become bytes.
    if (v < 0 || v > 255) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return bytes;
}

Json leading_id(std::string_view text) {
  std::string_view digits = leading_id_text(text);
  if (digits.empty()) return nullptr;
  // leading_id_text allows at most 15 digits and requires at least one, so stoll always gets a
  // number that fits in 64 bits.
  return std::stoll(std::string(digits));
}

}  // namespace

std::expected<Message, Refusal> parse_message(std::string_view text) {
  // Only the first line feed splits the message, so the request text may contain line feeds of its
  // own.
  std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos)
    return std::unexpected(Refusal{nullptr, "the message has no origin"});
  return parse_request(text.substr(0, line_end), text.substr(line_end + 1));
}

std::expected<Message, Refusal> parse_request(std::string_view origin, std::string_view request) {
  // The size is checked before parsing, so oversized text is never parsed; its id comes only from
  // its first 64 bytes.
  if (request.size() > kMaxRequestBytes)
    return std::unexpected(Refusal{leading_id(request), kTooLargeText});
  auto read = read_json(request, kMaxDepth);
  if (!read) {
    std::string error = read.error().kind == JsonReadError::Kind::too_deep
                            ? std::string(kTooDeepText)
                            : "the request is not valid JSON: " + read.error().what + " at byte " +
                                  std::to_string(read.error().offset);
    return std::unexpected(Refusal{leading_id(request), std::move(error)});
  }
  Json& inner = *read;
  if (!inner.is_object()) return std::unexpected(Refusal{nullptr, "the request is not an object"});
  auto id = inner.find("id");
  // An id that is not a number, such as the string "7", counts as missing.
  Json usable_id = id != inner.end() && id->is_number() ? *id : Json(nullptr);
  if (usable_id.is_null()) return std::unexpected(Refusal{nullptr, "the request has no id"});
  auto cmd = inner.find("cmd");
  if (cmd == inner.end() || !cmd->is_string())
    return std::unexpected(Refusal{usable_id, "the request has no command"});
  Message message;
  message.origin = origin;
  message.id = std::move(usable_id);
  message.command = std::move(cmd->get_ref<std::string&>());
  auto payload = inner.find("payload");
  // A request without a payload gets null, the same as an explicit null.
  if (payload == inner.end()) {
    message.payload = Json(nullptr);
  } else if (auto bytes = as_bytes(*payload)) {
    message.payload = std::move(*bytes);
  } else {
    message.payload = std::move(*payload);
  }
  return message;
}

std::string reply_text(const Json& id, bool ok, const Json& value) {
  std::string out = "{\"id\":";
  // Any id that is not a number is written as null, which matches the null ids of refusals.
  if (id.is_number()) {
    write_json(out, id);
  } else {
    out += "null";
  }
  out += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"value\":";
  // Written straight after the frame, in one pass over the value.
  write_json(out, value);
  out += '}';
  return out;
}

}  // namespace platform::bridge
