// quillmere-devserver: runs the stand-in web application on loopback until
// SIGINT or SIGTERM (or, with --stop-on-stdin-eof, until standard input closes).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "devserver/server.hpp"

namespace {

// This text goes to standard output for --help and to standard error after each usage error.
constexpr std::string_view kUsage = R"(usage: quillmere-devserver [options]
  --host ADDR           loopback address to listen on (default 127.0.0.1)
  --port N              port; 0 picks a free one (default 0)
  --also-listen ADDR    also serve on this loopback address, same port (repeatable;
                        default 127.0.0.2 when --host is 127.0.0.1; "none" for no other)
  --print-port          print the port on standard output as the first line
  --tls-cert FILE       serve HTTPS with this PEM certificate (needs --tls-key)
  --tls-key FILE        the PEM private key of --tls-cert
  --stop-on-stdin-eof   stop when standard input is closed
  --help                this text
)";

// Exit status 2 marks a command-line error. By contrast, 1 means the server failed to start, and 0
// means --help or a stop by signal.
int usage_error(std::string_view message) {
  std::cerr << "quillmere-devserver: " << message << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quillmere::devserver::Options options;
  bool print_port = false;
  bool stop_on_eof = false;
  bool also_listen_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // value() takes the next argument by advancing i, so the main loop skips the option's value.
    // It returns nullptr when the option is the last argument, e.g. a lone "--port".
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--print-port") {
      print_port = true;
    } else if (arg == "--stop-on-stdin-eof") {
      stop_on_eof = true;
    } else if (arg == "--host" || arg == "--port" || arg == "--also-listen" ||
               arg == "--tls-cert" || arg == "--tls-key") {
      const char* v = value();
      if (!v) return usage_error(std::string(arg) + " needs a value");
      if (arg == "--host") {
        options.host = v;
      } else if (arg == "--port") {
        try {
          std::size_t used = 0;
          // stoi reports how many characters it used, so comparing that with the full length
          // rejects "80x" and the range check rejects "70000". These, and stoi's own throw on
          // "abc", all end in the same usage error.
          options.port = std::stoi(v, &used);
          if (used != std::string_view(v).size() || options.port < 0 || options.port > 65535)
            throw std::out_of_range("port");
        } catch (const std::exception&) {
          return usage_error("--port needs a number from 0 to 65535");
        }
      } else if (arg == "--also-listen") {
        also_listen_given = true;
        if (std::string_view(v) != "none") options.also_listen.push_back(v);
      } else if (arg == "--tls-cert") {
        options.tls_cert = v;
      } else {
        options.tls_key = v;
      }
    } else {
      return usage_error("unknown option " + std::string(arg));
    }
  }
  if (!also_listen_given && options.host == "127.0.0.1") options.also_listen = {"127.0.0.2"};

  // The signals are taken by sigwait below; every thread started later
  // inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  quillmere::devserver::Server server(options);
  if (auto started = server.start(); !started) {
    std::cerr << "quillmere-devserver: " << started.error() << "\n";
    return 1;
  }
  if (print_port) {
    // std::endl flushes the stream, so a parent reading the pipe gets the port line at once,
    // before the standard-error banner.
    std::cout << server.port() << std::endl;
  }
  std::cerr << "quillmere-devserver: serving " << server.origin() << "/";
  for (const auto& address : options.also_listen) std::cerr << " (also on " << address << ")";
  std::cerr << std::endl;

  if (stop_on_eof) {
    // The reader turns end of input (read returning 0) or a read error into SIGTERM for this
    // process, which the sigwait below then receives. The thread is detached because main returns
    // without joining it.
    std::thread([] {
      char buffer[256];
      while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }

  int signal_number = 0;
  // This blocks until SIGINT, SIGTERM or SIGHUP arrives; signal_number is not examined, so each
  // signal stops the server the same way.
  sigwait(&stop_signals, &signal_number);
  server.stop();
  return 0;
}
