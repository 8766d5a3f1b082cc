#include "lan/http_wire.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char GM_HTTP_STREAM_HEAD[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: multipart/x-mixed-replace; boundary=" GM_HTTP_BOUNDARY
    "\r\n"
    "Cache-Control: no-store\r\n"
    "Pragma: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";
// The header declares the array without a size, so users cannot take its sizeof and rely on the
// constant. Editing the head text without updating the constant stops the build here.
static_assert(sizeof GM_HTTP_STREAM_HEAD - 1 == GM_HTTP_STREAM_HEAD_LEN);

namespace {

char lower(uint8_t c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c); }

// Folds only the input side, so `word` must already be lower case; the caller makes sure n bytes
// are readable at p.
bool starts_nocase(const uint8_t* p, const char* word, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (lower(p[i]) != word[i]) return false;
    return true;
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// First line of head[0, h) that begins with `name` (lower case, ASCII-folded compare);
// index just past the name, or 0 when none.
size_t find_header(const uint8_t* head, size_t h, const char* name) {
    const size_t n = std::strlen(name);
    for (size_t i = 0; i + n <= h; ++i) {
        // A name counts only at the start of a line, so the same text inside another header's
        // value is not matched.
        if (i != 0 && head[i - 1] != '\n') continue;
        if (starts_nocase(head + i, name, n)) return i + n;
    }
    return 0;
}

// Copy formatted text of `full` bytes from scratch (holding at most scratch_size - 1
// of them) into out under the formatters' rule.
size_t emit(char* out, size_t cap, const char* scratch, size_t scratch_size, int r) {
    // snprintf reports the length the text needed even when it was cut, and a negative value on
    // error, which becomes 0 here.
    const size_t full = r < 0 ? 0 : static_cast<size_t>(r);
    // With no room not even the NUL is written, and cap - 1 below would wrap around.
    if (cap == 0) return full;
    size_t n = full;
    if (n > scratch_size - 1) n = scratch_size - 1;
    // For 140 bytes of text and cap 10, nine bytes and a NUL are written and 140 is returned, so a
    // result of cap or more tells the caller the text was cut.
    if (n > cap - 1) n = cap - 1;
    std::memcpy(out, scratch, n);
    out[n] = '\0';
    return full;
}

const uint8_t* find_bytes(const uint8_t* hay, size_t len, const char* needle, size_t n) {
    if (n == 0 || len < n) return nullptr;
    return static_cast<const uint8_t*>(memmem(hay, len, needle, n));
}

}  // namespace

size_t gm_http_header_end(const uint8_t* buf, size_t len) {
    if (len < 2) return 0;
    // Both kinds of blank line are tested at each position, so the earliest one ends the head. In
    // "A\r\n\r\n" the match is at i = 1 and the result is 5, the index of the first body byte.
    for (size_t i = 0; i + 1 < len; ++i) {
        if (buf[i] == '\n' && buf[i + 1] == '\n') return i + 2;
        if (i + 3 < len && buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n')
            return i + 4;
    }
    return 0;
}

int gm_http_parse_request(const uint8_t* buf, size_t len, gm_http_request* req) {
    const size_t h = gm_http_header_end(buf, len);
    // Cleared before the first return, so the text fields are NUL-terminated and a missing PIN
    // reads as an empty string.
    std::memset(req, 0, sizeof *req);
    // An unfinished head may still grow up to the limit; past it, waiting for more would let the
    // peer fill memory without end.
    if (h == 0) return len > GM_HTTP_HEAD_LIMIT ? -1 : 0;

    const auto* sp1 = static_cast<const uint8_t*>(std::memchr(buf, ' ', h));
    if (!sp1) return -1;
    const size_t mlen = static_cast<size_t>(sp1 - buf);
    // Seven bytes at most leave the last byte of method[8] as the NUL set by the memset; the
    // 63-byte bound on the path does the same for path[64].
    if (mlen == 0 || mlen > 7) return -1;

    const size_t t0 = mlen + 1;
    const auto* sp2 = static_cast<const uint8_t*>(std::memchr(buf + t0, ' ', h - t0));
    if (!sp2) return -1;
    const size_t t1 = static_cast<size_t>(sp2 - buf);
    // The target must be in origin form, so "*" and absolute addresses are malformed here.
    if (t1 == t0 || buf[t0] != '/') return -1;

    const auto* q = static_cast<const uint8_t*>(std::memchr(buf + t0, '?', t1 - t0));
    const size_t path_end = q ? static_cast<size_t>(q - buf) : t1;
    if (path_end - t0 > 63) return -1;
    // Seven bytes must remain inside the head before they are compared. The minor version is not
    // looked at, so 1.0 and 1.1 both pass.
    if (t1 + 1 + 7 > h || std::memcmp(buf + t1 + 1, "HTTP/1.", 7) != 0) return -1;

    std::memcpy(req->method, buf, mlen);
    std::memcpy(req->path, buf + t0, path_end - t0);
    req->method_len = mlen;
    req->path_len = path_end - t0;

    if (q) {
        size_t p = path_end + 1;
        // The parameters lie between '?' and t1. The last one has no '&', so end becomes t1 and p
        // moves to t1 + 1, which ends the loop; an empty query makes one pass with plen 0.
        while (p <= t1) {
            const auto* amp = static_cast<const uint8_t*>(std::memchr(buf + p, '&', t1 - p));
            const size_t end = amp ? static_cast<size_t>(amp - buf) : t1;
            const size_t plen = end - p;
            if (plen > 4 && std::memcmp(buf + p, "pin=", 4) == 0) {
                const size_t v = p + 4;
                size_t n = end - v;
                // Keeping a seventh digit makes an overlong value differ from a six-digit PIN:
                // "12345678" is stored as "1234567", not as "123456".
                if (n > 7) n = 7;
                bool digits = true;
                for (size_t i = 0; i < n; ++i) digits = digits && is_digit(buf[v + i]);
                // One non-digit among the bytes looked at leaves the PIN empty, and the search
                // still stops, so a later pin= is not tried.
                if (digits) std::memcpy(req->pin, buf + v, n);
                break;
            }
            p = end + 1;
        }
    }
    return 1;
}

int gm_http_parse_response(const uint8_t* buf, size_t len, gm_http_response* resp) {
    const size_t h = gm_http_header_end(buf, len);
    std::memset(resp, 0, sizeof *resp);
    if (h == 0) return len > GM_HTTP_HEAD_LIMIT ? -1 : 0;
    // Index 11 is the last one read below. In "HTTP/1.1 200" the space is at 8 and the status
    // digits are at 9 to 11.
    if (h <= 11) return -1;
    if (std::memcmp(buf, "HTTP/1.", 7) != 0 || buf[8] != ' ') return -1;
    if (!is_digit(buf[9]) || !is_digit(buf[10]) || !is_digit(buf[11])) return -1;
    resp->status = (buf[9] - '0') * 100 + (buf[10] - '0') * 10 + (buf[11] - '0');
    resp->head_len = h;

    size_t v = find_header(buf, h, "content-type:");
    // From here on a missing or unusable boundary is no error: the result is 1 with an empty
    // boundary, which gm_multipart_init then refuses. Replies such as 401 need only their status.
    if (v == 0) return 1;
    size_t end = v;
    while (end < h && buf[end] != '\r' && buf[end] != '\n') ++end;
    while (v < end && (buf[v] == ' ' || buf[v] == '\t')) ++v;
    if (end - v <= 8) return 1;

    size_t b = 0;
    for (size_t i = v; i + 9 <= end; ++i) {
        if (starts_nocase(buf + i, "boundary=", 9)) {
            b = i + 9;
            break;
        }
    }
    if (b == 0) return 1;
    size_t bend = b;
    // A quoted boundary runs to the closing quote and may hold spaces or semicolons; a bare one
    // stops at the first of these.
    if (b < end && buf[b] == '"') {
        ++b;
        bend = b;
        while (bend < end && buf[bend] != '"') ++bend;
    } else {
        while (bend < end && buf[bend] != ';' && buf[bend] != ' ') ++bend;
    }
    // 71 bytes and the NUL from the memset fill boundary[72]; a longer value is left out rather
    // than cut, as a cut one would match the wrong bytes.
    if (bend - b > 71) return 1;
    std::memcpy(resp->boundary, buf + b, bend - b);
    return 1;
}

// Null host or pin prints as empty text. The caller must compare the result with its buffer size
// before sending, since a long host can push the request past the scratch buffer.
size_t gm_http_format_stream_get(char* out, size_t cap, const char* host, unsigned port, const char* pin) {
    char scratch[GM_HTTP_REQUEST_BUF];
    const int r = std::snprintf(scratch, sizeof scratch,
                                "GET /stream?pin=%s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: Glimmora\r\n"
                                "Connection: close\r\n\r\n",
                                pin ? pin : "", host ? host : "", port);
    return emit(out, cap, scratch, sizeof scratch, r);
}

// Even a ten-digit length gives only 67 bytes, well inside the scratch buffer. The text starts
// with the delimiter itself, without a line break before it.
size_t gm_mjpeg_part_header(char* out, size_t cap, uint32_t jpeg_len) {
    char scratch[GM_MJPEG_PART_HEADER_BUF];
    const int r = std::snprintf(scratch, sizeof scratch,
                                "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %" PRIu32 "\r\n\r\n",
                                GM_HTTP_BOUNDARY, jpeg_len);
    return emit(out, cap, scratch, sizeof scratch, r);
}

size_t gm_http_plain_head(char* out, size_t cap, const char* status, const char* content_type, uint32_t body_len) {
    char scratch[GM_HTTP_HEAD_BUF];
    const int r = std::snprintf(scratch, sizeof scratch,
                                "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %" PRIu32
                                "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
                                status, content_type, body_len);
    return emit(out, cap, scratch, sizeof scratch, r);
}

size_t gm_http_snapshot_head(char* out, size_t cap, uint32_t jpeg_len) {
    return gm_http_plain_head(out, cap, "200 OK", "image/jpeg", jpeg_len);
}

// Wipes the whole struct, including the buffer pointer, so a reader that has been fed must go
// through gm_multipart_free before it is set up again.
int gm_multipart_init(gm_multipart* mp, const char* boundary) {
    std::memset(mp, 0, sizeof *mp);
    if (!boundary) return 0;
    // Some servers put the dashes into the boundary parameter itself. Dropping them makes
    // "--gmframe" and "gmframe" both give the delimiter "--gmframe".
    if (boundary[0] == '-' && boundary[1] == '-') boundary += 2;
    const size_t n = std::strlen(boundary);
    // Two dashes, 69 bytes and the NUL fill delimiter[72] exactly.
    if (n < 1 || n > 69) return 0;
    mp->delimiter[0] = '-';
    mp->delimiter[1] = '-';
    std::memcpy(mp->delimiter + 2, boundary, n + 1);
    mp->delim_len = n + 2;
    mp->state = 0;
    mp->content_len = -1;
    return 1;
}

namespace {

// Moves the unread rest to the front, so pointers into the buffer no longer match their bytes
// afterwards. n must not exceed len; the capacity is kept for the next part.
void drop_front(gm_multipart* mp, size_t n) {
    std::memmove(mp->buf, mp->buf + n, mp->len - n);
    mp->len -= n;
}

int grow(gm_multipart* mp, size_t need) {
    size_t cap = mp->cap ? mp->cap : 65536;
    // Doubling from 65536 reaches 16777216 after eight steps; the next step would pass the limit,
    // so that is the largest buffer.
    while (cap < need) {
        cap *= 2;
        if (cap > GM_MULTIPART_BUF_LIMIT) return -1;
    }
    if (cap > GM_MULTIPART_BUF_LIMIT) return -1;
    auto* nb = static_cast<uint8_t*>(std::realloc(mp->buf, cap));
    // A failed realloc leaves the old block alive and still owned by mp, for gm_multipart_free to
    // release.
    if (!nb) return -1;
    mp->buf = nb;
    mp->cap = cap;
    return 0;
}

// One step of the machine: 1 progressed, 0 must wait, -1 failed.
int step(gm_multipart* mp, gm_part_fn on_part, void* user) {
    const size_t dl = mp->delim_len;
    switch (mp->state) {
    case 0: {
        if (mp->len < dl) return 0;
        const uint8_t* d = find_bytes(mp->buf, mp->len, mp->delimiter, dl);
        if (!d) {
            // The tail is kept because a delimiter may be split between two feeds; everything
            // before it cannot be part of one.
            if (mp->len > dl) drop_front(mp, mp->len - dl);
            return 0;
        }
        const size_t at = static_cast<size_t>(d - mp->buf);
        const auto* lf = static_cast<const uint8_t*>(std::memchr(d, '\n', mp->len - at));
        // Nothing is dropped while the line is unfinished, so the next feed finds the same
        // delimiter again. Once the line feed is there, the rest of that line is skipped unread.
        if (!lf) return 0;
        drop_front(mp, static_cast<size_t>(lf - mp->buf) + 1);
        mp->state = 1;
        return 1;
    }
    case 1: {
        if (mp->len < 2) return 0;
        // A part without headers: the blank line follows the delimiter line at once, and the body
        // length stays unknown.
        if (mp->buf[0] == '\r' && mp->buf[1] == '\n') {
            drop_front(mp, 2);
            mp->content_len = -1;
            mp->state = 2;
            return 1;
        }
        size_t h = 0, term = 0;
        for (size_t i = 0; i + 1 < mp->len; ++i) {
            const uint8_t* b = mp->buf + i;
            if (b[0] == '\n' && b[1] == '\n') {
                h = i;
                term = 2;
                break;
            }
            if (i + 3 < mp->len && b[0] == '\r' && b[1] == '\n' && b[2] == '\r' && b[3] == '\n') {
                h = i;
                term = 4;
                break;
            }
        }
        if (term == 0) return mp->len > GM_HTTP_HEAD_LIMIT ? -1 : 0;
        mp->content_len = -1;
        size_t v = find_header(mp->buf, h, "content-length:");
        if (v != 0) {
            while (v < h && (mp->buf[v] == ' ' || mp->buf[v] == '\t')) ++v;
            int64_t value = 0;
            int digits = 0;
            // Twelve digits cannot overflow the 64-bit value, and anything above the body limit is
            // refused before it is used as a size.
            while (v < h && digits < 12 && is_digit(mp->buf[v])) {
                value = value * 10 + (mp->buf[v] - '0');
                ++v;
                ++digits;
            }
            if (digits > 0) {
                if (value > static_cast<int64_t>(GM_MULTIPART_BODY_LIMIT)) return -1;
                mp->content_len = value;
            }
        }
        drop_front(mp, h + term);
        mp->state = 2;
        return 1;
    }
    default: {
        if (mp->content_len >= 0) {
            const auto body = static_cast<size_t>(mp->content_len);
            if (mp->len < body) return 0;
            // The callback gets the body in one piece and must run before drop_front overwrites
            // it. Empty bodies are consumed without a call.
            if (body > 0 && on_part) on_part(user, mp->buf, body);
            drop_front(mp, body);
            mp->content_len = -1;
            // The line break after the body is not checked; the delimiter search skips it.
            mp->state = 0;
            return 1;
        }
        const uint8_t* d = find_bytes(mp->buf, mp->len, mp->delimiter, dl);
        // Without a length the body ends only where a delimiter shows up, so the search restarts
        // from the front of the buffer on each feed.
        if (!d) return mp->len > GM_MULTIPART_BODY_LIMIT ? -1 : 0;
        const size_t i = static_cast<size_t>(d - mp->buf);
        // The line break before the delimiter belongs to the delimiter. For "abc\r\n--gmframe", i
        // is 5 and the body is 3 bytes.
        size_t body = i;
        if (i >= 2 && mp->buf[i - 2] == '\r' && mp->buf[i - 1] == '\n')
            body = i - 2;
        else if (i >= 1 && mp->buf[i - 1] == '\n')
            body = i - 1;
        if (body > 0 && on_part) on_part(user, mp->buf, body);
        // Only the body goes; the delimiter stays in the buffer, because state 0 has to find it to
        // start the next part.
        drop_front(mp, body);
        mp->state = 0;
        return 1;
    }
    }
}

}  // namespace

// One call may deliver several parts or none. on_part must not feed or free the same reader, as
// step goes on using the buffer after the callback returns.
int gm_multipart_feed(gm_multipart* mp, const uint8_t* data, size_t n, gm_part_fn on_part, void* user) {
    if (n > 0) {
        // n is checked by itself first, so that len + n cannot wrap; len never exceeds the
        // capacity, which the limit bounds.
        if (n > GM_MULTIPART_BUF_LIMIT || mp->len + n > mp->cap) {
            if (n > GM_MULTIPART_BUF_LIMIT || grow(mp, mp->len + n) != 0) return -1;
        }
        std::memcpy(mp->buf + mp->len, data, n);
        mp->len += n;
    }
    for (;;) {
        const int r = step(mp, on_part, user);
        if (r <= 0) return r;
    }
}

// Clearing the fields makes a second call harmless, and a reader that was never fed has a null
// buffer, which free accepts.
void gm_multipart_free(gm_multipart* mp) {
    std::free(mp->buf);
    mp->buf = nullptr;
    mp->len = 0;
    mp->cap = 0;
}
