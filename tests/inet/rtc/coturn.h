// A coturn server on 127.0.0.1 with a test user, started and ended by its owner.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace gmtest {


// Binds to port 0 so the kernel picks a free loopback port, then reads the choice back with
// getsockname.
inline int free_udp_port() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Tries to bind the port itself: failure means some socket already holds it, which serves as the
// sign that the server is up.
inline bool udp_port_taken(int port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(s);
  return taken;
}

class Coturn {
 public:
  Coturn() : port_(free_udp_port()) {
    std::string p = std::to_string(port_);
    std::vector<std::string> args = {
        "/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
        "--listening-port=" + p, "--lt-cred-mech", "--user=gmtest:gm@se/cr%et",
        "--realm=glimmora.test", "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers",
        "--min-port=49160", "--max-port=49400", "--log-file=stdout", "--simple-log"};
    // These pointers refer into args, which must stay unchanged until execv. Building the list
    // before fork leaves the child little to do.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server dies with the test, even when the test itself is killed.
    pid_ = fork();
    if (pid_ == 0) {
      // The setting survives execv, so it still applies to the server.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv(argv[0], argv.data());
      // Reached only if execv fails; _exit avoids running the test's own exit handlers in the
      // child.
      _exit(127);
    }
    // Waits up to 100 × 20 ms = 2 s for the port to be bound, and not at all if fork failed.
    for (int i = 0; i < 100 && pid_ > 0 && !udp_port_taken(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Gives the server about 1 s to end after SIGTERM. Once waitpid has reaped it, kill with signal
  // 0 fails and the forced kill is skipped.
  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (kill(pid_, 0) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  bool running() const { return pid_ > 0 && udp_port_taken(port_); }
  // STUN and TURN share one port; the login must match the --user argument above.
  nlohmann::json servers() const {
    return nlohmann::json::array(
        {{{"urls", "stun:127.0.0.1:" + std::to_string(port_)}},
         {{"urls", "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"},
          {"username", "gmtest"},
          {"credential", "gm@se/cr%et"}}});
  }

 private:
  pid_t pid_ = -1;
  int port_;
};

}  // namespace gmtest
