// libFuzzer target for the single-instance message: any bytes read from the
// socket give a launch or nothing, and a launch survives encoding and
// decoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/plugins/instance/instance_message.hpp"

using platform::instance::decode_launch;
using platform::instance::encode_launch;

namespace {

void check_round_trip(std::string_view message) {
  auto launch = decode_launch(message);
  if (!launch) return;
  auto again = decode_launch(encode_launch(*launch));
  if (!again || again->arguments != launch->arguments ||
      again->working_directory != launch->working_directory ||
      again->activation_token != launch->activation_token)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_round_trip(input);
  // The same bytes as a body behind a header that announces their length,
  // so the body parser sees every input.
  std::string framed(4, '\0');
  for (int i = 0; i < 4; ++i) framed[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  framed.append(input);
  check_round_trip(framed);
  (void)platform::instance::startup_id_time(input);
  return 0;
}
