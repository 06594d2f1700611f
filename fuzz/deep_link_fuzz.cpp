// libFuzzer target for deep links on the program's shell (the headless
// backend, assembled as the program assembles it): a second launch's socket
// message or its arguments, and the event payload the program reads its
// links from. No input may crash the program, and window "main" is only ever
// sent to an address of the web application, never to one under its API (no
// sign-in is pending, so no link may reach the sign-in's endpoints).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.hpp"
#include "platform/core/app.hpp"
#include "platform/core/runtime.hpp"
#include "platform/headless/headless_backend.hpp"
#include "platform/plugins/deep_link.hpp"
#include "platform/plugins/instance/instance_message.hpp"
#include "src/lib/address_policy.hpp"
#include "src/lib/sign_in.hpp"
#include "src/lib/startup.hpp"

namespace {

namespace fs = std::filesystem;
using platform::headless::HeadlessBackend;

// The program, built and started once for the whole run, in a folder of its
// own; its update loop never runs (the clock does not move).
struct Program {
  HeadlessBackend* backend = nullptr;
  std::optional<platform::App> app;

  Program() {
    std::string root = (fs::temp_directory_path() / "deep-link-fuzz-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    auto owned = std::make_unique<HeadlessBackend>();
    backend = owned.get();
    for (const char* name : {"home", "data", "config", "Downloads"})
      fs::create_directories(fs::path(root) / name);
    backend->set_env("HOME", root + "/home");
    backend->set_env("XDG_DATA_HOME", root + "/data");
    backend->set_env("XDG_CONFIG_HOME", root + "/config");
    backend->set_env("XDG_DOWNLOAD_DIR", root + "/Downloads");
    auto builder =
        quillmere::assemble_shell(std::move(owned), [] { return std::vector<std::string>{}; });
    builder.clock(std::make_shared<platform::ManualClock>());
    auto context = quillmere::config::build_context(quillmere::config::make_asset_table());
    // An update check, should one start, is refused on loopback at once.
    context.config.plugins["updater"]["endpoints"] =
        platform::Json::array({"https://127.0.0.1:1/latest.json"});
    auto built = builder.build(std::move(context));
    if (!built) std::abort();
    app.emplace(*std::move(built));
    app->start(quillmere::run_event_handler);
    if (backend->window("main") == nullptr) std::abort();
  }
};

Program& program() {
  static Program p;
  return p;
}

std::vector<std::string> split_at_nul(std::string_view input) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = input.find('\0', start);
    parts.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& p = program();
  auto& main = *p.backend->window("main");
  const std::size_t before = main.navigations().size();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto launch = platform::instance::decode_launch(input)) {
    p.backend->simulate_second_launch(launch->arguments, launch->working_directory);
  } else if (!input.empty() && input[0] == '[') {
    p.app->emit(std::string(platform::plugins::kDeepLinkEvent), std::string(input));
  } else {
    p.backend->simulate_second_launch(split_at_nul(input), "/");
  }
  p.backend->run_pending();

  const auto base = quillmere::app_url();
  const auto& navigations = main.navigations();
  for (std::size_t i = before; i < navigations.size(); ++i)
    if (!quillmere::is_internal(navigations[i], base) ||
        quillmere::opens_application_api(navigations[i]))
      std::abort();
  return 0;
}
