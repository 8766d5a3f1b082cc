// Internet sharing figures on loopback: frames per second and delivery delay (median,
// 99th percentile) from the host to one and two scripted viewers, 1280x720 at quality
// 0.7, direct and through coturn; and the encoder's CPU time per internet picture (fit,
// box downscale, encode) beside the LAN picture's (full-size encode); and one viewer's
// frame rate with the host's CPU while another viewer sends junk on "frames".
//
//   host_bench [SECONDS]   (default 10 per run)
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "capture/jpeg_codec.h"
#include "capture/scale.h"
#include "tests/inet/host_harness.h"
#include "tests/inet/rtc/coturn.h"

namespace {

using namespace std::chrono_literals;
using gmtest::ChildProcess;
using gmtest::Reports;
using nlohmann::json;

const std::string kSecret(64, 'b');

// Delays subtract these values from the "us" stamps of the viewer processes, so both sides must
// read the same steady clock on one machine.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Counts the calling thread alone; work that a codec did on other threads would not appear.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A camera-like BGRX picture: smooth shading with fine detail and a little noise.
std::vector<uint8_t> camera_picture(int w, int h) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    // A fixed seed gives the same picture, and so comparable JPEG sizes, on every run.
    uint32_t r = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            r = r * 1103515245u + 12345u;
            // Bits 16 to 19 give 0 to 15, so the noise lies between -8 and 7.
            const int noise = static_cast<int>((r >> 16) & 15) - 8;
            uint8_t* p = &px[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4];
            // Two gradients of 0 to 63 each and a checkerboard of 16-pixel squares worth 24 put
            // base between 96 and 246. With the channel offsets it can pass 255, hence the clamps:
            // 246 + 40 + 8 = 294.
            const int base = 96 + (x * 64) / w + (y * 64) / h + (((x / 16) + (y / 16)) % 2) * 24;
            p[0] = static_cast<uint8_t>(std::clamp(base + noise, 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(base + 20 + noise, 0, 255));
            p[2] = static_cast<uint8_t>(std::clamp(base + 40 - noise, 0, 255));
            p[3] = 0;
        }
    return px;
}

// Returns an empty vector when encoding fails. The codec's buffer belongs to the caller and is
// released with free after the copy.
std::vector<uint8_t> encode(const std::vector<uint8_t>& px, int w, int h, float q) {
    void* jpeg = nullptr;
    size_t len = 0;
    if (!gm_jpeg_encode(px.data(), w, h, q, &jpeg, &len)) return {};
    std::vector<uint8_t> out(static_cast<uint8_t*>(jpeg), static_cast<uint8_t*>(jpeg) + len);
    std::free(jpeg);
    return out;
}

// Takes its own copy to sort and picks the nearest rank without interpolating: for 100 values p =
// 0.99 gives 98.51, so index 98, and for 4 values the median is index 2, the upper middle one. No
// values give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Service {
    std::unique_ptr<ChildProcess> proc;
    std::string url;
    explicit Service(const json& ice) {
        proc = std::make_unique<ChildProcess>(
            std::vector<std::string>{GM_SIGNAL_SERVER, "--listen", "127.0.0.1", "--port", "0", "--ice", ice.dump(),
                                     "--viewer-attempts", "100000", "--claims-per-minute", "100000"});
        json port = proc->next(10s);  // the bound port, as a bare number
        url = "http://127.0.0.1:" + std::to_string(port.is_number() ? port.get<int>() : 0);
    }
};

double process_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One run: `viewers` viewers watch; frames are pushed every gap_ms (0: as fast as the
// host takes them) for `seconds`. Prints fps and delay per viewer. With `sender`, one
// more viewer sends junk on "frames" from its opening; the host's CPU is printed too.
void run(const char* label, const std::string& url, int viewers, int gap_ms, int seconds,
         const std::vector<uint8_t>& jpeg, bool sender = false) {
    Reports reports;
    static int n = 0;
    const std::string id = std::to_string(400000000 + ++n);
    gm_inet_sharer* host =
        gm_inet_share_start(url.c_str(), id.c_str(), kSecret.c_str(), "111111", "bench", Reports::on_status, &reports);
    if (!host || !reports.wait_for(GM_SHARE_ONLINE, 0)) {
        std::printf("%s: host did not register\n", label);
        gm_inet_share_stop(host);
        return;
    }
    std::vector<std::unique_ptr<ChildProcess>> vs;
    for (int i = 0; i < viewers; ++i) {
        vs.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{GM_HOST_VIEWER, url, id, "111111"}));
        if (vs.back()->until("open", 30s).is_null() || !reports.wait_for(GM_SHARE_ONLINE, i + 1, 30s)) {
            std::printf("%s: viewer %d did not connect\n", label, i + 1);
            gm_inet_share_stop(host);
            return;
        }
    }
    std::unique_ptr<ChildProcess> junk;
    if (sender) {
        junk = std::make_unique<ChildProcess>(
            std::vector<std::string>{GM_HOST_VIEWER, url, id, "111111", "--send-junk", "0"});
        if (junk->until("open", 30s).is_null()) std::printf("%s: the sending viewer did not connect\n", label);
    }
    const double cpu0 = process_cpu_s();
    int direct = 0, relay = 0;
    gm_inet_share_counts(host, &direct, &relay);
    // Frames are read as they come so that no viewer's output pipe fills.
    std::map<uint32_t, int64_t> pushed;
    std::vector<std::map<uint32_t, int64_t>> got(vs.size());
    auto drain = [&](std::chrono::milliseconds wait) {
        for (size_t i = 0; i < vs.size(); ++i)
            for (json f = vs[i]->until("frame", wait); !f.is_null(); f = vs[i]->until("frame", 0ms))
                got[i][f.value("seq", 0u)] = f.value("us", int64_t{0});
    };
    uint32_t seq = 0;
    const int64_t start = now_us();
    const int64_t end = start + int64_t{seconds} * 1000000;
    while (now_us() < end) {
        const int64_t t = now_us();
        gm_inet_share_push_frame(host, jpeg.data(), jpeg.size());
        pushed[++seq] = t;
        drain(0ms);
        if (gap_ms > 0) {
            const int64_t next = t + int64_t{gap_ms} * 1000;
            while (now_us() < next) std::this_thread::sleep_for(1ms);
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    const double cpu = process_cpu_s() - cpu0;
    drain(2000ms);
    const double secs = static_cast<double>(now_us() - start) / 1e6;
    std::printf("%-28s host CPU %.3f s per second%s\n", label, cpu / secs,
                !junk                                  ? ""
                : junk->until("closed", 0ms).is_null() ? " (the sending viewer still connected)"
                                                       : " (the sending viewer ended)");
    for (size_t i = 0; i < vs.size(); ++i) {
        std::vector<double> delay;
        for (const auto& [s, at] : got[i])
            if (pushed.count(s)) delay.push_back(static_cast<double>(at - pushed[s]) / 1000.0);
        std::printf(
            "%-28s viewer %zu/%d (%s): %6.1f fps received of %6.1f pushed, delay median %6.2f ms, p99 %7.2f ms\n",
            label, i + 1, viewers, relay ? "relay" : "direct", static_cast<double>(got[i].size()) / secs,
            static_cast<double>(seq) / secs, percentile(delay, 0.5), percentile(delay, 0.99));
    }
    const auto t0 = std::chrono::steady_clock::now();
    gm_inet_share_stop(host);
    std::printf(
        "%-28s stop with %d viewers: %lld ms\n", label, viewers,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
}

void encoder_cpu() {
    const int w = 1920, h = 1080, iters = 60;
    const auto px = camera_picture(w, h);
    std::vector<uint8_t> small(size_t{1280} * 720 * 4);
    double lan_ms = 0, inet_ms = 0, fit_ms = 0;
    size_t lan_len = 0, inet_len = 0;
    for (int i = 0; i < iters; ++i) {
        double t = thread_cpu_ms();
        lan_len = encode(px, w, h, 0.8f).size();
        lan_ms += thread_cpu_ms() - t;
        t = thread_cpu_ms();
        int fw = 0, fh = 0;
        gm_fit_within(w, h, 1280, 720, &fw, &fh);
        gm_box_downscale(px.data(), w, h, small.data(), fw, fh);
        const double t2 = thread_cpu_ms();
        inet_len = encode(small, fw, fh, 0.7f).size();
        inet_ms += thread_cpu_ms() - t;
        fit_ms += t2 - t;
    }
    std::printf(
        "encoder CPU per picture from 1920x1080: LAN (encode q0.8 full size) %.2f ms, %zu bytes; "
        "internet (fit + downscale %.2f ms + encode q0.7 1280x720) %.2f ms, %zu bytes\n",
        lan_ms / iters, lan_len, fit_ms / iters, inet_ms / iters, inet_len);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    gm_jpeg_init();
    encoder_cpu();
    // The picture the encoder makes of a 1920x1080 camera.
    const auto big = camera_picture(1920, 1080);
    std::vector<uint8_t> px(size_t{1280} * 720 * 4);
    gm_box_downscale(big.data(), 1920, 1080, px.data(), 1280, 720);
    const auto jpeg = encode(px, 1280, 720, 0.7f);
    std::printf("picture: 1280x720 quality 0.7, %zu bytes\n", jpeg.size());
    {
        Service direct(json::array());
        for (int viewers : {1, 2}) {
            run("direct, 10/s", direct.url, viewers, 100, seconds, jpeg);
            run("direct, unpaced", direct.url, viewers, 0, seconds, jpeg);
        }
        run("direct, 10/s, junk sender", direct.url, 1, 100, seconds, jpeg, true);
    }
    gmtest::Coturn turn;
    if (!turn.running()) {
        std::printf("coturn did not start: no relayed figures\n");
        return 0;
    }
    Service relayed(turn.servers());
    setenv("GM_INET_RELAY_ONLY", "1", 1);
    for (int viewers : {1, 2}) {
        run("relayed, 10/s", relayed.url, viewers, 100, seconds, jpeg);
        run("relayed, unpaced", relayed.url, viewers, 0, seconds, jpeg);
    }
    gm_jpeg_free();
    return 0;
}
