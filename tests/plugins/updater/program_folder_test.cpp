// The program's installed folder: only a folder the install marked, holding
// nothing but what the marker names, is one an update may replace.
#include "platform/plugins/update/program_folder.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support.hpp"

namespace platform::plugins::update {
namespace {

namespace fs = std::filesystem;
using updater_test::TempDir;
using updater_test::write_file;

// Each case starts from the same folder holding quillmere and platform-gtk.so, marked as
// installed, and applies one change before calling check_installed_folder. An empty why means the
// check must pass; otherwise it must fail with why inside the error message.
TEST(UpdaterProgramFolder, OnlyTheMarkedFolderIsTheProgramsOwn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // applied to a marked folder
    const char* why;                              // empty: it is the program's folder
  };
  const std::vector<Case> cases = {
      {"as installed", [](const fs::path&) {}, ""},
      {"no marker (a build tree)",
       [](const fs::path& f) { fs::remove(f / ".quillmere-installed-files"); },
       "no install marker"},
      {"other files beside the program (a shared folder)",
       [](const fs::path& f) { write_file(f / "thesis.odt", "the user's work"); },
       "it also holds thesis.odt"},
      {"a folder beside the program", [](const fs::path& f) { fs::create_directory(f / "photos"); },
       "it also holds photos"},
      {"marker is a link",
       [](const fs::path& f) {
         // The real marker is moved out and a link to it takes its place, so its contents can
         // still be read through the link; the expected "no install marker" shows that a linked
         // marker does not count.
         fs::rename(f / ".quillmere-installed-files", f.parent_path() / "marker");
         fs::create_symlink(f.parent_path() / "marker", f / ".quillmere-installed-files");
       },
       "no install marker"},
      {"marker is a folder",
       [](const fs::path& f) {
         fs::remove(f / ".quillmere-installed-files");
         fs::create_directory(f / ".quillmere-installed-files");
       },
       "not a readable file"},
      {"marker does not name the program",
       [](const fs::path& f) {
         // The rewritten marker still names platform-gtk.so, and quillmere is removed so that the
         // folder holds nothing beyond what the marker names; the refusal can then come only from
         // the program's name being absent.
         write_file(f / ".quillmere-installed-files", "# installed\nplatform-gtk.so\n");
         fs::remove(f / "quillmere");
       },
       "does not name quillmere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh temporary directory for each case keeps one case's change out of the next.
    TempDir temp;
    fs::path folder = temp.path() / "app";
    fs::create_directory(folder);
    write_file(folder / "quillmere", "#!", 0755);
    write_file(folder / "platform-gtk.so", "m");
    updater_test::mark_installed(folder);
    c.change(folder);
    auto result = check_installed_folder(folder, "quillmere");
    // An empty why marks the one case that must be accepted; result.error() is only streamed when
    // the expectation fails.
    if (std::string_view(c.why).empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message.find(c.why), std::string::npos) << result.error().message;
    }
  }
}

// The same marked folder is accepted when named directly, but refused when reached through a
// directory symlink. A path that does not exist is refused too.
TEST(UpdaterProgramFolder, AFolderReachedThroughALinkIsNotIt) {
  TempDir temp;
  fs::path folder = temp.path() / "app";
  fs::create_directory(folder);
  write_file(folder / "quillmere", "#!", 0755);
  updater_test::mark_installed(folder);
  fs::create_directory_symlink(folder, temp.path() / "link");
  EXPECT_TRUE(check_installed_folder(folder, "quillmere"));
  EXPECT_FALSE(check_installed_folder(temp.path() / "link", "quillmere"));
  EXPECT_FALSE(check_installed_folder(temp.path() / "missing", "quillmere"));
}

}  // namespace
}  // namespace platform::plugins::update
