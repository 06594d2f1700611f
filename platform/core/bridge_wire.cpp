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
  if (!payload.is_object() || payload.size() != 1) return std::nullopt;
  auto it = payload.find("__bytes");
  if (it == payload.end() || !it->is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(it->size());
  for (const Json& b : *it) {
    if (!b.is_number_integer() && !b.is_number_unsigned()) return std::nullopt;
    auto v = b.get<std::int64_t>();
    if (v < 0 || v > 255) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return bytes;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The id of a request that cannot be read as a whole, when its text starts
// the way the page script writes it: {"id": <integer of up to 15 digits>, ...
// (the isolated script reads the same form).
Json leading_id(std::string_view text) {
  text = text.substr(0, 64);
  std::size_t i = 0;
  auto space = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  auto take = [&](std::string_view word) {
    if (text.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  space();
  if (!take("{")) return nullptr;
  space();
  if (!take("\"id\"")) return nullptr;
  space();
  if (!take(":")) return nullptr;
  space();
  std::size_t start = i;
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits || i - digits > 15) return nullptr;
  std::size_t end = i;
  space();
  if (i >= text.size() || (text[i] != ',' && text[i] != '}')) return nullptr;
  return std::stoll(std::string(text.substr(start, end - start)));
}

}  // namespace

std::expected<Message, Refusal> parse_message(std::string_view text) {
  std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos)
    return std::unexpected(Refusal{nullptr, "the message has no origin"});
  std::string_view origin = text.substr(0, line_end);
  std::string_view request = text.substr(line_end + 1);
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
