// The generated context: configuration record, plugin settings, package
// details, embedded page, window icon and page scripts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/app_url.hpp"
#include "config/context.hpp"
#include "config/embedded.hpp"
#include "platform/url/url.hpp"

namespace quillmere::config {
namespace {

// Reads a file from the source tree as raw bytes; a missing file is a non-fatal failure and yields
// an empty vector.
std::vector<std::uint8_t> source_file(const std::string& relative) {
  std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Built once and shared by every test in this file.
const platform::GeneratedContext& context() {
  static const platform::GeneratedContext built = build_context(make_asset_table());
  return built;
}

// Decodes standard base64 and stops at the first '='. Each character adds six bits to an
// accumulator, and a byte comes out once 8 are pending: 'QQ==' gives 16 and 16, that is 12 bits,
// so one byte 0x41 with 4 bits left over, and then '=' ends the decoding.
std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) ADD_FAILURE() << "not base64: " << c;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    // At most 13 bits are pending before a byte is taken, so bits shifted past the top of the
    // 32-bit accumulator are never needed.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// --- configuration record --------------------------------------------------

TEST(ShellConfig, IdentityAppBuildAndBundle) {
  const platform::ShellConfig& c = context().config;
  EXPECT_EQ(c.product_name, "Quillmere");
  EXPECT_EQ(c.version, "0.1.2");
  EXPECT_EQ(c.identifier, "com.quillmere.desktop");

  EXPECT_TRUE(c.app.windows.empty());
  EXPECT_FALSE(c.app.security.csp.has_value());
  EXPECT_FALSE(c.app.security.dev_csp.has_value());
  EXPECT_TRUE(c.app.security.capabilities.empty());
  EXPECT_TRUE(c.app.security.headers.empty());
  EXPECT_FALSE(c.app.private_platform_api);
  EXPECT_TRUE(c.app.with_global_api);
  EXPECT_FALSE(c.app.desktop_app_id);

  EXPECT_EQ(c.build.frontend_dist, "../shell");

  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.minimum_macos_version, "10.13");
  EXPECT_EQ(c.bundle.dmg_window_size, std::make_pair(660u, 400u));
  EXPECT_EQ(c.bundle.dmg_app_position, std::make_pair(180, 170));
  EXPECT_EQ(c.bundle.dmg_applications_link_position, std::make_pair(480, 170));
  EXPECT_EQ(c.bundle.minimum_ios_version, "15.0");
  EXPECT_EQ(c.bundle.minimum_android_sdk, 24u);
  EXPECT_EQ(c.bundle.rpm_release, "1");
}

// The bundle names five files; they exist and are what their names say.
TEST(ShellConfig, BundleIconFilesExist) {
  struct Case {
    const char* path;
    std::uint32_t side;
  } pngs[] = {{"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
  // Each PNG is checked for the 8-byte signature, then for the IHDR width and height at bytes 16
  // and 20 (after the signature, the chunk length and the 'IHDR' type), read big-endian; the @2x
  // file is expected at 256, twice 128.
  for (const Case& c : pngs) {
    std::vector<std::uint8_t> file = source_file(c.path);
    ASSERT_GT(file.size(), 24u) << c.path;
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 8, signature)) << c.path;
    auto be32 = [&](std::size_t at) {
      return std::uint32_t(file[at]) << 24 | std::uint32_t(file[at + 1]) << 16 |
             std::uint32_t(file[at + 2]) << 8 | file[at + 3];
    };
    EXPECT_EQ(be32(16), c.side) << c.path;  // IHDR width
    EXPECT_EQ(be32(20), c.side) << c.path;  // IHDR height
  }
  std::vector<std::uint8_t> icns = source_file("icons/icon.icns");
  ASSERT_GT(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  // An icns file stores its total length big-endian in bytes 4 to 7, so that value must equal the
  // file size.
  EXPECT_EQ(std::uint32_t(icns[4]) << 24 | icns[5] << 16 | icns[6] << 8 | icns[7], icns.size());
  std::vector<std::uint8_t> ico = source_file("icons/icon.ico");
  ASSERT_GT(ico.size(), 6u);
  // The ICO header is three little-endian 16-bit fields in its first six bytes.
  EXPECT_EQ(ico[0] | ico[1] << 8, 0);  // reserved
  EXPECT_EQ(ico[2] | ico[3] << 8, 1);  // icon
  EXPECT_GE(ico[4] | ico[5] << 8, 1);  // pictures
}

TEST(PluginSettings, ExactlyDeepLinkAndUpdater) {
  const platform::PluginSettings& plugins = context().config.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  ASSERT_TRUE(plugins.contains("deep-link"));
  ASSERT_TRUE(plugins.contains("updater"));

  EXPECT_EQ(plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["quillmere"]}})");

  const platform::Json& updater = plugins.at("updater");
  std::vector<std::string> keys;
  // Keys are taken in the JSON object's iteration order, and the comparison pins that order as
  // endpoints, pubkey, windows.
  for (const auto& [key, value] : updater.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_EQ(updater["endpoints"][0],
            std::string(kAppUrl) + "/desktop/{{target}}-{{arch}}/latest.json");
  EXPECT_EQ(updater["windows"].dump(), R"({"installMode":"passive"})");
  EXPECT_EQ(updater["pubkey"], std::string(embedded::updater_pubkey()));
}

TEST(PluginSettings, UpdateEndpointIsOnTheAppServer) {
  std::string endpoint = context().config.plugins.at("updater")["endpoints"][0];
  // The placeholders stay literal, with double braces.
  EXPECT_NE(endpoint.find("/desktop/{{target}}-{{arch}}/latest.json"), std::string::npos);
  auto app = platform::url::parse(kAppUrl);
  ASSERT_TRUE(app);
  // "https" by default; a build against a stand-in server may use "http".
  EXPECT_TRUE(app->scheme() == "https" || app->scheme() == "http") << kAppUrl;
  EXPECT_EQ(app->href(), app->origin().serialize() + "/");  // an origin: nothing after the host
  auto parsed = platform::url::parse(endpoint);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->origin().serialize(), app->origin().serialize());
  // The parser percent-encodes the braces, so each '{' appears as %7B and each '}' as %7D in the
  // parsed path, while the raw setting keeps them literal.
  EXPECT_EQ(parsed->path(), "/desktop/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/latest.json");
}

// The key is a minisign public-key file: a 56-character comment ending with
// the key id, and a 56-character key line of "Ed", that id (little-endian)
// and the 32-byte Ed25519 key.
TEST(PluginSettings, PubkeyIsATwoLinePublicKeyFile) {
  std::string pubkey = context().config.plugins.at("updater")["pubkey"];
  // 152 base64 characters decode to 152 / 4 × 3 = 114 bytes: a 56-byte comment line, a newline at
  // 56, a 56-byte key line starting at 57, and a newline at 113.
  ASSERT_EQ(pubkey.size(), 152u);
  std::string file = base64_decode(pubkey);
  ASSERT_EQ(file.size(), 114u);
  ASSERT_EQ(file[56], '\n');
  ASSERT_EQ(file[113], '\n');
  std::string comment = file.substr(0, 56);
  std::string key_line = file.substr(57, 56);
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;

  // The 56-character key line decodes to 42 bytes: 2 bytes of 'Ed', an 8-byte key id at bytes 2 to
  // 9, and the 32-byte key.
  std::string key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  std::string id_hex;
  // The id is stored little-endian, so reading bytes 9 down to 2 as upper-case hex gives the
  // 16-digit form that the comment line must end with.
  for (int i = 9; i >= 2; --i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(key[i]));
    id_hex += hex;
  }
  EXPECT_TRUE(comment.ends_with(id_hex)) << comment << " / " << id_hex;

  // The committed file is what the program carries.
  std::vector<std::uint8_t> committed = source_file("config/updater.pub");
  EXPECT_EQ(std::string(committed.begin(), committed.end()), file);
}

// minisign reads the carried key: a package signed with a throwaway key is
// refused by it, naming the carried key's id.
TEST(PluginSettings, PubkeyIsReadByMinisign) {
#ifndef MINISIGN_EXECUTABLE
  GTEST_SKIP() << "minisign was not found when the build was configured";
#else
  namespace fs = std::filesystem;
  // A per-process temporary directory, cleared first so that leftovers from an earlier run cannot
  // affect the result.
  fs::path dir = fs::temp_directory_path() / ("config_test_minisign_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string file = base64_decode(std::string(context().config.plugins.at("updater")["pubkey"]));
  std::ofstream(dir / "shipped.pub", std::ios::binary) << file;
  std::ofstream(dir / "package") << "package\n";
  // Runs minisign in that directory with stderr merged into the captured output, returning the
  // status from pclose, or -1 when the pipe could not be opened.
  auto run = [&](const std::string& args) {
    std::string command = "cd '" + dir.string() + "' && " MINISIGN_EXECUTABLE " " + args + " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
    int status = pipe ? pclose(pipe) : -1;
    return std::make_pair(status, output);
  };
  // Generates a throwaway key pair and signs the package with it; the throwaway public key must
  // verify that signature, as a control for the refusal that follows.
  ASSERT_EQ(run("-G -W -p throwaway.pub -s throwaway.key").first, 0);
  ASSERT_EQ(run("-S -s throwaway.key -m package").first, 0);
  EXPECT_EQ(run("-V -p throwaway.pub -m package").first, 0);
  auto [status, output] = run("-V -p shipped.pub -m package");
  EXPECT_NE(status, 0);
  // The carried key's id is the last 16 characters of its 56-character comment line, starting at
  // offset 40.
  std::string id = file.substr(56 - 16, 16);
  EXPECT_NE(output.find("key id in the public key is " + id), std::string::npos) << output;
  fs::remove_all(dir);
#endif
}

// --- package details --------------------------------------------------------

TEST(PackageDetails, Values) {
  const platform::PackageDetails& p = context().package;
  EXPECT_EQ(p.name, "Quillmere");
  EXPECT_EQ(p.version.to_string(), "0.1.2");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 1u);
  EXPECT_EQ(p.version.patch, 2u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(p.authors, "Quillmere");
  EXPECT_FALSE(p.description.empty());
  EXPECT_EQ(p.description.find('\n'), std::string::npos);
  EXPECT_EQ(p.package_name, "quillmere-desktop");
}

TEST(GeneratedContext, IconsAndScriptsPresent) {
  const platform::GeneratedContext& c = context();
  EXPECT_FALSE(c.app_icon.has_value());
  ASSERT_TRUE(c.default_window_icon.has_value());
  ASSERT_TRUE(c.global_api_scripts.has_value());
  // Eight page scripts, matching the eight script sources tested below.
  EXPECT_EQ(c.global_api_scripts->size(), 8u);
}

// --- embedded page ------------------------------------------------------------

TEST(EmbeddedAssets, GetByExactPath) {
  std::vector<std::uint8_t> page = source_file("shell/index.html");
  ASSERT_EQ(page.size(), 422u);
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 12);
  EXPECT_EQ(page.back(), '\n');

  const platform::Assets& assets = context().assets;
  EXPECT_EQ(assets.get("/index.html"), page);
  // Lookup is by exact key only: a missing leading slash, different case, a trailing slash,
  // another extension, a doubled slash or a query all miss.
  for (const char* other : {"index.html", "/", "", "/INDEX.HTML", "/index.html/", "/index.htm",
                            "//index.html", "/index.html?x"}) {
    EXPECT_FALSE(assets.get(other).has_value()) << other;
  }

  auto all = assets.iterate();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "/index.html");
  EXPECT_EQ(all[0].second, page);

  for (const char* path : {"/index.html", "/", "/other.html"}) {
    EXPECT_TRUE(assets.csp_hashes(path).empty()) << path;
  }
  EXPECT_TRUE(assets.table().global_hashes.empty());
  EXPECT_TRUE(assets.table().page_hashes.empty());
}

TEST(EmbeddedAssets, PageShape) {
  std::vector<std::uint8_t> bytes = source_file("shell/index.html");
  std::string page(bytes.begin(), bytes.end());
  std::vector<std::string> lines;
  // The page ends with a newline, so the last find lands on the final byte and the loop stops with
  // exactly 12 lines and no empty trailing one.
  for (std::size_t start = 0; start < page.size();) {
    std::size_t end = page.find('\n', start);
    lines.push_back(page.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "<!doctype html>");
  EXPECT_EQ(lines[1], "<html lang=\"nl\">");
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Quillmere</title>"), std::string::npos);
  for (const char* declaration :
       {"margin: 0", "height: 100vh", "display: grid", "place-items: center",
        "font-family: system-ui, sans-serif", "background: #fffaf0", "color: #2b2340"}) {
    EXPECT_NE(page.find(declaration), std::string::npos) << declaration;
  }
  // The tenth line must be a single HTML comment; its text is left free.
  EXPECT_TRUE(lines[9].starts_with("<!-- ") && lines[9].ends_with(" -->"));
  EXPECT_EQ(lines[10], "<body><p>Quillmere</p></body>");
  EXPECT_EQ(lines[11], "</html>");
}

// One Brotli stream: a 22-bit window, then one final meta-block that holds
// the data.
TEST(EmbeddedAssets, BrotliStreamForm) {
  // The table stores the page compressed, and this checks the raw stream, while assets.get() above
  // returns the decoded bytes.
  std::span<const std::uint8_t> stream = make_asset_table().assets.at("/index.html");
  ASSERT_GE(stream.size(), 2u);
  const std::uint8_t first = stream[0];
  // WBITS: a 1 bit, then 3 bits n with WBITS = 17 + n.
  ASSERT_EQ(first & 1, 1);
  // Bits 1 to 3 hold n, and a 22-bit window means n is 5, so the low nibble of the first byte is 1
  // + 5 × 2 = 11.
  EXPECT_EQ(17 + ((first >> 1) & 7), 22);
  EXPECT_EQ((first >> 4) & 1, 1) << "ISLAST";
  EXPECT_EQ((first >> 5) & 1, 0) << "ISLASTEMPTY";
  EXPECT_LT(stream.size(), 422u);

  auto decoded = platform::brotli_decompress(stream);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 422u);
  // A cut stream is not a stream.
  EXPECT_FALSE(platform::brotli_decompress(stream.first(stream.size() - 1)).has_value());
}

// --- window icon ------------------------------------------------------------------

TEST(DefaultWindowIcon, ThirtyTwoSquareRgba) {
  const platform::Icon& icon = *context().default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The pixels are RGBA, four bytes each in rows of 32: the alpha of (31, 31) sits at (31 × 32 +
  // 31) × 4 + 3 = 4095, the last byte.
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  // The corners must be transparent; the centre and points 4 or 5 pixels in from each edge must be
  // opaque.
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
    EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{16, 16}, {4, 16}, {16, 4}, {27, 16}, {16, 27}}) {
    EXPECT_EQ(alpha(x, y), 255) << x << "," << y;
  }
  // Not one flat colour: the mark stands out from the body.
  std::vector<std::uint32_t> colours;
  // Each opaque pixel is packed as 0xRRGGBB; after sort and unique, more than two distinct values
  // must remain.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    if (icon.rgba[i + 3] == 255)
      colours.push_back(icon.rgba[i] << 16 | icon.rgba[i + 1] << 8 | icon.rgba[i + 2]);
  }
  std::sort(colours.begin(), colours.end());
  colours.erase(std::unique(colours.begin(), colours.end()), colours.end());
  EXPECT_GT(colours.size(), 2u);
}

// --- page scripts -------------------------------------------------------------------

TEST(GlobalApiScripts, EightOneLineTextsCoreFirst) {
  const std::vector<std::string>& scripts = *context().global_api_scripts;
  ASSERT_EQ(scripts.size(), 8u);
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const std::string& s = scripts[i];
    ASSERT_FALSE(s.empty()) << i;
    EXPECT_EQ(s.back(), '\n') << i;
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1) << i;
    EXPECT_EQ(s.find('\r'), std::string::npos) << i;
  }
  // Only the first creates the global object; each other one adds its
  // property, in table order, and needs the object to exist.
  EXPECT_NE(scripts[0].find("defineProperty(window,\"__SHELL__\""), std::string::npos);
  const char* properties[] = {"deepLink", "dialog",  "notification", "opener",
                              "process",  "updater", "windowState"};
  // scripts[i] pairs with properties[i - 1]: index 1 is deepLink and index 4 is opener, which is
  // why the click-rule checks below read scripts[4].
  for (std::size_t i = 1; i < 8; ++i) {
    const std::string& s = scripts[i];
    EXPECT_EQ(s.find("defineProperty(window"), std::string::npos) << i;
    // Each later script reads window.__SHELL__ and guards against its absence, so it depends on
    // the core script having run first.
    EXPECT_NE(s.find("var shell=window.__SHELL__;if(!shell||"), std::string::npos) << i;
    EXPECT_NE(s.find("defineProperty(shell,\"" + std::string(properties[i - 1]) + "\""),
              std::string::npos)
        << i;
  }
  // The opener's text carries the link-click rule.
  EXPECT_NE(scripts[4].find("addEventListener(\"click\""), std::string::npos);
  EXPECT_NE(scripts[4].find("\"plugin:opener|open_url\""), std::string::npos);
}

// The build joins the sources without touching their strings: every
// double-quoted string of a source's code lines appears in its text.
TEST(GlobalApiScripts, JoinedFromTheSources) {
  const std::vector<std::string>& scripts = *context().global_api_scripts;
  const char* sources[] = {"core",   "deep-link", "dialog",  "notification",
                           "opener", "process",   "updater", "window-state"};
  for (std::size_t i = 0; i < 8; ++i) {
    std::vector<std::uint8_t> bytes =
        source_file("config/scripts/" + std::string(sources[i]) + ".js");
    std::string source(bytes.begin(), bytes.end());
    // The joined text is shorter than its source, yet each literal found below must appear in it
    // unchanged.
    EXPECT_LT(scripts[i].size(), source.size()) << sources[i];
    int literals = 0;
    std::size_t start = 0;
    while (start < source.size()) {
      std::size_t end = source.find('\n', start);
      std::string line = source.substr(start, end - start);
      // A last line without a newline ends the loop by moving start to the end of the source.
      start = end == std::string::npos ? source.size() : end + 1;
      // Blank lines and lines whose first non-space characters are '//' are skipped; a comment
      // that follows code on the same line is still scanned.
      std::size_t code = line.find_first_not_of(' ');
      if (code == std::string::npos || line.compare(code, 2, "//") == 0) continue;
      // Quotes are paired left to right on each line, and each literal includes both of its
      // quotes: the line x = "a" + "b" yields "a" and "b". A quote left unpaired on a line fails
      // the test.
      for (std::size_t at = line.find('"'); at != std::string::npos;) {
        std::size_t close = line.find('"', at + 1);
        ASSERT_NE(close, std::string::npos) << line;
        std::string literal = line.substr(at, close - at + 1);
        EXPECT_NE(scripts[i].find(literal), std::string::npos) << sources[i] << ": " << literal;
        ++literals;
        at = line.find('"', close + 1);
      }
    }
    // Each source must have more than three literals, so a source that lost its strings cannot
    // pass by leaving none to check.
    EXPECT_GT(literals, 3) << sources[i];
  }
}

}  // namespace
}  // namespace quillmere::config
