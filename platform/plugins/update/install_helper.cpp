#include "platform/plugins/update/install_helper.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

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

// The package as read from the input, in memory that is mapped page by page
// as it is written: never more than the bytes read, never more than the
// bound plus one.
class PackageBuffer {
 public:
  PackageBuffer() = default;
  PackageBuffer(const PackageBuffer&) = delete;
  PackageBuffer& operator=(const PackageBuffer&) = delete;
  ~PackageBuffer() {
    if (base_ != nullptr) ::munmap(base_, reserved_);
  }
  std::span<const unsigned char> bytes() const { return {base_, used_}; }

  // Reads `input` to its end; one byte past `max_bytes` refuses it, and
  // nothing after that byte is read.
  Result<> read_from(int input, std::size_t max_bytes) {
    if (max_bytes >= kMaxReserve) return fail("the package bound is too large");
    reserved_ = max_bytes + 1;
    void* mapped = ::mmap(nullptr, reserved_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
      reserved_ = 0;
      return fail("cannot make room for the package: " + std::generic_category().message(errno));
    }
    base_ = static_cast<unsigned char*>(mapped);
    while (used_ < reserved_) {
      std::size_t room = std::min(kChunk, reserved_ - used_);
      ssize_t n = ::read(input, base_ + used_, room);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("cannot read the package: " + std::generic_category().message(errno));
      if (n == 0) return {};
      used_ += static_cast<std::size_t>(n);
    }
    return fail("the package is larger than " + std::to_string(max_bytes) + " bytes");
  }

 private:
  static constexpr std::size_t kChunk = 1u << 20;
  static constexpr std::size_t kMaxReserve = std::size_t{1} << 40;
  unsigned char* base_ = nullptr;
  std::size_t reserved_ = 0;
  std::size_t used_ = 0;
};

// Only a newer release than the helper's own is installed: an
// administrator's grant (which polkit may keep for minutes) must not serve
// to put back an older, perhaps vulnerable, release or to reinstall this one.
Result<> check_newer(const HelperContext& context, std::string_view version) {
  auto wanted = SemVer::parse(strip_v(version));
  if (!wanted) return fail("the version is not a semantic version");
  auto own = SemVer::parse(strip_v(context.own_version));
  if (!own) return fail("the helper's own version is not a semantic version");
  if (!(*own < *wanted))
    return fail("version " + wanted->to_string() + " is not newer than the installed version " +
                own->to_string());
  return {};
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
  if (auto ok = check_newer(context, args[1]); !ok) return ok;
  remove_stale_staging(target);
  PackageBuffer package;
  if (auto ok = package.read_from(input, context.max_package_bytes); !ok) return ok;
  if (auto ok = check_package(context, args[1], args[2], package.bytes()); !ok) return ok;
  std::size_t max_unpacked =
      context.max_package_bytes > std::numeric_limits<std::size_t>::max() / kUnpackFactor
          ? std::numeric_limits<std::size_t>::max()
          : context.max_package_bytes * kUnpackFactor;
  // Without the helper in it, a system-wide install could never be updated
  // again.
  const std::string_view helper[] = {kInstallHelper};
  auto installed = install_package(package.bytes(), target, max_unpacked, context.program, helper);
  if (!installed) return fail(installed.error().message);
  return {};
}

}  // namespace platform::plugins::update
