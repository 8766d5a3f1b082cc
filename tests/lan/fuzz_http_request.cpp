// Request and response heads from arbitrary bytes: bounded, never out of the
// buffer, and the filled fields always NUL-terminated within their arrays.
#include "lan/http_wire.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gm_http_request req;
    const int r = gm_http_parse_request(data, size, &req);
    if (r < -1 || r > 1) std::abort();
    if (std::memchr(req.method, 0, sizeof req.method) == nullptr) std::abort();
    if (std::memchr(req.path, 0, sizeof req.path) == nullptr) std::abort();
    if (std::memchr(req.pin, 0, sizeof req.pin) == nullptr) std::abort();
    if (r == 1 && req.path[0] != '/') std::abort();
    for (const char* p = req.pin; *p; ++p)
        if (*p < '0' || *p > '9') std::abort();

    gm_http_response resp;
    const int s = gm_http_parse_response(data, size, &resp);
    if (s < -1 || s > 1) std::abort();
    if (std::memchr(resp.boundary, 0, sizeof resp.boundary) == nullptr) std::abort();
    if (s == 1 && (resp.status < 0 || resp.status > 999 || resp.head_len > size)) std::abort();
    const size_t h = gm_http_header_end(data, size);
    if (h > size) std::abort();
    return 0;
}
