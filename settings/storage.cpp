#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "settings/settings.h"

namespace {

// Bytes past this limit are ignored; the load buffer is one byte larger for the terminator.
constexpr size_t kLoadMax = 65536;
// A full record needs a little over 2 KB; this leaves room so none is ever dropped.
constexpr size_t kSaveBuffer = 4096;

gm_settings_hook_fn g_before_rename = nullptr;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Hands the descriptor to a checked close.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

bool is_absolute(const char* p) { return p && p[0] == '/'; }

// Creates every missing folder of path with owner-only access; existing ones are left.
bool make_folders(const char* path) {
    char buf[GM_SETTINGS_PATH_MAX];
    size_t len = std::strlen(path);
    if (len >= sizeof buf) return false;
    std::memcpy(buf, path, len + 1);
    for (size_t i = 1; i <= len; ++i) {
        if (buf[i] != '/' && buf[i] != '\0') continue;
        char saved = buf[i];
        buf[i] = '\0';
        if (mkdir(buf, 0700) != 0 && errno != EEXIST) return false;
        buf[i] = saved;
    }
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void sync_folder(const char* folder) {
    Fd dir(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) fsync(dir.fd);
}

}  // namespace

void gm_settings_set_before_rename_hook(gm_settings_hook_fn fn) { g_before_rename = fn; }

int gm_settings_paths(char folder[GM_SETTINGS_PATH_MAX], char file[GM_SETTINGS_PATH_MAX],
                      char temp[GM_SETTINGS_PATH_MAX]) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    int n;
    if (is_absolute(xdg)) {
        n = std::snprintf(folder, GM_SETTINGS_PATH_MAX, "%s/Glimmora", xdg);
    } else if (is_absolute(home)) {
        n = std::snprintf(folder, GM_SETTINGS_PATH_MAX, "%s/.config/Glimmora", home);
    } else {
        return 0;
    }
    // Longest name inside is "/settings.tmp"; a folder that leaves no room is unusable.
    if (n < 0 || static_cast<size_t>(n) + sizeof "/settings.tmp" > GM_SETTINGS_PATH_MAX) return 0;
    std::snprintf(file, GM_SETTINGS_PATH_MAX, "%s/settings.txt", folder);
    std::snprintf(temp, GM_SETTINGS_PATH_MAX, "%s/settings.tmp", folder);
    return 1;
}

void gm_settings_load(gm_settings* s) {
    gm_settings_defaults(s);
    char folder[GM_SETTINGS_PATH_MAX];
    char file[GM_SETTINGS_PATH_MAX];
    char temp[GM_SETTINGS_PATH_MAX];
    if (!gm_settings_paths(folder, file, temp)) return;
    // Without blocking: opening a FIFO for reading would wait for a writer that never
    // comes, before the window exists. Only a regular file is read.
    Fd fd(open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) return;
    struct stat st;
    if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::malloc(kLoadMax + 1)), &std::free);
    if (!buf) return;
    size_t got = 0;
    while (got < kLoadMax) {
        ssize_t r = read(fd.fd, buf.get() + got, kLoadMax - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;  // an unreadable file counts as no file
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    buf.get()[got] = '\0';
    gm_settings_parse(s, buf.get());
}

void gm_settings_save(const gm_settings* s) {
    char text[kSaveBuffer];
    size_t len = gm_settings_format(s, text, sizeof text);
    if (len >= sizeof text) return;

    char folder[GM_SETTINGS_PATH_MAX];
    char file[GM_SETTINGS_PATH_MAX];
    char temp[GM_SETTINGS_PATH_MAX];
    if (!gm_settings_paths(folder, file, temp)) return;
    if (!make_folders(folder)) return;

    Fd fd(open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) return;
    // A settings.tmp left by someone else may be wider; it becomes settings.txt.
    if (fchmod(fd.fd, 0600) != 0) return;
    if (!write_all(fd.fd, text, len)) return;
    if (fsync(fd.fd) != 0) return;
    if (close(fd.release()) != 0) return;

    if (g_before_rename) g_before_rename();
    if (rename(temp, file) != 0) return;
    sync_folder(folder);
}
