// Downloading, verifying and installing: packages signed by the minisign
// tool with throwaway keys, served over HTTPS on 127.0.0.1 and installed
// into a folder in a temporary directory.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <sstream>
#include <tuple>

#include "platform/plugins/update/manifest.hpp"
#include "platform/plugins/update/minisign.hpp"
#include "platform/plugins/updater.hpp"
#include "support.hpp"

namespace platform::plugins {
namespace {

using updater_test::base64;
using updater_test::FeedServer;
using updater_test::make_package;
using updater_test::Shared;
using updater_test::snapshot;
using updater_test::TempDir;
namespace fs = std::filesystem;

// The feed server serves the package under this path, and update() builds its download URL from
// it.
const std::string kPackagePath = "/packages/quillmere-0.3.0.tar.gz";

const std::string& new_package() {
  // The package is built once as a function-local static, so every case signs and serves the same
  // bytes. It has data/readme.txt but no data/old.txt, which installed_new uses to tell the new
  // tree from the old one.
  static const std::string package = make_package({
      {"Quillmere/", 'd', "", 0755},
      {"Quillmere/quillmere", 'f', "#!new\n", 0755},
      {"Quillmere/platform-gtk.so", 'f', "module", 0644},
      {"Quillmere/web-extension/platform-gtk-page.so", 'f', "page", 0644},
      {"Quillmere/data/readme.txt", 'f', "new readme\n", 0644},
  });
  return package;
}

// A temporary installed folder root/install/app with the running executable
// inside, and an updater that installs there.
struct Sandbox {
  TempDir temp;
  // The folder sits below root/install, so an install has a parent folder to stage beside;
  // installed_new counts that parent's entries.
  fs::path folder = temp.path() / "root" / "install" / "app";
  FeedServer server;
  // The endpoints start empty and the constructor fills them in. The trusted key is the shared
  // test key's public key, which the cases may replace.
  UpdaterSettings settings{{}, Shared::get().key().pubkey, ""};
  UpdaterOptions options;

  Sandbox() {
    fs::create_directories(folder / "data");
    for (const auto& dir : {temp.path() / "root", folder.parent_path(), folder, folder / "data"})
      fs::permissions(dir, fs::perms(0755));
    updater_test::write_file(folder / "quillmere", "#!old\n", 0755);
    updater_test::write_file(folder / "data" / "old.txt", "old\n", 0644);
    updater_test::write_file(folder / "platform-gtk.so", "old module", 0644);
    fs::create_directories(folder / "web-extension");
    updater_test::write_file(folder / "web-extension" / "platform-gtk-page.so", "old page", 0644);
    // Marking happens after every file is written; a file added after marking makes the folder a
    // shared one, which the program folder test refuses.
    updater_test::mark_installed(folder);
    // The tests serve /desktop/linux-<machine>/latest.json, so the updater fills {{target}} with
    // linux and {{arch}} with the machine name.
    settings.endpoints = {server.base() + "/desktop/{{target}}-{{arch}}/latest.json"};
    // Only the test CA is trusted for the local HTTPS server.
    options.ca_file = Shared::get().pki().ca_cert;
    // The running executable locates the installed folder, which is its parent.
    options.executable = folder / "quillmere";
  }
  // The default running version 0.1.2 matches update()'s current_version and the expected
  // User-Agent quillmere-updater/0.1.2.
  Updater updater(const std::string& running = "0.1.2") const {
    return Updater(settings, options, updater_test::program_package(running));
  }
  // Builds an Update pointing at the local package, with raw_json holding only the version.
  // OnlyGoodSignaturesInstall replaces raw_json to carry the manifest's unstripped version.
  Update update(const std::string& signature, const std::string& version = "0.3.0") const {
    Update u;
    u.version = version;
    u.current_version = "0.1.2";
    u.download_url = server.base() + kPackagePath;
    u.signature = signature;
    u.raw_json = Json{{"version", version}};
    return u;
  }
  bool installed_new() const {
    // A successful install means four things: the new executable is in place, old.txt is gone (the
    // folder was replaced, not merged), the folder has 0755 permissions, and the parent holds a
    // single entry, so no staging or backup folder was left beside it.
    return updater_test::read_file(folder / "quillmere") == "#!new\n" &&
           !fs::exists(folder / "data" / "old.txt") &&
           (fs::status(folder).permissions() & fs::perms::all) == fs::perms(0755) &&
           std::vector<fs::path>(fs::directory_iterator(folder.parent_path()), {}).size() == 1;
  }
};

// The signature text with line `index` (0-based) of the decoded file changed.
std::string edit_signature_line(const std::string& signature, int index,
                                const std::function<std::string(std::string)>& edit) {
  // Decoded base64 is never longer than its text, so the text's length is enough buffer; length
  // receives the decoded byte count.
  std::vector<unsigned char> raw(signature.size());
  std::size_t length = 0;
  sodium_base642bin(raw.data(), raw.size(), signature.data(), signature.size(), nullptr, &length,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  std::string text(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length));
  std::vector<std::string> lines;
  std::stringstream in(text);
  // getline drops each newline and the rejoin below adds one after every line. A signature whose
  // last line ends in a newline therefore comes back unchanged except for the edited line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The index must fall within the decoded lines. The cases use 1 for the signature line, 2 for
  // the trusted comment and 3 for the global signature.
  lines[static_cast<std::size_t>(index)] = edit(lines[static_cast<std::size_t>(index)]);
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return base64(out);
}

// Uses the same decoding as edit_signature_line. The cases use it to reach the decoded signature
// text and the raw bytes of one line.
std::string decode_b64(const std::string& text) {
  std::vector<unsigned char> raw(text.size());
  std::size_t length = 0;
  sodium_base642bin(raw.data(), raw.size(), text.data(), text.size(), nullptr, &length, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
  return std::string(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length));
}

// The defaults describe a good prehashed signature by the shared key over an unchanged package, so
// each case lists only what it varies.
struct SignatureCase {
  const char* name;
  const char* why = "";           // part of the error message when refused
  bool legacy = false;            // "Ed" over the package, else "ED" over its digest
  bool install = false;           // expected outcome
  std::string trusted_comment{};  // empty: minisign's usual one
  std::string manifest_version = "0.3.0";
  bool other_key = false;       // signed with the other key
  bool change_package = false;  // a byte changed after signing
  std::string pubkey{};         // non-empty: configured instead of the signing key
  std::function<std::string(std::string)> mangle{};  // applied to the signature text
};

// Each case runs in a fresh Sandbox. Accepted cases must leave the new tree installed. Refused
// ones must name why and leave the whole temporary tree as it was.
TEST(UpdaterSignature, OnlyGoodSignaturesInstall) {
  ASSERT_GE(sodium_init(), 0);
  // In the accepted cases, leading v's are ignored on both sides ("vv0.3.0" against
  // "version:0.3.0"). Only the first version: field counts, and a field that merely contains
  // version: is ignored. A differing pre-release or build part refuses.
  const std::vector<SignatureCase> cases = {
      {.name = "prehashed", .install = true},
      {.name = "legacy", .legacy = true, .install = true},
      {.name = "prehashed, signed version",
       .install = true,
       .trusted_comment = "timestamp:1\tversion:0.3.0\tfile:x"},
      {.name = "legacy, signed version",
       .legacy = true,
       .install = true,
       .trusted_comment = "version:0.3.0"},
      {.name = "signed version with a v", .install = true, .trusted_comment = "version:v0.3.0"},
      {.name = "manifest version with a v",
       .install = true,
       .trusted_comment = "version:0.3.0",
       .manifest_version = "vv0.3.0"},
      {.name = "first version field counts",
       .install = true,
       .trusted_comment = "version:0.3.0\tversion:9.9.9"},
      {.name = "a field that only contains version:",
       .install = true,
       .trusted_comment = "app-version:9.9.9"},
      {.name = "another signed version",
       .why = "signed for version 0.3.1",
       .trusted_comment = "version:0.3.1"},
      {.name = "another signed version, legacy",
       .why = "signed for version 0.2.9",
       .legacy = true,
       .trusted_comment = "timestamp:1\tversion:0.2.9"},
      {.name = "signed pre-release differs",
       .why = "signed for version 0.3.0-rc.1",
       .trusted_comment = "version:0.3.0-rc.1"},
      {.name = "signed build differs",
       .why = "signed for version 0.3.0+other",
       .trusted_comment = "version:0.3.0+other",
       .manifest_version = "0.3.0+mine"},
      {.name = "signed version not semantic",
       .why = "signed for version latest",
       .trusted_comment = "version:latest"},
      {.name = "another key", .why = "another key", .other_key = true},
      {.name = "another key, legacy", .why = "another key", .legacy = true, .other_key = true},
      {.name = "package changed after signing",
       .why = "does not match the package",
       .change_package = true},
      {.name = "package changed after signing, legacy",
       .why = "does not match the package",
       .legacy = true,
       .change_package = true},
      {.name = "configured key is another",
       .why = "another key",
       .pubkey = Shared::get().other_key().pubkey},
      {.name = "malformed key",
       .why = "public key is not a minisign",
       .pubkey = base64("untrusted comment: k\nnot a key\n")},
      {.name = "key not base64", .why = "public key is not base64", .pubkey = "%%%"},
      {.name = "key of the wrong length",
       .why = "public key is not a minisign",
       .pubkey = base64("untrusted comment: k\n" + base64("Ed" + std::string(38, 'k')) + "\n")},
      {.name = "signature not base64",
       .why = "signature is not base64",
       .mangle = [](std::string) { return std::string("not base64!"); }},
      {.name = "signature of three lines",
       .why = "signature is not a minisign signature",
       .mangle =
           [](std::string s) {
             // rfind starts at size-2 to skip the final newline and finds the one ending the third
             // line, so the substring keeps exactly three lines, each with its newline.
             std::string text = decode_b64(s);
             return base64(text.substr(0, text.rfind('\n', text.size() - 2) + 1));
           }},
      {.name = "unknown signature tag",
       .why = "not a minisign Ed25519 signature",
       .mangle =
           [](std::string s) {
             // The second byte of the decoded signature line is the tag letter, D for prehashed or
             // d for legacy per SignatureCase::legacy. Setting it to 'x' makes it neither.
             return edit_signature_line(s, 1, [](std::string line) {
               std::string raw = decode_b64(line);
               raw[1] = 'x';
               return base64(raw);
             });
           }},
      {.name = "legacy tag on a prehashed signature",
       .why = "does not match the package",
       .mangle =
           [](std::string s) {
             // Switching a prehashed signature's tag to legacy makes the verifier check it against
             // the whole package instead of its digest. It then fails as a mismatch, not as an
             // unknown tag.
             return edit_signature_line(s, 1, [](std::string line) {
               std::string raw = decode_b64(line);
               raw[1] = 'd';
               return base64(raw);
             });
           }},
      {.name = "trusted comment changed",
       .why = "trusted comment is not signed",
       .trusted_comment = "timestamp:1",
       .mangle =
           [](std::string s) {
             // The trusted comment is replaced after signing, so the global signature no longer
             // covers it.
             return edit_signature_line(
                 s, 2, [](std::string) { return std::string("trusted comment: timestamp:2"); });
           }},
      {.name = "global signature damaged",
       .why = "trusted comment is not signed",
       .legacy = true,
       .mangle =
           [](std::string s) {
             // Flipping one bit in the global signature's first byte leaves the trusted comment
             // intact, yet it is still reported as unsigned.
             return edit_signature_line(s, 3, [](std::string line) {
               std::string raw = decode_b64(line);
               raw[0] = static_cast<char>(raw[0] ^ 1);
               return base64(raw);
             });
           }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox setup;
    // other_key changes only the signing key. The configured key stays the shared one unless
    // pubkey overrides it.
    const auto& key = c.other_key ? Shared::get().other_key() : Shared::get().key();
    std::string signature =
        c.trusted_comment.empty()
            ? Shared::get().sign(new_package(), key, c.legacy)
            : Shared::get().sign(new_package(), key, c.legacy, c.trusted_comment);
    // mangle runs after signing, so it damages an otherwise valid signature.
    if (c.mangle) signature = c.mangle(signature);
    if (!c.pubkey.empty()) setup.settings.pubkey = c.pubkey;
    std::string served = new_package();
    // One bit of the middle byte flips after signing, so the signature still covers the original
    // bytes.
    if (c.change_package) served[served.size() / 2] ^= 0x20;
    setup.server.route(kPackagePath, {200, served, "application/octet-stream"});

    // update.version gets the stripped form, e.g. 0.3.0 for "vv0.3.0", while raw_json keeps
    // manifest_version exactly as the manifest wrote it.
    Update update = setup.update(signature, std::string(update::strip_v(c.manifest_version)));
    update.raw_json = Json{{"version", c.manifest_version}};
    // The whole temporary tree is snapshotted so that a refused install can be shown to have
    // written, staged and removed nothing.
    auto before = snapshot(setup.temp.path());
    auto result = setup.updater().download_and_install(update);
    if (c.install) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_TRUE(setup.installed_new());
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message.find(c.why), std::string::npos) << result.error().message;
      EXPECT_EQ(snapshot(setup.temp.path()), before);
    }
    auto seen = setup.server.seen();
    // Every case, even one with a malformed key or signature, makes exactly one request, the
    // download. Those faults are therefore reported only after the package has been fetched.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.at("Accept"), "application/octet-stream");
    // The User-Agent carries the running version given to updater().
    EXPECT_EQ(seen[0].headers.at("User-Agent"), "quillmere-updater/0.1.2");
  }
}

// check() reads the feed at the URL expanded from the endpoint template and picks the
// linux-<arch>-app platform entry. The Update it returns, with v0.3.0 reported as 0.3.0, then
// installs.
TEST(UpdaterSignature, CheckThenInstall) {
  Sandbox setup;
  std::string signature =
      Shared::get().sign(new_package(), Shared::get().key(), false, "version:0.3.0");
  setup.server.route(kPackagePath, {200, new_package(), "application/octet-stream"});
  const std::string arch = updater_test::machine();
  Json manifest = {{"version", "v0.3.0"}, {"notes", "New"}};
  // Each platform entry is keyed by target, arch and an "-app" suffix.
  manifest["platforms"]["linux-" + arch + "-app"] =
      Json{{"url", setup.server.base() + kPackagePath}, {"signature", signature}};
  setup.server.route("/desktop/linux-" + arch + "/latest.json", {200, manifest.dump()});
  auto updater = setup.updater();
  auto found = updater.check();
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->version, "0.3.0");
  auto installed = updater.download_and_install(**found);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(setup.installed_new());
  // Now running 0.3.0, the same feed offers nothing.
  auto again = setup.updater("0.3.0").check();
  // When the feed is not newer, check still succeeds but with an empty optional.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

TEST(UpdaterSignature, RefusedDownloadsInstallNothing) {
  struct Case {
    const char* name;
    const char* why;
    FeedServer::Reply reply;
    // The default bound is 512 × 1024 × 1024 = 536870912 bytes, far above the package size.
    std::size_t max_bytes = 512u * 1024 * 1024;
    std::string version = "0.3.0";
  };
  // Adding 4096 zero bytes to the package always exceeds the 1024-byte bound in the two bound
  // cases.
  const std::string big = new_package() + std::string(4096, '\0');
  // The fourth reply field set to true is used both with and without a length in the bound cases;
  // both must stop at 1024 bytes. The versions 0.1.2 (equal to the running one) and 0.0.9 are both
  // not newer.
  const std::vector<Case> cases = {
      {"not found", "status 404", {404, "", "text/plain"}},
      {"over the bound", "larger than 1024 bytes", {200, big, "application/octet-stream"}, 1024},
      {"over the bound without a length",
       "larger than 1024 bytes",
       {200, big, "application/octet-stream", true},
       1024},
      {"not newer",
       "not newer",
       {200, new_package(), "application/octet-stream"},
       512u * 1024 * 1024,
       "0.1.2"},
      {"older",
       "not newer",
       {200, new_package(), "application/octet-stream"},
       512u * 1024 * 1024,
       "0.0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox setup;
    setup.options.max_package_bytes = c.max_bytes;
    setup.server.route(kPackagePath, c.reply);
    // Even the 404 case gets a good signature over its body, so only the case's own fault can
    // cause the refusal.
    std::string signature = Shared::get().sign(c.reply.body, Shared::get().key(), false);
    auto before = snapshot(setup.temp.path());
    auto result = setup.updater().download_and_install(setup.update(signature, c.version));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(c.why), std::string::npos) << result.error().message;
    EXPECT_EQ(snapshot(setup.temp.path()), before);
  }
  // At the bound exactly, the package is read and installed.
  Sandbox setup;
  // A bound equal to the package size must accept it, even without a length to check in advance.
  setup.options.max_package_bytes = new_package().size();
  setup.server.route(kPackagePath, {200, new_package(), "application/octet-stream", true});
  auto result = setup.updater().download_and_install(
      setup.update(Shared::get().sign(new_package(), Shared::get().key(), true)));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(setup.installed_new());
}

TEST(UpdaterSignature, SignedVersionField) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"timestamp:1\tfile:x", "0.3.0", true},
      {"", "0.3.0", true},
      {"version:0.3.0", "0.3.0", true},
      {"version:vv0.3.0+b.1", "v0.3.0+b.1", true},
      {"version:0.3.0", "0.3.0+b", false},
      {"version:0.3", "0.3", true},
      {"version:0.3", "v0.3", false},
      {"version:", "0.3.0", false},
      {"file:x\tversion:1.0.0-alpha", "1.0.0-alpha", true},
      {"file:x\tversion:1.0.0-alpha", "1.0.0-alpha.1", false},
  };
  // check_signed_version takes the trusted comment and the manifest version. Absent or empty
  // comments pass, while an empty version: field fails. Build and pre-release parts must match
  // exactly. "0.3" passes against "0.3" but fails against "v0.3", while "vv0.3.0+b.1" passes
  // against "v0.3.0+b.1".
  for (const auto& [comment, version, ok] : cases)
    EXPECT_EQ(bool(update::check_signed_version(comment, version)), ok)
        << comment << " / " << version;
}

// An update replaces only the program's own installed folder: run from a
// build tree or from a folder shared with other files, nothing is installed
// (nothing is even downloaded) and the folder stays as it was.
TEST(UpdaterSignature, OnlyTheInstalledFolderIsReplaced) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"a build tree (no marker)",
       [](const fs::path& f) {
         fs::remove(f / ".quillmere-installed-files");
         fs::create_directory(f / "CMakeFiles");
         updater_test::write_file(f / "Makefile", "all:\n");
       }},
      {"a shared folder",
       [](const fs::path& f) { updater_test::write_file(f / "thesis.odt", "the user's work"); }},
      {"a folder named like a macOS bundle",
       [](const fs::path& f) {
         fs::remove(f / ".quillmere-installed-files");
         fs::create_directories(f / "Contents" / "MacOS");
         // Without a marker, and with the executable copied into Contents/MacOS, the checked
         // folder becomes that subfolder; it has no marker either.
         fs::copy_file(f / "quillmere", f / "Contents" / "MacOS" / "quillmere");
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Sandbox setup;
    change(setup.folder);
    // Only the bundle case creates Contents, so only it moves the executable.
    if (fs::exists(setup.folder / "Contents"))
      setup.options.executable = setup.folder / "Contents" / "MacOS" / "quillmere";
    setup.server.route(kPackagePath, {200, new_package(), "application/octet-stream"});
    auto before = snapshot(setup.temp.path());
    auto result = setup.updater().download_and_install(
        setup.update(Shared::get().sign(new_package(), Shared::get().key(), false)));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("is not the program's installed folder"),
              std::string::npos)
        << result.error().message;
    EXPECT_EQ(snapshot(setup.temp.path()), before);
    // The folder check comes before any request, so a refused folder is never downloaded into.
    EXPECT_TRUE(setup.server.seen().empty());
  }
}

// The next check removes the staging folders an interrupted install left
// beside the installed folder, and only beside an installed folder.
TEST(UpdaterSignature, StaleStagingGoesAtTheNextCheck) {
  // The same stale staging folder is planted with and without the marker; check removes it only
  // beside a marked folder.
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "installed folder" : "unmarked folder");
    Sandbox setup;
    if (!marked) fs::remove(setup.folder / ".quillmere-installed-files");
    // The staging folder is hidden and named after the installed folder "app" with an .update-
    // suffix, and sits in the same parent.
    fs::path stale = setup.folder.parent_path() / ".app.update-q1W2e3";
    fs::create_directories(stale / "lib");
    updater_test::write_file(stale / "lib" / "big.so", std::string(4096, 'x'));
    // A 204 reply with no body means no update, yet the cleanup must still have happened.
    setup.server.route("/desktop/linux-" + updater_test::machine() + "/latest.json", {204});
    auto found = setup.updater().check();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_FALSE(found->has_value());
    // The stale folder survives exactly when the folder is unmarked.
    EXPECT_EQ(fs::exists(stale), !marked);
  }
}

// A user who may not replace the installed folder gets pkexec running the
// install helper from that folder, with the folder, the version and the
// signature, and the package on its standard input; a refused authorisation
// fails the install and changes nothing.
TEST(UpdaterSignature, AFolderThisUserMayNotReplaceGoesThroughPkexec) {
  // setpriv needs root to run the updater as nobody.
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  Sandbox setup;
  // The temporary root is opened to others so nobody can reach the folder, the CA copy and the
  // fake pkexec.
  fs::permissions(setup.temp.path(), fs::perms(0755));
  fs::path record = setup.temp.path() / "record";
  fs::create_directory(record);
  // The record folder is world-writable so the fake pkexec, running as nobody, can write into it.
  fs::permissions(record, fs::perms(0777));
  fs::path pkexec = setup.temp.path() / "pkexec";
  // The fake pkexec records each argument on its own line and copies its standard input. It then
  // prints the refusal text and exits with 127.
  updater_test::write_file(pkexec,
                           "#!/bin/sh\n"
                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                               (record / "args").string() + "\ncat > " +
                               (record / "input").string() + "\necho 'Not authorized.'\nexit 127\n",
                           0755);
  fs::path ca = setup.temp.path() / "ca.pem";
  fs::copy_file(Shared::get().pki().ca_cert, ca);
  // The copied CA gets 0644 so the process running as nobody can read it.
  fs::permissions(ca, fs::perms(0644));
  std::string signature =
      Shared::get().sign(new_package(), Shared::get().key(), false, "version:0.3.0");
  setup.server.route(kPackagePath, {200, new_package(), "application/octet-stream"});
  // This manifest puts url and signature at the top level instead of under platforms.
  Json manifest = {
      {"version", "v0.3.0"}, {"url", setup.server.base() + kPackagePath}, {"signature", signature}};
  setup.server.route("/desktop/linux-" + updater_test::machine() + "/latest.json",
                     {200, manifest.dump()});

  auto before = snapshot(setup.folder.parent_path());
  // setpriv drops to nobody:nogroup and clears supplementary groups, so the installed folder's
  // parent, created by root, cannot be replaced directly. The driver gets the endpoint, CA, key,
  // executable and pkexec path.
  auto run = updater_test::run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                UPDATER_DRIVE, setup.settings.endpoints[0], ca.string(),
                                setup.settings.pubkey, setup.options.executable->string(),
                                pkexec.string()});
  // The driver exits with 1 and reports pkexec's own output after the refusal text.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.output.find("the administrator install was not authorised: Not authorized."),
            std::string::npos)
      << run.output;
  // The helper runs from inside the installed folder. It receives the folder, the manifest version
  // exactly as published (v0.3.0) and the signature, one per line.
  EXPECT_EQ(updater_test::read_file(record / "args"),
            (setup.folder / "quillmere-install-helper").string() + "\n" + setup.folder.string() +
                "\nv0.3.0\n" + signature + "\n");
  // The package reaches the helper byte for byte on its standard input.
  EXPECT_EQ(updater_test::read_file(record / "input"), new_package());
  // The refused authorisation leaves the parent folder unchanged, with no staging folder left
  // behind.
  EXPECT_EQ(snapshot(setup.folder.parent_path()), before);
}

}  // namespace
}  // namespace platform::plugins
