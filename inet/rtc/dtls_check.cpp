#define GST_USE_UNSTABLE_API 1
#include "inet/rtc/dtls_check.h"

#include <gst/webrtc/webrtc.h>

#include <cctype>
#include <utility>

namespace rtc::detail {

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

bool sdp_fingerprint(const GstSDPMessage* sdp, std::string* algo, std::string* hex) {
    const char* value = nullptr;
    if (gst_sdp_message_medias_len(sdp) > 0)
        value = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, 0), "fingerprint");
    if (!value) value = gst_sdp_message_get_attribute_val(sdp, "fingerprint");
    if (!value) return false;
    std::string v(value);
    size_t sp = v.find(' ');
    if (sp == std::string::npos) return false;
    *algo = lower(v.substr(0, sp));
    *hex = upper(v.substr(sp + 1));
    while (!hex->empty() && std::isspace(static_cast<unsigned char>(hex->back()))) hex->pop_back();
    return !hex->empty();
}

std::string pem_fingerprint(const char* pem, const std::string& algo) {
    GChecksumType type;
    if (algo == "sha-1")
        type = G_CHECKSUM_SHA1;
    else if (algo == "sha-256")
        type = G_CHECKSUM_SHA256;
    else if (algo == "sha-384")
        type = G_CHECKSUM_SHA384;
    else if (algo == "sha-512")
        type = G_CHECKSUM_SHA512;
    else
        return {};
    std::string text(pem ? pem : "");
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    size_t b = text.find(begin);
    if (b == std::string::npos) return {};
    b += begin.size();
    size_t e = text.find("-----END CERTIFICATE-----", b);
    if (e == std::string::npos) return {};
    std::string body = text.substr(b, e - b);
    gsize der_len = 0;
    guchar* der = g_base64_decode(body.c_str(), &der_len);
    if (!der || der_len == 0) {
        g_free(der);
        return {};
    }
    GChecksum* sum = g_checksum_new(type);
    g_checksum_update(sum, der, static_cast<gssize>(der_len));
    g_free(der);
    guint8 digest[64];
    gsize n = sizeof digest;
    g_checksum_get_digest(sum, digest, &n);
    g_checksum_free(sum);
    static const char* hexd = "0123456789ABCDEF";
    std::string out;
    for (gsize i = 0; i < n; ++i) {
        if (i) out += ':';
        out += hexd[digest[i] >> 4];
        out += hexd[digest[i] & 15];
    }
    return out;
}

std::optional<std::string> connected_certificate(GstWebRTCDTLSTransport* transport) {
    GstWebRTCDTLSTransportState st;
    g_object_get(transport, "state", &st, nullptr);
    if (st != GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED) return std::nullopt;
    gchar* pem = nullptr;
    g_object_get(transport, "remote-certificate", &pem, nullptr);
    std::string text(pem ? pem : "");
    g_free(pem);
    return text;
}

void DtlsGate::expect(std::string algo, std::string hex) {
    std::lock_guard lk(m_);
    algo_ = std::move(algo);
    hex_ = std::move(hex);
}

void DtlsGate::run(std::function<void()> f, bool gated) {
    if (mismatched_) {
        if (!gated) f();
        return;
    }
    if (!matched_ && (gated || !held_.empty())) {
        held_.push_back(std::move(f));
        return;
    }
    f();
}

bool DtlsGate::judge(const std::string& pem) {
    std::string algo, want;
    {
        std::lock_guard lk(m_);
        algo = algo_;
        want = hex_;
    }
    std::string got = pem_fingerprint(pem.c_str(), algo);
    if (!got.empty() && !want.empty() && got == want) {
        matched_ = true;
        auto run = std::move(held_);
        held_.clear();
        for (auto& f : run) f();
        return true;
    }
    mismatched_ = true;
    held_.clear();
    return false;
}

void DtlsGate::drop_held() {
    auto held = std::move(held_);
    held_.clear();
    held.clear();
}

}  // namespace rtc::detail
