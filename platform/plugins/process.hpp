// Process control: end the program or start it again.
#pragma once

#include "platform/core/app.hpp"

namespace platform::plugins {

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  Result<> start(App& app, const Json& settings) override;
  void exit(int code) const;
  void restart() const;

 private:
  // The application owns its plugins: a strong handle would keep it alive.
  WeakApp app_;
};

}  // namespace platform::plugins
