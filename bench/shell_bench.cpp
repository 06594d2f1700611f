// Our side of the backend benchmarks: a shell on the platform API with the
// GTK backend, one window on the page, a page script for the bridge and a
// command `echo` granted to the page's origin, so every round trip passes
// the bridge, the access decision and the handler.
//
//   shell_bench URL [--bridge N]
//
// Prints "finished" on the first finished load; with --bridge, the page then
// makes N sequential round trips through the bridge and the program prints
// "rate <round trips per second>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/app.hpp"
#include "platform/gtk/gtk_backend.hpp"

namespace {

using namespace platform;

// The page side of the bridge (request event out, reply event back).
constexpr const char* kPageScript = R"JS((() => {
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  let next = 1;
  const pending = new Map();
  document.addEventListener('__shell_ipc_reply', (event) => {
    const reply = parse(event.detail);
    const waiter = pending.get(reply.id);
    if (!waiter) return;
    pending.delete(reply.id);
    if (reply.ok) waiter.resolve(reply.value); else waiter.reject(reply.value);
  });
  const invoke = (cmd, payload = {}) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('__shell_ipc_request',
        { detail: stringify({ id, cmd, payload }) }));
  });
  Object.defineProperty(window, '__shell', { value: Object.freeze({ invoke }) });
})();
)JS";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: shell_bench URL [--bridge N]\n");
    return 2;
  }
  int rounds = argc >= 4 && std::strcmp(argv[2], "--bridge") == 0 ? std::atoi(argv[3]) : 0;
  auto start = url::parse(argv[1]);
  if (!start) return 2;

  GeneratedContext ctx;
  ctx.config.product_name = "Shell bench";
  ctx.config.identifier = "com.quillmere.bench";
  ctx.config.app.with_global_api = true;
  ctx.package.name = "Shell bench";
  ctx.package.version = *SemVer::parse("0.0.1");
  ctx.global_api_scripts = std::vector<std::string>{kPageScript};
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
    if (payload.is_object() && payload.contains("rate")) {
      std::printf("rate %f\n", payload["rate"].get<double>());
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
    auto window =
        WindowBuilder(app, "main", ExternalUrl{*start})
            .title("Shell bench")
            .inner_size(1000, 700)
            .on_page_load([loaded, rounds](WebView& view, const url::Url&, PageLoadEvent event) {
              if (event != PageLoadEvent::finished || *loaded) return;
              *loaded = true;
              std::printf("finished\n");
              std::fflush(stdout);
              if (rounds <= 0) return;
              (void)view.eval("(async () => { const n = " + std::to_string(rounds) +
                              "; for (let i = 0; i < 200; i++) await __shell.invoke('echo', i);"
                              " const t0 = performance.now();"
                              " for (let i = 0; i < n; i++) await __shell.invoke('echo', i);"
                              " const rate = n / (performance.now() - t0) * 1000;"
                              " await __shell.invoke('echo', { rate }); })()");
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
