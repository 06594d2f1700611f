// Installing packages on real folders: the new folder takes the installed
// folder's place; a failing archive leaves everything as it was.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "platform/core/this_process.hpp"
#include "platform/plugins/update/install.hpp"
#include "platform/plugins/update/program_folder.hpp"
#include "support.hpp"

namespace platform::plugins::update {
namespace {

using updater_test::Entry;
using updater_test::make_package;
using updater_test::snapshot;
using updater_test::TempDir;

// 1 GiB, far above any test package, so only the bound case can fail on size.
constexpr std::size_t kNoBound = std::size_t(1) << 30;

// root/install/app: the installed folder, with an executable inside.
struct Installed {
  TempDir temp;
  std::filesystem::path root = temp.path() / "root";
  // The installed folder sits two levels below root, so the snapshots of root/install cover it and
  // any folder made beside it.
  std::filesystem::path folder = root / "install" / "app";

  Installed() {
    std::filesystem::create_directories(folder / "data");
    // Fixed modes, so the modes in the snapshots below are known.
    for (const auto& dir : {root, root / "install", folder, folder / "data"})
      std::filesystem::permissions(dir, std::filesystem::perms(0755));
    updater_test::write_file(folder / "quillmere", "#!old\n", 0755);
    updater_test::write_file(folder / "data" / "readme.txt", "old readme\n", 0644);
    updater_test::write_file(folder / "platform-gtk.so", "old module", 0644);
    std::filesystem::create_directories(folder / "web-extension");
    updater_test::write_file(folder / "web-extension" / "platform-gtk-page.so", "old page", 0644);
    // A relative link inside the old folder, to show links are kept and compared like other
    // entries.
    std::filesystem::create_symlink("data/readme.txt", folder / "readme");
    updater_test::mark_installed(folder);
  }
};

// Views the string's bytes as the unsigned span install_package reads, without copying.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The installed folder is the executable's parent folder; names that look like a macOS bundle are
// not treated specially.
TEST(UpdaterInstall, InstalledFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/quillmere/quillmere", "/opt/quillmere"},
      // A folder named like a macOS bundle is an ordinary folder here.
      {"/Applications/Q.app/Contents/MacOS/q", "/Applications/Q.app/Contents/MacOS"},
      {"/home/u/Contents/MacOS/bin/q", "/home/u/Contents/MacOS/bin"},
      {"/usr/lib/quillmere/bin/quillmere", "/usr/lib/quillmere/bin"},
  };
  // Each case's folder is the executable path without its last part.
  for (const auto& [exe, folder] : cases) EXPECT_EQ(installed_folder(exe), folder) << exe;
  auto running = running_executable();
  ASSERT_TRUE(running);
  EXPECT_TRUE(std::filesystem::equivalent(*running, "/proc/self/exe"));
}

TEST(UpdaterInstall, SwapsInTheNewFolder) {
  Installed installed;
  std::string package = make_package({
      {"Quillmere/", 'd', "", 0700},
      {"Quillmere/quillmere", 'f', "#!new\n", 0755},
      {"Quillmere/platform-gtk.so", 'f', "module", 0644},
      {"Quillmere/web-extension/", 'd', "", 0755},
      {"Quillmere/web-extension/platform-gtk-page.so", 'f', "page", 0644},
      {"Quillmere/share/", 'd', "", 0750},
      {"Quillmere/share/notes.txt", 'f', "notes", 0640},
      {"Quillmere/share/setid", 'f', "s", 04777},
      {"Quillmere/lib/v1/libx.so", 'f', "lib", 0644},
      {"Quillmere/lib/current", 'l', "", 0777, "v1"},
      {"Quillmere/lib/up", 'l', "", 0777, "../share/notes.txt"},
      {"Quillmere/bin/run", 'h', "", 0755, "Quillmere/quillmere"},
      {"Quillmere/./dot//file", 'f', "dot", 0600},
  });
  // The arguments are the package bytes, the folder to replace, the unpacking bound and the
  // program that must be runnable.
  auto result = install_package(bytes(package), installed.folder, kNoBound, "quillmere");
  ASSERT_TRUE(result) << result.error().message;

  // Each value is kind, decimal mode and content: 493, 420, 488, 416 and 384 are 0755, 0644, 0750,
  // 0640 and 0600. The top folder packed as 0700 ends up 0755; the setid file packed as 04777 ends
  // up 0755; lib and lib/v1, never listed, are made 0755; "./dot//file" becomes dot/file; the
  // marker lists the top entries sorted.
  const std::map<std::string, std::string> expected = {
      {".", "dir 493 "},
      {"app", "dir 493 "},
      {"app/quillmere", "file 493 #!new\n"},
      {"app/platform-gtk.so", "file 420 module"},
      {"app/web-extension", "dir 493 "},
      {"app/web-extension/platform-gtk-page.so", "file 420 page"},
      {"app/.quillmere-installed-files",
       "file 420 # The program's installed folder: it holds these entries and no other.\n"
       "bin\ndot\nlib\nplatform-gtk.so\nquillmere\nshare\nweb-extension\n"},
      {"app/share", "dir 488 "},
      {"app/share/notes.txt", "file 416 notes"},
      {"app/share/setid", "file 493 s"},
      {"app/lib", "dir 493 "},
      {"app/lib/v1", "dir 493 "},
      {"app/lib/v1/libx.so", "file 420 lib"},
      {"app/lib/current", "link 511 v1"},
      {"app/lib/up", "link 511 ../share/notes.txt"},
      {"app/bin", "dir 493 "},
      {"app/bin/run", "file 493 #!new\n"},
      {"app/dot", "dir 493 "},
      {"app/dot/file", "file 384 dot"},
  };
  // The old content is gone and no staging folder is left beside the new one.
  EXPECT_EQ(snapshot(installed.root / "install"), expected);
  // bin/run was packed as a hard link, so it is the same file as the program.
  EXPECT_TRUE(
      std::filesystem::equivalent(installed.folder / "bin/run", installed.folder / "quillmere"));
}

// An archive that must be refused, and the bound to unpack it under.
struct BadCase {
  const char* name;
  std::string package;
  const char* why;  // part of the error message
  std::size_t bound = kNoBound;
};

TEST(UpdaterInstall, FailingArchivesChangeNothing) {
  // The 4000-byte program makes the archive exceed the 1000-byte bound, and gives truncation room
  // to cut into compressed data.
  const std::string good = make_package({
      {"Q/", 'd'},
      {"Q/quillmere", 'f', std::string(4000, 'x'), 0755},
      {"Q/more", 'f', "more"},
  });
  const std::string a = "a";
  // Links are resolved against what came before them: a path through an earlier link, or a link
  // climbing through one, is refused even if it would end inside the package.
  const std::vector<BadCase> cases = {
      {"truncated gzip", good.substr(0, good.size() / 2), "truncated"},
      {"not gzip-compressed", make_package({{"Q/", 'd'}, {"Q/a", 'f', a}}, false),
       "not gzip-compressed"},
      {"not an archive", "just some bytes that are not an archive at all", "not a gzip"},
      {"nothing", "", "not a gzip"},
      {"only the top folder", make_package({{"Q/", 'd'}}), "empty"},
      {"top entry is a file", make_package({{"Q", 'f', "x"}}), "top entry is not a folder"},
      {"parent folder entry", make_package({{"Q/a", 'f', a}, {"Q/../x", 'f', "x"}}),
       "\"..\": Q/../x"},
      {"entry starting with ..", make_package({{"Q/a", 'f', a}, {"../x", 'f', "x"}}),
       "\"..\": ../x"},
      {"absolute path", make_package({{"Q/a", 'f', a}, {"/tmp/updater-test-absolute", 'f', "x"}}),
       "absolute path"},
      {"two top folders", make_package({{"Q/a", 'f', a}, {"R/b", 'f', "b"}}),
       "more than one top folder"},
      {"link pointing up and out",
       make_package({{"Q/a", 'f', a}, {"Q/d/out", 'l', "", 0777, "../../x"}}),
       "link Q/d/out points outside"},
      {"absolute link", make_package({{"Q/a", 'f', a}, {"Q/passwd", 'l', "", 0777, "/etc/passwd"}}),
       "link Q/passwd points outside"},
      {"link climbing through another link",
       make_package({{"Q/s", 'l', "", 0777, "."}, {"Q/a/l", 'l', "", 0777, "../s/../x"}}),
       "link Q/a/l points outside"},
      {"file below a link",
       make_package({{"Q/d/", 'd'}, {"Q/s", 'l', "", 0777, "d"}, {"Q/s/x", 'f', "x"}}),
       "does not lie in a folder"},
      {"hard link through a link",
       make_package(
           {{"Q/d/a", 'f', a}, {"Q/s", 'l', "", 0777, "d"}, {"Q/h", 'h', "", 0644, "Q/s/a"}}),
       "does not lie in a folder"},
      {"hard link out",
       make_package({{"Q/a", 'f', a}, {"Q/h", 'h', "", 0644, "Q/../../etc/passwd"}}), "\"..\""},
      {"hard link to another top", make_package({{"Q/a", 'f', a}, {"Q/h", 'h', "", 0644, "R/a"}}),
       "hard link Q/h points outside"},
      {"hard link to an absolute path",
       make_package({{"Q/a", 'f', a}, {"Q/h", 'h', "", 0644, "/etc/passwd"}}), "absolute path"},
      {"fifo", make_package({{"Q/a", 'f', a}, {"Q/pipe", 'p'}}), "not a file, folder or link"},
      {"entry twice", make_package({{"Q/a", 'f', a}, {"Q/a", 'f', "b"}}), "File exists"},
      {"unpacks beyond the bound", good, "more than 1000 bytes", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed installed;
    auto before = snapshot(installed.temp.path());
    // Every refusal, whatever its stage, must leave the sandbox as it was.
    auto result = install_package(bytes(c.package), installed.folder, c.bound, "quillmere");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(c.why), std::string::npos) << result.error().message;
    EXPECT_EQ(snapshot(installed.temp.path()), before);
    // The absolute entry was never written outside the sandbox.
    EXPECT_FALSE(std::filesystem::exists("/tmp/updater-test-absolute"));
  }
}

// Runs install_package as the unprivileged user "nobody" in a child process;
// returns its error message, or "installed" on success.
std::string install_as_nobody(const std::string& package, const std::filesystem::path& folder) {
  // The child reports its outcome through this pipe, since it exits with code 0 in every case.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // The user change happens in a child, so the test process keeps root for later cases.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string message = "cannot become nobody";
    // Supplementary groups and the group are dropped before the user changes, since once the user
    // is unprivileged the process can no longer change them.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto result = install_package(bytes(package), folder, kNoBound, "quillmere");
      // The lacks_rights flag is folded into the text, so the parent can check it by substring.
      message =
          result ? "installed"
                 : (result.error().lacks_rights ? "lacks rights: " : "") + result.error().message;
    }
    [[maybe_unused]] auto written = ::write(fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string message;
  char buffer[512];
  // Reads to end of file, which comes once the child's write end closes; the parent closed its own
  // copy above, else the read would never end.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    message.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return message;
}

TEST(UpdaterInstall, MissingRightsFailCleanly) {
  // Changing to another user needs root, so other runs skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string package = make_package({{"Q/quillmere", 'f', "#!new", 0755},
                                            {"Q/platform-gtk.so", 'f', "m"},
                                            {"Q/web-extension/platform-gtk-page.so", 'f', "p"}});
  struct Case {
    const char* name;
    std::filesystem::perms parent_mode;
    const char* why;
  };
  const std::vector<Case> cases = {
      // The staging folder cannot be made beside the installed folder.
      {"parent not writable", std::filesystem::perms(0755),
       "lacks rights: installing the update needs the right to write"},
      // Staging works, but the sticky parent refuses to move another user's folder.
      {"exchange refused", std::filesystem::perms(01777), "lacks rights: replacing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed installed;
    // Lets the unprivileged child reach the installed folder through the sandbox.
    std::filesystem::permissions(installed.temp.path(), std::filesystem::perms(0755));
    // The mode of the folder that holds the installed folder decides whether staging beside it can
    // be made, and whether the swap is allowed.
    std::filesystem::permissions(installed.folder.parent_path(), c.parent_mode);
    auto before = snapshot(installed.temp.path());
    // The error must carry the lacks-rights mark and leave both folders untouched.
    std::string message = install_as_nobody(package, installed.folder);
    EXPECT_NE(message.find(c.why), std::string::npos) << message;
    EXPECT_EQ(snapshot(installed.temp.path()), before);
  }
}

// The target must be an existing folder other than the root: a file, a missing path and "/" are
// refused.
TEST(UpdaterInstall, RefusesWhatIsNotAFolder) {
  Installed installed;
  std::string package = make_package({{"Q/a", 'f', "a"}});
  auto before = snapshot(installed.temp.path());
  // The program name here is "q", so the refusal comes from the target, not from the package.
  EXPECT_FALSE(install_package(bytes(package), installed.folder / "quillmere", kNoBound, "q"));
  EXPECT_FALSE(install_package(bytes(package), installed.folder / "missing", kNoBound, "q"));
  EXPECT_FALSE(install_package(bytes(package), "/", kNoBound, "q"));
  EXPECT_EQ(snapshot(installed.temp.path()), before);
}

// The new folder must hold a runnable program before it takes the
// installed folder's place.
TEST(UpdaterInstall, RefusesPackagesWithoutARunnableProgram) {
  // Each entry a valid package needs; each case leaves one out or gives it the wrong kind.
  const Entry module{"Q/platform-gtk.so", 'f', "m"};
  const Entry page{"Q/web-extension/platform-gtk-page.so", 'f', "p"};
  const Entry program{"Q/quillmere", 'f', "#!new", 0755};
  const char* const no_program = "quillmere is missing or not executable";
  const char* const no_module = "the module platform-gtk.so is missing";
  const char* const no_page = "the page extension web-extension/platform-gtk-page.so is missing";
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* why;  // the reason this package is refused
  };
  // The program, module and page extension must be real files or folders in the package: a link
  // counts as missing even when its target is the right kind.
  const std::vector<Case> cases = {
      {"no program", {module, page, {"Q/readme", 'f', "r"}}, no_program},
      {"program not executable", {{"Q/quillmere", 'f', "#!new", 0644}, module, page}, no_program},
      {"program is a folder", {{"Q/quillmere/", 'd'}, module, page}, no_program},
      {"program is a link",
       {{"Q/bin/q", 'f', "#!new", 0755}, {"Q/quillmere", 'l', "", 0777, "bin/q"}, module, page},
       no_program},
      {"no backend module", {program, page}, no_module},
      {"backend module is a folder", {program, {"Q/platform-gtk.so/x", 'f', "m"}, page}, no_module},
      {"no page extension", {program, module}, no_page},
      {"page extension folder empty", {program, module, {"Q/web-extension/", 'd'}}, no_page},
      {"page extension folder is a file",
       {program, module, {"Q/web-extension", 'f', "not a folder"}},
       no_page},
      // The link leads to a folder holding the extension, still inside the package.
      {"page extension folder is a link",
       {program,
        module,
        {"Q/ext/platform-gtk-page.so", 'f', "p"},
        {"Q/web-extension", 'l', "", 0777, "ext"}},
       no_page},
      {"page extension is a folder",
       {program, module, {"Q/web-extension/platform-gtk-page.so/x", 'f', "p"}},
       no_page},
      {"page extension is a link",
       {program,
        module,
        {"Q/web-extension/real.so", 'f', "p"},
        {"Q/web-extension/platform-gtk-page.so", 'l', "", 0777, "real.so"}},
       no_page},
  };
  for (const auto& [name, entries, why] : cases) {
    SCOPED_TRACE(name);
    Installed installed;
    auto before = snapshot(installed.temp.path());
    auto result =
        install_package(bytes(make_package(entries)), installed.folder, kNoBound, "quillmere");
    // On success there is no error to read, so the case is failed and skipped.
    if (result) {
      ADD_FAILURE() << "the package was installed";
      continue;
    }
    // Every such refusal shares this prefix; the reason follows it.
    EXPECT_NE(result.error().message.find("the update holds no program: "), std::string::npos)
        << result.error().message;
    EXPECT_NE(result.error().message.find(why), std::string::npos) << result.error().message;
    EXPECT_EQ(snapshot(installed.temp.path()), before);
  }
}

// Staging folders an interrupted install left beside the installed folder
// are removed; nothing else is.
TEST(UpdaterInstall, RemovesStaleStagingFolders) {
  Installed installed;
  const auto parent = installed.folder.parent_path();
  // Names of the form ".<folder>.update-" or ".<folder>.old-" plus six characters are taken as
  // leftovers from an interrupted install.
  for (const char* name : {".app.update-a1B2c3", ".app.old-XyZ789"}) {
    std::filesystem::create_directories(parent / name / "sub");
    updater_test::write_file(parent / name / "sub" / "big", "stale");
    // A read-only sub folder, so removal must restore write rights before it can empty it.
    std::filesystem::permissions(parent / name / "sub", std::filesystem::perms(0500));
  }
  // Kept: a seven-character suffix, an empty suffix, another folder's prefix, a name without the
  // leading dot, and an unrelated folder.
  const std::vector<const char*> kept = {".app.update-toolong7", ".app.update-",
                                         ".other.update-abcdef", "app.update-abcdef", "notes"};
  for (const char* name : kept) std::filesystem::create_directories(parent / name);
  // Staging names that are a file or a link are kept; only real folders are removed.
  updater_test::write_file(parent / ".app.old-file01", "a file, not a staging folder");
  std::filesystem::create_symlink(installed.root, parent / ".app.update-link01");
  // The installed folder itself must come through unchanged.
  auto inside = snapshot(installed.folder);

  remove_stale_staging(installed.folder);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(parent))
    left.insert(entry.path().filename().string());
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert({"app", ".app.old-file01", ".app.update-link01"});
  EXPECT_EQ(left, expected);
  EXPECT_EQ(snapshot(installed.folder), inside);
  // The link points at root, and root still exists, so removal did not follow the link.
  EXPECT_TRUE(std::filesystem::exists(installed.root / "install"));
}

}  // namespace
}  // namespace platform::plugins::update
