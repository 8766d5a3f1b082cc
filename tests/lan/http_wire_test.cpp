#include "lan/http_wire.h"
#include "lan/pin_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Borrows the string's own bytes without copying, so the string has to outlive the call that reads
// them. The length is passed separately, which lets embedded NUL bytes through.
const uint8_t* B(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// "GET /aaa...<query> HTTP/1.1". Built by appending: GCC 12 at -O3 reports a false
// -Wrestrict overlap for a literal + std::string&& concatenation.
std::string long_path_request(size_t n, const char* query) {
    // The slash counts towards the path: n = 62 gives a path of 63 characters, n = 63 one of 64.
    std::string s = "GET /";
    s.append(n, 'a');
    s += query;
    s += " HTTP/1.1\r\n\r\n";
    return s;
}

TEST(HttpHeaderEnd, FirstBlankLine) {
    // The wanted value is the offset just past the blank line, and 0 means none has been seen yet.
    // "GET / HTTP/1.1" has 14 characters, so CR LF CR LF ends the head at 18 and LF LF at 16. When
    // there are two blank lines the first one counts, which keeps body bytes out of the head.
    struct Case {
        std::string in;
        size_t want;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.1\n\n", 16},
        {"GET / HTTP/1.1\r\n\r", 0},
        {"", 0},
        {"\n", 0},
        {"\n\n", 2},
        {"a\r\n\r\nrest\r\n\r\n", 5},
        {"a\n\r\n\r\n", 6},  // LF CR LF is not a blank line; CR LF CR LF after it is
        {"a\r\nb: c\r\n\r\nbody", 11},
    };
    for (const auto& c : cases) EXPECT_EQ(gm_http_header_end(B(c.in), c.in.size()), c.want) << c.in;
}

TEST(HttpParseRequest, Table) {
    struct Case {
        std::string in;
        int want;
        std::string method;
        std::string path;
        const char* pin;
    } cases[] = {
        {"GET /stream?pin=123456 HTTP/1.1\r\n\r\n", 1, "GET", "/stream", "123456"},
        {"GET /stream?t=1&pin=123456 HTTP/1.1\r\n\r\n", 1, "GET", "/stream", "123456"},
        {"GET /stream?pin=&pin=654321 HTTP/1.1\r\n\r\n", 1, "GET", "/stream", "654321"},
        {"GET /stream?pin=111111&pin=222222 HTTP/1.1\r\n\r\n", 1, "GET", "/stream", "111111"},
        {"GET /stream?pin=12a456 HTTP/1.1\r\n\r\n", 1, "GET", "/stream", ""},
        {"GET /stream?pin=123456x HTTP/1.1\r\n\r\n", 1, "GET", "/stream", ""},
        {"GET /stream?pin=1234567x HTTP/1.1\r\n\r\n", 1, "GET", "/stream", "1234567"},
        {"GET /stream?pin=123456789 HTTP/1.1\r\n\r\n", 1, "GET", "/stream", "1234567"},
        {"GET /stream?pin=12 HTTP/1.1\r\n\r\n", 1, "GET", "/stream", "12"},
        {"GET /stream?xpin=123456 HTTP/1.1\r\n\r\n", 1, "GET", "/stream", ""},
        {"GET /snapshot.jpg HTTP/1.0\r\n\r\n", 1, "GET", "/snapshot.jpg", ""},
        {"GET /?pin=1 HTTP/1.1\nHost: x\n\n", 1, "GET", "/", "1"},
        {"POST /stream HTTP/1.1\r\n\r\n", 1, "POST", "/stream", ""},
        {"GET / HTTP/1.1\r\n", 0, "", "", ""},
        {"GET stream HTTP/1.1\r\n\r\n", -1, "", "", ""},
        {"GET / HTTP/2.0\r\n\r\n", -1, "", "", ""},
        {"GET / FTP/1.1\r\n\r\n", -1, "", "", ""},
        {"GET / HTTP/1\r\n\r\n", -1, "", "", ""},
        {"ABCDEFGH / HTTP/1.1\r\n\r\n", -1, "", "", ""},
        {"ABCDEFG / HTTP/1.1\r\n\r\n", 1, "ABCDEFG", "/", ""},
        {" / HTTP/1.1\r\n\r\n", -1, "", "", ""},
        {"GET\r\n\r\n", -1, "", "", ""},
        {"GET /\r\n\r\n", -1, "", "", ""},
        {"GET  HTTP/1.1\r\n\r\n", -1, "", "", ""},
        {long_path_request(63, ""), -1, "", "", ""},
        {long_path_request(62, "?pin=1"), 1, "GET", std::string("/").append(62, 'a'), "1"},
        // A NUL inside a word is a byte of it: the lengths tell the whole word.
        {std::string("GET\0XYZ / HTTP/1.1\r\n\r\n", 22), 1, std::string("GET\0XYZ", 7), "/", ""},
        {std::string("GET /stream\0abc?pin=123456 HTTP/1.1\r\n\r\n", 39), 1, "GET", std::string("/stream\0abc", 11),
         "123456"},
    };
    for (const auto& c : cases) {
        gm_http_request r;
        std::memset(&r, 0x55, sizeof r);
        const int got = gm_http_parse_request(B(c.in), c.in.size(), &r);
        EXPECT_EQ(got, c.want) << c.in;
        EXPECT_STREQ(r.method, c.method.c_str()) << c.in;
        EXPECT_EQ(std::string(r.path), std::string(c.path.c_str())) << c.in;
        if (got == 1) {
            EXPECT_EQ(std::string(r.method, r.method_len), c.method) << c.in;
            EXPECT_EQ(std::string(r.path, r.path_len), c.path) << c.in;
        }
        EXPECT_STREQ(r.pin, c.pin) << c.in;
    }
}

TEST(HttpParseHeads, UnterminatedHeadLimit) {
    // A head without a blank line is only incomplete up to and including 8192 bytes. From 8193 on
    // it is an error, so a peer that sends no blank line cannot keep a reader collecting for ever.
    // Requests and responses share this limit.
    for (const size_t n : {8000u, 8192u, 8193u, 9000u}) {
        const std::string s(n, 'a');
        const int want = n > 8192 ? -1 : 0;
        gm_http_request req;
        gm_http_response resp;
        EXPECT_EQ(gm_http_parse_request(B(s), s.size(), &req), want) << n;
        EXPECT_EQ(gm_http_parse_response(B(s), s.size(), &resp), want) << n;
    }
}

TEST(HttpParseResponse, Table) {
    // Header names and the boundary parameter match in any letter case, but the protocol name must
    // be upper case. A quoted boundary keeps its spaces and, if the quote stays open, runs to the
    // end of the line; an unquoted one stops at a space or semicolon. A boundary of 71 characters
    // is kept. One of 72 gives "" and not a shortened copy, which would match the wrong delimiter,
    // and the head still parses with 1.
    struct Case {
        std::string in;
        int want;
        int status;
        const char* boundary;
    } cases[] = {
        {GM_HTTP_STREAM_HEAD, 1, 200, "gmframe"},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nwrong PIN\n", 1, 401, ""},
        {"http/1.1 200 OK\r\n\r\n", -1, 0, ""},
        {"HTTP/1.0 200 OK\r\ncontent-type: multipart/x-mixed-replace; boundary=\"a b\"\r\n\r\n", 1, 200, "a b"},
        {"HTTP/1.1 200 OK\r\nCONTENT-TYPE:\tmultipart/x; BOUNDARY=abc;x=y\r\n\r\n", 1, 200, "abc"},
        {"HTTP/1.1 200 OK\r\nContent-Type: m; boundary=\"open\r\n\r\n", 1, 200, "open"},
        {"HTTP/1.1 200 OK\r\nContent-Type: m; boundary=ab cd\r\n\r\n", 1, 200, "ab"},
        {"HTTP/1.1 200 OK\r\nContent-Type: 12345678\r\n\r\n", 1, 200, ""},
        {"HTTP/1.1 200 OK\r\nContent-Type: boundary\r\n\r\n", 1, 200, ""},
        {"HTTP/1.1 200 OK\r\nX-Content-Type: a; boundary=zz\r\n\r\n", 1, 200, ""},
        {"HTTP/1.1 200 OK\r\nContent-Type: m; boundary=" + std::string(71, 'b') + "\r\n\r\n", 1, 200,
         "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
        {"HTTP/1.1 200 OK\r\nContent-Type: m; boundary=" + std::string(72, 'b') + "\r\n\r\n", 1, 200, ""},
        {"HTTP/1.1 2x0 OK\r\n\r\n", -1, 0, ""},
        {"HTTP/1.1 200\r\n\r\n", 1, 200, ""},
        {"HTTP/1.1 20\r\n\r\n", -1, 0, ""},
        {"HTTP/1.1_200 OK\r\n\r\n", -1, 0, ""},
        {"HTTP/1.1 200 OK\r\n", 0, 0, ""},
    };
    for (const auto& c : cases) {
        gm_http_response r;
        // As with requests, the junk proves that a failed or incomplete parse resets status to 0
        // and boundary to "".
        std::memset(&r, 0x55, sizeof r);
        EXPECT_EQ(gm_http_parse_response(B(c.in), c.in.size(), &r), c.want) << c.in;
        EXPECT_EQ(r.status, c.status) << c.in;
        EXPECT_STREQ(r.boundary, c.boundary) << c.in;
        if (c.want == 1) {
            // The two functions must agree on where the head ends, because a reader takes the
            // bytes from head_len onwards as the start of the body.
            EXPECT_EQ(r.head_len, gm_http_header_end(B(c.in), c.in.size()));
        }
    }
}

TEST(HttpFormat, ExactBytes) {
    char out[512];
    // The formatters return the length without the terminator, hence the strlen comparison. The
    // PIN is text, so its leading zero has to survive.
    size_t n = gm_http_format_stream_get(out, sizeof out, "192.168.1.5", 47800, "012345");
    EXPECT_EQ(n, std::strlen(out));
    EXPECT_STREQ(out,
                 "GET /stream?pin=012345 HTTP/1.1\r\nHost: 192.168.1.5:47800\r\nUser-Agent: Glimmora\r\n"
                 "Connection: close\r\n\r\n");
    // A null PIN is written as an empty value and the query keeps its shape.
    gm_http_format_stream_get(out, sizeof out, "h", 1, nullptr);
    EXPECT_STREQ(out, "GET /stream?pin= HTTP/1.1\r\nHost: h:1\r\nUser-Agent: Glimmora\r\nConnection: close\r\n\r\n");

    // 4294967295 is the largest uint32_t. A signed conversion in the formatter would print it as
    // -1.
    n = gm_mjpeg_part_header(out, 128, 4294967295u);
    EXPECT_EQ(n, std::strlen(out));
    EXPECT_STREQ(out, "--gmframe\r\nContent-Type: image/jpeg\r\nContent-Length: 4294967295\r\n\r\n");

    n = gm_http_plain_head(out, 256, "404 Not Found", "text/plain", 10);
    EXPECT_STREQ(out,
                 "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
                 "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(n, std::strlen(out));
    gm_http_snapshot_head(out, 256, 123);
    EXPECT_STREQ(out,
                 "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 123\r\n"
                 "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    // The length constant has to follow each edit of the head text, since code that sends the head
    // by that constant would otherwise cut it or send too much.
    EXPECT_EQ(std::strlen(GM_HTTP_STREAM_HEAD), GM_HTTP_STREAM_HEAD_LEN);
}

TEST(HttpFormat, CutToCapacityButReportFullLength) {
    char out[8];
    std::memset(out, 'x', sizeof out);
    // The full length is 11 for the delimiter line, 26 for the type line, 19 for "Content-Length:
    // 5" with its line end and 2 for the blank line, 58 together. A caller detects a cut by
    // comparing this result with its capacity.
    EXPECT_EQ(gm_mjpeg_part_header(out, 0, 5), 58u);
    EXPECT_EQ(out[0], 'x') << "cap 0 writes nothing";
    // Eight bytes of room hold seven characters and the terminator, so a cut result is still a
    // valid C string.
    EXPECT_EQ(gm_mjpeg_part_header(out, sizeof out, 5), 58u);
    EXPECT_STREQ(out, "--gmfra");
    // A host longer than the scratch buffer: the full length is reported, and only
    // what the scratch buffer held is copied.
    const std::string host(600, 'h');
    std::vector<char> big(2000, 'x');
    const size_t full = gm_http_format_stream_get(big.data(), big.size(), host.c_str(), 1, "1");
    EXPECT_GT(full, 600u);
    // The 2000-byte output has room to spare, so the cut comes from the formatter's own buffer:
    // 511 characters and the terminator. The returned length may therefore exceed what was written
    // even when the output buffer is large enough.
    EXPECT_EQ(std::strlen(big.data()), 511u);
}

TEST(PinPage, IsTheSourceFileByteForByte) {
    // Binary mode keeps the bytes as they are on disk. The embedded array has to be regenerated
    // whenever the HTML file changes, or the comparison below fails.
    std::ifstream f(GM_SOURCE_DIR "/lan/pin_page.html", std::ios::binary);
    ASSERT_TRUE(f.good());
    const std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string page(reinterpret_cast<const char*>(gm_pin_page), gm_pin_page_len);
    EXPECT_EQ(page, file);
    EXPECT_EQ(page.find_first_of("\r\n"), std::string::npos) << "the page has no line breaks";
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    // These fragments pin down the form, its element ids, the error text and the stream URL built
    // from the PIN and the time. Changing one of them in the page means changing it here too.
    for (const char* part :
         {"<meta charset=\"utf-8\">", "content=\"width=device-width,initial-scale=1\"", "<title>Glimmora</title>",
          "<style>body{margin:0;background:#000;color:#ccc;font:15px system-ui,sans-serif;display:flex;"
          "flex-direction:column;align-items:center;justify-content:center;min-height:100vh}img{max-width:100vw;"
          "max-height:100vh;display:none}input,button{font:inherit;padding:6px 10px}</style>",
          "<form id=\"f\"><p>Glimmora PIN</p>", "maxlength=\"6\"", "> <button>Watch</button><p id=\"e\"></p></form>",
          "<img id=\"v\" alt=\"\">", "Wrong PIN, or the camera is not sharing.", "\"/stream?pin=\"+encodeURIComponent(",
          "\"&t=\"+Date.now()"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
}

TEST(MultipartInit, Boundaries) {
    // Leading dashes are optional in the boundary, and both spellings must give the same delimiter
    // of 2 + 7 = 9 bytes.
    gm_multipart a, b;
    ASSERT_EQ(gm_multipart_init(&a, "gmframe"), 1);
    ASSERT_EQ(gm_multipart_init(&b, "--gmframe"), 1);
    EXPECT_STREQ(a.delimiter, "--gmframe");
    EXPECT_STREQ(b.delimiter, "--gmframe");
    EXPECT_EQ(a.delim_len, 9u);
    EXPECT_EQ(a.state, 0);
    // -1 stands for "no length given", which keeps it apart from 0, a length a part may really
    // declare.
    EXPECT_EQ(a.content_len, -1);
    // With the two dashes, 69 characters make a delimiter of 71 bytes, the longest accepted; 70
    // characters are refused. "--" is refused as well, because nothing remains once its dashes are
    // removed.
    const std::string b69(69, 'z'), b70(70, 'z');
    EXPECT_EQ(gm_multipart_init(&a, b69.c_str()), 1);
    EXPECT_EQ(a.delim_len, 71u);
    for (const char* bad : {"", "--", b70.c_str(), static_cast<const char*>(nullptr)})
        EXPECT_EQ(gm_multipart_init(&a, bad), 0) << (bad ? bad : "null");
    EXPECT_EQ(gm_multipart_init(&a, "----x"), 1);
    EXPECT_STREQ(a.delimiter, "----x") << "two dashes are removed once only";
}

// Copies every body it is handed, so the record does not depend on the parser's memory. The test
// passes its Parts object as the user pointer.
struct Parts {
    std::vector<std::string> got;
    static void on(void* user, const uint8_t* d, size_t n) {
        static_cast<Parts*>(user)->got.emplace_back(reinterpret_cast<const char*>(d), n);
    }
};

// Gives each test a fresh parser for "gmframe". Successive feed calls continue the same stream, so
// a test can split input wherever it likes. Tests that need several parsers make and free their
// own.
class Multipart : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(gm_multipart_init(&mp, "gmframe"), 1); }
    void TearDown() override { gm_multipart_free(&mp); }
    int feed(const std::string& s) { return gm_multipart_feed(&mp, B(s), s.size(), Parts::on, &parts); }
    gm_multipart mp;
    Parts parts;
};

// Uses the real part header, then the body and the line break that separates it from the next
// delimiter. A change to the server's format thus reaches the parser test.
std::string server_part(const std::string& jpeg) {
    char h[128];
    const size_t n = gm_mjpeg_part_header(h, sizeof h, static_cast<uint32_t>(jpeg.size()));
    return std::string(h, n) + jpeg + "\r\n";
}

TEST_F(Multipart, ServerStreamInAnyPieces) {
    // Bodies that contain the delimiter text and line breaks must not confuse a
    // Content-Length part.
    const std::vector<std::string> jpegs = {"\xff\xd8one\xff\xd9", std::string("--gmframe\r\n\r\n\0x", 15), "",
                                            std::string(70000, 'q'), "z"};
    std::string stream = std::string(GM_HTTP_STREAM_HEAD).substr(0);
    // Drops the response head up to its blank line, since the splitter works on the body only.
    stream = stream.substr(gm_http_header_end(B(stream), stream.size()));
    for (const auto& j : jpegs) stream += server_part(j);
    stream += "--gmframe\r\n";  // lets the last part be seen as ended too

    // The empty body at index 2 is left out: a part of length 0 is consumed but not handed to the
    // callback.
    const std::vector<std::string> want = {jpegs[0], jpegs[1], jpegs[3], jpegs[4]};
    // Pieces of one byte put a cut at every possible place, inside delimiters, header names and
    // line ends. The largest size takes even the 70000-byte body in a single call. The parts must
    // come out the same each time.
    for (size_t piece : {1u, 2u, 7u, 64u, 1000u, 100000u}) {
        Parts p;
        gm_multipart m;
        ASSERT_EQ(gm_multipart_init(&m, "gmframe"), 1);
        for (size_t at = 0; at < stream.size(); at += piece) {
            const size_t n = std::min(piece, stream.size() - at);
            ASSERT_EQ(gm_multipart_feed(&m, B(stream) + at, n, Parts::on, &p), 0) << piece;
        }
        EXPECT_EQ(p.got, want) << "piece " << piece;
        gm_multipart_free(&m);
        // Freeing also clears the pointer and the capacity, so no stale buffer address is left in
        // the struct.
        EXPECT_EQ(m.buf, nullptr);
        EXPECT_EQ(m.cap, 0u);
    }
}

TEST_F(Multipart, PartsWithoutContentLength) {
    // Without a length, a part runs to the next delimiter, and the line break before that
    // delimiter, CR LF or a bare LF, is not part of the body. The part between "BB" and "C" is
    // empty and is not reported. "C" has to wait, because only the next delimiter shows where it
    // ends.
    EXPECT_EQ(feed("preamble\r\n--gmframe\r\nContent-Type: image/jpeg\r\n\r\nAAA\r\n--gmframe\r\n\r\nBB\n--gmframe\n"
                   "\n\n--gmframe\r\nX: y\n\nC"),
              0);
    EXPECT_EQ(parts.got, (std::vector<std::string>{"AAA", "BB"}));
    EXPECT_EQ(feed("\r\n--gmframe--\r\n"), 0);
    EXPECT_EQ(parts.got, (std::vector<std::string>{"AAA", "BB", "C"}));
}

TEST_F(Multipart, ContentLengthForms) {
    EXPECT_EQ(feed("--gmframe\r\ncontent-LENGTH:\t 3\r\n\r\nabc\r\n"), 0);
    EXPECT_EQ(feed("--gmframe\r\nContent-Length: 0\r\n\r\n\r\n"), 0);
    // A length that is not a number counts as absent, so this body is ended by the delimiter. The
    // other forms show a name in mixed case, a tab before the value and leading zeros:
    // 000000000002 means 2.
    EXPECT_EQ(feed("--gmframe\r\nContent-Length: x\r\n\r\nno length\r\n--gmframe\r\n"), 0);
    EXPECT_EQ(feed("--gmframe\nContent-Length: 000000000002\n\nhi\n"), 0);
    EXPECT_EQ(parts.got, (std::vector<std::string>{"abc", "no length", "hi"}));
}

TEST_F(Multipart, PreambleWithoutDelimiterIsBounded) {
    const std::string junk(200000, 'j');
    EXPECT_EQ(feed(junk), 0);
    // Of 200000 bytes without a delimiter only a tail of at most nine may stay, enough to
    // recognise a delimiter that is split between two feeds, as the next two calls do.
    EXPECT_LE(mp.len, mp.delim_len);
    EXPECT_EQ(feed("--gmfr"), 0);
    EXPECT_EQ(feed("ame\r\nContent-Length: 1\r\n\r\nK"), 0);
    EXPECT_EQ(parts.got, (std::vector<std::string>{"K"}));
}

TEST_F(Multipart, Limits) {
    // An oversized Content-Length is refused from the head alone, before any body byte arrives.
    // Without a length the parser can only count what it collects, so it fails once the body has
    // grown too long.
    struct Case {
        std::string name;
        std::string head;
        size_t body;
        int want;
    } cases[] = {
        {"part head of 9000 bytes", "--gmframe\r\n" + std::string(9000, 'h'), 0, -1},
        {"part head of 8000 bytes", "--gmframe\r\n" + std::string(8000, 'h'), 0, 0},
        {"Content-Length 16777217", "--gmframe\r\nContent-Length: 16777217\r\n\r\n", 0, -1},
        {"Content-Length 16777216", "--gmframe\r\nContent-Length: 16777216\r\n\r\n", 16777216, 0},
        {"16777217 body bytes without delimiter", "--gmframe\r\n\r\n", 16777217, -1},
        {"16777216 body bytes without delimiter", "--gmframe\r\n\r\n", 16777216 - 100, 0},
    };
    for (const auto& c : cases) {
        gm_multipart m;
        Parts p;
        ASSERT_EQ(gm_multipart_init(&m, "gmframe"), 1);
        int r = gm_multipart_feed(&m, B(c.head), c.head.size(), Parts::on, &p);
        if (r == 0 && c.body > 0) {
            const std::string chunk(1 << 20, 'b');
            size_t left = c.body;
            // Sends the body in chunks of 1 MiB and stops at the first error. A body of 16777217
            // bytes takes 16 full chunks and one more byte.
            while (r == 0 && left > 0) {
                const size_t n = std::min(left, chunk.size());
                r = gm_multipart_feed(&m, B(chunk), n, Parts::on, &p);
                left -= n;
            }
        }
        EXPECT_EQ(r, c.want) << c.name;
        EXPECT_LE(m.cap, 16777216u) << c.name;
        gm_multipart_free(&m);
    }
}

TEST_F(Multipart, FullLengthBodyIsDeliveredWhole) {
    const std::string body(16777216, 'x');
    ASSERT_EQ(feed("--gmframe\r\nContent-Length: 16777216\r\n\r\n"), 0);
    ASSERT_EQ(feed(body), 0);
    ASSERT_EQ(parts.got.size(), 1u);
    EXPECT_EQ(parts.got[0].size(), body.size());
    // The largest body fills the buffer exactly, which leaves no spare byte for a head or line
    // break kept beside it.
    EXPECT_EQ(mp.cap, 16777216u) << "never more than 16 MiB";
}

TEST_F(Multipart, NullCallbackAndEmptyFeed) {
    const std::string s = "--gmframe\r\nContent-Length: 2\r\n\r\nab\r\n";
    // Without a callback the part is still consumed, so the parser stands at the right place for
    // the next one.
    EXPECT_EQ(gm_multipart_feed(&mp, B(s), s.size(), nullptr, nullptr), 0);
    EXPECT_EQ(gm_multipart_feed(&mp, nullptr, 0, Parts::on, &parts), 0);
    // No line break or delimiter follows the "c". A part with a length is handed over as soon as
    // its last byte is in.
    EXPECT_EQ(feed("--gmframe\r\nContent-Length: 1\r\n\r\nc"), 0);
    EXPECT_EQ(parts.got, (std::vector<std::string>{"c"}));
}

}  // namespace
