// The program's shell on the headless backend, assembled as run() assembles
// it: the real plugins, sign-in state, command handler, set-up step and
// generated context, with a manual clock for the update loop and every
// folder the program touches inside a per-test temporary folder.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_url.hpp"
#include "config/context.hpp"
#include "platform/core/app.hpp"
#include "platform/core/runtime.hpp"
#include "platform/headless/headless_backend.hpp"
#include "platform/url/url.hpp"
#include "src/lib/startup.hpp"
#include "tests/support/temp_dir.hpp"

namespace quillmere::testing {

namespace fs = std::filesystem;
using platform::headless::HeadlessBackend;
using platform::headless::HeadlessWindow;
using platform::url::Url;

inline Url U(std::string_view text) {
  auto parsed = platform::url::parse(text);
  if (!parsed) {
    ADD_FAILURE() << "test address does not parse: " << text;
    return *platform::url::parse("about:blank");
  }
  return *std::move(parsed);
}

inline std::vector<std::string> hrefs(const std::vector<Url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.href());
  return out;
}

// The built-in base URL as the program writes it ("https://host/").
inline std::string app_root() {
  return std::string(config::kAppUrl) + "/";
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Leaves this process room for a little more memory but not for a thread
// stack of 8 MiB: every new thread's stack fails to map. Returns the limit
// it replaced.
inline rlimit leave_no_room_for_threads() {
  std::ifstream status("/proc/self/status");
  std::size_t kib = 0;
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) kib = std::stoul(line.substr(7));
  rlimit limit{};
  ::getrlimit(RLIMIT_AS, &limit);
  const rlimit before = limit;
  limit.rlim_cur = (kib + 1024) * 1024;
  ::setrlimit(RLIMIT_AS, &limit);
  return before;
}

struct ProgramOptions {
  // What the deep-link service sees as the program's own arguments.
  std::vector<std::string> launch_args;
  // Environment variables set (or replaced) on top of the folder defaults.
  std::map<std::string, std::string> env;
  // Default variables left unset.
  std::vector<std::string> unset;
  // The updater: its options, and an endpoint and key in place of the
  // refusing endpoint and the built-in key.
  platform::plugins::UpdaterOptions updater;
  std::optional<std::string> update_endpoint;
  std::optional<std::string> update_pubkey;
};

// An updater endpoint on loopback that refuses connections at once, so an
// update check fails fast and never leaves the machine: a port bound for the
// whole process but never listened on, so no other program can take it.
inline const std::string& refusing_endpoint() {
  static const std::string endpoint = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback port for the updater endpoint";
      return std::string("https://127.0.0.1:1/latest.json");
    }
    return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/latest.json";
  }();
  return endpoint;
}

class ProgramTest : public ::testing::Test {
 protected:
  // Builds the shell as run() does, on a headless backend, without running
  // the set-up step.
  void build(const ProgramOptions& options = {}) {
    auto owned = std::make_unique<HeadlessBackend>();
    backend_ = owned.get();
    std::map<std::string, std::string> env = {
        {"HOME", home().string()},
        {"XDG_DATA_HOME", (root_.path() / "data").string()},
        {"XDG_CONFIG_HOME", (root_.path() / "config").string()},
        {"XDG_DOWNLOAD_DIR", downloads().string()},
    };
    for (const auto& [name, value] : options.env) env[name] = value;
    for (const auto& name : options.unset) env.erase(name);
    for (const auto& [name, value] : env) backend_->set_env(name, value);
    fs::create_directories(home());
    fs::create_directories(downloads());

    auto args = options.launch_args;
    platform::Builder builder = assemble_shell(
        std::move(owned), [args] { return args; }, options.updater);
    builder.clock(clock_);
    platform::GeneratedContext ctx = config::build_context(config::make_asset_table());
    ctx.config.plugins["updater"]["endpoints"] =
        platform::Json::array({options.update_endpoint.value_or(refusing_endpoint())});
    if (options.update_pubkey) ctx.config.plugins["updater"]["pubkey"] = *options.update_pubkey;
    auto built = builder.build(std::move(ctx));
    ASSERT_TRUE(built) << built.error().message;
    app_.emplace(*std::move(built));
  }

  // build(), then what the event loop does first: the set-up step, with the
  // program's run-event handler installed.
  void start(const ProgramOptions& options = {}) {
    ASSERT_NO_FATAL_FAILURE(build(options));
    app_->start(run_event_handler);
    ASSERT_NE(backend_->window("main"), nullptr);
  }

  platform::App& app() { return *app_; }
  HeadlessWindow& main() { return *backend_->window("main"); }

  fs::path home() const { return root_.path() / "home"; }
  fs::path downloads() const { return root_.path() / "Downloads"; }
  // The application-data folder of the program, where last_host.txt lives.
  fs::path data_dir() const { return root_.path() / "data" / "com.quillmere.desktop"; }
  fs::path last_host_file() const { return data_dir() / "last_host.txt"; }
  void write_last_host(std::string_view content) { write_bytes(last_host_file(), content); }

  TempDir root_;
  HeadlessBackend* backend_ = nullptr;
  // The shell and its update loop keep the clock for the rest of the process.
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::optional<platform::App> app_;
};

}  // namespace quillmere::testing
