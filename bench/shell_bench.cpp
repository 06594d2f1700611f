// Our side of the backend benchmarks: a shell on the platform API with the
// GTK backend, one window on the page, the program's own page script
// (config/scripts/core.js) and a command `echo` granted to the page's
// origin, so every round trip passes the page script, the bridge, the
// access decision and the handler.
//
//   shell_bench URL [--bridge N [--mode number|large|flight]]
//               [--page core|minimal|none|PATH]
//
// Prints "finished" on the first finished load; with --bridge, the page then
// makes N round trips through the bridge and the program prints
// "rate <round trips per second>". Mode number sends a number, large a
// 64 KiB string, flight keeps 1,000 calls in flight at once. --page picks
// the page script: the program's own (core), the least a call needs
// (minimal), none (start-up only), or a script file (a variant of the
// program's own, to measure one of its pieces).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/minimal_page.hpp"
#include "bench/round_trips.hpp"
#include "platform/core/app.hpp"
#include "platform/gtk/gtk_backend.hpp"

namespace {

using namespace platform;

std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: shell_bench URL [--bridge N [--mode MODE]]\n");
    return 2;
  }
  int rounds = 0;
  std::string mode = "number";
  std::string page = "core";
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bridge") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--mode") == 0) mode = argv[i + 1];
    if (std::strcmp(argv[i], "--page") == 0) page = argv[i + 1];
  }
  auto start = url::parse(argv[1]);
  if (!start) return 2;
  bool own_file = page != "core" && page != "minimal" && page != "none";
  const char* script_path = own_file ? page.c_str() : QUILLMERE_CORE_SCRIPT;
  std::string core_script = read_text(script_path);
  if (core_script.empty()) {
    std::fprintf(stderr, "shell_bench: cannot read %s\n", script_path);
    return 2;
  }

  GeneratedContext ctx;
  ctx.config.product_name = "Shell bench";
  ctx.config.identifier = "com.quillmere.bench";
  ctx.config.app.with_global_api = true;
  ctx.package.name = "Shell bench";
  ctx.package.version = *SemVer::parse("0.0.1");
  // Page none: no page script at all (start-up only; nothing can call).
  if (page != "none")
    ctx.global_api_scripts = std::vector<std::string>{
        page == "minimal" ? std::string(bench::kMinimalPage) : core_script};
  acl::Permission echo;
  echo.identifier = acl::allow_identifier("echo");
  echo.commands_allow = {"echo"};
  acl::PermissionManifest manifest;
  manifest.permissions.emplace(echo.identifier, echo);
  ctx.authority.manifests.emplace(std::string(acl::kAppManifest), std::move(manifest));

  std::string pattern = std::string(start->scheme()) + "://" + std::string(*start->host()) +
                        (start->port() ? ":" + std::to_string(*start->port()) : "") + "/*";
  Builder builder(gtk::make_gtk_backend());
  builder.invoke_handler([](Invoke& call) {
    if (call.command() != "echo") return false;
    const Json& payload = std::get<Json>(call.payload());
    if (payload.is_object() && payload.contains("report") && payload["report"].is_string()) {
      std::printf("%s\n", payload["report"].get<std::string>().c_str());
      std::fflush(stdout);
    }
    call.resolve(payload);
    return true;
  });
  builder.setup([&](App& app) -> Result<> {
    app.add_capability(R"({"identifier":"bench","windows":["main"],"local":false,)"
                       R"("permissions":["allow-echo"],"remote":{"urls":[")" +
                       pattern + R"("]}})");
    auto loaded = std::make_shared<bool>(false);
    auto window = WindowBuilder(app, "main", ExternalUrl{*start})
                      .title("Shell bench")
                      .inner_size(1000, 700)
                      .on_page_load([loaded, rounds, mode](WebView& view, const url::Url&,
                                                           PageLoadEvent event) {
                        if (event != PageLoadEvent::finished || *loaded) return;
                        *loaded = true;
                        std::printf("finished\n");
                        std::fflush(stdout);
                        if (rounds <= 0) return;
                        (void)view.eval(bench::round_trip_script(
                            "const invoke = __SHELL__.core.invoke;"
                            " const call = (x) => invoke('echo', x);"
                            " const report = (line) => invoke('echo', { report: line });",
                            rounds, mode));
                      })
                      .build();
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto app = builder.build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().message.c_str());
    return 1;
  }
  return app->run([](App&, RunEvent&) {});
}
