// The WebKit bridge's isolated script, without a display: it posts and
// answers in the wire format the native side reads.
#include <gtest/gtest.h>

#include <string>

#include "platform/core/bridge_wire.hpp"
#include "platform/gtk/bridge.hpp"

namespace platform::gtk::bridge {
namespace {

TEST(Bridge, TheIsolatedScriptUsesTheNamesAndLimitTheNativeSideUses) {
  std::string script(isolated_script());
  for (std::string needle :
       {std::string("handlers.shellipc"), std::string("'__shell_ipc_request'"),
        std::string("'__shell_ipc_reply'"), std::string("loc.origin + '\\n' + text"),
        "text.length > " + std::to_string(platform::bridge::kMaxRequestBytes),
        std::string(platform::bridge::kTooLargeText)})
    EXPECT_NE(script.find(needle), std::string::npos) << needle;
  EXPECT_STREQ(kHandlerName, "shellipc");
}

}  // namespace
}  // namespace platform::gtk::bridge
