#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "settings/record_util.h"
#include "settings/settings.h"

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string text_of(const gm_settings& s) {
    char buf[4096];
    size_t n = gm_settings_format(&s, buf, sizeof buf);
    return std::string(buf, n);
}

gm_settings defaults() {
    gm_settings s;
    gm_settings_defaults(&s);
    return s;
}

gm_settings loaded() {
    gm_settings s;
    std::memset(&s, 0x5A, sizeof s);
    gm_settings_load(&s);
    return s;
}

// Each test gets its own empty folder, its own environment and its own working folder.
class SettingsStorage : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gm_settings_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        save_env("HOME", &home_);
        save_env("XDG_CONFIG_HOME", &xdg_);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        cwd_ = cwd;
        ASSERT_EQ(chdir(root_.c_str()), 0);
        setenv("XDG_CONFIG_HOME", (root_ + "/x/y").c_str(), 1);
        setenv("HOME", (root_ + "/home").c_str(), 1);
        folder_ = root_ + "/x/y/Glimmora";
    }
    void TearDown() override {
        gm_settings_set_before_rename_hook(nullptr);
        EXPECT_EQ(chdir(cwd_.c_str()), 0);
        restore_env("HOME", home_);
        restore_env("XDG_CONFIG_HOME", xdg_);
        std::system(("rm -rf '" + root_ + "'").c_str());
    }
    static void save_env(const char* name, std::optional<std::string>* slot) {
        const char* v = std::getenv(name);
        if (v) *slot = v;
    }
    static void restore_env(const char* name, const std::optional<std::string>& v) {
        if (v) {
            setenv(name, v->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // Everything under the test folder, so a stray write anywhere shows.
    std::string tree() const {
        std::string out;
        FILE* p = popen(("cd '" + root_ + "' && find . | sort").c_str(), "r");
        if (!p) return out;
        char line[1024];
        while (std::fgets(line, sizeof line, p)) out += line;
        pclose(p);
        return out;
    }
    std::string file() const { return folder_ + "/settings.txt"; }
    std::string temp() const { return folder_ + "/settings.tmp"; }

    std::string root_;
    std::string folder_;
    std::string cwd_;
    std::optional<std::string> home_;
    std::optional<std::string> xdg_;
};

TEST_F(SettingsStorage, PathsFollowXdgThenHome) {
    char folder[GM_SETTINGS_PATH_MAX];
    char f[GM_SETTINGS_PATH_MAX];
    char t[GM_SETTINGS_PATH_MAX];
    ASSERT_EQ(gm_settings_paths(folder, f, t), 1);
    EXPECT_EQ(std::string(folder), folder_);
    EXPECT_EQ(std::string(f), file());
    EXPECT_EQ(std::string(t), temp());

    for (const char* xdg : {"relative/cfg", ""}) {
        setenv("XDG_CONFIG_HOME", xdg, 1);
        ASSERT_EQ(gm_settings_paths(folder, f, t), 1);
        EXPECT_EQ(std::string(folder), root_ + "/home/.config/Glimmora");
    }
    unsetenv("XDG_CONFIG_HOME");
    ASSERT_EQ(gm_settings_paths(folder, f, t), 1);
    EXPECT_EQ(std::string(f), root_ + "/home/.config/Glimmora/settings.txt");

    setenv("HOME", ("/" + std::string(GM_SETTINGS_PATH_MAX, 'h')).c_str(), 1);
    EXPECT_EQ(gm_settings_paths(folder, f, t), 0);
}

TEST_F(SettingsStorage, FirstSaveCreatesPrivateFolderAndFile) {
    EXPECT_TRUE(same_settings(loaded(), defaults()));  // no file yet
    EXPECT_FALSE(exists(root_ + "/x"));                // loading creates nothing

    gm_settings s = sample_record();
    gm_settings_save(&s);
    EXPECT_EQ(read_file(file()), text_of(s));
    EXPECT_FALSE(exists(temp()));
    EXPECT_EQ(mode_of(root_ + "/x"), 0700u);
    EXPECT_EQ(mode_of(root_ + "/x/y"), 0700u);
    EXPECT_EQ(mode_of(folder_), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_TRUE(same_settings(loaded(), s));

    s.share = 0;
    gm_settings_save(&s);
    EXPECT_TRUE(same_settings(loaded(), s));
}

TEST_F(SettingsStorage, LargestRecordIsSaved) {
    gm_settings s = largest_record();
    ASSERT_GT(text_of(s).size(), 2047u);
    gm_settings_save(&s);
    EXPECT_TRUE(same_settings(loaded(), s));
}

TEST_F(SettingsStorage, LeftoverWideTempFileBecomesPrivate) {
    ASSERT_EQ(mkdir((root_ + "/x").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/x/y").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    write_file(temp(), "junk from an earlier run that was much longer than the new text\n");
    ASSERT_EQ(chmod(temp().c_str(), 0644), 0);
    gm_settings s = defaults();
    gm_settings_save(&s);
    EXPECT_EQ(read_file(file()), text_of(s));
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(root_ + "/x"), 0755u);  // existing parents are not touched
}

TEST_F(SettingsStorage, ReadsOnlyFirst64KiBAndStopsAtNul) {
    ASSERT_EQ(system(("mkdir -p '" + folder_ + "'").c_str()), 0);
    // "zoom=3" ends exactly at byte 65536; its "7" and the share line lie beyond.
    std::string text = "camera_name=pad\n";
    text += "x=" + std::string(65530 - text.size() - 3, 'p') + "\n";
    ASSERT_EQ(text.size(), 65530u);
    text += "zoom=37\nshare=1\n";
    text += std::string(70000 - text.size(), '\n');
    write_file(file(), text);
    gm_settings s = loaded();
    EXPECT_EQ(s.view.zoom, 3);
    EXPECT_EQ(s.share, 0);
    EXPECT_STREQ(s.camera_name, "pad");

    write_file(file(), std::string("zoom=3\n\0share=1\n", 16));
    s = loaded();
    EXPECT_EQ(s.view.zoom, 3);
    EXPECT_EQ(s.share, 0);
}

// Anything but a regular file in place of settings.txt gives the defaults at once:
// a FIFO without a writer would block the open, one with a writer the read. Each
// load runs in a child, so a load that hangs fails here instead of hanging the suite.
TEST_F(SettingsStorage, NonRegularFileGivesDefaultsWithoutBlocking) {
    ASSERT_EQ(system(("mkdir -p '" + folder_ + "'").c_str()), 0);
    const std::string fifo = root_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        bool link;    // settings.txt is a link to the FIFO
        bool writer;  // somebody holds the FIFO open for writing, with a line in it
    } cases[] = {{"fifo", false, false}, {"fifo with a writer", false, true}, {"link to a fifo", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(file().c_str());
        if (c.link)
            ASSERT_EQ(symlink(fifo.c_str(), file().c_str()), 0);
        else
            ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
        int writer = -1;
        if (c.writer) {
            const int keep_open = open(file().c_str(), O_RDONLY | O_NONBLOCK);
            writer = open(file().c_str(), O_WRONLY | O_NONBLOCK);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(write(writer, "zoom=3\n", 7), 7);
            close(keep_open);
        }
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(same_settings(loaded(), defaults()) ? 0 : 1);
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 300 && done == 0; ++i) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) usleep(10000);
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the load did not return within 3 s";
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not the defaults";
        }
        if (writer >= 0) close(writer);
    }
}

TEST_F(SettingsStorage, UnusableFolderGivesDefaultsAndWritesNothing) {
    write_file(root_ + "/plain", "a regular file\n");
    struct Env {
        const char* xdg;
        const char* home;
    };
    const std::string under_file = root_ + "/plain/sub";
    const Env envs[] = {
        {"relative", nullptr},
        {nullptr, nullptr},
        {"", "relative/home"},
        {under_file.c_str(), nullptr},
    };
    const std::string before = tree();
    gm_settings s = sample_record();
    for (const Env& e : envs) {
        SCOPED_TRACE(std::string(e.xdg ? e.xdg : "(unset)") + " / " + (e.home ? e.home : "(unset)"));
        if (e.xdg)
            setenv("XDG_CONFIG_HOME", e.xdg, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        if (e.home)
            setenv("HOME", e.home, 1);
        else
            unsetenv("HOME");
        gm_settings_save(&s);
        EXPECT_TRUE(same_settings(loaded(), defaults()));
        EXPECT_EQ(tree(), before);
    }
    EXPECT_EQ(read_file(root_ + "/plain"), "a regular file\n");
}

TEST_F(SettingsStorage, UnwritableTempKeepsOldFile) {
    gm_settings old = defaults();
    gm_settings_save(&old);
    const std::string old_text = text_of(old);
    write_file(root_ + "/victim", "not yours\n");

    gm_settings s = sample_record();
    // A folder where the temporary file belongs, then a link that points elsewhere.
    ASSERT_EQ(mkdir(temp().c_str(), 0700), 0);
    gm_settings_save(&s);
    EXPECT_EQ(read_file(file()), old_text);
    ASSERT_EQ(rmdir(temp().c_str()), 0);

    ASSERT_EQ(symlink((root_ + "/victim").c_str(), temp().c_str()), 0);
    gm_settings_save(&s);
    EXPECT_EQ(read_file(file()), old_text);
    EXPECT_EQ(read_file(root_ + "/victim"), "not yours\n");
}

int g_ready_fd = -1;

void stop_before_rename() {
    char c = 'r';
    if (write(g_ready_fd, &c, 1) != 1) _exit(3);
    for (;;) pause();  // the parent kills us here
}

TEST_F(SettingsStorage, KilledBeforeRenameLeavesFileIntact) {
    gm_settings old = defaults();
    gm_settings_save(&old);
    const std::string old_text = text_of(old);
    gm_settings next = sample_record();

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        g_ready_fd = fds[1];
        gm_settings_set_before_rename_hook(stop_before_rename);
        gm_settings_save(&next);
        _exit(2);  // the hook never returns
    }
    close(fds[1]);
    char c = 0;
    ssize_t got = read(fds[0], &c, 1);
    close(fds[0]);
    EXPECT_EQ(got, 1);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    EXPECT_EQ(read_file(file()), old_text);
    EXPECT_EQ(read_file(temp()), text_of(next));  // the new text was complete, only the rename was lost
    EXPECT_TRUE(same_settings(loaded(), old));

    gm_settings_save(&next);  // the next save takes over the leftover
    EXPECT_TRUE(same_settings(loaded(), next));
    EXPECT_FALSE(exists(temp()));
}

// A child saving two records in turn for ever is killed at random moments, hundreds of
// times: settings.txt is always one of the two texts, whole, and never missing.
TEST_F(SettingsStorage, RandomKillsDuringSavesLeaveOldOrNewText) {
    const gm_settings a = defaults();
    const gm_settings b = largest_record();  // a long text, so a mix or a cut shows
    const std::string a_text = text_of(a), b_text = text_of(b);
    ASSERT_NE(a_text.size(), b_text.size());
    gm_settings_save(&a);
    ASSERT_EQ(read_file(file()), a_text);

    std::mt19937 rng(20261226);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    int seen_a = 0, seen_b = 0;
    constexpr int kRounds = 400;
    for (int round = 0; round < kRounds; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (;;) {
                gm_settings_save(&b);
                gm_settings_save(&a);
            }
        }
        const timespec pause{0, delay_us(rng) * 1000L};
        nanosleep(&pause, nullptr);
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::optional<std::string> now = read_file(file());
        ASSERT_TRUE(now.has_value()) << "settings.txt missing after round " << round;
        ASSERT_TRUE(*now == a_text || *now == b_text) << "round " << round << ": " << now->size() << " bytes";
        ++(*now == a_text ? seen_a : seen_b);
    }
    // Both texts were seen, so the kills did land while the saves ran.
    EXPECT_GT(seen_a, 0);
    EXPECT_GT(seen_b, 0);
    RecordProperty("kills_leaving_a", seen_a);
    RecordProperty("kills_leaving_b", seen_b);
}

}  // namespace
