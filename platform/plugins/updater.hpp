// Self-update: reads the update feed of the configured endpoints, downloads
// the package a newer release names, checks its minisign signature with the
// configured public key and installs it in place of the running program's
// folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/app.hpp"
#include "platform/core/context.hpp"
#include "platform/core/semver.hpp"

namespace platform::plugins {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;
};

// Reads the "updater" entry of the plugin settings.
Result<UpdaterSettings> read_updater_settings(const Json& settings);

// How the updater reaches the network and the disk; the defaults are those
// of the running program.
struct UpdaterOptions {
  // Extra certificate authorities to trust (PEM file), besides the system's.
  std::optional<std::filesystem::path> ca_file;
  // The running executable; the installed folder is derived from it. The
  // plugin takes it when it starts: once an update has replaced the folder,
  // the running process's own link names the removed old tree.
  std::optional<std::filesystem::path> executable;
  // pkexec, which runs the install helper with administrator rights when
  // this user may not replace the installed folder.
  std::filesystem::path pkexec = QUILLMERE_PKEXEC;
  // Runs a task on the main thread (the plugin uses the application's);
  // empty: the task runs at once on the calling thread.
  std::function<void(std::function<void()>)> on_main_thread;
  // Packages larger than this are refused before they are read whole.
  std::size_t max_package_bytes = 512u * 1024 * 1024;
  // An update request fails when nothing arrives for `stall_limit`
  // (connecting included), and when it lasts longer than its whole limit: a
  // feed answer is small, a package may be large on a slow line. A failed
  // request fails the check or the install; the next check starts anew.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  std::chrono::milliseconds feed_time_limit = std::chrono::minutes(2);
  std::chrono::milliseconds package_time_limit = std::chrono::hours(2);
  // The running system and processor as the feed names them.
  std::string target = "linux";
  std::string arch;  // empty: the processor of this machine (uname)
  std::string bundle_type = "app";
};

// A newer release the feed announced.
struct Update {
  std::string version;  // normal form, without leading "v"
  std::string current_version;
  std::string download_url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Json raw_json;
};

class Updater {
 public:
  // `package` names the running program: its version is the one updated
  // from, its name the product the requests' User-Agent names.
  Updater(UpdaterSettings settings, UpdaterOptions options, const PackageDetails& package);
  // Asks the feed: nothing when there is no newer release.
  Result<std::optional<Update>> check() const;
  // Downloads the package, verifies it and installs it in place of the
  // program's installed folder; a folder the install did not make is never
  // replaced. When this user lacks the rights to replace it, the install
  // helper does it with administrator rights: it is started on the main
  // thread (which it never blocks) while this call waits for its result.
  Result<> download_and_install(const Update& update) const;
  const UpdaterOptions& options() const { return options_; }

 private:
  struct Program {
    std::filesystem::path folder;  // resolved
    std::string name;              // the executable's file name
  };
  Result<Program> program() const;
  Result<> install_as_administrator(const Program& program, const Update& update,
                                    std::string_view version,
                                    std::span<const unsigned char> package) const;

  UpdaterSettings settings_;
  UpdaterOptions options_;
  SemVer current_;
  std::string user_agent_;
};

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options = {}) : options_(std::move(options)) {}
  std::string_view name() const override { return "updater"; }
  Result<> start(App& app, const Json& settings) override;
  const UpdaterSettings& settings() const { return settings_; }
  // A new updater for the configured endpoints and key and the running
  // version; fails when no endpoint is configured.
  Result<Updater> updater() const;

 private:
  UpdaterOptions options_;
  UpdaterSettings settings_;
  // The application owns its plugins: a strong handle would keep it alive.
  WeakApp app_;
};

}  // namespace platform::plugins
