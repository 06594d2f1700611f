#include "platform/plugins/updater.hpp"

#include <future>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "platform/core/this_process.hpp"
#include "platform/plugins/update/elevate.hpp"
#include "platform/plugins/update/feed.hpp"
#include "platform/plugins/update/http.hpp"
#include "platform/plugins/update/install.hpp"
#include "platform/plugins/update/manifest.hpp"
#include "platform/plugins/update/minisign.hpp"
#include "platform/plugins/update/program_folder.hpp"
#include "platform/url/ascii.hpp"
#include "platform/url/url.hpp"

namespace platform::plugins {
namespace {

// A feed answer is a small JSON object; anything this large is refused.
constexpr std::size_t kMaxManifestBytes = 8u * 1024 * 1024;
// Unpacked file data may be this many times the package bound.
constexpr std::size_t kUnpackFactor = 16;

// "<name>-updater/<version>": the package name in lower case, with every
// byte a product token may not hold written as '-'.
std::string user_agent(const PackageDetails& package) {
  std::string product = ascii::to_lower(package.name);
  for (char& c : product)
    if (!ascii::is_alnum(c) && c != '-' && c != '.' && c != '_') c = '-';
  return product + "-updater/" + package.version.to_string();
}

}  // namespace

Result<UpdaterSettings> read_updater_settings(const Json& settings) {
  UpdaterSettings out;
  if (settings.is_null()) return out;
  if (!settings.is_object()) return fail("the updater settings are not an object");
  if (auto it = settings.find("endpoints"); it != settings.end()) {
    if (!it->is_array()) return fail("updater endpoints must be a list");
    for (const auto& e : *it) {
      if (!e.is_string()) return fail("updater endpoints must be texts");
      out.endpoints.push_back(e.get<std::string>());
    }
  }
  if (auto it = settings.find("pubkey"); it != settings.end()) {
    if (!it->is_string()) return fail("the updater pubkey must be a text");
    out.pubkey = it->get<std::string>();
  }
  if (auto it = settings.find("windows"); it != settings.end() && it->is_object()) {
    if (auto mode = it->find("installMode"); mode != it->end() && mode->is_string())
      out.windows_install_mode = mode->get<std::string>();
  }
  return out;
}

Result<> UpdaterPlugin::start(App& app, const Json& settings) {
  app_ = WeakApp(app);
  if (!options_.executable) {
    if (auto running = running_executable()) options_.executable = std::move(*running);
  }
  auto read = read_updater_settings(settings);
  if (!read) return std::unexpected(read.error());
  settings_ = std::move(*read);
  return {};
}

Result<Updater> UpdaterPlugin::updater() const {
  auto app = app_.lock();
  if (!app) return fail("the updater is not running");
  if (settings_.endpoints.empty()) return fail("no update endpoint configured");
  UpdaterOptions options = options_;
  // An updater may outlive the application (a job on another thread): once
  // it is gone, a task for its main thread is dropped, and the install that
  // waits for it fails instead of waiting.
  if (!options.on_main_thread)
    options.on_main_thread = [weak = app_](std::function<void()> task) {
      if (auto live = weak.lock()) live->run_on_main_thread(std::move(task));
    };
  return Updater(settings_, std::move(options), app->package_info());
}

Updater::Updater(UpdaterSettings settings, UpdaterOptions options, const PackageDetails& package)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      current_(package.version),
      user_agent_(user_agent(package)) {}

Result<Updater::Program> Updater::program() const {
  std::filesystem::path executable;
  if (options_.executable) {
    executable = *options_.executable;
  } else {
    auto running = running_executable();
    if (!running) return std::unexpected(running.error());
    executable = std::move(*running);
  }
  std::error_code ec;
  auto folder = std::filesystem::canonical(
      update::installed_folder(std::filesystem::absolute(executable, ec)), ec);
  if (ec) return fail("cannot find the installed folder of " + executable.string());
  return Program{std::move(folder), executable.filename().string()};
}

Result<std::optional<Update>> Updater::check() const {
  if (settings_.endpoints.empty()) return fail("no update endpoint configured");
  // Staging folders an interrupted install left behind go first.
  if (auto own = program(); own && update::check_installed_folder(own->folder, own->name))
    update::remove_stale_staging(own->folder);
  std::string arch = options_.arch.empty() ? update::machine_arch() : options_.arch;
  update::FeedValues values{current_.to_string(), options_.target, arch, options_.bundle_type};
  update::GetOptions get{"application/json", user_agent_,          options_.ca_file,
                         kMaxManifestBytes,  options_.stall_limit, options_.feed_time_limit};

  Error last{"no update endpoint answered"};
  for (const auto& endpoint : settings_.endpoints) {
    std::string address = update::fill_endpoint(endpoint, values);
    auto parsed = url::parse(address);
    if (!parsed) return fail("the update endpoint " + address + " is not a URL");
    auto response = update::http_get(*parsed, get);
    if (!response) return std::unexpected(response.error());
    if (response->status == 204) return std::optional<Update>();
    if (response->status < 200 || response->status > 299) {
      // Another endpoint may still answer.
      last = Error{"the update endpoint " + address + " answered with status " +
                   std::to_string(response->status)};
      continue;
    }
    auto manifest = update::parse_manifest(response->body);
    if (!manifest) return std::unexpected(manifest.error());
    // Only a strictly newer release is an update: never a downgrade.
    if (!(current_ < manifest->version)) return std::optional<Update>();
    auto package = update::choose_package(*manifest, options_.target, arch, options_.bundle_type);
    if (!package) return std::unexpected(package.error());
    Update found;
    found.version = manifest->version.to_string();
    found.current_version = current_.to_string();
    found.download_url = std::move(package->url);
    found.signature = std::move(package->signature);
    found.notes = std::move(manifest->notes);
    found.pub_date = std::move(manifest->pub_date);
    found.raw_json = std::move(manifest->raw);
    return std::optional<Update>(std::move(found));
  }
  return std::unexpected(last);
}

Result<> Updater::download_and_install(const Update& update) const {
  // Never install a release that is not newer than the running one.
  auto version = SemVer::parse(update::strip_v(update.version));
  if (!version) return fail("the update's version is not a semantic version");
  if (!(current_ < *version)) return fail("the update is not newer than the running version");

  // Only the program's own installed folder is ever replaced: not a build
  // tree, not a folder shared with other files.
  auto own = program();
  if (!own) return std::unexpected(own.error());
  if (auto ok = update::check_installed_folder(own->folder, own->name); !ok) return ok;

  auto address = url::parse(update.download_url);
  if (!address) return fail("the package address is not a URL");
  update::GetOptions get{"application/octet-stream", user_agent_,
                         options_.ca_file,           options_.max_package_bytes,
                         options_.stall_limit,       options_.package_time_limit};
  auto response = update::http_get(*address, get);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299)
    return fail("the package download answered with status " + std::to_string(response->status));

  // The version the manifest wrote is what the signature's trusted comment
  // must name.
  std::string manifest_version = update.version;
  if (update.raw_json.is_object()) {
    for (const char* key : {"version", "name"}) {
      if (auto it = update.raw_json.find(key); it != update.raw_json.end() && it->is_string()) {
        manifest_version = it->get<std::string>();
        break;
      }
    }
  }
  // The bytes verified are the bytes unpacked: nothing is re-read from disk.
  std::span<const unsigned char> package(
      reinterpret_cast<const unsigned char*>(response->body.data()), response->body.size());
  auto verified =
      update::verify_package(settings_.pubkey, update.signature, package, manifest_version);
  if (!verified) return verified;

  std::size_t max_unpacked =
      options_.max_package_bytes > std::numeric_limits<std::size_t>::max() / kUnpackFactor
          ? std::numeric_limits<std::size_t>::max()
          : options_.max_package_bytes * kUnpackFactor;
  auto installed = update::install_package(package, own->folder, max_unpacked, own->name);
  if (installed) return {};
  if (!installed.error().lacks_rights) return fail(installed.error().message);
  return install_as_administrator(*own, update, manifest_version, package);
}

Result<> Updater::install_as_administrator(const Program& program, const Update& update,
                                           std::string_view version,
                                           std::span<const unsigned char> package) const {
  update::ElevatedInstall install{options_.pkexec, program.folder / update::kInstallHelper,
                                  program.folder, std::string(version), update.signature};
  // pkexec is started on the main thread; the authorisation it asks for is
  // shown by the desktop's agent, so the main loop keeps running meanwhile.
  auto started = std::make_shared<std::promise<Result<update::ElevatedRun>>>();
  auto result = started->get_future();
  auto start = [started, install] { started->set_value(update::start_elevated_install(install)); };
  if (options_.on_main_thread)
    options_.on_main_thread(std::move(start));
  else
    start();
  Result<update::ElevatedRun> run = fail("the main thread did not start the administrator install");
  try {
    run = result.get();
  } catch (const std::future_error&) {
    // The main loop ended before it ran the task.
  }
  if (!run) return std::unexpected(run.error());
  return update::finish_elevated_install(*run, package);
}

}  // namespace platform::plugins
