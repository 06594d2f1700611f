// The whole start-up, kept apart from the rest of the program's logic because
// it is the one place that takes the platform's real backend.
#include "config/context.hpp"
#include "config/identity.hpp"
#include "platform/plugins/single_instance.hpp"
#include "platform/core/this_process.hpp"
#include "src/lib/startup.hpp"

namespace quillmere {

void run() {
  end_uncaught_failures_with_101();
  std::unique_ptr<platform::Backend> backend = platform::make_default_backend();
  // A later launch hands over to the running program before anything is
  // built; the first launch goes on as below.
  platform::plugins::SingleInstancePlugin::hand_over_first(*backend,
                                                           std::string(config::kIdentifier));
  platform::Builder builder = assemble_shell(std::move(backend));
  platform::GeneratedContext context =
      make_generated_context(config::make_asset_table(), config::build_context);
  platform::App app = build_or_stop(builder, std::move(context));
  // Jobs of the runtime may still be running (an update check waiting on
  // its server): the process ends without running destructors under them.
  platform::end_process(app.run(run_event_handler));
}

}  // namespace quillmere
