// The administrator install of an update, for real: the program installed
// by cmake --install into a root-owned prefix, a private system bus with
// polkitd, and the update cycle run as an unprivileged user. Its user may
// not replace the folder, so pkexec runs the installed helper; polkit says
// yes to "nobody" and no to "daemon" (see run-admin-install). Run directly
// through pkexec, the helper refuses what no grant may install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tests/plugins/updater/support.hpp"

namespace {

namespace fs = std::filesystem;
using updater_test::FeedServer;
using updater_test::read_file;
using updater_test::run;
using updater_test::snapshot;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Everything beside and inside the installed folder, by name, kind, mode and
// content.
std::map<std::string, std::string> prefix_state(const fs::path& installed) {
  return snapshot(installed.parent_path());
}

// Runs the update cycle as `user`; its output.
updater_test::RunResult cycle_as(const std::string& user, const std::string& group,
                                 const FeedServer& server, const fs::path& ca,
                                 const fs::path& installed) {
  std::string pubkey = updater_test::base64(read_file(fs::path(UPDATE_KEY_DIR) / "update.pub"));
  return run({"setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups", UPDATER_DRIVE,
              server.base() + "/desktop/{{target}}-{{arch}}/latest.json", ca.string(), pubkey,
              (installed / "quillmere").string(), PKEXEC});
}

// The private system bus can start no service of the machine's (polkitd is
// started by the harness): only the bus itself is activatable.
TEST(AdminInstall, ThePrivateSystemBusStartsNoServiceOfTheMachine) {
  ASSERT_FALSE(env("ADMIN_E2E_ROOT").empty()) << "run this test through run-admin-install";
  auto names = run({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus", "org.freedesktop.DBus.ListActivatableNames"});
  ASSERT_EQ(names.status, 0) << names.output;
  std::size_t activatable = 0;
  for (auto at = names.output.find("string \""); at != std::string::npos;
       at = names.output.find("string \"", at + 1))
    ++activatable;
  EXPECT_NE(names.output.find("\"org.freedesktop.DBus\""), std::string::npos) << names.output;
  EXPECT_EQ(activatable, 1u) << names.output;
}

TEST(AdminInstall, AnAuthorisedUpdateLandsAndARefusedOneChangesNothing) {
  const fs::path root = env("ADMIN_E2E_ROOT");
  ASSERT_FALSE(root.empty()) << "run this test through run-admin-install";
  const fs::path prefix = env("ADMIN_E2E_PREFIX");
  const fs::path installed = prefix / "lib" / "quillmere";

  // What cmake --install made: the marked folder and the polkit action that
  // names the helper in it.
  EXPECT_EQ(read_file(installed / ".quillmere-installed-files"),
            "# The program's installed folder: it holds these entries and no other.\n"
            "platform-gtk.so\nquillmere\nquillmere-install-helper\nweb-extension\n");
  std::string policy = read_file(prefix / "share" / "polkit-1" / "actions" /
                                 "com.quillmere.desktop.install-update.policy");
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                        (installed / "quillmere-install-helper").string() + "</annotate>"),
            std::string::npos)
      << policy;
  EXPECT_NE(policy.find("<allow_active>auth_admin_keep</allow_active>"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // The release: the installed program with a VERSION file, signed with the
  // end-to-end key for version 0.2.0.
  const fs::path stage = root / "stage" / "quillmere-0.2.0";
  fs::create_directories(stage);
  for (const char* name : {"quillmere", "platform-gtk.so", "quillmere-install-helper"})
    fs::copy_file(installed / name, stage / name);
  fs::copy(installed / "web-extension", stage / "web-extension", fs::copy_options::recursive);
  updater_test::write_file(stage / "VERSION", "0.2.0");
  const fs::path package = root / "quillmere-0.2.0.tar.gz";
  updater_test::must_run(
      {"tar", "-C", (root / "stage").string(), "-czf", package.string(), "quillmere-0.2.0"});
  updater_test::must_run({"minisign", "-S", "-s",
                          (fs::path(UPDATE_KEY_DIR) / "update.key").string(), "-m",
                          package.string(), "-t", "version:0.2.0"});
  const std::string signature = updater_test::base64(read_file(package.string() + ".minisig"));

  FeedServer server;
  server.route("/packages/quillmere-0.2.0.tar.gz",
               {200, read_file(package), "application/octet-stream"});
  nlohmann::json manifest = {{"version", "0.2.0"},
                             {"url", server.base() + "/packages/quillmere-0.2.0.tar.gz"},
                             {"signature", signature}};
  server.route("/desktop/linux-" + updater_test::machine() + "/latest.json",
               {200, manifest.dump()});
  const fs::path ca = root / "ca.pem";
  fs::copy_file(updater_test::Shared::get().pki().ca_cert, ca);
  fs::permissions(ca, fs::perms(0644));

  // polkit says no: the install fails and the prefix is as it was.
  const auto before = prefix_state(installed);
  auto refused = cycle_as("daemon", "daemon", server, ca, installed);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("the administrator install was not authorised"), std::string::npos)
      << refused.output;
  EXPECT_EQ(prefix_state(installed), before);

  // The helper run through pkexec by a user polkit says yes to, as a grant
  // that polkit keeps would let any program of that user do: it puts back no
  // older release, reinstalls not its own, and installs no package that
  // lacks it (a system-wide install could never be updated again).
  struct Refusal {
    const char* name;
    const char* version;
    bool with_helper;
    const char* why;
  } refusals[] = {
      {"rollback", "0.1.0", true, "version 0.1.0 is not newer than the installed version 0.1.2"},
      {"reinstall", "0.1.2", true, "version 0.1.2 is not newer than the installed version 0.1.2"},
      {"no-helper", "0.3.0", false, "the update holds no quillmere-install-helper"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const fs::path folder = root / (std::string("stage-") + r.name);
    const fs::path top = folder / "quillmere";
    fs::create_directories(top);
    for (const char* name : {"quillmere", "platform-gtk.so"})
      fs::copy_file(installed / name, top / name);
    fs::copy(installed / "web-extension", top / "web-extension", fs::copy_options::recursive);
    if (r.with_helper)
      fs::copy_file(installed / "quillmere-install-helper", top / "quillmere-install-helper");
    const fs::path refused_package = root / (std::string(r.name) + ".tar.gz");
    updater_test::must_run(
        {"tar", "-C", folder.string(), "-czf", refused_package.string(), "quillmere"});
    updater_test::must_run({"minisign", "-S", "-s",
                            (fs::path(UPDATE_KEY_DIR) / "update.key").string(), "-m",
                            refused_package.string(), "-t", std::string("version:") + r.version});
    const std::string refused_signature =
        updater_test::base64(read_file(refused_package.string() + ".minisig"));
    const auto untouched = prefix_state(installed);
    auto helper_run = run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           "/bin/sh", "-c", "exec \"$@\" < \"$0\"", refused_package.string(),
                           PKEXEC, (installed / "quillmere-install-helper").string(),
                           installed.string(), r.version, refused_signature});
    EXPECT_EQ(helper_run.status, 1) << helper_run.output;
    EXPECT_NE(helper_run.output.find(r.why), std::string::npos) << helper_run.output;
    EXPECT_EQ(prefix_state(installed), untouched);
  }

  // polkit says yes: the helper replaces the folder with the new release.
  auto authorised = cycle_as("nobody", "nogroup", server, ca, installed);
  EXPECT_EQ(authorised.status, 0) << authorised.output;
  EXPECT_NE(authorised.output.find("installed\nmain-thread tasks: 1\n"), std::string::npos)
      << authorised.output;
  EXPECT_EQ(read_file(installed / "VERSION"), "0.2.0");
  EXPECT_EQ(read_file(installed / "quillmere"), read_file(stage / "quillmere"));
  EXPECT_EQ(read_file(installed / ".quillmere-installed-files"),
            "# The program's installed folder: it holds these entries and no other.\n"
            "VERSION\nplatform-gtk.so\nquillmere\nquillmere-install-helper\nweb-extension\n");
  for (const auto& entry : fs::recursive_directory_iterator(installed)) {
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << entry.path();
    EXPECT_EQ(st.st_mode & 022, 0u) << entry.path();
  }
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // No staging folder or old tree is left beside it.
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(installed.parent_path()))
    beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"quillmere"});
}

}  // namespace
