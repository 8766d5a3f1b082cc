// The internet host end to end: the signalling service and coturn on 127.0.0.1, and
// scripted viewers on the WebRTC adapter in processes of their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/jpeg_codec.h"
#include "tests/inet/host_harness.h"
#include "tests/tools/service_harness.h"

namespace gmtest {

using namespace std::chrono_literals;
using nlohmann::json;

inline const std::string kSecret(64, 'd');
inline constexpr const char* kPin = "246810";

// A JPEG of w x h (a gradient, so that its size is that of a camera picture).
inline std::vector<uint8_t> make_jpeg(int w, int h, int salt = 0) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4];
            p[0] = static_cast<uint8_t>(x + salt);
            p[1] = static_cast<uint8_t>(y * 3);
            p[2] = static_cast<uint8_t>((x * y) >> 4);
        }
    void* jpeg = nullptr;
    size_t len = 0;
    gm_jpeg_init();
    EXPECT_TRUE(gm_jpeg_encode(px.data(), w, h, 0.7f, &jpeg, &len));
    std::vector<uint8_t> out(static_cast<uint8_t*>(jpeg), static_cast<uint8_t*>(jpeg) + len);
    std::free(jpeg);
    return out;
}

class InetHostE2E : public ::testing::Test {
protected:
    void start_service(std::vector<std::string> extra = {}) {
        // The service's own limits on attempts per minute are not under test here.
        extra.insert(extra.end(), {"--viewer-attempts", "100000", "--claims-per-minute", "100000"});
        service = std::make_unique<ServiceProcess>(std::move(extra));
        ASSERT_TRUE(service->running());
        url = "http://127.0.0.1:" + std::to_string(service->port());
    }
    void start_host(const char* id = "314159265", const char* pin = kPin) {
        id_ = id;
        host = gm_inet_share_start(url.c_str(), id, kSecret.c_str(), pin, "PC - Cam", Reports::on_status, &reports);
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(reports.wait_for(GM_SHARE_ONLINE, 0));
    }
    std::unique_ptr<ChildProcess> viewer(const char* pin = kPin, std::vector<std::string> opts = {},
                                         std::vector<std::string> env = {}) {
        std::vector<std::string> args = {GM_HOST_VIEWER, url, id_, pin};
        args.insert(args.end(), opts.begin(), opts.end());
        return std::make_unique<ChildProcess>(args, env);
    }
    // A viewer with the right PIN whose channel is open and counted.
    std::unique_ptr<ChildProcess> watching(int expect_viewers) {
        auto v = viewer();
        EXPECT_FALSE(v->until("ice").is_null());
        json proof = v->until("proof");
        EXPECT_TRUE(proof.value("ok", false));
        EXPECT_FALSE(v->until("open").is_null());
        EXPECT_TRUE(reports.wait_for(GM_SHARE_ONLINE, expect_viewers));
        return v;
    }
    void TearDown() override {
        gm_inet_share_stop(host);
        host = nullptr;
    }

    std::unique_ptr<ServiceProcess> service;
    std::string url, id_;
    Reports reports;
    gm_inet_sharer* host = nullptr;
};

}  // namespace gmtest
