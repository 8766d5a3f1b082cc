// A real browser on the PIN page: headless Chromium, driven over its DevTools
// pipe, types a PIN and must see the stream start (right PIN) or the error text
// (wrong PIN). The pictures come the whole way: frame store, encoder, server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "capture/frame_store.h"
#include "capture/jpeg_codec.h"
#include "common/msg_queue.h"
#include "lan/share.h"

namespace {

using Clock = std::chrono::steady_clock;

class Browser {
public:
    bool start(const std::string& url) {
        char tmpl[] = "/tmp/gm-chromium-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        profile_ = tmpl;
        int to_chrome[2], from_chrome[2];
        if (pipe(to_chrome) != 0 || pipe(from_chrome) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            setpgid(0, 0);
            // The DevTools pipe is fd 3 (commands in) and fd 4 (replies out).
            dup2(to_chrome[0], 3);
            dup2(from_chrome[1], 4);
            for (int fd = 5; fd < 1024; ++fd) close(fd);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            const std::string dir = "--user-data-dir=" + profile_;
            const char* argv[] = {"chromium", "--headless", "--disable-gpu", "--no-first-run",
                                  "--remote-debugging-pipe", dir.c_str(), geteuid() == 0 ? "--no-sandbox" : "--headless",
                                  url.c_str(), nullptr};
            execvp("chromium", const_cast<char* const*>(argv));
            _exit(127);
        }
        close(to_chrome[0]);
        close(from_chrome[1]);
        out_ = to_chrome[1];
        in_ = from_chrome[0];
        return true;
    }

    ~Browser() {
        if (pid_ > 0) {
            send_raw(R"({"id":999999,"method":"Browser.close"})");
            if (!wait_exit(5000)) {
                kill(-pid_, SIGKILL);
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
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::milliseconds(ms)) {
            const std::string m = next_message(ms);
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

    std::string wait_for(const std::string& js, const std::string& want, int ms) {
        const auto start = Clock::now();
        std::string got;
        while (Clock::now() - start < std::chrono::milliseconds(ms)) {
            got = eval(js);
            if (got == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return got;
    }

private:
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
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::milliseconds(ms)) {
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

void publish_frame(int w, int h) {
    uint8_t* px = gm_frames_begin_write(w, h);
    ASSERT_NE(px, nullptr);
    for (int i = 0; i < w * h * 4; ++i) px[i] = static_cast<uint8_t>(i * 7);
    gm_frames_end_write(1);
}

const char* const kState =
    "document.getElementById('v').style.display+'|'+document.getElementById('v').naturalWidth+'|'+"
    "document.getElementById('e').textContent";

void type_pin_and_submit(Browser& b, const char* pin) {
    b.eval("document.getElementById('p').value='';document.getElementById('p').focus();'ok'");
    b.call("Input.insertText", std::string("{\"text\":\"") + pin + "\"}");
    b.eval("document.getElementById('f').requestSubmit();'ok'");
}

TEST(PinPageInBrowser, RightPinStartsTheStreamWrongPinShowsTheError) {
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
    gm_frames_init();
    gm_wic_init();
    gm_msgq* q = gm_msgq_create();
    gm_share_init(q);
    publish_frame(80, 60);
    ASSERT_EQ(gm_share_start("Browser test", "864213"), 1);
    const int port = gm_share_port();

    {
        Browser b;
        ASSERT_TRUE(b.start("http://127.0.0.1:" + std::to_string(port) + "/"));
        ASSERT_TRUE(b.attach_to_page());
        // The page target may still show about:blank for a moment after the start.
        ASSERT_EQ(b.wait_for("document.readyState+'|'+document.title", "complete|Glimmora", 30000),
                  "complete|Glimmora");

        type_pin_and_submit(b, "000000");
        EXPECT_EQ(b.wait_for(kState, "none|0|Wrong PIN, or the camera is not sharing.", 15000),
                  "none|0|Wrong PIN, or the camera is not sharing.");

        type_pin_and_submit(b, "864213");
        EXPECT_EQ(b.wait_for(kState, "block|80|Wrong PIN, or the camera is not sharing.", 15000),
                  "block|80|Wrong PIN, or the camera is not sharing.");
        EXPECT_EQ(b.eval("document.getElementById('f').style.display"), "none");
        int lan = 0, direct = 0, relay = 0;
        gm_share_counts(&lan, &direct, &relay);
        EXPECT_EQ(lan, 1);
    }

    gm_share_shutdown();
    gm_msgq_destroy(q);
    gm_wic_free();
    gm_frames_free();
}

}  // namespace
