// A coturn server on 127.0.0.1 with a test user, started and ended by its owner through
// tests/support/turnserver.sh, which gives it ports of its own and says when it listens.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace gmtest {

class Coturn {
public:
    Coturn() {
        // This header's own path, absolute as the include path gives it, leads to the script.
        std::string here = __FILE__;
        const std::string script = here.substr(0, here.rfind('/')) + "/../../support/turnserver.sh";
        char folder[] = "/tmp/gm-coturn.XXXXXX";
        if (!mkdtemp(folder)) return;
        folder_ = folder;
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The script, and turnserver with it, dies with the test, even when it is killed.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl("/bin/bash", "bash", script.c_str(), "gmtest", "gm@se/cr%et", folder_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The script waits for the server's own "listening" line, with its own deadline;
        // this one only guards against a script that hangs.
        std::string line;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[64];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        port_ = atoi(line.c_str());
    }
    ~Coturn() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (!folder_.empty()) std::system(("rm -rf '" + folder_ + "'").c_str());
    }
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    // The script printed the port: turnserver listens.
    bool running() const { return pid_ > 0 && port_ > 0 && kill(pid_, 0) == 0; }
    nlohmann::json servers() const {
        return nlohmann::json::array({{{"urls", "stun:127.0.0.1:" + std::to_string(port_)}},
                                      {{"urls", "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"},
                                       {"username", "gmtest"},
                                       {"credential", "gm@se/cr%et"}}});
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string folder_;
};

}  // namespace gmtest
