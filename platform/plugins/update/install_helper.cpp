#include "platform/plugins/update/install_helper.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "platform/core/semver.hpp"
#include "platform/plugins/update/install.hpp"
#include "platform/plugins/update/manifest.hpp"
#include "platform/plugins/update/minisign.hpp"
#include "platform/plugins/update/program_folder.hpp"

namespace platform::plugins::update {
namespace fs = std::filesystem;
namespace {

// Unpacked file data may be this many times the package bound.
constexpr std::size_t kUnpackFactor = 16;

Result<std::vector<unsigned char>> read_all(int input, std::size_t max_bytes) {
  std::vector<unsigned char> data;
  std::vector<unsigned char> buffer(64 * 1024);
  while (true) {
    ssize_t n = ::read(input, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read the package: " + std::generic_category().message(errno));
    if (n == 0) return data;
    if (static_cast<std::size_t>(n) > max_bytes - data.size())
      return fail("the package is larger than " + std::to_string(max_bytes) + " bytes");
    data.insert(data.end(), buffer.begin(), buffer.begin() + n);
  }
}

// The folder named is exactly the helper's own installed folder, written
// without links or "." and ".." parts, and the install marked it as such.
Result<> check_target(const HelperContext& context, const fs::path& target) {
  std::error_code ec;
  fs::path own = installed_folder(fs::canonical(context.own_executable, ec));
  if (ec) return fail("cannot find the helper's own folder");
  if (!target.is_absolute() || target != target.lexically_normal() ||
      fs::canonical(target, ec) != target || ec)
    return fail(target.string() + " is not the program's installed folder");
  if (target != own)
    return fail(target.string() + " is not the program's installed folder (" + own.string() + ")");
  return check_installed_folder(target, context.program);
}

// The signature is by the built-in key, covers these bytes, and its trusted
// comment names the version: a signature that names none is refused here.
Result<> check_package(const HelperContext& context, std::string_view version,
                       std::string_view signature_text, std::span<const unsigned char> package) {
  if (!SemVer::parse(strip_v(version))) return fail("the version is not a semantic version");
  auto key = decode_public_key(context.pubkey);
  if (!key) return std::unexpected(key.error());
  auto signature = decode_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  if (auto ok = verify(*key, *signature, package); !ok) return ok;
  if (!signed_version(signature->trusted_comment))
    return fail("the package's signature names no version");
  return check_signed_version(signature->trusted_comment, version);
}

}  // namespace

Result<> run_install_helper(const HelperContext& context, std::span<const std::string> args,
                            int input) {
  if (args.size() != 3) return fail("usage: FOLDER VERSION SIGNATURE, with the package as input");
  const fs::path target = args[0];
  if (auto ok = check_target(context, target); !ok) return ok;
  remove_stale_staging(target);
  auto package = read_all(input, context.max_package_bytes);
  if (!package) return std::unexpected(package.error());
  if (auto ok = check_package(context, args[1], args[2], *package); !ok) return ok;
  std::size_t max_unpacked =
      context.max_package_bytes > std::numeric_limits<std::size_t>::max() / kUnpackFactor
          ? std::numeric_limits<std::size_t>::max()
          : context.max_package_bytes * kUnpackFactor;
  auto installed = install_package(*package, target, max_unpacked, context.program);
  if (!installed) return fail(installed.error().message);
  return {};
}

}  // namespace platform::plugins::update
