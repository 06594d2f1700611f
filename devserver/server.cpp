#include "devserver/server.hpp"

#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>

#include "devserver/pages.hpp"
#include "devserver/text.hpp"

namespace quillmere::devserver {

namespace {

using nlohmann::json;
using Request = httplib::Request;
using Response = httplib::Response;

// Worker threads per listening address: the web view keeps several
// connections open at once, and each one holds a worker while it is idle.
constexpr std::size_t kWorkers = 32;
// Update packages are uploaded whole; anything larger is refused.
constexpr std::size_t kMaxBody = 512u << 20;

constexpr std::string_view kJson = "application/json";

// Headers the library adds to a request on its own (not sent by the client).
bool library_header(const std::string& name) {
  // These are the names httplib inserts into req.headers itself; request_entry skips them so the
  // record holds only what the client sent.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Gives the text after the first '?' as it appears in the target, e.g. "/a?x=1&y=2" gives
// "x=1&y=2"; with no '?' it gives an empty string.
std::string raw_query(const Request& req) {
  auto mark = req.target.find('?');
  return mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
}

std::string host_header(const Request& req) {
  auto host = req.get_header_value("Host");
  if (!host.empty()) return host;
  if (req.local_addr.find(':') != std::string::npos)
    return "[" + req.local_addr + "]:" + std::to_string(req.local_port);
  return req.local_addr + ":" + std::to_string(req.local_port);
}

// Every Cookie header of the request, joined.
std::map<std::string, std::string> request_cookies(const Request& req) {
  // Several Cookie headers are joined with "; " so parse_cookies sees one list; a name repeated
  // across headers is resolved there.
  std::string all;
  for (std::size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    if (!all.empty()) all += "; ";
    all += req.get_header_value("Cookie", i);
  }
  return parse_cookies(all);
}

// A missing parameter and an empty one both give an empty string, so callers treat them alike.
std::string first_param(const Request& req, const std::string& key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

// Request texts may hold any bytes; invalid UTF-8 is written as U+FFFD
// instead of failing the answer.
std::string dump(const json& value) {
  // The indent of -1 gives compact output, and ensure_ascii false keeps non-ASCII text as UTF-8
  // instead of escaping it.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void send_json(Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), std::string(kJson));
}

void send_error(Response& res, int status, std::string message) {
  send_json(res, status, {{"error", std::move(message)}});
}

// Statuses that carry no body.
bool bodiless(int status) {
  // A 1xx, 204 or 304 answer must not carry a body, so handlers check this before set_content when
  // the status comes from a test or the URL.
  return status < 200 || status == 204 || status == 304;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again: replacing one backslash with two in a\b gives a\\b once instead of looping.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

json request_entry(const Request& req, bool tls) {
  json params = json::object();
  // Only the first value of a repeated query key is kept, so ?a=1&a=2 records a as "1".
  for (const auto& [key, value] : req.params)
    if (!params.contains(key)) params[key] = value;
  json headers = json::object();
  // Names are lower-cased and repeats joined with ", ", so headers "Accept: a" and "accept: b"
  // record as "accept": "a, b".
  for (const auto& [name, value] : req.headers) {
    if (library_header(name)) continue;
    auto key = lower(name);
    headers[key] = headers.contains(key) ? headers[key].get<std::string>() + ", " + value : value;
  }
  json cookies = json::object();
  for (const auto& [name, value] : request_cookies(req)) cookies[name] = value;
  // The scheme comes from whether this listener uses TLS, not from anything in the request.
  return {{"method", req.method},
          {"path", req.path},
          {"target", req.target},
          {"query", raw_query(req)},
          {"params", std::move(params)},
          {"host", host_header(req)},
          {"cookies", std::move(cookies)},
          {"headers", std::move(headers)},
          {"scheme", tls ? "https" : "http"},
          {"remote_addr", req.remote_addr},
          {"local_addr", req.local_addr},
          {"local_port", req.local_port}};
}

// Parsing with exceptions off yields a discarded value on bad JSON; valid arrays, strings and
// numbers are refused as well. On failure the 400 is already written, so callers just return.
std::optional<json> json_body(const Request& req, Response& res) {
  auto body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    send_error(res, 400, "the body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

// An absent status gives the fallback, and with no fallback it is a 400. A present one must be an
// integer from 100 to 599, so 99, "200" or 200.5 each give 400. A nullopt result always means the
// error answer is already sent.
std::optional<int> status_member(const json& body, Response& res, std::optional<int> fallback) {
  auto found = body.find("status");
  if (found == body.end()) {
    if (!fallback) send_error(res, 400, "\"status\" is missing");
    return fallback;
  }
  if (!found->is_number_integer() || *found < 100 || *found > 599) {
    send_error(res, 400, "\"status\" must be an HTTP status (100-599)");
    return std::nullopt;
  }
  return found->get<int>();
}

// A missing or non-string member gives an empty string, so {"host": 5} acts like no host.
std::string string_member(const json& body, const char* key) {
  auto found = body.find(key);
  return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

Server::Server(Options options) : options_(std::move(options)) {}

Server::~Server() {
  stop();
}

std::string Server::origin() const {
  std::string host =
      options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return std::string(tls() ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

// Every check runs before anything is bound: a second start, a certificate without its key or the
// reverse, and any address that is not loopback.
std::expected<void, std::string> Server::start() {
  if (!servers_.empty()) return std::unexpected("the server is already started");
  if (options_.tls_cert.empty() != options_.tls_key.empty())
    return std::unexpected("give both a TLS certificate and a TLS key, or neither");
  std::vector<std::string> addresses{options_.host};
  addresses.insert(addresses.end(), options_.also_listen.begin(), options_.also_listen.end());
  for (const auto& address : addresses)
    if (!is_loopback_address(address))
      return std::unexpected("not a loopback address: \"" + address + "\"");

  // A client that goes away mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // Drops every server bound so far and resets port_, so a failed start leaves nothing listening,
  // since threads start only after all binds succeed, and lets start() be tried again.
  auto fail = [this](std::string message) {
    servers_.clear();
    port_ = 0;
    return std::unexpected(std::move(message));
  };
  for (const auto& address : addresses) {
    std::unique_ptr<httplib::Server> server;
    if (tls()) {
      server =
          std::make_unique<httplib::SSLServer>(options_.tls_cert.c_str(), options_.tls_key.c_str());
      if (!server->is_valid())
        return fail("cannot load the TLS certificate \"" + options_.tls_cert + "\" or key \"" +
                    options_.tls_key + "\"");
    } else {
      server = std::make_unique<httplib::Server>();
    }
    // Each server gets its own pool of kWorkers threads in place of the library's default queue.
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server->set_payload_max_length(kMaxBody);
    server->set_default_headers({{"Cache-Control", "no-store"}});
    // The library's default also sets SO_REUSEPORT, which would let a second
    // server share a port that is taken; keep only SO_REUSEADDR.
    server->set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    install_routes(*server);
    if (port_ == 0 && options_.port == 0) {
      int port = server->bind_to_any_port(address);
      if (port <= 0) return fail("cannot listen on " + address + " (any port)");
      port_ = port;
    } else {
      int port = port_ != 0 ? port_ : options_.port;
      if (!server->bind_to_port(address, port))
        return fail("cannot listen on " + address + " port " + std::to_string(port));
      port_ = port;
    }
    servers_.push_back(std::move(server));
  }
  for (auto& server : servers_) {
    // The flag is shared by ended_ and the listening thread, which sets it once listen_after_bind
    // returns; stop() polls it.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    ended_.push_back(ended);
    threads_.emplace_back([s = server.get(), ended] {
      s->listen_after_bind();
      *ended = true;
    });
  }
  return {};
}

void Server::stop() {
  // The library's stop() does nothing until the accept loop runs, so a stop
  // right after start() is repeated until each loop has ended.
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    // Ends only when this server's listening thread has returned from its accept loop.
    while (!*ended_[i]) {
      servers_[i]->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Threads are joined only after every loop has ended. Clearing the vectors lets start() run
  // again, and makes a second stop(), or stop() on a server never started, do nothing.
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  ended_.clear();
  servers_.clear();
}

void Server::install_routes(httplib::Server& server) {
  const bool secure = tls();
  // Built per request: the scheme from the listener, the host from host_header, and signed_in when
  // a non-empty "session" cookie is present, as the redeem route sets.
  auto context = [secure](const Request& req) {
    PageContext c;
    c.scheme = secure ? "https" : "http";
    c.host = host_header(req);
    c.port = req.local_port;
    auto cookies = request_cookies(req);
    auto session = cookies.find("session");
    c.signed_in = session != cookies.end() && !session->second.empty();
    return c;
  };
  auto html = [](Response& res, std::string page) {
    res.set_content(std::move(page), "text/html; charset=utf-8");
  };

  // Every request but the control and record calls is recorded on arrival,
  // so a test that reads the record after an answer always finds it.
  server.set_pre_routing_handler([this, secure](const Request& req, Response&) {
    // rfind with position 0 is a starts-with test. Returning Unhandled lets normal routing go on
    // to the handlers below.
    if (req.path.rfind("/__record/", 0) != 0 && req.path.rfind("/__control/", 0) != 0)
      store_.record_request(request_entry(req, secure));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A handler that throws gets a 500 plain-text answer carrying the exception's message, or
  // "unknown error" for a non-standard exception.
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr error) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content("stand-in server error: " + what, "text/plain; charset=utf-8");
  });

  // Pages.
  server.Get("/", [=](const Request& req, Response& res) {
    html(res, start_page(context(req), req.params));
  });
  server.Get("/page2", [=](const Request& req, Response& res) {
    html(res, internal_page(context(req), "Page 2", req.path));
  });
  server.Get("/login", [=](const Request& req, Response& res) {
    html(res, internal_page(context(req), "Login (stand-in)", req.path));
  });
  server.Get("/frame", [=](const Request& req, Response& res) {
    auto source = first_param(req, "source");
    html(res, frame_page(source.empty() ? "unnamed" : source, "/api/record"));
  });
  server.Get("/framed-links",
             [=](const Request&, Response& res) { html(res, framed_links_page()); });
  server.Get("/framed-links/inner",
             [=](const Request&, Response& res) { html(res, framed_links_inner_page()); });
  // Registered ahead of the catch-all "/(.*)", so an icon request gets a bare 404 instead of an
  // echo page.
  server.Get("/favicon\\.ico", [](const Request&, Response& res) { res.status = 404; });
  server.Get("/status/([0-9]{3})", [](const Request& req, Response& res) {
    // The status is the three digits of the path: /status/204 answers 204 with no body, and
    // /status/503 answers with the body "status 503".
    res.status = std::stoi(req.matches[1]);
    if (!bodiless(res.status))
      res.set_content("status " + std::string(req.matches[1]), "text/plain; charset=utf-8");
  });

  // Web-application endpoints.
  server.Get("/api/config", [this](const Request& req, Response& res) {
    // Looked up by Host header, so app.localhost and sub.app.localhost can be given different
    // answers. A 200 answers an empty JSON object, and any other status with a body gets an error
    // object.
    int status = store_.config_status(host_header(req));
    res.status = status;
    if (bodiless(status)) return;
    if (status == 200)
      res.set_content("{}", std::string(kJson));
    else
      send_error(res, status, "status " + std::to_string(status));
  });
  server.Get("/api/auth/desktop/start", [this](const Request& req, Response& res) {
    auto state = first_param(req, "state");
    if (state.empty()) return send_error(res, 400, "the query \"state\" is missing");
    auto code = first_param(req, "code");
    if (code.empty()) code = "code-" + random_hex(16);
    bool automatic = first_param(req, "auto") == "1";
    store_.record_sign_in_start(state, code, automatic);
    auto target =
        "quillmere://auth?code=" + percent_encode(code) + "&state=" + percent_encode(state);
    if (automatic)
      res.set_redirect(target, 302);
    else
      res.set_content(sign_in_page(state, target), "text/html; charset=utf-8");
  });
  server.Get("/api/auth/desktop/redeem", [this](const Request& req, Response& res) {
    auto code = first_param(req, "code");
    auto state = first_param(req, "state");
    if (code.empty()) return send_error(res, 400, "the query \"code\" is missing");
    store_.record_redeem(code, state);
    // The session cookie holds the percent-encoded code, and context() then treats later requests
    // as signed in; the redirect lands on the start page with signed-in=1.
    res.set_header("Set-Cookie", "session=" + percent_encode(code) + "; Path=/; HttpOnly");
    res.set_redirect("/?signed-in=1", 302);
  });
  // Lets pages on other origins, such as the cross-origin frames, post reports to /api/record; the
  // OPTIONS route answers their preflight with 204.
  auto cors = [](Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "POST");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
  };
  server.Options("/api/record", [=](const Request&, Response& res) {
    cors(res);
    res.status = 204;
  });
  server.Post("/api/record", [this, cors](const Request& req, Response& res) {
    cors(res);
    auto body = json_body(req, res);
    if (!body) return;
    // The page's own members, with where the report came from.
    json event = std::move(*body);
    event["origin"] = req.get_header_value("Origin");
    event["referer"] = req.get_header_value("Referer");
    event["host"] = host_header(req);
    store_.record_event(std::move(event));
    res.status = 204;
  });
  // Registered after the specific /api routes, so it answers only the GET and POST /api/ paths
  // none of them took.
  auto any_api = [](const Request& req, Response& res) {
    send_json(res, 200, {{"ok", true}, {"method", req.method}, {"path", req.path}});
  };
  server.Get("/api/.*", any_api);
  server.Post("/api/.*", any_api);

  // Downloads: with a suggested name, and without one.
  server.Get("/download/([^/]+)", [](const Request& req, Response& res) {
    // Backslashes are escaped before quotes, so the backslash added for a quote is not doubled:
    // a"b.pdf gives filename="a\"b.pdf". The PDF type is chosen by a case-insensitive ".pdf"
    // suffix.
    std::string name = req.matches[1];
    std::string quoted = name;
    replace_all(quoted, "\\", "\\\\");
    replace_all(quoted, "\"", "\\\"");
    res.set_header("Content-Disposition", "attachment; filename=\"" + quoted + "\"");
    bool pdf = name.size() >= 4 && lower(name.substr(name.size() - 4)) == ".pdf";
    res.set_content(download_body(name), pdf ? "application/pdf" : "application/octet-stream");
  });
  // One page that downloads the same file three times at once (from three
  // frames), as a page may.
  server.Get("/download-three/([^/]+)", [](const Request& req, Response& res) {
    // The matched name goes into each frame's src as it is.
    std::string frame = "<iframe src=\"/download/" + std::string(req.matches[1]) + "\"></iframe>";
    res.set_content("<!doctype html><html><body>" + frame + frame + frame + "</body></html>",
                    "text/html; charset=utf-8");
  });
  server.Get("/files/([^/]+)", [](const Request& req, Response& res) {
    // A bare "attachment" with no filename leaves the name to the client.
    res.set_header("Content-Disposition", "attachment");
    res.set_content(download_body(std::string(req.matches[1])), "application/octet-stream");
  });

  // The update feed and its packages.
  server.Get("/desktop/([^/]+)/latest\\.json", [this, secure](const Request& req, Response& res) {
    // Looked up by platform, and each "{{origin}}" in the stored body is replaced by this
    // request's scheme and Host, so package links point at whichever host the client used.
    auto answer = store_.feed(std::string(req.matches[1]));
    res.status = answer.status;
    if (bodiless(answer.status)) return;
    replace_all(answer.body, "{{origin}}", (secure ? "https://" : "http://") + host_header(req));
    res.set_content(answer.body, std::string(kJson));
  });
  server.Get("/packages/([^/]+)", [this](const Request& req, Response& res) {
    // A package that was never put with PUT /__control/packages/ is a 404.
    auto bytes = store_.package(std::string(req.matches[1]));
    if (!bytes) return send_error(res, 404, "no such package");
    res.set_content(*bytes, "application/octet-stream");
  });

  // Control: what tests configure.
  server.Post("/__control/config-status", [this](const Request& req, Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    auto status = status_member(*body, res, std::nullopt);
    if (!status) return;
    store_.set_config_status(string_member(*body, "host"), *status);
    send_json(res, 200, {{"ok", true}});
  });
  server.Post("/__control/feed", [this](const Request& req, Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    // A body member that is present and not null makes the default status 200, otherwise 204. A
    // string body is stored as is and any other JSON is re-serialized, so {"body": {"v":"1"}}
    // stores {"v":"1"} with 200, and {"status": 404} stores an empty body with 404.
    auto text = body->find("body");
    bool has_body = text != body->end() && !text->is_null();
    auto status = status_member(*body, res, has_body ? 200 : 204);
    if (!status) return;
    FeedAnswer answer{*status, !has_body           ? std::string()
                               : text->is_string() ? text->get<std::string>()
                                                   : text->dump()};
    store_.set_feed(string_member(*body, "platform"), std::move(answer));
    send_json(res, 200, {{"ok", true}});
  });
  server.Put("/__control/packages/([^/]+)", [this](const Request& req, Response& res) {
    // Stores the raw request body, up to kMaxBody, under the name; the size is echoed so a test
    // can check the upload.
    store_.put_package(req.matches[1], req.body);
    send_json(res, 200, {{"ok", true}, {"size", req.body.size()}});
  });
  server.Post("/__control/reset", [this](const Request&, Response& res) {
    store_.reset();
    send_json(res, 200, {{"ok", true}});
  });

  // Records: what the server received.
  server.Get("/__record/requests", [this](const Request& req, Response& res) {
    // An optional "path" query narrows the requests the store returns.
    send_json(
        res, 200,
        req.has_param("path") ? store_.requests(req.get_param_value("path")) : store_.requests());
  });
  server.Get("/__record/events",
             [this](const Request&, Response& res) { send_json(res, 200, store_.events()); });
  server.Get("/__record/auth",
             [this](const Request&, Response& res) { send_json(res, 200, store_.sign_ins()); });
  server.Post("/__record/clear", [this](const Request&, Response& res) {
    store_.clear_records();
    send_json(res, 200, {{"ok", true}});
  });

  // Every other page of the application echoes its address.
  server.Get("/(.*)", [=](const Request& req, Response& res) {
    // Registered last, so it takes only paths no route above matched. Other paths under "/__" get
    // a JSON 404 instead of an echo page, and are still recorded, since the pre-routing hook skips
    // only /__record/ and /__control/.
    if (req.path.rfind("/__", 0) == 0) return send_error(res, 404, "unknown control path");
    html(res, internal_page(context(req), req.path, req.path));
  });
}

}  // namespace quillmere::devserver
