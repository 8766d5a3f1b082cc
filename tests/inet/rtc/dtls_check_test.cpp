// The two halves of the peer-certificate check: the digest of a certificate, held
// against OpenSSL's own, and the a=fingerprint read from a session description.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "inet/rtc/dtls_check.h"

using rtc::detail::pem_fingerprint;
using rtc::detail::sdp_fingerprint;

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    return out;
}

}  // namespace

TEST(DtlsCheck, CertificateDigestIsOpensslsFingerprint) {
    char dir[] = "/tmp/gm-dtls-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string cert = std::string(dir) + "/cert.pem";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                           "-subj /CN=peer -keyout " +
                           std::string(dir) + "/key.pem -out " + cert + " 2>/dev/null")
                              .c_str()),
              0);
    std::ifstream in(cert);
    std::stringstream pem;
    pem << in.rdbuf();
    for (const char* algo : {"sha-1", "sha-256", "sha-384", "sha-512"}) {
        std::string flag = std::string("-") + algo;
        flag.erase(flag.find('-', 1), 1);  // -sha256
        // "sha256 Fingerprint=AB:CD:...": upper-case pairs joined by colons.
        std::string line = run("openssl x509 -noout -fingerprint " + flag + " -in " + cert);
        ASSERT_NE(line.find('='), std::string::npos) << line;
        std::string want = line.substr(line.find('=') + 1);
        while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
        EXPECT_EQ(pem_fingerprint(pem.str().c_str(), algo), want) << algo;
    }
    EXPECT_EQ(pem_fingerprint(pem.str().c_str(), "md5"), "");
    EXPECT_EQ(pem_fingerprint("no certificate here", "sha-256"), "");
    EXPECT_EQ(pem_fingerprint(nullptr, "sha-256"), "");
    std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(DtlsCheck, FingerprintOfADescription) {
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
    struct Case {
        std::string sdp;
        bool found;
        const char* algo;
        const char* hex;
    } cases[] = {
        {head + media + "a=fingerprint:SHA-256 ab:0f:9C\r\n", true, "sha-256", "AB:0F:9C"},
        // The session level counts when the first media section names none.
        {head + "a=fingerprint:sha-1 01:02\r\n" + media, true, "sha-1", "01:02"},
        {head + "a=fingerprint:sha-1 01:02\r\n" + media + "a=fingerprint:sha-256 0A\r\n", true, "sha-256", "0A"},
        {head + media + "a=fingerprint:sha-256\r\n", false, "", ""},
        {head + media + "a=fingerprint:sha-256 \r\n", false, "", ""},
        {head + media, false, "", ""},
    };
    for (const auto& c : cases) {
        GstSDPMessage* sdp = nullptr;
        ASSERT_EQ(gst_sdp_message_new_from_text(c.sdp.c_str(), &sdp), GST_SDP_OK);
        std::string algo, hex;
        EXPECT_EQ(sdp_fingerprint(sdp, &algo, &hex), c.found) << c.sdp;
        if (c.found) {
            EXPECT_EQ(algo, c.algo);
            EXPECT_EQ(hex, c.hex);
        }
        gst_sdp_message_free(sdp);
    }
}
