// libcurl, libarchive and libsodium, loaded the first time an update is
// fetched, unpacked or checked rather than when the program starts: most
// launches never update,
// and a second launch, which only hands its arguments to the running
// program, would otherwise spend most of its time mapping the thirty-odd
// libraries behind them.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <sodium.h>

#include "platform/core/error.hpp"

namespace platform::plugins::update {

// The libcurl functions the updater uses.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The libarchive functions the updater uses.
struct ArchiveLibrary {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_open_memory) read_open_memory;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_filter_code) filter_code;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_perm) entry_perm;
};

// The libsodium functions the signature check uses.
struct SodiumLibrary {
  decltype(&::sodium_base642bin) base642bin;
  decltype(&::crypto_generichash) generichash;
  decltype(&::crypto_sign_verify_detached) sign_verify_detached;
};

// Loaded once (libcurl's and libsodium's global set-up done too), then
// kept; the error names the library that could not be loaded.
Result<const CurlLibrary*> curl_library();
Result<const ArchiveLibrary*> archive_library();
Result<const SodiumLibrary*> sodium_library();

}  // namespace platform::plugins::update
