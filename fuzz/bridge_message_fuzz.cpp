// libFuzzer target for the bridge message (origin, line feed, request text)
// and the JSON reader under it: any bytes give a message or a refusal, never
// a crash; what is read writes back (as nlohmann writes it) to JSON text
// that reads again as the same value; and text that nlohmann's parser accepts, the reader accepts
// as the same value (unless it nests beyond the limit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/core/bridge_wire.hpp"
#include "platform/core/json_reader.hpp"
#include "platform/core/json_writer.hpp"

using platform::Json;
using platform::read_json;
namespace bridge = platform::bridge;

namespace {

void check_round_trip(const Json& value, std::size_t depth) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string written;
  platform::write_json(written, value);
  if (written != text) std::abort();
  auto again = read_json(text, depth);
  if (!again || *again != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto message = bridge::parse_message(input);
  if (message) {
    if (!message->id.is_number()) std::abort();
    const Json* payload = std::get_if<Json>(&message->payload);
    Json value = payload != nullptr ? *payload : Json(nullptr);
    auto reply = read_json(bridge::reply_text(message->id, true, value), bridge::kMaxDepth + 1);
    if (!reply || !reply->is_object() || reply->size() != 3) std::abort();
  } else if (message.error().error.empty()) {
    std::abort();
  }

  auto read = read_json(input, 64);
  if (read) check_round_trip(*read, 64);
  // nlohmann's parser takes a NUL byte for the end of the text; compare
  // only texts without one.
  if (input.find('\0') != std::string_view::npos) return 0;
  Json reference = Json::parse(input, nullptr, false);
  if (!reference.is_discarded()) {
    bool too_deep = !read && read.error().kind == platform::JsonReadError::Kind::too_deep;
    if (!too_deep && (!read || *read != reference)) std::abort();
  }
  return 0;
}
