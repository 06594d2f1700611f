// Downloads of window "main": the free name in the Downloads folder, the
// announcement of a finished download, and the language test that chooses
// its title.
#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fs::remove_all(downloads());
    fs::create_directories(downloads());
    for (const auto& name : c.taken) write_bytes(downloads() / name, "x");
    EXPECT_EQ(main().request_download(U(c.url), c.proposed), downloads() / c.expected);
    auto entries = std::distance(fs::directory_iterator(downloads()), fs::directory_iterator());
    EXPECT_EQ(static_cast<std::size_t>(entries), c.taken.size()) << "the hook writes no file";
  }
  EXPECT_EQ(main().download_answers(), std::vector<bool>(std::size(cases), true));
}

// A candidate is taken when something exists there, following links.
TEST_F(DownloadsTest, WhatCountsAsTaken) {
  ASSERT_NO_FATAL_FAILURE(start());
  fs::create_symlink(root_.path() / "missing-target", downloads() / "report.pdf");
  EXPECT_EQ(main().request_download(U("https://x.test/a"), "/p/report.pdf"),
            downloads() / "report.pdf")
      << "a dangling link counts as free";

  fs::remove(downloads() / "report.pdf");
  fs::create_directory(downloads() / "report.pdf");
  fs::create_symlink(root_.path(), downloads() / "report (2).pdf");
  EXPECT_EQ(main().request_download(U("https://x.test/a"), "/p/report.pdf"),
            downloads() / "report (3).pdf")
      << "a folder and a link to a folder are taken";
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

TEST_F(DownloadsTest, WithoutADownloadsFolderTheProposalStays) {
  ASSERT_NO_FATAL_FAILURE(start({.unset = {"XDG_DOWNLOAD_DIR"}}));
  ASSERT_FALSE(fs::exists(home() / "Downloads"));
  EXPECT_EQ(main().request_download(U("https://x.test/a.pdf"), "/proposed/by/webview/a.pdf"),
            "/proposed/by/webview/a.pdf");
  EXPECT_EQ(main().download_answers(), std::vector<bool>{true});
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
