// The remembered host: the start address chosen from last_host.txt, the
// one-shot probe after the first finished load, and which pages are
// remembered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "program_fixture.hpp"
#include "src/lib/remembered_host.hpp"

namespace quillmere::testing {
namespace {

using platform::PageLoadEvent;

// The exact text probe_script must produce, compared byte for byte: a credentialed fetch of
// /api/config that, on a 404 only, replaces the page with the built-in base written as a quoted
// string, while a network error is caught and ignored.
const std::string kProbe =
    "fetch('/api/config',{credentials:'include'}).then(r=>{if(r.status===404)location.replace("
    "\"https://app.quillmere.com/\")}).catch(()=>{})";

TEST(ProbeScript, IsTheFetchWithTheBaseAsAJsonString) {
  EXPECT_EQ(probe_script(U("https://app.quillmere.com")), kProbe);
  EXPECT_EQ(probe_script(U("https://app.example.com:8443")),
            "fetch('/api/config',{credentials:'include'}).then(r=>{if(r.status===404)"
            "location.replace(\"https://app.example.com:8443/\")}).catch(()=>{})");
}

// Needs nothing beyond ProgramTest: its temporary folders and the assembled shell.
class RememberedHostTest : public ProgramTest {};

// A remembered origin is accepted only when it is https, a sub-domain of the base domain other
// than the built-in host, and uses the default port. Surrounding white space, including Unicode
// spaces, is trimmed, and path, query and fragment are dropped. Any other content falls back to
// the built-in base with differs false, as does a file too large even though trimming would leave
// a valid origin.
TEST_F(RememberedHostTest, StartAddressFromTheFile) {
  const std::string base = app_root();
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file at all
    std::string start;
    bool differs;
  } cases[] = {
      {"no file", std::nullopt, base, false},
      {"empty", "", base, false},
      {"white space only", " \n\t", base, false},
      {"sub-domain origin and LF", "https://x.quillmere.com\n", "https://x.quillmere.com/", true},
      {"Unicode white space around",
       "\xC2\xA0 \r\nhttps://x.quillmere.com\t\xE3\x80\x80\xE2\x80\xA8", "https://x.quillmere.com/",
       true},
      {"built-in origin", "https://app.quillmere.com", base, false},
      {"built-in origin and CRLF", "https://app.quillmere.com\r\n", base, false},
      {"path, query and fragment", "https://x.quillmere.com/a/b?c=1#d", "https://x.quillmere.com/",
       true},
      {"default port written", "https://x.quillmere.com:443", "https://x.quillmere.com/", true},
      {"upper case host", "https://X.Quillmere.COM", "https://x.quillmere.com/", true},
      {"http while the base is https", "http://x.quillmere.com", base, false},
      {"other domain", "https://elsewhere.test", base, false},
      {"the base domain itself", "https://quillmere.com", base, false},
      {"other port", "https://x.quillmere.com:8443", base, false},
      {"host hidden behind user information", "https://x.quillmere.com@elsewhere.test", base,
       false},
      {"binary", std::string("\x00\x01\x02\xff\xfe", 5), base, false},
      {"not UTF-8", "https://x.quillmere.com\xff", base, false},
      {"huge", "https://x.quillmere.com" + std::string(70 * 1024, ' '), base, false},
      {"local page scheme", "shell://localhost/index.html", base, false},
      {"about page", "about:blank", base, false},
      {"javascript", "javascript:location='https://elsewhere.test'", base, false},
      {"not a URL", "x.quillmere.com", base, false},
  };
  // Each case deletes the data folder first, so a file from the previous case can never decide
  // this one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data_dir(), ec);
    if (c.file) write_last_host(*c.file);
    // build() and not start(): choose_start_url is called directly, without the set-up step or any
    // page load that could write the file.
    ASSERT_NO_FATAL_FAILURE(build());
    StartChoice choice = choose_start_url(app(), app_url());
    EXPECT_EQ(choice.start.href(), c.start);
    EXPECT_EQ(choice.remembered_differs, c.differs);
  }
}

// The window opens on the remembered origin; the first finished load, and
// only that one, runs the probe in the page.
TEST_F(RememberedHostTest, ProbeRunsAtTheFirstFinishedLoadOnly) {
  // The trailing line feed is trimmed, so the window's first navigation goes to the sub-domain
  // origin.
  write_last_host("https://x.quillmere.com\n");
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(main().navigations().at(0).href(), "https://x.quillmere.com/");
  // Only a finished load triggers the probe; a started one leaves the script list empty.
  main().page_load(PageLoadEvent::started, U("https://x.quillmere.com/"));
  EXPECT_TRUE(main().scripts().empty()) << "a started load does not count";
  main().page_load(PageLoadEvent::finished, U("https://x.quillmere.com/"));
  EXPECT_EQ(main().scripts(), (std::vector<std::string>{kProbe}));
  // Later finished loads do not run the probe again, whether on the same host or on the built-in
  // origin.
  main().page_load(PageLoadEvent::finished, U("https://x.quillmere.com/next"));
  main().page_load(PageLoadEvent::finished, U("https://app.quillmere.com/"));
  EXPECT_EQ(main().scripts().size(), 1u);
}

// The probe does not check which page finished first: a data: page, such as an offline error page,
// still gets it.
TEST_F(RememberedHostTest, ProbeRunsWhateverTheFirstFinishedPageIs) {
  write_last_host("https://x.quillmere.com");
  ASSERT_NO_FATAL_FAILURE(start());
  // The next eval fails, yet the attempt still uses up the one probe: it is recorded, and the
  // following finished load does not retry it.
  backend_->fail_next(platform::headless::Service::eval);
  main().page_load(PageLoadEvent::finished, U("data:text/html,offline"));
  EXPECT_EQ(main().scripts(), (std::vector<std::string>{kProbe})) << "a failed run is dropped";
  main().page_load(PageLoadEvent::finished, U("https://x.quillmere.com/"));
  EXPECT_EQ(main().scripts().size(), 1u) << "and not tried again";
}

TEST_F(RememberedHostTest, NoProbeWhenTheStartIsTheBuiltInOrigin) {
  // An empty file, the built-in origin and a foreign domain all start on the built-in base, so no
  // finished load runs a probe. start() rebuilds the shell on each pass.
  for (const char* file : {"", "https://app.quillmere.com", "https://elsewhere.test"}) {
    SCOPED_TRACE(file);
    write_last_host(file);
    ASSERT_NO_FATAL_FAILURE(start());
    main().page_load(PageLoadEvent::finished, U("https://app.quillmere.com/"));
    main().page_load(PageLoadEvent::finished, U("https://x.quillmere.com/"));
    EXPECT_TRUE(main().scripts().empty());
  }
}

// What a finished load writes, starting each time without a file.
TEST_F(RememberedHostTest, WhichPagesAreRemembered) {
  // Stored text is the bare origin, with no slash and no default port. Excluded prefixes match raw
  // path bytes, so /loginpage and /platformx are skipped. /api and /s are stored, because those
  // prefixes carry a trailing slash, and /Login is stored because the match is case-sensitive.
  struct Case {
    const char* page;
    std::optional<std::string> stored;
  } cases[] = {
      {"https://app.quillmere.com/", "https://app.quillmere.com"},
      {"https://app.quillmere.com/api", "https://app.quillmere.com"},
      {"https://app.quillmere.com/Login", "https://app.quillmere.com"},
      {"https://app.quillmere.com/s", "https://app.quillmere.com"},
      {"https://app.quillmere.com/documents/7?tab=2#h", "https://app.quillmere.com"},
      {"https://x.quillmere.com:443/a", "https://x.quillmere.com"},
      {"https://a.b.quillmere.com/", "https://a.b.quillmere.com"},
      // The ten prefixes, as plain byte prefixes.
      {"https://app.quillmere.com/api/", std::nullopt},
      {"https://app.quillmere.com/api/x", std::nullopt},
      {"https://app.quillmere.com/login", std::nullopt},
      {"https://app.quillmere.com/login/x", std::nullopt},
      {"https://app.quillmere.com/loginpage", std::nullopt},
      {"https://app.quillmere.com/desktop-login", std::nullopt},
      {"https://app.quillmere.com/oauth/callback", std::nullopt},
      {"https://app.quillmere.com/s/abc", std::nullopt},
      {"https://app.quillmere.com/p/1", std::nullopt},
      {"https://app.quillmere.com/e/1", std::nullopt},
      {"https://app.quillmere.com/invite/x", std::nullopt},
      {"https://app.quillmere.com/platform", std::nullopt},
      {"https://app.quillmere.com/platformx", std::nullopt},
      {"https://app.quillmere.com/reset-password/t", std::nullopt},
      // Pages that are not the application's.
      {"data:text/html,x", std::nullopt},
      {"blob:https://app.quillmere.com/7f1e", std::nullopt},
      {"https://elsewhere.test/", std::nullopt},
      {"http://app.quillmere.com/", std::nullopt},
      {"about:blank", std::nullopt},
      {"shell://localhost/index.html", std::nullopt},
  };
  // One start serves every case; each case then removes the whole data folder, so a write shows up
  // as a newly created file.
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    std::error_code ec;
    // Removing the folder above data_dir, not just the file, shows that a finished load recreates
    // every missing parent folder.
    fs::remove_all(root_.path() / "data", ec);
    main().page_load(PageLoadEvent::started, U(c.page));
    EXPECT_FALSE(fs::exists(last_host_file())) << "a started load never writes";
    main().page_load(PageLoadEvent::finished, U(c.page));
    EXPECT_EQ(read_bytes(last_host_file()), c.stored);
  }
}

// A file that already holds exactly the origin is left alone; anything
// else (a line end, another origin, bytes that are not text) is replaced.
TEST_F(RememberedHostTest, RewritesOnlyWhenTheTextDiffers) {
  // A time a year back, so an unchanged modification time proves that no write took place.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  struct Case {
    std::string file;
    bool rewritten;
  } cases[] = {
      {"https://app.quillmere.com", false}, {"https://app.quillmere.com\n", true},
      {" https://app.quillmere.com", true}, {"https://x.quillmere.com", true},
      {"https://app.quillmere.com/", true}, {"\xff\xfe", true},
  };
  // Only byte-exact origin text is left alone. A trailing newline, a leading space, a trailing
  // slash or bytes that are not text all lead to a rewrite.
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_last_host(c.file);
    fs::last_write_time(last_host_file(), old_time);
    // The page's origin is the built-in one, so every case should end up holding the same text.
    main().page_load(PageLoadEvent::finished, U("https://app.quillmere.com/documents"));
    EXPECT_EQ(read_bytes(last_host_file()), "https://app.quillmere.com");
    EXPECT_EQ(fs::last_write_time(last_host_file()) == old_time, !c.rewritten);
  }
}

TEST_F(RememberedHostTest, MissingFoldersAreCreatedAndWriteFailuresDropped) {
  ASSERT_NO_FATAL_FAILURE(start());
  // start() does not create the data folder; only the first remembering load does.
  ASSERT_FALSE(fs::exists(root_.path() / "data"));
  main().page_load(PageLoadEvent::finished, U("https://x.quillmere.com/"));
  EXPECT_EQ(read_bytes(last_host_file()), "https://x.quillmere.com");

  // A data folder that cannot be made: nothing is written, nothing breaks,
  // and the next load tries again.
  write_bytes(root_.path() / "blocked", "a file, not a folder");
  // Changing the variable between loads works only because the data folder is looked up again for
  // each load.
  backend_->set_env("XDG_DATA_HOME", (root_.path() / "blocked").string());
  main().page_load(PageLoadEvent::finished, U("https://app.quillmere.com/"));
  backend_->set_env("XDG_DATA_HOME", (root_.path() / "data").string());
  // With the path restored, the next load writes again, so one failed write does not turn
  // remembering off.
  main().page_load(PageLoadEvent::finished, U("https://app.quillmere.com/"));
  EXPECT_EQ(read_bytes(last_host_file()), "https://app.quillmere.com");
}

// The file is the program's alone: only a regular file is read (a link is
// not followed, a FIFO cannot hold the start), a write replaces whatever is
// at the path instead of writing through it, and the folder and file are
// private.
TEST_F(RememberedHostTest, OnlyARegularFileIsReadAndWritesReplaceWhatIsThere) {
  // The target sits outside the data folder, so a write that followed the link would show up
  // there.
  const fs::path elsewhere = root_.path() / "elsewhere.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"link to a file",
       [&] {
         write_bytes(elsewhere, "https://x.quillmere.com");
         fs::create_symlink(elsewhere, last_host_file());
       }},
      {"link to nothing", [&] { fs::create_symlink(elsewhere, last_host_file()); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(last_host_file().c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directory(last_host_file()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(data_dir(), ec);
    fs::remove(elsewhere, ec);
    fs::create_directories(data_dir());
    c.plant();
    // Recorded before start(), so the later check can tell a file made through a dangling link
    // from one planted here.
    bool had_target = fs::exists(elsewhere);
    ASSERT_NO_FATAL_FAILURE(start());
    // The linked file holds an acceptable sub-domain origin, so any start other than the base
    // would mean the link was followed.
    EXPECT_EQ(main().navigations().at(0).href(), app_root()) << "nothing was read through it";
    // A folder at the path is not replaced, so the write checks below do not apply to it.
    if (fs::is_directory(fs::symlink_status(last_host_file()))) continue;  // nothing to replace
    main().page_load(PageLoadEvent::finished, U("https://y.quillmere.com/"));
    // symlink_status looks at the path itself: a regular file here means the link was replaced,
    // not written through.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(last_host_file())));
    EXPECT_EQ(read_bytes(last_host_file()), "https://y.quillmere.com");
    if (had_target) {
      EXPECT_EQ(read_bytes(elsewhere), "https://x.quillmere.com");
    }
    EXPECT_FALSE(fs::exists(elsewhere) && !had_target) << "nothing was made through the link";
    // The file must be owner read and write only, and the folder owner-only.
    EXPECT_EQ(fs::status(last_host_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Exactly one entry, last_host.txt, shows that no temporary file is left beside it.
    auto entries = std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator());
    EXPECT_EQ(entries, 1) << "no temporary file left";
  }
}

// The whole round: a remembered host that no longer serves the application
// is replaced by the built-in address, whose origin is then remembered.
TEST_F(RememberedHostTest, FallbackAfterTheProbeIsRememberedForTheNextStart) {
  write_last_host("https://old.quillmere.com");
  ASSERT_NO_FATAL_FAILURE(start());
  // The failing host is still remembered at its first finished load, before the probe's answer
  // comes back.
  main().page_load(PageLoadEvent::finished, U("https://old.quillmere.com/"));
  ASSERT_EQ(main().scripts().size(), 1u);
  EXPECT_EQ(read_bytes(last_host_file()), "https://old.quillmere.com");
  // What the probe's location.replace does on a 404.
  main().page_load(PageLoadEvent::finished, U(app_root()));
  EXPECT_EQ(read_bytes(last_host_file()), "https://app.quillmere.com");
  // The next start picks the built-in base with differs false, so no probe runs then.
  StartChoice next = choose_start_url(app(), app_url());
  EXPECT_EQ(next.start.href(), app_root());
  EXPECT_FALSE(next.remembered_differs);
}

}  // namespace
}  // namespace quillmere::testing
