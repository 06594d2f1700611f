// Downloads of window "main": the free name in the Downloads folder, the
// announcement of a finished download, and the language test that chooses
// its title.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "program_fixture.hpp"
#include "src/lib/downloads.hpp"
#include "src/lib/language.hpp"

namespace quillmere::testing {
namespace {

TEST(IsDutch, OnlyTheFirstTwoCharactersOfTheFirstLanguageCount) {
  struct Case {
    std::vector<std::string> languages;
    bool dutch;
  } cases[] = {
      {{"nl-NL"}, true},   {{"nl-BE"}, true},       {{"nl"}, true},  {{"NL"}, true},
      {{"Nl"}, true},      {{"nL_nl.UTF-8"}, true}, {{"nld"}, true}, {{"en-US", "nl-NL"}, false},
      {{"en-NL"}, false},  {{"n"}, false},          {{""}, false},   {{"", "nl"}, false},
      {{}, false},         {{"\xC5\x84l"}, false},  // ń is not n
      {{"nl\xff"}, false}, {{"nl-\xC3"}, false},    // not valid UTF-8
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_dutch(c.languages), c.dutch) << ::testing::PrintToString(c.languages);
}

class DownloadsTest : public ProgramTest {};

TEST_F(DownloadsTest, DestinationIsAFreeNameInTheDownloadsFolder) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::vector<std::string> taken;  // files already in the Downloads folder
    std::string proposed;
    const char* url;
    std::string expected;
  } cases[] = {
      {{}, "/proposed/report.pdf", "https://app.quillmere.com/f/1", "report.pdf"},
      {{"report.pdf", "report (2).pdf"},
       "/proposed/report.pdf",
       "https://app.quillmere.com/f/1",
       "report (3).pdf"},
      {{"archive.tar.gz"}, "/proposed/archive.tar.gz", "https://x.test/a", "archive.tar (2).gz"},
      {{".profile"}, "/proposed/.profile", "https://x.test/a", ".profile (2)"},
      {{"README"}, "/proposed/README", "https://x.test/a", "README (2)"},
      {{"notes."}, "/proposed/notes.", "https://x.test/a", "notes (2)."},
      {{}, "", "https://app.quillmere.com/files/My%20File.pdf?v=2", "My%20File.pdf"},
      {{}, "/proposed/", "https://app.quillmere.com/files/x.csv", "x.csv"},
      {{}, "/proposed/..", "https://app.quillmere.com/files/x.csv", "x.csv"},
      {{}, "", "https://app.quillmere.com/files/", "download"},
      {{}, "", "https://app.quillmere.com", "download"},
      {{}, "", "blob:https://app.quillmere.com/0b1c-42", "download"},
      {{}, "", "data:text/plain,hello", "download"},
      {{"download"}, "", "data:text/plain,hello", "download (2)"},
      {{}, "/proposed/r\xFFport.pdf", "https://x.test/a", "r\xEF\xBF\xBDport.pdf"},
      // An extension of any length is kept after the number.
      {{"data." + std::string(33, 'e')},
       "/proposed/data." + std::string(33, 'e'),
       "https://x.test/a",
       "data (2)." + std::string(33, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fs::remove_all(downloads());
    fs::create_directories(downloads());
    for (const auto& name : c.taken) write_bytes(downloads() / name, "x");
    EXPECT_EQ(main().request_download(U(c.url), c.proposed), downloads() / c.expected);
    auto entries = std::distance(fs::directory_iterator(downloads()), fs::directory_iterator());
    EXPECT_EQ(static_cast<std::size_t>(entries), c.taken.size() + 1);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(downloads() / c.expected)));
    EXPECT_EQ(fs::file_size(downloads() / c.expected), 0u) << "reserved empty for the download";
  }
  EXPECT_EQ(main().download_answers(), std::vector<bool>(std::size(cases), true));
}

// A candidate is taken when any entry is there; a link is never followed,
// so a download is never written through one.
TEST_F(DownloadsTest, WhatCountsAsTaken) {
  ASSERT_NO_FATAL_FAILURE(start());
  fs::create_symlink(root_.path() / "missing-target", downloads() / "report.pdf");
  EXPECT_EQ(main().request_download(U("https://x.test/a"), "/p/report.pdf"),
            downloads() / "report (2).pdf")
      << "a dangling link is taken";
  EXPECT_FALSE(fs::exists(root_.path() / "missing-target"));

  fs::remove(downloads() / "report.pdf");
  fs::remove(downloads() / "report (2).pdf");
  fs::create_directory(downloads() / "report.pdf");
  fs::create_symlink(root_.path(), downloads() / "report (2).pdf");
  EXPECT_EQ(main().request_download(U("https://x.test/a"), "/p/report.pdf"),
            downloads() / "report (3).pdf")
      << "a folder and a link to a folder are taken";
}

// The backend writes the transfer under the name with its partial suffix
// first, following a link there: a name is taken by any entry at either
// name, and what is there is left as it was.
TEST_F(DownloadsTest, ANameIsTakenByAnyEntryAtItOrAtItsPartialName) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string partial = ".wkdownload";
  fs::path victim = root_.path() / "victim.txt";
  fs::path missing = root_.path() / "missing-target";
  struct Case {
    std::string planted;  // in the Downloads folder
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"report.pdf.wkdownload", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"report.pdf.wkdownload", [&](const fs::path& p) { fs::create_symlink(missing, p); }},
      {"report.pdf.wkdownload", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"report.pdf.wkdownload", [](const fs::path& p) { fs::create_directory(p); }},
      {"report.pdf.wkdownload", [](const fs::path& p) { write_bytes(p, "partial"); }},
      {"report.pdf", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"report.pdf", [&](const fs::path& p) { fs::create_symlink(missing, p); }},
      {"report.pdf", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted + " " + std::to_string(&c - cases));
    fs::remove_all(downloads());
    fs::create_directories(downloads());
    write_bytes(victim, "victim");
    ASSERT_NO_FATAL_FAILURE(c.plant(downloads() / c.planted));
    EXPECT_EQ(main().request_download(U("https://x.test/a"), "/p/report.pdf", partial),
              downloads() / "report (2).pdf");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(downloads() / "report (2).pdf")));
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(downloads()))
      entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"report (2).pdf", c.planted}))
        << "nothing else is left in the folder";
    EXPECT_EQ(read_bytes(victim), "victim");
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
  }
  // A backend without a partial name: only the name itself counts.
  fs::remove_all(downloads());
  fs::create_directories(downloads());
  write_bytes(downloads() / "report.pdf.wkdownload", "x");
  EXPECT_EQ(main().request_download(U("https://x.test/a"), "/p/report.pdf"),
            downloads() / "report.pdf");
}

TEST_F(DownloadsTest, AllNumberedNamesTakenFallsBackToTheNameItself) {
  ASSERT_NO_FATAL_FAILURE(start());
  write_bytes(downloads() / "report.pdf", "x");
  for (int n = 2; n <= 998; ++n)
    write_bytes(downloads() / ("report (" + std::to_string(n) + ").pdf"), "x");
  EXPECT_EQ(main().request_download(U("https://x.test/a"), "/p/report.pdf"),
            downloads() / "report (999).pdf");
  write_bytes(downloads() / "report (999).pdf", "x");
  EXPECT_EQ(main().request_download(U("https://x.test/a"), "/p/report.pdf"),
            downloads() / "report.pdf");
}

// With no Downloads folder configured, the XDG default is made and used.
TEST_F(DownloadsTest, WithoutAConfiguredDownloadsFolderTheDefaultIsMade) {
  ASSERT_NO_FATAL_FAILURE(start({.unset = {"XDG_DOWNLOAD_DIR"}}));
  ASSERT_FALSE(fs::exists(home() / "Downloads"));
  EXPECT_EQ(main().request_download(U("https://x.test/a.pdf"), "/proposed/by/webview/a.pdf"),
            home() / "Downloads" / "a.pdf");
  EXPECT_TRUE(fs::is_directory(home() / "Downloads"));
  EXPECT_EQ(main().download_answers(), std::vector<bool>{true});
}

// With no Downloads folder known at all (no folder configured, no home
// folder), the web view's proposal stays as it was.
TEST_F(DownloadsTest, WithoutAnyDownloadsFolderTheProposalStays) {
  ASSERT_NO_FATAL_FAILURE(start({.unset = {"XDG_DOWNLOAD_DIR", "HOME"}}));
  EXPECT_EQ(main().request_download(U("https://x.test/a.pdf"), "/proposed/by/webview/a.pdf",
                                    ".wkdownload"),
            "/proposed/by/webview/a.pdf");
  EXPECT_FALSE(fs::exists("/proposed"));
  EXPECT_EQ(main().download_answers(), std::vector<bool>{true});
}

// Several downloads of one name before any has finished: each gets a file
// of its own.
TEST_F(DownloadsTest, ConcurrentDownloadsOfOneNameGetNamesOfTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<fs::path> chosen;
  for (int i = 0; i < 3; ++i)
    chosen.push_back(main().request_download(U("https://x.test/r"), "/p/report.pdf"));
  EXPECT_EQ(chosen,
            (std::vector<fs::path>{downloads() / "report.pdf", downloads() / "report (2).pdf",
                                   downloads() / "report (3).pdf"}));
}

// Names the file system cannot hold are shortened, keeping the extension
// and whole characters; names that are not UTF-8 are repaired.
TEST_F(DownloadsTest, LongAndMalformedNamesBecomeNamesTheFolderTakes) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string cjk;
  for (int i = 0; i < 90; ++i) cjk += "\xE6\x96\x87";  // 文, 270 bytes
  struct Case {
    std::string proposed;
    std::string expected;
  } cases[] = {
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(251, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
      {std::string(300, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
      {cjk + ".pdf", cjk.substr(0, 249) + ".pdf"},  // 83 whole characters
      {cjk, cjk.substr(0, 255)},                    // 85 whole characters
      {"a." + std::string(300, 'x'), ("a." + std::string(300, 'x')).substr(0, 255)},
      // An extension of 32 bytes is kept when the name is cut; a longer one
      // is cut with the stem.
      {std::string(300, 'a') + "." + std::string(32, 'e'),
       std::string(222, 'a') + "." + std::string(32, 'e')},
      {std::string(300, 'a') + "." + std::string(33, 'e'), std::string(255, 'a')},
      {"caf\xE9 r\xE9sum\xE9.txt", "caf\xEF\xBF\xBD r\xEF\xBF\xBDsum\xEF\xBF\xBD.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fs::remove_all(downloads());
    fs::create_directories(downloads());
    auto first = main().request_download(U("https://x.test/a"), "/p/" + c.proposed);
    EXPECT_EQ(first, downloads() / c.expected);
    EXPECT_TRUE(fs::is_regular_file(first)) << "the name was created";
    auto second = main().request_download(U("https://x.test/a"), "/p/" + c.proposed);
    EXPECT_LE(second.filename().string().size(), 255u);
    EXPECT_TRUE(fs::is_regular_file(second)) << second;
    EXPECT_NE(second, first);
  }
}

// A folder that takes no file: the destination is given all the same (the
// download fails there and is reported as failed), and no file is made.
TEST_F(DownloadsTest, AnUnwritableFolderGetsNoFile) {
  ASSERT_NO_FATAL_FAILURE(start({.env = {{"XDG_DOWNLOAD_DIR", "/proc/self"}}}));
  EXPECT_EQ(main().request_download(U("https://x.test/a"), "/p/report.pdf"),
            fs::path("/proc/self/report.pdf"));
  EXPECT_FALSE(fs::exists("/proc/self/report.pdf"));
}

TEST_F(DownloadsTest, FinishedDownloadIsAnnouncedOnlyWithSuccessAndAPath) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    bool success;
    std::optional<fs::path> path;
    std::optional<std::string> body;  // nothing: no notification
  } cases[] = {
      {true, downloads() / "report (2).pdf", "report (2).pdf"},
      {true, downloads() / "r\xFFport.pdf", "r\xEF\xBF\xBDport.pdf"},
      {true, fs::path("/"), ""},
      {false, downloads() / "report.pdf", std::nullopt},
      {true, std::nullopt, std::nullopt},
      {false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::size_t before = backend_->notifications().size();
    main().finish_download(U("https://x.test/ignored.bin"), c.path, c.success);
    if (c.body) {
      ASSERT_EQ(backend_->notifications().size(), before + 1);
      EXPECT_EQ(backend_->notifications().back().title, "Download finished");
      EXPECT_EQ(backend_->notifications().back().body, *c.body);
    } else {
      EXPECT_EQ(backend_->notifications().size(), before);
    }
  }
  backend_->fail(platform::headless::Service::notification);
  main().finish_download(U("https://x.test/a"), downloads() / "a", true);
  EXPECT_EQ(main().download_answers(), std::vector<bool>(std::size(cases) + 1, true));
}

// The title follows the user's first language at the moment the download
// finishes.
TEST_F(DownloadsTest, TitleLanguageIsAskedAtEachAnnouncement) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::map<std::string, std::string> env;
    const char* title;
  } cases[] = {
      {{}, "Download finished"},
      {{{"LANG", "nl_NL.UTF-8"}}, "Download klaar"},
      {{{"LANGUAGE", "nl_BE:en"}}, "Download klaar"},
      {{{"LANGUAGE", "en_US:nl_NL"}, {"LANG", "nl_NL.UTF-8"}}, "Download finished"},
      {{{"LANG", "en_NL.UTF-8"}}, "Download finished"},
      {{{"LANG", "NL"}}, "Download klaar"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
      backend_->unset_env(name);
    for (const auto& [name, value] : c.env) backend_->set_env(name, value);
    main().finish_download(U("https://x.test/a"), downloads() / "a.txt", true);
    ASSERT_FALSE(backend_->notifications().empty());
    EXPECT_EQ(backend_->notifications().back().title, c.title) << ::testing::PrintToString(c.env);
  }
}

}  // namespace
}  // namespace quillmere::testing
