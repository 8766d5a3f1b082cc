#pragma once
// The small HTTP/1.1 subset spoken on the LAN: one request per connection,
// "Connection: close" everywhere, a Motion-JPEG stream as
// multipart/x-mixed-replace. Plain code over caller buffers; the multipart
// reader owns one growing buffer. Parsers of peer input are bounded: heads
// up to 8192 bytes, part bodies up to 16 MiB.
#include <cstddef>
#include <cstdint>

constexpr size_t GM_HTTP_HEAD_LIMIT = 8192;
constexpr size_t GM_MULTIPART_BODY_LIMIT = 16777216;
constexpr size_t GM_MULTIPART_BUF_LIMIT = 16842752;  // refused above: the buffer stops at 16 MiB
constexpr size_t GM_HTTP_HEAD_BUF = 256;             // plain and snapshot heads
constexpr size_t GM_MJPEG_PART_HEADER_BUF = 128;
constexpr size_t GM_HTTP_REQUEST_BUF = 512;

#define GM_HTTP_BOUNDARY "gmframe"
// The stream response head, exactly as sent.
extern const char GM_HTTP_STREAM_HEAD[];
constexpr size_t GM_HTTP_STREAM_HEAD_LEN = 140;

struct gm_http_request {
    char method[8];
    char path[64];  // the target before '?'
    char pin[8];    // up to 7 digits from the first non-empty pin= parameter
    // Bytes the request really had: a NUL among them must not shorten the word.
    size_t method_len;
    size_t path_len;
};

struct gm_http_response {
    int status;
    size_t head_len;  // including the blank line
    char boundary[72];
};

struct gm_multipart {
    char delimiter[72];  // "--" + boundary
    size_t delim_len;
    uint8_t* buf;  // owned; unconsumed input
    size_t len;
    size_t cap;
    int state;            // 0 looking for a delimiter, 1 part head, 2 part body
    int64_t content_len;  // -1: body runs to the next delimiter
};

// Body bytes lie in the parser's buffer and are valid only during the call.
using gm_part_fn = void (*)(void* user, const uint8_t* data, size_t len);

// Length of the head through its first blank line (CR LF or bare LF), 0 when incomplete.
size_t gm_http_header_end(const uint8_t* buf, size_t len);
// 1 complete and well formed, 0 incomplete, -1 malformed.
int gm_http_parse_request(const uint8_t* buf, size_t len, gm_http_request* req);
int gm_http_parse_response(const uint8_t* buf, size_t len, gm_http_response* resp);

// Formatters return the full length; out gets at most cap - 1 bytes and a NUL.
size_t gm_http_format_stream_get(char* out, size_t cap, const char* host, unsigned port, const char* pin);
size_t gm_mjpeg_part_header(char* out, size_t cap, uint32_t jpeg_len);
// Server heads, formatted into GM_HTTP_HEAD_BUF bytes.
size_t gm_http_plain_head(char* out, size_t cap, const char* status, const char* content_type, uint32_t body_len);
size_t gm_http_snapshot_head(char* out, size_t cap, uint32_t jpeg_len);

// 1 ready, 0 for a null boundary or one outside 1..69 bytes (after dropping a leading "--").
int gm_multipart_init(gm_multipart* mp, const char* boundary);
// 0 when everything was taken (feed more), -1 on malformed or oversized input or
// no memory; after -1 only gm_multipart_free may follow.
int gm_multipart_feed(gm_multipart* mp, const uint8_t* data, size_t n, gm_part_fn on_part, void* user);
void gm_multipart_free(gm_multipart* mp);
