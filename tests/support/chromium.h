#pragma once
// Headless Chromium driven over its DevTools pipe, for tests that put a real browser on
// the PIN page. The browser runs in a process group of its own and is ended by its PID.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace gm_test {

class Browser {
public:
    Browser() = default;
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // `profile_template` is a mkdtemp template for the browser's own profile folder.
    bool start(const std::string& url, const char* profile_template = "/tmp/gm-chromium-XXXXXX") {
        std::string tmpl = profile_template;
        if (!mkdtemp(tmpl.data())) return false;
        profile_ = tmpl;
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            setpgid(0, 0);
            // The DevTools pipe is fd 3 (commands in) and fd 4 (replies out).
            dup2(to[0], 3);
            dup2(from[1], 4);
            for (int fd = 5; fd < 1024; ++fd) close(fd);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            const std::string dir = "--user-data-dir=" + profile_;
            const char* argv[] = {"chromium",
                                  "--headless",
                                  "--disable-gpu",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--remote-debugging-pipe",
                                  dir.c_str(),
                                  geteuid() == 0 ? "--no-sandbox" : "--headless",
                                  url.c_str(),
                                  nullptr};
            execvp(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        out_ = to[1];
        in_ = from[0];
        return true;
    }

    ~Browser() {
        if (pid_ > 0) {
            send_raw(R"({"id":999999,"method":"Browser.close"})");
            if (!wait_exit(5000)) {
                kill(-pid_, SIGKILL);  // the browser's own process group, started above
                waitpid(pid_, nullptr, 0);
            }
        }
        if (out_ >= 0) close(out_);
        if (in_ >= 0) close(in_);
        if (!profile_.empty()) std::filesystem::remove_all(profile_);
    }

    // Sends one command and returns its reply (events in between are skipped).
    std::string call(const std::string& method, const std::string& params, int ms = 10000) {
        const int id = ++next_id_;
        std::string msg = "{\"id\":" + std::to_string(id) + ",";
        if (!session_.empty()) msg += "\"sessionId\":\"" + session_ + "\",";
        msg += "\"method\":\"" + method + "\",\"params\":" + params + "}";
        if (!send_raw(msg)) return "";
        const std::string tag = "\"id\":" + std::to_string(id) + ",";
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            const std::string m = next_message(ms);
            if (m.empty()) return "";
            if (m.find(tag) != std::string::npos) return m;
        }
        return "";
    }

    bool attach_to_page() {
        const std::string targets = call("Target.getTargets", "{}");
        const size_t page = targets.find("\"type\":\"page\"");
        if (page == std::string::npos) return false;
        const size_t tid = targets.rfind("\"targetId\":\"", page);
        if (tid == std::string::npos) return false;
        const size_t b = tid + 12, e = targets.find('"', b);
        const std::string reply =
            call("Target.attachToTarget", "{\"targetId\":\"" + targets.substr(b, e - b) + "\",\"flatten\":true}");
        const size_t s = reply.find("\"sessionId\":\"");
        if (s == std::string::npos) return false;
        const size_t sb = s + 13;
        session_ = reply.substr(sb, reply.find('"', sb) - sb);
        return true;
    }

    // The value of a JavaScript expression that yields a string.
    std::string eval(const std::string& js) {
        const std::string reply = call("Runtime.evaluate", "{\"expression\":\"" + js + "\",\"returnByValue\":true}");
        const std::string key = "\"value\":\"";
        const size_t v = reply.find(key);
        if (v == std::string::npos) return "";
        return reply.substr(v + key.size(), reply.find('"', v + key.size()) - v - key.size());
    }

    // Evaluates `js` until it yields `want` or `ms` passed; the last value.
    std::string wait_for(const std::string& js, const std::string& want, int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        std::string got;
        while (Clock::now() < end && (got = eval(js)) != want)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return got;
    }

private:
    using Clock = std::chrono::steady_clock;

    bool send_raw(const std::string& msg) {
        const std::string framed = msg + std::string(1, '\0');
        return write(out_, framed.data(), framed.size()) == static_cast<ssize_t>(framed.size());
    }
    std::string next_message(int ms) {
        for (;;) {
            const size_t nul = buf_.find('\0');
            if (nul != std::string::npos) {
                std::string m = buf_.substr(0, nul);
                buf_.erase(0, nul + 1);
                return m;
            }
            pollfd p{in_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return "";
            char chunk[65536];
            const ssize_t n = read(in_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    bool wait_exit(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    int next_id_ = 0;
    std::string session_, buf_, profile_;
};

}  // namespace gm_test
