// The window-state service on the headless backend: windows' geometry kept
// in the application-data folder and restored when they are made again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/plugins/window_state.hpp"
#include "tests/core/shell_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform::plugins {
namespace {

namespace fs = std::filesystem;
using headless::HeadlessBackend;
using headless::HeadlessWindow;
using platform::testing::make_builder;
using platform::testing::test_context;
using quillmere::testing::TempDir;

// One run of the program: a shell whose data folder is under `data_home`.
struct ProgramRun {
  // Set by make_builder to the headless backend the shell runs on; the tests drive windows and the
  // screen through it.
  HeadlessBackend* backend = nullptr;
  std::optional<App> app;

  // HOME and XDG_DATA_HOME both point at `data_home` and are set before build(), so the built
  // shell resolves its data folder inside the test's temporary folder, where state_file() expects
  // it.
  explicit ProgramRun(const fs::path& data_home, WindowStateSettings settings = {}) {
    auto builder = make_builder(&backend);
    backend->set_env("HOME", data_home.string());
    backend->set_env("XDG_DATA_HOME", data_home.string());
    auto built = builder.plugin(std::make_unique<WindowStatePlugin>(std::move(settings)))
                     .build(test_context());
    EXPECT_TRUE(built);
    // When the build fails, `app` stays empty and the failed EXPECT above reports it.
    if (built) app = *built;
  }
  // Every window is made at 800x600 with no position of its own. The "no size" and exit cases
  // below expect these values when nothing else is applied. Gives the backend's record of the
  // window under `label`.
  HeadlessWindow* open(const std::string& label = "main") {
    auto w = WindowBuilder(*app, label, AppPath{"index.html"}).inner_size(800, 600).build();
    EXPECT_TRUE(w);
    return backend->window(label);
  }
};

// The state file sits under the application's own folder inside the data home, so a separate
// temporary home keeps each case isolated.
fs::path state_file(const fs::path& data_home) {
  return data_home / "org.example.test" / ".window-state.json";
}

// Parses with exceptions off. A missing or unparsable file yields a value that is not an object,
// which the tests check with is_object() instead of catching.
Json read_json(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

// Creates the parent folders so a test can plant a file before the first run has made any.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The JSON one window has in the state file. The test cases fill WindowGeometry positionally in
// this field order: x, y, width, height, maximized, visible, decorated, fullscreen.
Json entry(const WindowGeometry& g) {
  return Json{{"x", g.x},
              {"y", g.y},
              {"width", g.width},
              {"height", g.height},
              {"maximized", g.maximized},
              {"visible", g.visible},
              {"decorated", g.decorated},
              {"fullscreen", g.fullscreen}};
}

// True when the headless window recorded any apply_geometry call, i.e. the restore touched the
// window at all.
bool applied(const HeadlessWindow& w) {
  return std::find(w.calls().begin(), w.calls().end(), "apply_geometry") != w.calls().end();
}

TEST(WindowState, MovedWindowIsSavedAndRestoredByTheNextRun) {
  const WindowGeometry cases[] = {
      {10, 20, 900, 700, false, true, true, false},
      {-50, 0, 1024, 768, true, true, true, false},
      {300, 200, 640, 480, false, true, false, false},
      {0, 0, 1920, 1080, false, true, true, true},
  };
  // Each case gets a fresh home. The inner block ends the first run before the second begins, so
  // the second can only learn the geometry from the file.
  for (const auto& moved : cases) {
    TempDir home;
    {
      ProgramRun first(home.path());
      HeadlessWindow* w = first.open();
      ASSERT_NE(w, nullptr);
      EXPECT_FALSE(applied(*w));  // nothing saved yet: left as made
      w->user_moved(moved);
      // Read right after the move: a user move saves at once, without waiting for exit.
      Json saved = read_json(state_file(home.path()));
      ASSERT_TRUE(saved.is_object());
      EXPECT_EQ(saved["main"], entry(moved));
    }
    ProgramRun second(home.path());
    HeadlessWindow* w = second.open();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->applied_geometries().size(), 1u);
    EXPECT_EQ(w->applied_geometries()[0], moved);
  }
}

TEST(WindowState, WindowSavedHiddenComesBackVisible) {
  TempDir home;
  WindowGeometry hidden{40, 50, 700, 500, false, false, true, false};
  write_text(state_file(home.path()), Json{{"main", entry(hidden)}}.dump());
  ProgramRun run(home.path());
  HeadlessWindow* w = run.open();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->applied_geometries().size(), 1u);
  // Hidden is not restored: every other field comes back as saved, but visible is forced to true.
  WindowGeometry expected = hidden;
  expected.visible = true;
  EXPECT_EQ(w->applied_geometries()[0], expected);
  EXPECT_TRUE(w->visible());
}

TEST(WindowState, SettingsChooseWhatIsRestored) {
  WindowGeometry saved{40, 50, 700, 500, true, true, false, true};
  struct Case {
    const char* name;
    WindowStateSettings settings;
    WindowGeometry expected;
  };
  WindowStateSettings no_position;
  no_position.position = false;
  WindowStateSettings no_size;
  no_size.size = false;
  WindowStateSettings no_flags;
  no_flags.maximized = no_flags.decorations = no_flags.fullscreen = false;
  // Each switched-off part falls back to the window as open() made it. With no position, x and y
  // are 0, 0. With no size, width and height are 800x600. With no flags, maximized and fullscreen
  // are false and decorated is true, while visible stays true.
  const Case cases[] = {
      {"everything", {}, saved},
      {"no position", no_position, {0, 0, 700, 500, true, true, false, true}},
      {"no size", no_size, {40, 50, 800, 600, true, true, false, true}},
      {"no flags", no_flags, {40, 50, 700, 500, false, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    write_text(state_file(home.path()), Json{{"main", entry(saved)}}.dump());
    ProgramRun run(home.path(), c.settings);
    HeadlessWindow* w = run.open();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->applied_geometries().size(), 1u);
    EXPECT_EQ(w->applied_geometries()[0], c.expected);
  }
}

TEST(WindowState, DenylistedWindowIsNeitherRestoredNorSaved) {
  TempDir home;
  WindowGeometry saved{40, 50, 700, 500, false, true, true, false};
  write_text(state_file(home.path()), Json{{"main", entry(saved)}, {"other", entry(saved)}}.dump());
  WindowStateSettings settings;
  // The denylist works per label: "other", with the same saved entry, is still restored.
  settings.denylist = {"main"};
  ProgramRun run(home.path(), settings);
  HeadlessWindow* main = run.open("main");
  HeadlessWindow* other = run.open("other");
  ASSERT_TRUE(main && other);
  EXPECT_FALSE(applied(*main));
  EXPECT_TRUE(applied(*other));

  main->user_moved({1, 2, 300, 400, false, true, true, false});
  Json file = read_json(state_file(home.path()));
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["main"], entry(saved));  // untouched: the file was not rewritten
}

TEST(WindowState, CorruptOrForeignFileIsIgnoredAndReplaced) {
  struct Case {
    const char* name;
    std::string text;
    bool good_entry_restored;
  };
  // An entry that is valid on its own, used inside the array case and beside a bad sibling.
  const std::string good = entry({5, 6, 700, 500, false, true, true, false}).dump();
  const Case cases[] = {
      {"not JSON", "{{{ not json", false},
      {"empty", "", false},
      {"not UTF-8", "\xff\xfe{\"main\":1}", false},
      {"array", "[" + good + "]", false},
      {"a number", "42", false},
      {"wrong types",
       R"({"main":{"x":"10","y":0,"width":800,"height":600,"maximized":false,)"
       R"("visible":true,"decorated":true,"fullscreen":"no"}})",
       false},
      {"missing fields", R"({"main":{"x":10,"y":0}})", false},
      {"entry not an object", R"({"main":[1,2,3]})", false},
      {"huge numbers",
       R"({"main":{"x":99999999999999999999999,"y":-1e300,"width":1e400,"height":4294967297,)"
       R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
       false},
      {"fractional numbers",
       R"({"main":{"x":1.5,"y":0,"width":800,"height":600,"maximized":false,)"
       R"("visible":true,"decorated":true,"fullscreen":false}})",
       false},
      {"zero size",
       R"({"main":{"x":1,"y":0,"width":0,"height":600,"maximized":false,)"
       R"("visible":true,"decorated":true,"fullscreen":false}})",
       false},
      {"one bad entry beside a good one", R"({"other":{"x":null},"main":)" + good + "}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    write_text(state_file(home.path()), c.text);
    ProgramRun run(home.path());
    HeadlessWindow* w = run.open();
    ASSERT_NE(w, nullptr);
    // Only the last case restores anything. A single bad entry does not spoil the others in the
    // file.
    EXPECT_EQ(applied(*w), c.good_entry_restored);

    WindowGeometry moved{7, 8, 640, 480, false, true, true, false};
    // Whatever the file held before, a move must leave a valid object with the new entry, so an
    // unreadable file is replaced rather than blocking saves.
    w->user_moved(moved);
    Json file = read_json(state_file(home.path()));
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(file["main"], entry(moved));
  }
}

TEST(WindowState, ExitWritesEveryOpenWindow) {
  TempDir home;
  ProgramRun run(home.path());
  HeadlessWindow* w = run.open();
  ASSERT_NE(w, nullptr);
  // Opening a window writes nothing; the file appears only through the exit below.
  EXPECT_FALSE(fs::exists(state_file(home.path())));
  App app = *run.app;
  // Posted to the backend so the exit runs inside the loop that run() starts. run() then returns
  // the exit code 0.
  run.backend->post([app] { app.exit(0); });
  EXPECT_EQ(run.app->run([](App&, RunEvent&) {}), 0);
  Json file = read_json(state_file(home.path()));
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["main"], entry({0, 0, 800, 600, false, true, true, false}));
}

// A saved size or place that does not fit the screen is brought within the
// work area of the monitor the window lands on.
TEST(WindowState, RestoredGeometryIsKeptWithinTheWorkArea) {
  // The usable area spans x 0..1920 and y 27..1080.
  const ScreenArea screen{0, 27, 1920, 1053};  // 1920x1080 less a top panel
  struct Case {
    WindowGeometry saved;
    WindowGeometry restored;
  } cases[] = {
      {{100, 100, 900, 700, false, true, true, false},
       {100, 100, 900, 700, false, true, true, false}},
      {{0, 0, 32767, 32767, false, true, true, false},
       {0, 27, 1920, 1053, false, true, true, false}},
      {{5000, 4000, 900, 700, false, true, true, false},
       {1020, 380, 900, 700, false, true, true, false}},
      {{-3000, -3000, 900, 700, true, true, true, false},
       {0, 27, 900, 700, true, true, true, false}},
      {{1500, 900, 900, 700, false, true, true, true},
       {1020, 380, 900, 700, false, true, true, true}},
      {{-100, 500, 2500, 400, false, true, true, false},
       {0, 500, 1920, 400, false, true, true, false}},
  };
  for (const auto& c : cases) {
    TempDir home;
    write_text(state_file(home.path()), Json{{"main", entry(c.saved)}}.dump());
    ProgramRun run(home.path());
    // Set before open(), because the geometry is restored when the window is made.
    run.backend->set_work_area(screen);
    HeadlessWindow* w = run.open();
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->applied_geometries().size(), 1u);
    EXPECT_EQ(w->applied_geometries()[0], c.restored) << entry(c.saved).dump();
  }
}

// The state file is the program's alone: only a regular file is read (a
// link is not followed; a FIFO cannot hold the start), and a save replaces
// whatever is at the path instead of writing through it.
TEST(WindowState, OnlyARegularFileIsReadAndSavesReplaceWhatIsThere) {
  const WindowGeometry planted{10, 10, 640, 480, false, true, true, false};
  const WindowGeometry moved{3, 4, 500, 400, false, true, true, false};
  struct Case {
    const char* name;
    bool link;  // else a FIFO
  } cases[] = {{"link to a state file", true}, {"FIFO", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    fs::path file = state_file(home.path());
    fs::path elsewhere = home.path() / "elsewhere.json";
    fs::create_directories(file.parent_path());
    // Starts the folder at mode 0777 so the check below shows a save narrowing it to owner only.
    fs::permissions(file.parent_path(), fs::perms::all);  // made readable by all earlier
    if (c.link) {
      write_text(elsewhere, Json{{"main", entry(planted)}}.dump());
      // The path itself is a link to a file holding a valid entry. Following it would restore
      // `planted`.
      fs::create_symlink(elsewhere, file);
    } else {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    ProgramRun run(home.path());
    HeadlessWindow* w = run.open();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(applied(*w)) << "nothing was read through it";
    w->user_moved(moved);
    // symlink_status inspects the path itself, so a link left in place would fail this even though
    // its target is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(read_json(file)["main"], entry(moved));
    if (c.link) {
      // The link's target is left as it was; the save wrote a new file at the path.
      EXPECT_EQ(read_json(elsewhere)["main"], entry(planted));
    }
    // The saved file is readable and writable by its owner only.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST(WindowState, MissingFoldersAreCreatedOnSave) {
  TempDir tmp;
  fs::path home = tmp.path() / "a" / "b";
  ProgramRun run(home);
  HeadlessWindow* w = run.open();
  ASSERT_NE(w, nullptr);
  // Nothing on disk is made until a save is needed.
  EXPECT_FALSE(fs::exists(home));
  w->user_moved({3, 4, 500, 400, false, true, true, false});
  EXPECT_TRUE(fs::is_directory(state_file(home).parent_path()));
  EXPECT_TRUE(read_json(state_file(home)).is_object());
  // Only the state file is left behind, no temporary one.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(state_file(home).parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WindowState, UnchangedStateIsNotWrittenAgain) {
  TempDir home;
  ProgramRun run(home.path());
  HeadlessWindow* w = run.open();
  ASSERT_NE(w, nullptr);
  WindowGeometry moved{3, 4, 500, 400, false, true, true, false};
  w->user_moved(moved);
  // The file is removed, and the same geometry is reported again.
  ASSERT_TRUE(fs::remove(state_file(home.path())));
  w->user_moved(moved);
  // Not recreated: the plugin compares against what it last saved, not against what is on disk.
  // Any real change, such as x becoming 30, is written again.
  EXPECT_FALSE(fs::exists(state_file(home.path())));
  moved.x = 30;
  w->user_moved(moved);
  EXPECT_EQ(read_json(state_file(home.path()))["main"], entry(moved));
}

}  // namespace
}  // namespace platform::plugins
