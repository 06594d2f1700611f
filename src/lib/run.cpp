// The whole start-up, kept apart from the rest of the program's logic because
// it is the one place that takes the platform's real backend.
#include "config/context.hpp"
#include "platform/core/this_process.hpp"
#include "src/lib/startup.hpp"

namespace quillmere {

void run() {
  end_uncaught_failures_with_101();
  platform::Builder builder = assemble_shell(platform::make_default_backend());
  platform::GeneratedContext context =
      make_generated_context(config::make_asset_table(), config::build_context);
  platform::App app = build_or_stop(builder, std::move(context));
  // Jobs of the runtime may still be running (an update check waiting on
  // its server): the process ends without running destructors under them.
  platform::end_process(app.run(run_event_handler));
}

}  // namespace quillmere
