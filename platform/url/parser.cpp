// The URL Standard's basic URL parser, without state override: one pass
// over the input, state by state.
#include <cstdint>
#include <string>

#include "platform/url/ascii.hpp"
#include "platform/url/host.hpp"
#include "platform/url/percent_encoding.hpp"
#include "platform/url/url.hpp"
#include "platform/url/utf8.hpp"

namespace platform::url {

namespace {

// Sentinel that at() returns past the end; real bytes come back as 0 to 255, so it never collides
// with input.
constexpr int kEof = -1;

// The parser reads bytes as int, kEof past the end; as a char, kEof and
// every non-ASCII byte are none of the ASCII classes.
constexpr bool is_ascii_alpha(int c) {
  return ascii::is_alpha(static_cast<char>(c));
}
constexpr bool is_ascii_digit(int c) {
  return ascii::is_digit(static_cast<char>(c));
}
constexpr char ascii_lower(int c) {
  return ascii::to_lower(static_cast<char>(c));
}

// Two bytes: an ASCII letter, then ':' or '|'. So both "c:" and "c|" qualify.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// True for a drive letter that is the whole text or is followed by '/', '\\', '?' or '#'. For
// example, "c:/x" and "c:" qualify, but "c:x" and "c:/"-less "cd" do not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// ASCII-only case-insensitive equality. It lets "%2E" and "%2e" match alike.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(a[i])) !=
        ascii_lower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}
// Path buffers hold already percent-encoded bytes, so every mix of '.' and "%2e" in any case
// counts as "..". For example, "%2E%2e" qualifies.
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Covers U+0000 to U+001F and the space; bytes of non-ASCII code points are above 0x7F and are
// never trimmed.
bool is_c0_or_space(unsigned char c) {
  return c <= 0x20;
}

// Trim leading and trailing C0 controls and spaces, drop every tab and
// newline, and repair ill-formed UTF-8.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && is_c0_or_space(static_cast<unsigned char>(input[begin]))) ++begin;
  while (end > begin && is_c0_or_space(static_cast<unsigned char>(input[end - 1]))) --end;
  std::string out;
  out.reserve(end - begin);
  // Copies each run between removed tab, LF or CR bytes. Setting i to stop + 1 skips the removed
  // byte, and when stop reaches end the loop ends.
  for (std::size_t i = begin; i < end;) {
    std::size_t stop = i;
    while (stop < end && input[stop] != '\t' && input[stop] != '\n' && input[stop] != '\r') ++stop;
    out.append(input.substr(i, stop - i));
    i = stop + 1;
  }
  // Repair runs only when validation fails, so valid input is returned as built.
  if (!is_valid_utf8(out)) out = repair_utf8(out);
  return out;
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

class Parser {
 public:
  // Preprocessing happens once, before any state runs. The base is borrowed and must outlive
  // run().
  Parser(std::string_view input, const Url* base) : input_(preprocess(input)), base_(base) {}

  ParseResult run();

 private:
  // Bytes come back as 0 to 255 rather than as signed char, so '@' and similar comparisons work
  // and kEof stays distinct.
  int at(std::size_t i) const {
    return i < input_.size() ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  std::string_view remaining() const {
    return p_ + 1 <= input_.size() ? std::string_view(input_).substr(p_ + 1) : std::string_view();
  }
  // The input from the pointer on, including the current character. It is empty when the pointer
  // is past the end.
  std::string_view rest_from_pointer() const {
    return p_ <= input_.size() ? std::string_view(input_).substr(p_) : std::string_view();
  }
  // The position of the first character after the pointer for which
  // `stops` holds, or the end.
  template <typename Stops>
  std::size_t run_end(Stops stops) const {
    // Starts one past the pointer because callers have just checked that the current character is
    // not a stopper. Callers then set p_ to the result minus one, so the loop's increment lands on
    // the stopper.
    std::size_t i = p_ + 1;
    while (i < input_.size() && !stops(input_[i])) ++i;
    return i;
  }
  bool special() const { return special_; }
  // Every scheme change goes through here so that special_ never disagrees with url_.scheme_.
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(url_.scheme_);
  }
  void set_host(ParsedHost h) {
    // An empty serialization is recorded as HostKind::empty whatever kind the host parser
    // reported. For example, "localhost" cleared in file_host becomes empty.
    url_.host_kind_ = h.serialized.empty() ? HostKind::empty : h.kind;
    url_.host_ = std::move(h.serialized);
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }
  // The path is kept as "/seg/seg…", so the slash count is the segment count. For example, "/C:"
  // has one segment.
  std::size_t segment_count() const {
    std::size_t n = 0;
    for (char c : url_.path_) n += c == '/';
    return n;
  }
  // Relies on the path starting with '/'. For example, "/c:/x" yields "c:".
  std::string_view first_segment() const {
    std::string_view p = url_.path_;
    if (p.empty()) return {};
    p.remove_prefix(1);
    return p.substr(0, p.find('/'));
  }
  // Drops the last segment: "/a/b" becomes "/a", and "/a" becomes "". An empty path is left alone.
  // A file path made of only a normalized drive letter, such as "/C:", is kept.
  void shorten_path() {
    if (url_.scheme_ == "file" && segment_count() == 1 &&
        is_normalized_windows_drive_letter(first_segment()))
      return;
    auto slash = url_.path_.rfind('/');
    if (slash != std::string::npos) url_.path_.resize(slash);
  }
  void append_segment(std::string_view segment) {
    url_.path_ += '/';
    url_.path_ += segment;
  }
  // Clears any query copied from the base, so only the new text ends up in it.
  void start_query() {
    url_.has_query_ = true;
    url_.query_.clear();
    state_ = State::query;
  }
  void start_fragment() {
    url_.has_fragment_ = true;
    url_.fragment_.clear();
    state_ = State::fragment;
  }

  std::string input_;
  const Url* base_;
  Url url_;
  State state_ = State::scheme_start;
  std::string buffer_;
  bool special_ = false;  // whether url_.scheme_ is a special scheme
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::size_t p_ = 0;  // may wrap to SIZE_MAX for "pointer - 1" before the start
};

ParseResult Parser::run() {
  // Errors carry a name only; the parser never reports a position.
  auto failure = [](std::string_view name) { return std::unexpected(ParseError{name}); };
  // Each iteration handles one character and then advances. A state that sets --p_ makes the next
  // state see the same character again. At position 0 this wraps to SIZE_MAX, and ++p_ wraps back
  // to 0, which is well defined for unsigned values.
  for (;; ++p_) {
    const int c = at(p_);
    const bool at_end = c == kEof;
    switch (state_) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer_ += ascii_lower(c);
          state_ = State::scheme;
        } else {
          state_ = State::no_scheme;
          --p_;
        }
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += ascii_lower(c);
        } else if (c == ':') {
          set_scheme(std::move(buffer_));
          buffer_.clear();
          // Example choices: "file:" goes to file. "https:" with an https base may be relative.
          // Other special schemes need an authority. "foo:/" takes the path-or-authority route.
          // "mailto:x" gets an opaque path.
          if (url_.scheme_ == "file") {
            state_ = State::file;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state_ = State::special_relative_or_authority;
          } else if (special()) {
            state_ = State::special_authority_slashes;
          } else if (at(p_ + 1) == '/') {
            state_ = State::path_or_authority;
            // Consumes the '/' already checked through at(p_ + 1).
            ++p_;
          } else {
            url_.opaque_path_ = true;
            state_ = State::opaque_path;
          }
        } else {
          buffer_.clear();
          url_.scheme_.clear();
          state_ = State::no_scheme;
          // Not a scheme after all, for example "a b:c". The parser restarts from the first
          // character as relative input; the wrap to SIZE_MAX becomes 0 after the increment.
          p_ = static_cast<std::size_t>(-1);
        }
        break;

      case State::no_scheme:
        // A relative reference needs a base. Against an opaque-path base, only a fragment-only
        // reference such as "#x" is accepted.
        if (!base_ || (base_->opaque_path_ && c != '#')) {
          return failure("missing-scheme-non-relative-URL");
        } else if (base_->opaque_path_ && c == '#') {
          // For example, "#f" against "mailto:x?q" keeps the path and the query and replaces only
          // the fragment.
          set_scheme(base_->scheme_);
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.has_query_ = base_->has_query_;
          start_fragment();
        } else if (base_->scheme_ != "file") {
          state_ = State::relative;
          --p_;
        } else {
          state_ = State::file;
          --p_;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p_ + 1) == '/') {
          state_ = State::special_authority_ignore_slashes;
          ++p_;
        } else {
          state_ = State::relative;
          --p_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state_ = State::authority;
        } else {
          state_ = State::path;
          --p_;
        }
        break;

      case State::relative:
        // The scheme always comes from the base here, since relative is reached only with a base.
        set_scheme(base_->scheme_);
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::relative_slash;
        } else {
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.has_query_ = base_->has_query_;
          // With base path "/a/b": "?q" keeps the path and replaces the query; "c" drops the
          // query, shortens the path to "/a", and the path state appends "/c". Empty input keeps
          // the base's path and query.
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (!at_end) {
            url_.has_query_ = false;
            url_.query_.clear();
            shorten_path();
            state_ = State::path;
            --p_;
          }
        }
        break;

      case State::relative_slash:
        // For special schemes, "//" or "\\\\" after the scheme introduces a new authority. A
        // single slash means an absolute path under the base's authority.
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state_ = State::authority;
        } else {
          copy_authority_from_base();
          state_ = State::path;
          --p_;
        }
        break;

      // Missing or partial slashes are tolerated: "http:example.com" is reprocessed from 'e', and
      // the next state skips any number of slashes.
      case State::special_authority_slashes:
        state_ = State::special_authority_ignore_slashes;
        if (c == '/' && at(p_ + 1) == '/') {
          ++p_;
        } else {
          --p_;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state_ = State::authority;
          --p_;
        }
        break;

      case State::authority:
        // Only the first ':' across all userinfo separates username from password. For "a:b@c@h",
        // the first '@' gives username "a" and password "b". The second '@' gives buffer "%40c",
        // whose '%' is outside the userinfo set, so the password becomes "b%40c".
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (std::size_t i = 0; i < buffer_.size(); ++i) {
            if (buffer_[i] == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            // Encodes byte by byte, so each byte of a non-ASCII character is escaped separately.
            percent_encode_append(password_token_seen_ ? url_.password_ : url_.username_,
                                  std::string_view(buffer_).substr(i, 1), EncodeSet::userinfo);
          }
          buffer_.clear();
        } else if (at_end || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return failure("host-missing");
          // Rewinds so the host state reads the host text from its first character. For "u@h/", at
          // '/' the buffer is "h"; moving back two lands on '@', and the increment reaches 'h'.
          p_ -= buffer_.size() + 1;
          buffer_.clear();
          state_ = State::host;
        } else {
          // Up to the next character this state acts on, the buffer only grows.
          std::size_t stop = run_end([special = special()](char ch) {
            return ch == '@' || ch == '/' || ch == '?' || ch == '#' || (special && ch == '\\');
          });
          buffer_.append(input_, p_, stop - p_);
          p_ = stop - 1;
        }
        break;

      case State::host:
        // Colons inside "[...]" belong to an IPv6 literal and do not start a port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return failure("host-missing");
          auto host = parse_host(buffer_, !special());
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer_.clear();
          state_ = State::port;
        } else if (at_end || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          if (special() && buffer_.empty()) return failure("host-missing");
          auto host = parse_host(buffer_, !special());
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer_.clear();
          state_ = State::path_start;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          // The run also stops at '[' and ']' so that each bracket passes through the toggling
          // code above.
          std::size_t stop = run_end([special = special()](char ch) {
            return ch == ':' || ch == '/' || ch == '?' || ch == '#' || ch == '[' || ch == ']' ||
                   (special && ch == '\\');
          });
          buffer_.append(input_, p_, stop - p_);
          p_ = stop - 1;
        }
        break;

      // Leading zeros are accepted: "0080" is 80. An empty port, as in "h:/", leaves the port
      // unset.
      case State::port:
        if (is_ascii_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (at_end || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              // The check after each digit keeps the value at or below 65535 before the next
              // multiply, so the 32-bit value cannot overflow.
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return failure("port-out-of-range");
            }
            auto def = default_port(url_.scheme_);
            if (def && *def == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::path_start;
          --p_;
        } else {
          // Any other character, including '\\' for non-special schemes, makes the port invalid.
          return failure("port-invalid");
        }
        break;

      case State::file:
        set_scheme("file");
        url_.host_.clear();
        url_.host_kind_ = HostKind::empty;
        if (c == '/' || c == '\\') {
          state_ = State::file_slash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.has_query_ = base_->has_query_;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (!at_end) {
            url_.has_query_ = false;
            url_.query_.clear();
            // For "c:/x" relative to a file base, the base path is discarded rather than
            // shortened, so the drive letter starts a fresh path.
            if (!starts_with_windows_drive_letter(rest_from_pointer())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state_ = State::path;
            --p_;
          }
        } else {
          state_ = State::path;
          --p_;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state_ = State::file_host;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.host_kind_ = base_->host_kind_;
            if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base_->path_.empty()) {
              std::string_view base_path = base_->path_;
              base_path.remove_prefix(1);
              auto first = base_path.substr(0, base_path.find('/'));
              if (is_normalized_windows_drive_letter(first)) append_segment(first);
            }
          }
          state_ = State::path;
          --p_;
        }
        break;

      case State::file_host:
        if (at_end || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            state_ = State::path;
          } else if (buffer_.empty()) {
            url_.host_.clear();
            url_.host_kind_ = HostKind::empty;
            state_ = State::path_start;
          } else {
            auto host = parse_host(buffer_, false);
            if (!host) return std::unexpected(host.error());
            // A "localhost" host is stored as an empty host.
            if (host->serialized == "localhost") host->serialized.clear();
            set_host(std::move(*host));
            buffer_.clear();
            state_ = State::path_start;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::path_start:
        // Special schemes consume one leading '/' or '\\'. For others, a leading '?' or '#' starts
        // the query or fragment with an empty path.
        if (special()) {
          state_ = State::path;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (!at_end) {
          state_ = State::path;
          if (c != '/') --p_;
        }
        break;

      case State::path:
        if (at_end || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // "/a/b/.." gives "/a/"; the trailing empty segment keeps the last slash when ".." ends
          // the path. A single dot mid-path is dropped, and at the end "/a/." gives "/a/".
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) append_segment("");
          } else if (is_single_dot(buffer_) && !slash) {
            append_segment("");
          } else if (!is_single_dot(buffer_)) {
            // Only the first segment of a file path is normalized: "C|" becomes "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_))
              buffer_[1] = ':';
            append_segment(buffer_);
          }
          buffer_.clear();
          if (c == '?') start_query();
          if (c == '#') start_fragment();
        } else {
          char ch = static_cast<char>(c);
          // Bytes are encoded into the buffer as they arrive, so the dot checks above compare
          // encoded text.
          percent_encode_append(buffer_, std::string_view(&ch, 1), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?' || c == '#' || at_end) {
          if (c == '?') start_query();
          if (c == '#') start_fragment();
        } else if (c == ' ') {
          // A space right before the query or fragment is written as %20, so
          // that the path never ends in a space.
          int next = at(p_ + 1);
          url_.path_ += next == '?' || next == '#' ? "%20" : " ";
        } else {
          char ch = static_cast<char>(c);
          // Opaque paths escape only C0 controls, DEL and non-ASCII bytes.
          percent_encode_append(url_.path_, std::string_view(&ch, 1), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#' || at_end) {
          // The raw query is encoded in one go at '#' or the end. Special schemes also escape
          // '\''.
          percent_encode_append(url_.query_, buffer_,
                                special() ? EncodeSet::special_query : EncodeSet::query);
          buffer_.clear();
          if (c == '#') start_fragment();
        } else {
          buffer_ += static_cast<char>(c);
        }
        break;

      case State::fragment:
        if (!at_end) {
          char ch = static_cast<char>(c);
          percent_encode_append(url_.fragment_, std::string_view(&ch, 1), EncodeSet::fragment);
        }
        break;
    }
    // The run ends once the pointer rests on the end of the input.
    if (p_ == input_.size()) break;
  }
  // The href is built once, after every component has been set.
  url_.rebuild_href();
  return std::move(url_);
}

ParseResult parse(std::string_view input, const Url* base) {
  return Parser(input, base).run();
}

// A base that fails to parse makes this call fail with the base's error. The parsed base lives
// only for the duration of the call.
ParseResult parse(std::string_view input, std::string_view base) {
  auto parsed_base = parse(base);
  if (!parsed_base) return parsed_base;
  return parse(input, &*parsed_base);
}

}  // namespace platform::url
