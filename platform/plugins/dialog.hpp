// Message dialogs: shown without waiting; the answer arrives on a thread of
// the dialog service.
#pragma once

#include <functional>

#include "platform/core/app.hpp"

namespace platform::plugins {

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  Result<> start(App& app, const Json& settings) override;
  // Shows the dialog from the main thread and returns at once.
  void message(MessageDialogSpec spec, std::function<void(DialogAnswer)> on_answer) const;

 private:
  // The application owns its plugins: a strong handle would keep it alive.
  WeakApp app_;
};

}  // namespace platform::plugins
