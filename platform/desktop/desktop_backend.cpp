/*
 * Wraps a backend module that is loaded lazily. Every loop, window and desktop service call is
 * forwarded to the backend the loader makes, loaded once on first use. The single-instance
 * hand-over and claim and the environment lookup run here without loading it. When
 * hand_over_to_running_instance fails, its error is kept and a later claim_single_instance returns
 * it. load_backend_module opens a shared object and calls its factory; make_default_backend points
 * the loader at the GTK module beside the executable.
 */
#include "platform/desktop/desktop_backend.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "platform/core/this_process.hpp"
#include "platform/plugins/instance/instance_socket.hpp"

namespace platform::desktop {

namespace {

class DesktopBackend final : public Backend {
 public:
  explicit DesktopBackend(BackendLoader load) : load_(std::move(load)) {}

  Result<> init(const BackendSetup& setup) override {
    auto* inner = loaded();
    if (inner == nullptr) return std::unexpected(load_error_);
    return inner->init(setup);
  }
  int run(std::function<void()> on_ready) override {
    auto* inner = loaded();
    // With no backend the loop never runs: this returns 101 at once and on_ready is never called.
    return inner != nullptr ? inner->run(std::move(on_ready)) : 101;
  }
  void quit(int exit_code) override {
    if (auto* inner = loaded()) inner->quit(exit_code);
  }
  void post(std::function<void()> task) override {
    if (auto* inner = loaded()) inner->post(std::move(task));
  }
  Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec,
                                                      WindowEvents& events) override {
    auto* inner = loaded();
    if (inner == nullptr) return std::unexpected(load_error_);
    return inner->create_window(spec, events);
  }
  void show_notification(std::string_view title, std::string_view body, Completion done) override {
    // The completion still runs once, with the load error, so a caller waiting on it gets an
    // answer; a null completion is skipped.
    if (auto* inner = loaded()) return inner->show_notification(title, body, std::move(done));
    if (done) done(std::unexpected(load_error_));
  }
  void open_url(std::string_view url, Completion done) override {
    if (auto* inner = loaded()) return inner->open_url(url, std::move(done));
    if (done) done(std::unexpected(load_error_));
  }
  void show_message_dialog(const MessageDialogSpec& spec,
                           std::function<void(DialogAnswer)> on_answer) override {
    if (auto* inner = loaded()) {
      inner->show_message_dialog(spec, std::move(on_answer));
    } else {
      // Answered at once, on the calling thread, as if the user had closed the dialog.
      on_answer(DialogAnswer::dismissed);
    }
  }
  void restart() override {
    if (auto* inner = loaded()) inner->restart();
  }

  bool hand_over_to_running_instance(const std::string& identifier) override {
    auto lookup = [this](std::string_view name) { return env(name); };
    auto dir = instance::instance_dir(lookup, identifier);
    // A missing instance folder is carried into the same result, so either failure is recorded
    // below.
    auto handed = dir ? instance::hand_over_if_running(*dir, instance::this_launch(lookup))
                      : Result<bool>(std::unexpected(dir.error()));
    // An error counts as not handed over; it is kept so claim_single_instance fails fast instead
    // of repeating the wait.
    if (!handed) early_failure_ = handed.error();
    return handed && *handed;
  }

  Result<bool> claim_single_instance(const std::string& identifier,
                                     SecondLaunchHandler on_second_launch) override {
    // The first try already failed (no private folder, or a running
    // instance that did not take the launch in time): trying again would
    // only double the wait.
    if (early_failure_) return std::unexpected(*early_failure_);
    auto lookup = [this](std::string_view name) { return env(name); };
    auto dir = instance::instance_dir(lookup, identifier);
    if (!dir) return std::unexpected(dir.error());
    auto server = instance::claim(
        *dir, instance::this_launch(lookup),
        [this, handler = std::move(on_second_launch)](instance::SecondLaunch launch) {
          // The token goes first, so the window the launch brings forward
          // is raised with it.
          if (!launch.activation_token.empty()) set_activation_token(launch.activation_token);
          // The handler runs on whatever thread the instance server calls back on.
          handler(std::move(launch.arguments), std::move(launch.working_directory));
        });
    if (!server) return std::unexpected(server.error());
    // A null server means the claim was not won: nothing is kept and the answer is false.
    if (!*server) return false;
    // Kept as a member so the listener stays alive for as long as this backend does.
    instance_server_ = std::move(*server);
    return true;
  }

  void set_activation_token(std::string token) override {
    if (auto* inner = loaded()) inner->set_activation_token(std::move(token));
  }

  std::optional<std::string> env(std::string_view name) const override { return process_env(name); }

 private:
  // The loaded backend, or null when it could not be loaded (the reason is
  // in load_error_). Loaded once, from whichever thread asks first.
  Backend* loaded() {
    // The loader runs at most once. After a failure, load_error_ keeps the reason, and every later
    // call gets null without trying the loader again.
    std::call_once(load_once_, [this] {
      auto backend = load_();
      if (backend) {
        inner_ = std::move(*backend);
      } else {
        load_error_ = backend.error();
      }
    });
    return inner_.get();
  }

  BackendLoader load_;
  std::once_flag load_once_;
  std::unique_ptr<Backend> inner_;
  Error load_error_;
  std::optional<Error> early_failure_;
  // Declared last: its listener thread ends before the backend goes.
  std::unique_ptr<instance::InstanceServer> instance_server_;
};

}  // namespace

std::unique_ptr<Backend> make_desktop_backend(BackendLoader load) {
  return std::make_unique<DesktopBackend>(std::move(load));
}

Result<std::unique_ptr<Backend>> load_backend_module(const std::filesystem::path& module) {
  // Never unloaded: the backend's threads and callbacks live as long as the
  // process.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves every symbol here, so a module with missing dependencies fails now rather
  // than at its first use.
  if (handle == nullptr) return fail(std::string("cannot load the backend: ") + ::dlerror());
  using Factory = Backend* (*)();
  auto factory = reinterpret_cast<Factory>(::dlsym(handle, "platform_backend_new"));
  if (factory == nullptr) {
    return fail("cannot load the backend: " + module.string() + " has no platform_backend_new");
  }
  // The factory's raw pointer is owned from here on; the module handle itself is never closed.
  return std::unique_ptr<Backend>(factory());
}

std::filesystem::path gtk_module_path() {
  auto executable = running_executable();
  // With no executable path, the result is the bare name "platform-gtk.so", which dlopen looks up
  // on the library search path.
  return (executable ? executable->parent_path() : std::filesystem::path()) / "platform-gtk.so";
}

}  // namespace platform::desktop

namespace platform {

std::unique_ptr<Backend> make_default_backend() {
  // The lambda defers the whole load until the first forwarded call, so a second launch that hands
  // over never loads GTK.
  return desktop::make_desktop_backend(
      [] { return desktop::load_backend_module(desktop::gtk_module_path()); });
}

}  // namespace platform
