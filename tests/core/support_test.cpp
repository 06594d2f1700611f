// The core's small pieces: semantic versions, embedded assets, paths and
// languages, and the task runtime.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/core/assets.hpp"
#include "platform/core/paths.hpp"
#include "platform/core/runtime.hpp"
#include "platform/core/semver.hpp"

namespace platform {
namespace {

// A full version splits into numeric major, minor and patch, the text after '-' as pre and the
// text after '+' as build. to_string puts the pieces back in that order, so parsing then printing
// gives back the same text.
TEST(SemVer, ParsesAndPrints) {
  auto v = SemVer::parse("1.2.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.5");
  EXPECT_EQ(v->to_string(), "1.2.3-rc.1+build.5");
  EXPECT_EQ(SemVer::parse("0.1.2")->to_string(), "0.1.2");
  // Each rejected text breaks one rule. There must be exactly three numeric parts. A numeric part
  // or a numeric prerelease identifier may have no leading zero. The prerelease, the build and
  // each dot-separated identifier may not be empty. No prefix or leading space is allowed.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.x",
                          "v1.2.3", "1.2.3+", "1.2.3-a..b", " 1.2.3"}) {
    // Streaming the text into the failure message makes a failing case name itself.
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

// The list walks the ordering rules. A prerelease ranks below its release. Identifiers compare
// left to right, and a shorter list ranks lower when all earlier ones match. Numeric identifiers
// compare by value, so beta.2 is below beta.11, and they rank below alphanumeric ones. Build text
// only breaks ties after everything else, so 0.1.2 < 0.1.2+a < 0.1.2+b.
TEST(SemVer, OrdersByPrecedenceWithBuildMetadataLast) {
  // Each version ranks strictly below the next.
  const char* ascending[] = {"0.1.2-alpha",  "0.1.2-alpha.1", "0.1.2-alpha.beta",
                             "0.1.2-beta.2", "0.1.2-beta.11", "0.1.2-rc.1",
                             "0.1.2",        "0.1.2+a",       "0.1.2+b",
                             "0.1.3",        "0.2.0",         "1.0.0"};
  // Only neighbours are checked, each in both directions, so a pair that ranks equal fails the
  // first check and a comparator that says both fails the second.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *SemVer::parse(ascending[i]);
    auto b = *SemVer::parse(ascending[i + 1]);
    EXPECT_TRUE(a < b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_FALSE(b < a) << ascending[i + 1] << " < " << ascending[i];
  }
  // Two versions are equal when every piece matches, build text included.
  EXPECT_TRUE(*SemVer::parse("1.0.0+x") == *SemVer::parse("1.0.0+x"));
}

// Brotli-compresses text for the asset table, passing 22 as the window size in bits.
std::vector<std::uint8_t> compress(std::string_view text) {
  // The buffer is first sized to the encoder's worst case for this input length.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  // The encoder writes the real output length back through size, and the buffer is cut to it.
  out.resize(size);
  return out;
}

// Assets keep compressed bytes keyed by exact path and decompress on get. Keys match literally, so
// a path without its leading slash, or the bare root, finds nothing. A stream cut in half fails to
// decode and reads as absent.
TEST(Assets, ExactPathLookupDecompresses) {
  auto page = compress("<!doctype html><p>hi</p>\n");
  auto broken = page;
  broken.resize(broken.size() / 2);
  EmbeddedAssetTable table;
  table.assets.emplace("/index.html", page);
  table.assets.emplace("/broken.html", broken);
  // CSP hashes: the global ones apply to every path, and the page ones are appended after them
  // only for their own path.
  table.global_hashes = {"g"};
  table.page_hashes["/index.html"] = {"p"};
  Assets assets(table);
  auto got = assets.get("/index.html");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "<!doctype html><p>hi</p>\n");
  EXPECT_FALSE(assets.get("index.html"));
  EXPECT_FALSE(assets.get("/"));
  EXPECT_FALSE(assets.get("/broken.html"));
  EXPECT_EQ(assets.csp_hashes("/index.html"), (std::vector<std::string>{"g", "p"}));
  EXPECT_EQ(assets.csp_hashes("/other"), (std::vector<std::string>{"g"}));
  ASSERT_EQ(assets.iterate().size(), 1u);  // the broken stream is left out
}

// Stands in for the process environment. The map uses std::less<> so a string_view name can find a
// string key.
struct FakeEnv {
  std::map<std::string, std::string, std::less<>> vars;
  // The lambda captures this, so the FakeEnv must outlive every resolver built from it. Later
  // edits to vars are seen by that resolver, which the tests below rely on.
  EnvLookup lookup() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// With only HOME set, the data folder is HOME/.local/share plus the identifier. An absolute
// XDG_DATA_HOME replaces that base. With neither variable there is no folder at all.
TEST(Paths, AppDataFolderFollowsXdg) {
  FakeEnv env{{{"HOME", "/home/u"}}};
  PathResolver paths(env.lookup(), "com.quillmere.desktop");
  EXPECT_EQ(*paths.app_data_dir(), "/home/u/.local/share/com.quillmere.desktop");
  env.vars["XDG_DATA_HOME"] = "/data";
  EXPECT_EQ(*paths.app_data_dir(), "/data/com.quillmere.desktop");
  env.vars["XDG_DATA_HOME"] = "relative";  // ignored, as XDG says
  EXPECT_EQ(*paths.app_data_dir(), "/home/u/.local/share/com.quillmere.desktop");
  FakeEnv empty;
  EXPECT_FALSE(PathResolver(empty.lookup(), "x").app_data_dir());
}

TEST(Paths, DownloadsFolderFromUserDirs) {
  // The folder is named by process id and cleared first, so leftovers from an earlier failed run
  // cannot change the answers.
  auto home = std::filesystem::temp_directory_path() / ("paths-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / ".config");
  FakeEnv env{{{"HOME", home.string()}}};
  PathResolver paths(env.lookup(), "id");
  ASSERT_TRUE(paths.download_dir());
  // Without a user-dirs.dirs file the answer is HOME/Downloads, whether or not that folder exists.
  EXPECT_EQ(*paths.download_dir(), home / "Downloads") << "the default, before it exists";
  std::filesystem::create_directories(home / "Downloads");
  EXPECT_EQ(*paths.download_dir(), home / "Downloads");
  // The file's download entry, with $HOME expanded, overrides the default. Comment lines and other
  // keys are skipped.
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(*paths.download_dir(), home / "Fetched");
  // The variable set in the environment takes priority over the same key in the file.
  env.vars["XDG_DOWNLOAD_DIR"] = "/srv/dl";
  EXPECT_EQ(*paths.download_dir(), "/srv/dl");
  FakeEnv no_home;
  EXPECT_FALSE(PathResolver(no_home.lookup(), "id").download_dir()) << "never the working folder";
  std::filesystem::remove_all(home);
}

// The cases show the order of sources. A non-empty LANGUAGE gives a colon-separated list with
// empty items dropped and nothing added. Otherwise one entry comes from LC_ALL, else LC_MESSAGES,
// else LANG. The C, C.UTF-8 and POSIX locales count as no preference.
TEST(Languages, FirstEntryComesFromTheLocaleVariables) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {}},
      {{{"LANG", "nl_NL.UTF-8"}}, {"nl_NL.UTF-8"}},
      {{{"LANG", "C"}}, {}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "nl_BE.UTF-8"}}, {"nl_BE.UTF-8"}},
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LC_MESSAGES", "nl_BE.UTF-8"}}, {"de_DE.UTF-8"}},
      {{{"LANGUAGE", "en_GB:nl"}, {"LANG", "nl_NL.UTF-8"}}, {"en_GB", "nl"}},
      {{{"LANGUAGE", ""}, {"LANG", "nl_NL.UTF-8"}}, {"nl_NL.UTF-8"}},
      {{{"LANGUAGE", "::nl::"}}, {"nl"}},
  };
  for (const auto& c : cases) {
    FakeEnv env{c.vars};
    EXPECT_EQ(preferred_languages(env.lookup()), c.expected);
  }
}

// spawn runs its job on another thread, so the id it reports differs from the test's own.
// spawn_blocking returns a handle whose get yields the job's return value.
TEST(Runtime, SpawnAndBlockingJobsRunOffTheCallingThread) {
  TaskRuntime runtime;
  auto caller = std::this_thread::get_id();
  std::promise<std::thread::id> spawned;
  ASSERT_TRUE(runtime.spawn([&] { spawned.set_value(std::this_thread::get_id()); }));
  EXPECT_NE(spawned.get_future().get(), caller);
  auto job = runtime.spawn_blocking([] { return 42; });
  ASSERT_TRUE(job);
  EXPECT_EQ(job->get(), 42);
  // Blocking jobs do not wait for each other: the second releases the first.
  std::promise<void> release;
  // first waits until second sets release. If blocking jobs ran one after another, first would
  // never finish and get would block forever.
  auto first = runtime.spawn_blocking([f = release.get_future().share()] {
    f.wait();
    return 1;
  });
  auto second = runtime.spawn_blocking([&release] {
    release.set_value();
    return 2;
  });
  EXPECT_EQ(first->get() + second->get(), 3);
}

// The job reads its own stack size and name through pthread calls. The size may be rounded up,
// hence the at-least check.
TEST(Runtime, NamedThreadHasItsStackAndReturnsItsValue) {
  auto thread = spawn_named_thread("ctx-builder", 8 * 1024 * 1024, [] {
    pthread_attr_t attr;
    std::size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    // Linux thread names hold at most 16 bytes with the terminator, and "ctx-builder" fits.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::make_pair(size, std::string(name));
  });
  ASSERT_TRUE(thread);
  auto result = thread->join();
  ASSERT_TRUE(result);
  EXPECT_GE(result->first, 8u * 1024 * 1024);
  EXPECT_EQ(result->second, "ctx-builder");
  // A job that throws makes join return an error value instead of rethrowing.
  auto failing =
      spawn_named_thread("boom", 1 << 20, []() -> int { throw std::runtime_error("x"); });
  ASSERT_TRUE(failing);
  EXPECT_FALSE(failing->join());
}

// sleep_for only moves the virtual time forward and records each sleep, so six hours pass at once
// and two sleeps are logged.
TEST(Runtime, VirtualClockSleepsWithoutWaiting) {
  VirtualClock clock;
  auto start = clock.now();
  clock.sleep_for(std::chrono::hours(6));
  clock.sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(clock.now() - start, std::chrono::hours(6) + std::chrono::seconds(10));
  EXPECT_EQ(clock.sleeps().size(), 2u);
}

}  // namespace
}  // namespace platform
