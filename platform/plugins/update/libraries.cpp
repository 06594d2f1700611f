#include "platform/plugins/update/libraries.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <string>

namespace platform::plugins::update {
namespace {

// The libraries loaded here, also named in the executable for package tools,
// which see only linked libraries otherwise: an ELF note in the dlopen
// metadata format (owner "FDO", type 0x407c0c0a, a JSON list of features
// and their sonames) in the section .note.dlopen.
constexpr char kDlopenNoteJson[] =
    R"([{"feature":"update","description":"Fetching, checking and unpacking signed updates",)"
    R"("priority":"required","soname":[")" QUILLMERE_CURL_SONAME R"(",")" QUILLMERE_ARCHIVE_SONAME
    R"(",")" QUILLMERE_SODIUM_SONAME R"("]},)"
    R"({"feature":"idna","description":"Unicode host names in addresses",)"
    R"("priority":"required","soname":[")" QUILLMERE_ICU_SONAME R"("]}])";
struct DlopenNote {
  std::uint32_t name_size, description_size, type;
  char name[4];
  alignas(4) char description[sizeof(kDlopenNoteJson)];
};
[[gnu::used, gnu::section(".note.dlopen")]] alignas(4) constexpr DlopenNote kDlopenNote = [] {
  DlopenNote note{4, sizeof(kDlopenNoteJson), 0x407c0c0a, "FDO", {}};
  for (std::size_t i = 0; i < sizeof(kDlopenNoteJson); ++i)
    note.description[i] = kDlopenNoteJson[i];
  return note;
}();

// Opens a library by its ABI name and binds each function to its slot; the
// library stays loaded for the life of the process.
class Binder {
 public:
  explicit Binder(const char* soname) : soname_(soname) {
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error_ = std::string("cannot load ") + soname + ": " + ::dlerror();
  }
  template <class F>
  void bind(F& slot, const char* name) {
    if (handle_ == nullptr) return;
    slot = reinterpret_cast<F>(::dlsym(handle_, name));
    if (slot == nullptr && error_.empty()) error_ = std::string(soname_) + " has no " + name;
  }
  const std::string& error() const { return error_; }

 private:
  const char* soname_;
  void* handle_ = nullptr;
  std::string error_;
};

Result<CurlLibrary> load_curl() {
  Binder b(QUILLMERE_CURL_SONAME);
  CurlLibrary l{};
  b.bind(l.global_init, "curl_global_init");
  b.bind(l.easy_init, "curl_easy_init");
  b.bind(l.easy_setopt, "curl_easy_setopt");
  b.bind(l.easy_getinfo, "curl_easy_getinfo");
  b.bind(l.easy_perform, "curl_easy_perform");
  b.bind(l.easy_strerror, "curl_easy_strerror");
  b.bind(l.easy_cleanup, "curl_easy_cleanup");
  b.bind(l.slist_append, "curl_slist_append");
  b.bind(l.slist_free_all, "curl_slist_free_all");
  if (!b.error().empty()) return fail(b.error());
  // libcurl's global set-up is not safe to race with other threads' first
  // use; done here, once, before anyone gets the functions.
  if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("cannot set up libcurl");
  return l;
}

Result<ArchiveLibrary> load_archive() {
  Binder b(QUILLMERE_ARCHIVE_SONAME);
  ArchiveLibrary l{};
  b.bind(l.read_new, "archive_read_new");
  b.bind(l.read_support_filter_gzip, "archive_read_support_filter_gzip");
  b.bind(l.read_support_format_tar, "archive_read_support_format_tar");
  b.bind(l.read_open_memory, "archive_read_open_memory");
  b.bind(l.read_next_header, "archive_read_next_header");
  b.bind(l.read_data, "archive_read_data");
  b.bind(l.read_free, "archive_read_free");
  b.bind(l.filter_code, "archive_filter_code");
  b.bind(l.error_string, "archive_error_string");
  b.bind(l.entry_pathname, "archive_entry_pathname");
  b.bind(l.entry_pathname_utf8, "archive_entry_pathname_utf8");
  b.bind(l.entry_filetype, "archive_entry_filetype");
  b.bind(l.entry_hardlink, "archive_entry_hardlink");
  b.bind(l.entry_symlink, "archive_entry_symlink");
  b.bind(l.entry_perm, "archive_entry_perm");
  if (!b.error().empty()) return fail(b.error());
  return l;
}

Result<SodiumLibrary> load_sodium() {
  Binder b(QUILLMERE_SODIUM_SONAME);
  SodiumLibrary l{};
  decltype(&::sodium_init) init = nullptr;
  b.bind(init, "sodium_init");
  b.bind(l.base642bin, "sodium_base642bin");
  b.bind(l.generichash, "crypto_generichash");
  b.bind(l.sign_verify_detached, "crypto_sign_verify_detached");
  if (!b.error().empty()) return fail(b.error());
  // Done once, here, before anyone gets the functions.
  if (init() < 0) return fail("the signature library did not start");
  return l;
}

template <class Library>
Result<const Library*> pointer_to(const Result<Library>& loaded) {
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  static const Result<CurlLibrary> loaded = load_curl();
  return pointer_to(loaded);
}

Result<const ArchiveLibrary*> archive_library() {
  static const Result<ArchiveLibrary> loaded = load_archive();
  return pointer_to(loaded);
}

Result<const SodiumLibrary*> sodium_library() {
  static const Result<SodiumLibrary> loaded = load_sodium();
  return pointer_to(loaded);
}

}  // namespace platform::plugins::update
