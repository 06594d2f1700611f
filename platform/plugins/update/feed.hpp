// The update feed's request address: the endpoint text with its placeholders
// filled in.
#pragma once

#include <string>
#include <string_view>

namespace platform::plugins::update {

struct FeedValues {
  std::string current_version;  // normal form, not yet escaped
  std::string target;
  std::string arch;
  std::string bundle_type;
};

// Replaces "{{current_version}}", "{{target}}", "{{arch}}" and
// "{{bundle_type}}": first every percent-encoded form ("%7B%7B...%7D%7D"),
// then every raw form, each pass in that order. The version has control
// characters and "+" percent-encoded.
std::string fill_endpoint(std::string_view endpoint, const FeedValues& values);

// The processor of this machine as uname names it ("x86_64").
std::string machine_arch();

}  // namespace platform::plugins::update
