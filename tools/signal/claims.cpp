// The claimed IDs: which secret owns each, when its host was last registered, its lock,
// the address group that claimed it and when, kept in the --state file across restarts.
//
//   gm-signal-claims 2
//   <id> <secret digest> <seen, s> <locked until, ms> <address group or -> <claimed, s>
//
// Version 1 files (the same lines without <claimed>) are read as claims that have been
// used, and written back as version 2. The file is written through a temporary file,
// fsync and a rename within a second of a change, and on stop. A claim is never taken
// from a host seen in the last --claim-days; one whose host never came back an hour or
// more after claiming it goes after --claim-trial-hours.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "inet/ids.h"
#include "service.h"

namespace gm_signal {

namespace {

constexpr const char* kHeaderV1 = "gm-signal-claims 1";
constexpr const char* kHeaderV2 = "gm-signal-claims 2";

void forget_claim(Service* s, std::map<std::string, Claim>::iterator it) {
    count_claim(s, it->second.by, -1);
    s->claims.erase(it);
    mark_dirty(s);
}

void add_count(std::map<std::string, int>& counts, const std::string& key, int delta) {
    int& n = counts[key];
    n += delta;
    if (n <= 0) counts.erase(key);
}

// Its host came back, or stayed, an hour or more after the claim; a claim of the old
// file, whose making is not known, counts as used.
bool claim_used(const Service* s, const Claim& c) {
    return c.claimed == 0 || c.seen - c.claimed >= claim_hour_s(s->opt);
}

bool write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

gboolean on_save_timer(gpointer data) {
    auto* s = static_cast<Service*>(data);
    s->save_timer = 0;
    if (s->dirty) {
        s->dirty = !save_claims(s);
        if (s->dirty) s->save_timer = g_timeout_add_seconds(5, on_save_timer, s);
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

std::string secret_digest(const std::string& secret) {
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, secret.c_str(), static_cast<gssize>(secret.size()));
    std::string out(hex);
    g_free(hex);
    return out;
}

bool same_digest(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool id_valid(const std::string& id) {
    char norm[10];
    return gm_inet_parse_id(id.c_str(), norm) && id == norm;
}

void count_claim(Service* s, const std::string& by, int delta) {
    add_count(s->claims_per_group, by, delta);
    add_count(s->claims_per_network, network_group(by), delta);
}

void claim_seen(Service* s, Claim& claim) {
    int64_t now = wall_ms() / 1000;
    if (now - claim.seen >= claim_hour_s(s->opt)) {
        claim.seen = now;
        mark_dirty(s);
    }
}

void sweep_claims(Service* s) {
    int64_t now = wall_ms() / 1000;
    auto max_age = static_cast<int64_t>(s->opt.lim.claim_days * 86400.0);
    auto trial = static_cast<int64_t>(s->opt.lim.claim_trial_hours * 3600.0);
    for (auto it = s->claims.begin(); it != s->claims.end();) {
        auto next = std::next(it);
        Claim& c = it->second;
        if (c.host) {
            claim_seen(s, c);
        } else if (c.locked_until <= wall_ms() &&
                   (now - c.seen > max_age || (!claim_used(s, c) && now - c.claimed > trial))) {
            forget_claim(s, it);
        }
        it = next;
    }
}

// Replaces the state file in one rename, after the new text is on disk.
bool save_claims(Service* s) {
    const std::string& path = s->opt.state_file;
    if (path.empty()) return true;
    std::string text = std::string(kHeaderV2) + "\n";
    for (const auto& [id, c] : s->claims)
        text += id + " " + c.secret_hash + " " + std::to_string(c.seen) + " " + std::to_string(c.locked_until) + " " +
                (c.by.empty() ? "-" : c.by) + " " + std::to_string(c.claimed) + "\n";
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write_all(fd, text) && fsync(fd) == 0;
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        std::fprintf(stderr, "gm_signal_server: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    gchar* dir = g_path_get_dirname(path.c_str());
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    g_free(dir);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

void mark_dirty(Service* s) {
    if (s->opt.state_file.empty()) return;
    s->dirty = true;
    if (!s->save_timer) s->save_timer = g_timeout_add(1000, on_save_timer, s);
}

// Makes and removes the temporary file that every save writes, so that a folder that
// does not exist or cannot be written stops the service at start, not at the first claim.
bool state_writable(Service* s) {
    const std::string& path = s->opt.state_file;
    if (path.empty()) return true;
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        gchar* dir = g_path_get_dirname(path.c_str());
        std::fprintf(stderr, "gm_signal_server: cannot write the state file's folder %s: %s\n", dir,
                     std::strerror(errno));
        g_free(dir);
        return false;
    }
    close(fd);
    unlink(tmp.c_str());
    return true;
}

// A missing file is an empty start; one that cannot be read stops the service rather
// than let it hand out IDs that belong to someone.
bool load_claims(Service* s) {
    const std::string& path = s->opt.state_file;
    if (path.empty()) return true;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return true;
        std::fprintf(stderr, "gm_signal_server: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string line;
    bool v1 = false;
    if (!std::getline(in, line) || (line != kHeaderV2 && !(v1 = line == kHeaderV1))) {
        std::fprintf(stderr, "gm_signal_server: %s is not a claims file\n", path.c_str());
        return false;
    }
    int skipped = 0;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, hash, by, extra;
        int64_t seen = 0, locked = 0, claimed = 0;
        if (!(ls >> id >> hash >> seen >> locked >> by) || (!v1 && !(ls >> claimed)) || (ls >> extra) || claimed < 0 ||
            !id_valid(id) || !gm_inet_secret_valid(hash.c_str()) || s->claims.count(id)) {
            skipped++;
            continue;
        }
        Claim c;
        c.secret_hash = hash;
        c.seen = seen;
        c.locked_until = locked;
        c.claimed = claimed;
        c.by = by == "-" ? "" : by;
        count_claim(s, c.by, 1);
        s->claims.emplace(id, std::move(c));
    }
    if (skipped) std::fprintf(stderr, "gm_signal_server: %s: %d unreadable lines skipped\n", path.c_str(), skipped);
    if (v1) mark_dirty(s);  // written back in the new form
    return true;
}

}  // namespace gm_signal
