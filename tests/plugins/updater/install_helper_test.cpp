// The privileged install helper's checks: it replaces only its own installed
// folder, only with a package signed by its key for the version it is told,
// only with a newer release than its own and one that brings a helper along,
// and it reads no more of its input than the bound allows. Every refused
// input leaves the folder byte for byte as it was.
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

// The package every success case starts from: the top folder, the program, the backend module, the
// page extension and the helper. Fields are path, kind ('d' folder, 'f' file, 'l' link, 'h' hard
// link), content, mode and link target.
const std::vector<Entry> kProgram = {
    {"Quillmere/", 'd', "", 0755},
    {"Quillmere/quillmere", 'f', "#!new\n", 0755},
    {"Quillmere/platform-gtk.so", 'f', "new module", 0644},
    {"Quillmere/web-extension/platform-gtk-page.so", 'f', "new page", 0644},
    {"Quillmere/quillmere-install-helper", 'f', "new helper", 0755},
};

// root/prefix/app: the installed folder, with the program, its module, the
// page extension and the helper inside, marked as the install marks it.
struct HelperSandbox {
  // Removed with the sandbox, so each case works in a folder of its own.
  TempDir temp;
  fs::path folder = temp.path() / "prefix" / "app";
  // The helper sits inside the folder it replaces; the helper is told this path as its own.
  fs::path helper = folder / "quillmere-install-helper";

  // Builds the old release so a successful install can be told apart from a refused one by content
  // alone.
  HelperSandbox() {
    fs::create_directories(folder);
    updater_test::write_file(folder / "quillmere", "#!old\n", 0755);
    updater_test::write_file(folder / "platform-gtk.so", "old module", 0644);
    fs::create_directories(folder / "web-extension");
    updater_test::write_file(folder / "web-extension" / "platform-gtk-page.so", "old page", 0644);
    updater_test::write_file(helper, "old helper", 0755);
    // Writes the .quillmere-installed-files marker that the helper requires before it replaces the
    // folder.
    updater_test::mark_installed(folder);
  }

  // Runs the helper, installed at version 0.2.0, with `package` as its
  // input; `consumed` is then how much of the input it read.
  Result<> run(const std::vector<std::string>& args, const std::string& package,
               std::size_t max_bytes = 1u << 20) {
    // The package is passed as an open descriptor on a file, so the file offset afterwards shows
    // how many bytes the helper read.
    fs::path input = temp.path() / "input";
    updater_test::write_file(input, package, 0600);
    int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string& pubkey = Shared::get().key().pubkey;
    // The helper believes it is installed at `helper`, runs program "quillmere" at version 0.2.0,
    // and reads at most `max_bytes` of input.
    HelperContext context{pubkey, helper, "quillmere", "0.2.0", max_bytes};
    auto result = run_install_helper(context, args, fd);
    // Read before close: the offset is how many bytes the helper consumed.
    consumed = ::lseek(fd, 0, SEEK_CUR);
    ::close(fd);
    fs::remove(input);
    return result;
  }

  // Stays -1 until run() has been called.
  off_t consumed = -1;
};

// The comment "version:0.3.0" is what the signature vouches for; the helper compares it with its
// version argument. other_key signs with a second key the helper does not know.
std::string sign(const std::string& package, const std::string& comment = "version:0.3.0",
                 bool other_key = false) {
  const auto& key = other_key ? Shared::get().other_key() : Shared::get().key();
  return Shared::get().sign(package, key, false, comment);
}

TEST(UpdaterInstallHelper, InstallsASignedPackageIntoItsOwnFolder) {
  HelperSandbox box;
  std::string package = make_package(kProgram);
  // A staging folder left by an earlier interrupted install; the check at the end shows it is
  // removed.
  fs::create_directory(box.folder.parent_path() / ".app.update-Stale1");
  // A package exactly as large as the bound is not too large.
  auto result = box.run({box.folder.string(), "v0.3.0", sign(package)}, package, package.size());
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
  // Flips the lowest bit of the middle byte, so the signature no longer matches.
  changed[changed.size() / 2] ^= 0x01;
  std::vector<Entry> escaping = kProgram;
  escaping.push_back({"Quillmere/../escaped", 'f', "x"});
  std::vector<Entry> absolute = kProgram;
  absolute.push_back({"/tmp/quillmere-helper-test-escaped", 'f', "x"});
  std::vector<Entry> link_out = kProgram;
  link_out.push_back({"Quillmere/etc", 'l', "", 0777, "../../../etc"});
  // The first four entries (top folder, program, module, page), with the program at index 1
  // removed.
  std::vector<Entry> no_program(kProgram.begin(), kProgram.begin() + 4);
  no_program.erase(no_program.begin() + 1);
  // The first four entries: everything but the helper.
  const std::vector<Entry> no_helper(kProgram.begin(), kProgram.begin() + 4);
  std::vector<Entry> helper_not_executable = no_helper;
  helper_not_executable.push_back({"Quillmere/quillmere-install-helper", 'f', "helper", 0644});
  std::vector<Entry> helper_a_folder = no_helper;
  helper_a_folder.push_back({"Quillmere/quillmere-install-helper/", 'd', "", 0755});

  // reads_input is false for cases refused on the version alone, before any input is read.
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const HelperSandbox&)> args;
    std::string package;
    const char* why;
    std::function<void(const HelperSandbox&)> prepare = {};
    std::size_t max_bytes = 1u << 20;
    bool reads_input = true;
  };
  // Arguments aimed at the sandbox's own folder, with the given version and signature.
  auto with = [](std::string version, std::string signature) {
    return [version, signature](const HelperSandbox& b) {
      return std::vector<std::string>{b.folder.string(), version, signature};
    };
  };
  // Arguments aimed at another target folder, each with a valid 0.3.0 signature of the good
  // package, so only the target can be the reason for refusal.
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
      {"version not a version",
       with("latest", sign(good, "version:latest")),
       good,
       "not a semantic version",
       {},
       1u << 20,
       false},
      // The installed release is 0.2.0: no rollback, no reinstall.
      {"an older release",
       with("0.1.0", sign(good, "version:0.1.0")),
       good,
       "version 0.1.0 is not newer than the installed version 0.2.0",
       {},
       1u << 20,
       false},
      {"the same release",
       with("v0.2.0", sign(good, "version:v0.2.0")),
       good,
       "version 0.2.0 is not newer than the installed version 0.2.0",
       {},
       1u << 20,
       false},
      {"a pre-release of the installed one",
       with("0.2.0-rc.1", sign(good, "version:0.2.0-rc.1")),
       good,
       "is not newer than the installed version 0.2.0",
       {},
       1u << 20,
       false},
      {"package without the helper", with("0.3.0", sign(make_package(no_helper))),
       make_package(no_helper), "holds no quillmere-install-helper"},
      {"helper not executable", with("0.3.0", sign(make_package(helper_not_executable))),
       make_package(helper_not_executable), "holds no quillmere-install-helper"},
      {"helper a folder", with("0.3.0", sign(make_package(helper_a_folder))),
       make_package(helper_a_folder), "holds no quillmere-install-helper"},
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
         // A second folder that looks installed, with a program and the marker; it is still
         // refused because it is not the helper's own folder.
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
         // The link leads to the right folder, yet the path the helper is given is not its own
         // path, so it is refused.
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
    // Snapshot of the whole sandbox, staging places and input file included, to prove a refusal
    // changed nothing.
    auto before = snapshot(box.temp.path());
    auto result = box.run(c.args(box), c.package, c.max_bytes);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(c.why), std::string::npos) << result.error().message;
    EXPECT_EQ(snapshot(box.temp.path()), before);
    // Holds whether the refusal came early or late: the absolute entry is never written.
    EXPECT_FALSE(fs::exists("/tmp/quillmere-helper-test-escaped"));
    if (!c.reads_input) {
      // Version refusals happen before the helper reads the package, so the offset is still 0.
      EXPECT_EQ(box.consumed, 0) << "refused before reading the package";
    }
  }
}

// A package past the bound is refused after one byte more than the bound:
// the helper, running as root, never reads or holds the rest.
TEST(UpdaterInstallHelper, ReadsAtMostOneBytePastTheBound) {
  // One valid signature for every case: the refusal must come from size, before the signature
  // counts.
  const std::string good = make_package(kProgram);
  const std::string signature = sign(good);
  struct Case {
    std::size_t extra;  // bytes past the bound
    std::size_t max_bytes;
  } cases[] = {{1, 1000}, {200000, 1000}, {3u << 20, 100}, {1, good.size() - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_bytes) + " + " + std::to_string(c.extra));
    HelperSandbox box;
    std::string input = good;
    // Truncates or pads with 'x' to the bound plus the extra bytes; for {1, 1000} the input is
    // 1001 bytes.
    input.resize(c.max_bytes + c.extra, 'x');
    auto before = snapshot(box.temp.path());
    auto result = box.run({box.folder.string(), "0.3.0", signature}, input, c.max_bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "the package is larger than " + std::to_string(c.max_bytes) + " bytes");
    // Whatever the excess, from 1 byte to 3 MiB, the helper stops after max_bytes + 1 bytes.
    EXPECT_EQ(box.consumed, static_cast<off_t>(c.max_bytes + 1));
    EXPECT_EQ(snapshot(box.temp.path()), before);
  }
}

}  // namespace
}  // namespace platform::plugins::update
