// Start-up: assembling the shell, building the generated context on a
// thread of its own, and the reactions that keep window "main" alive.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/app.hpp"
#include "platform/plugins/deep_link.hpp"
#include "platform/plugins/updater.hpp"

namespace quillmere {

// Makes a failure that nothing catches (an exception escaping any thread)
// end the process with status 101 after writing what it was, as a stop does.
void end_uncaught_failures_with_101();

// A close request of window "main" hides it; a reopen brings it back.
void run_event_handler(platform::App& app, platform::RunEvent& event);

// A second launch brings the running program forward; its arguments and
// working directory are not used.
void second_instance_callback(platform::App& app, std::vector<std::string> arguments,
                              std::string working_directory);

// Steps 1 to 5 of start-up: the builder with the eight plugins in order, the
// sign-in state, the command handler and the set-up step. The updater's
// options default to the running program's (tests point them elsewhere).
platform::Builder assemble_shell(
    std::unique_ptr<platform::Backend> backend,
    platform::plugins::DeepLinkPlugin::ArgumentSource launch_arguments = platform::launch_arguments,
    platform::plugins::UpdaterOptions updater_options = {});

// Builds the shell from the builder and the context, or stops the program
// with "Quillmere starten mislukt" and the reason.
platform::App build_or_stop(platform::Builder& builder, platform::GeneratedContext context);

// Builds the generated context on a thread with an 8 MiB stack and waits
// for it; stops the program when the thread cannot be made or fails.
platform::GeneratedContext make_generated_context(
    platform::EmbeddedAssetTable assets,
    std::function<platform::GeneratedContext(platform::EmbeddedAssetTable)> build);

// The whole start-up; never returns.
[[noreturn]] void run();

}  // namespace quillmere
