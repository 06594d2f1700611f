// The privileged install helper's checks: it replaces only its own installed
// folder, and only with a package signed by its key for the version it is
// told. Every refused input leaves the folder byte for byte as it was.
#include "platform/plugins/update/install_helper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "support.hpp"

namespace platform::plugins::update {
namespace {

namespace fs = std::filesystem;
using updater_test::Entry;
using updater_test::make_package;
using updater_test::Shared;
using updater_test::snapshot;
using updater_test::TempDir;

const std::vector<Entry> kProgram = {
    {"Quillmere/", 'd', "", 0755},
    {"Quillmere/quillmere", 'f', "#!new\n", 0755},
    {"Quillmere/platform-gtk.so", 'f', "new module", 0644},
    {"Quillmere/quillmere-install-helper", 'f', "new helper", 0755},
};

// root/prefix/app: the installed folder, with the program, its module and
// the helper inside, marked as the install marks it.
struct HelperSandbox {
  TempDir temp;
  fs::path folder = temp.path() / "prefix" / "app";
  fs::path helper = folder / "quillmere-install-helper";

  HelperSandbox() {
    fs::create_directories(folder);
    updater_test::write_file(folder / "quillmere", "#!old\n", 0755);
    updater_test::write_file(folder / "platform-gtk.so", "old module", 0644);
    updater_test::write_file(helper, "old helper", 0755);
    updater_test::mark_installed(folder);
  }

  Result<> run(const std::vector<std::string>& args, const std::string& package,
               std::size_t max_bytes = 1u << 20) const {
    fs::path input = temp.path() / "input";
    updater_test::write_file(input, package, 0600);
    int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string& pubkey = Shared::get().key().pubkey;
    HelperContext context{pubkey, helper, "quillmere", max_bytes};
    auto result = run_install_helper(context, args, fd);
    ::close(fd);
    fs::remove(input);
    return result;
  }
};

std::string sign(const std::string& package, const std::string& comment = "version:0.3.0",
                 bool other_key = false) {
  const auto& key = other_key ? Shared::get().other_key() : Shared::get().key();
  return Shared::get().sign(package, key, false, comment);
}

TEST(UpdaterInstallHelper, InstallsASignedPackageIntoItsOwnFolder) {
  HelperSandbox box;
  std::string package = make_package(kProgram);
  fs::create_directory(box.folder.parent_path() / ".app.update-Stale1");
  auto result = box.run({box.folder.string(), "v0.3.0", sign(package)}, package);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(updater_test::read_file(box.folder / "quillmere"), "#!new\n");
  EXPECT_EQ(updater_test::read_file(box.helper), "new helper");
  EXPECT_TRUE(fs::exists(box.folder / ".quillmere-installed-files"));
  // Nothing but the new folder is left beside it: no staging, no old tree.
  EXPECT_EQ(std::distance(fs::directory_iterator(box.folder.parent_path()), {}), 1);
}

TEST(UpdaterInstallHelper, RefusesWhatItCannotTrust) {
  const std::string good = make_package(kProgram);
  std::string changed = good;
  changed[changed.size() / 2] ^= 0x01;
  std::vector<Entry> escaping = kProgram;
  escaping.push_back({"Quillmere/../escaped", 'f', "x"});
  std::vector<Entry> absolute = kProgram;
  absolute.push_back({"/tmp/quillmere-helper-test-escaped", 'f', "x"});
  std::vector<Entry> link_out = kProgram;
  link_out.push_back({"Quillmere/etc", 'l', "", 0777, "../../../etc"});
  std::vector<Entry> no_program(kProgram.begin(), kProgram.begin() + 3);
  no_program.erase(no_program.begin() + 1);

  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const HelperSandbox&)> args;
    std::string package;
    const char* why;
    std::function<void(const HelperSandbox&)> prepare = {};
    std::size_t max_bytes = 1u << 20;
  };
  auto with = [](std::string version, std::string signature) {
    return [version, signature](const HelperSandbox& b) {
      return std::vector<std::string>{b.folder.string(), version, signature};
    };
  };
  auto at = [&](std::function<fs::path(const HelperSandbox&)> target) {
    std::string signature = sign(good);
    return [target, signature](const HelperSandbox& b) {
      return std::vector<std::string>{target(b).string(), "0.3.0", signature};
    };
  };
  const std::vector<Case> cases = {
      {"wrong key", with("0.3.0", sign(good, "version:0.3.0", true)), good, "another key"},
      {"changed package", with("0.3.0", sign(good)), changed, "does not match the package"},
      {"version mismatch", with("0.4.0", sign(good)), good, "signed for version 0.3.0, not 0.4.0"},
      {"signature names no version", with("0.3.0", sign(good, "file:quillmere.tar.gz")), good,
       "names no version"},
      {"version not a version", with("latest", sign(good, "version:latest")), good,
       "not a semantic version"},
      {"signature not base64", with("0.3.0", "not a signature!"), good, "not base64"},
      {"package too large", with("0.3.0", sign(good)), good, "larger than 100 bytes", {}, 100},
      {"entry outside the staging folder", with("0.3.0", sign(make_package(escaping))),
       make_package(escaping), "\"..\""},
      {"absolute entry", with("0.3.0", sign(make_package(absolute))), make_package(absolute),
       "absolute path"},
      {"link out of the staging folder", with("0.3.0", sign(make_package(link_out))),
       make_package(link_out), "points outside"},
      {"package without the program", with("0.3.0", sign(make_package(no_program))),
       make_package(no_program), "holds no program"},
      {"another marked folder", at([](const HelperSandbox& b) { return b.temp.path() / "other"; }),
       good, "is not the program's installed folder",
       [](const HelperSandbox& b) {
         fs::create_directory(b.temp.path() / "other");
         updater_test::write_file(b.temp.path() / "other" / "quillmere", "#!", 0755);
         updater_test::mark_installed(b.temp.path() / "other");
       }},
      {"its own folder without the marker", at([](const HelperSandbox& b) { return b.folder; }),
       good, "no install marker",
       [](const HelperSandbox& b) { fs::remove(b.folder / ".quillmere-installed-files"); }},
      {"its own folder holding other files", at([](const HelperSandbox& b) { return b.folder; }),
       good, "it also holds notes.txt",
       [](const HelperSandbox& b) { updater_test::write_file(b.folder / "notes.txt", "mine"); }},
      {"its own folder through a link",
       at([](const HelperSandbox& b) { return b.temp.path() / "link"; }), good,
       "is not the program's installed folder",
       [](const HelperSandbox& b) {
         fs::create_directory_symlink(b.folder, b.temp.path() / "link");
       }},
      {"its own folder with a dot-dot part",
       at([](const HelperSandbox& b) { return b.folder / ".." / "app"; }), good,
       "is not the program's installed folder"},
      {"a relative folder", at([](const HelperSandbox&) { return fs::path("app"); }), good,
       "is not the program's installed folder"},
      {"the root folder", at([](const HelperSandbox&) { return fs::path("/"); }), good,
       "is not the program's installed folder"},
      {"missing arguments",
       [](const HelperSandbox& b) { return std::vector<std::string>{b.folder.string()}; }, good,
       "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperSandbox box;
    if (c.prepare) c.prepare(box);
    auto before = snapshot(box.temp.path());
    auto result = box.run(c.args(box), c.package, c.max_bytes);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(c.why), std::string::npos) << result.error().message;
    EXPECT_EQ(snapshot(box.temp.path()), before);
    EXPECT_FALSE(fs::exists("/tmp/quillmere-helper-test-escaped"));
  }
}

}  // namespace
}  // namespace platform::plugins::update
