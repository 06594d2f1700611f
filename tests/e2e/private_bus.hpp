// A D-Bus session bus of a test's own. It starts services only from its own
// folder, never from the machine's (where a notification daemon, an
// accessibility bus or anything else may be installed), so what a test sees
// on it does not depend on the desktop it runs on.
//
//   PrivateBus bus;
//   bus.add_service("org.freedesktop.Notifications", "/usr/bin/dunst -config ...");
//   ASSERT_TRUE(bus.start());
//   ... DBUS_SESSION_BUS_ADDRESS=bus.address() ...
//
// The bus daemon is stopped, and its folder removed, when the object ends;
// the services it started end with their bus.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace e2e {

class PrivateBus {
 public:
  PrivateBus() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillmere-bus-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "services");
  }
  ~PrivateBus() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The bus's folder: the test may keep its service's files there.
  const std::filesystem::path& dir() const { return dir_; }

  // Makes `name` a service the bus starts with `exec` (a command line) when
  // a call names it. Before start().
  void add_service(const std::string& name, const std::string& exec) {
    std::ofstream(dir_ / "services" / (name + ".service"))
        << "[D-BUS Service]\nName=" << name << "\nExec=" << exec << "\n";
  }

  // Starts the bus daemon; false when it did not start.
  bool start() {
    if (dir_.empty()) return false;
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << dir_.string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <servicedir>"
        << (dir_ / "services").string()
        << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    std::string command = "dbus-daemon --config-file='" + (dir_ / "bus.conf").string() +
                          "' --fork --print-address=1 --print-pid=1";
    if (FILE* p = popen(command.c_str(), "r")) {
      char line[512] = {};
      if (std::fgets(line, sizeof line, p)) address_ = line;
      if (std::fgets(line, sizeof line, p)) pid_ = std::atoi(line);
      pclose(p);
    }
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    return !address_.empty() && pid_ > 0;
  }

  const std::string& address() const { return address_; }

  // Runs a shell command with this bus as its session bus; its standard
  // output.
  std::string run(const std::string& command) const {
    std::string out;
    std::string line = "DBUS_SESSION_BUS_ADDRESS='" + address_ + "' " + command;
    if (FILE* p = popen(line.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
      pclose(p);
    }
    return out;
  }

  // Whether someone owns `name` on the bus now (asking does not start it).
  bool has_owner(const std::string& name) const {
    return run("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
               "org.freedesktop.DBus.NameHasOwner string:" +
               name + " 2>/dev/null")
               .find("boolean true") != std::string::npos;
  }

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace e2e
