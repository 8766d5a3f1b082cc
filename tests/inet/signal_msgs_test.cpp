#include "inet/signal_msgs.h"

#include <gtest/gtest.h>

namespace {

gm_json servers() {
    return gm_json::parse(
        R"([{"urls":"stun:stun.example.org:3478"},{"credential":"p","urls":["turn:t.example.org"],"username":"u"}])");
}

}  // namespace

TEST(SignalMessages, EachMessageIsWrittenCompactWithSortedKeys) {
    const std::string sv =
        R"([{"urls":"stun:stun.example.org:3478"},{"credential":"p","urls":["turn:t.example.org"],"username":"u"}])";
    struct Case {
        gm_json msg;
        std::string text;
    } cases[] = {
        {gm_sig_auth(std::string(64, 'a'), "PC - Cam"),
         R"({"name":"PC - Cam","secret":")" + std::string(64, 'a') + R"(","t":"auth","v":1})"},
        {gm_sig_plain(gm_sig::ping), R"({"t":"ping"})"},
        {gm_sig_name_msg("K\xC3\xBC"
                         "che \"2\""),
         "{\"name\":\"K\xC3\xBC"
         "che \\\"2\\\"\",\"t\":\"name\"}"},
        {gm_sig_lock(GM_SIG_LOCK_MINUTES), R"({"minutes":10,"t":"lock"})"},
        {gm_sig_to("s1", gm_sig_plain(gm_sig::busy)), R"({"msg":{"t":"busy"},"sid":"s1","t":"to"})"},
        {gm_sig_plain(gm_sig::ok), R"({"t":"ok"})"},
        {gm_sig_plain(gm_sig::taken), R"({"t":"taken"})"},
        {gm_sig_plain(gm_sig::pong), R"({"t":"pong"})"},
        {gm_sig_from("s2", gm_sig_hi(servers())),
         R"({"msg":{"servers":)" + sv + R"(,"t":"hi"},"sid":"s2","t":"from"})"},
        {gm_sig_gone("s2"), R"({"sid":"s2","t":"gone"})"},
        {gm_sig_offer("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", "04ab"),
         R"({"pa":"04ab","sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n","t":"offer","v":1})"},
        {gm_sig_confirm("cafe"), R"({"ca":"cafe","t":"confirm"})"},
        {gm_sig_cand("a=candidate:1 1 UDP 1 10.0.0.1 5000 typ host", "0"),
         R"({"c":"a=candidate:1 1 UDP 1 10.0.0.1 5000 typ host","mid":"0","t":"cand"})"},
        {gm_sig_answer("v=0\r\n", "04cd", "beef"), R"({"cb":"beef","pb":"04cd","sdp":"v=0\r\n","t":"answer"})"},
        {gm_sig_plain(gm_sig::bad), R"({"t":"bad"})"},
        {gm_sig_plain(gm_sig::badpin), R"({"t":"badpin"})"},
        {gm_sig_ice("Cam", servers()), R"({"name":"Cam","servers":)" + sv + R"(,"t":"ice"})"},
        {gm_sig_plain(gm_sig::locked), R"({"t":"locked"})"},
        {gm_sig_plain(gm_sig::slow), R"({"t":"slow"})"},
        {gm_sig_plain(gm_sig::offline), R"({"t":"offline"})"},
        {gm_json{{"t", "x"}, {"s", std::string("\x01\x1f", 2)}}, R"({"s":"\u0001\u001f","t":"x"})"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(gm_sig_write(c.msg, out));
        EXPECT_EQ(out, c.text);
        gm_json back;
        ASSERT_TRUE(gm_sig_parse(out, back));
        EXPECT_EQ(back, c.msg);
    }
}

TEST(SignalMessages, InvalidUtf8CannotBeWritten) {
    std::string out = "stale";
    EXPECT_FALSE(gm_sig_write(gm_sig_name_msg("\xC3("), out));
    EXPECT_TRUE(out.empty());
}

TEST(SignalMessages, EachReaderKnowsItsOwnTypes) {
    struct Case {
        gm_sig_reader reader;
        std::vector<gm_sig> types;
    } cases[] = {
        {gm_sig_reader::host, {gm_sig::ok, gm_sig::taken, gm_sig::pong, gm_sig::from, gm_sig::gone}},
        {gm_sig_reader::host_inner, {gm_sig::hi, gm_sig::offer, gm_sig::confirm, gm_sig::cand}},
        {gm_sig_reader::viewer,
         {gm_sig::ice, gm_sig::answer, gm_sig::cand, gm_sig::badpin, gm_sig::locked, gm_sig::slow, gm_sig::busy,
          gm_sig::bad, gm_sig::offline}},
        {gm_sig_reader::service_host, {gm_sig::auth, gm_sig::ping, gm_sig::name, gm_sig::lock, gm_sig::to}},
        {gm_sig_reader::service_viewer, {gm_sig::offer, gm_sig::cand, gm_sig::confirm}},
    };
    for (const auto& c : cases) {
        size_t known = 0;
        for (int i = 1; i <= static_cast<int>(gm_sig::offline); i++) {
            auto type = static_cast<gm_sig>(i);
            std::string text = std::string(R"({"t":")") + gm_sig_name(type) + "\"}";
            gm_json msg;
            gm_sig got;
            bool expect = std::find(c.types.begin(), c.types.end(), type) != c.types.end();
            EXPECT_EQ(gm_sig_read(text, c.reader, msg, got), expect) << text;
            EXPECT_EQ(got, expect ? type : gm_sig::unknown);
            known += expect;
        }
        EXPECT_EQ(known, c.types.size());
    }
}

TEST(SignalMessages, MalformedInputIsIgnored) {
    const char* inputs[] = {
        "",
        "[]",
        "5",
        "\"ok\"",
        "null",
        "not json",
        "{",
        R"({"t":"ok"} x)",
        R"({"t":"ok",})",
        R"(/*c*/{"t":"ok"})",
        R"({"t":5})",
        R"({"t":["ok"]})",
        R"({"t":null})",
        "{}",
        R"({"t":""})",
        R"({"t":"OK"})",
        R"({"t":"hello"})",
        "{\"t\":\"ok\xff\"}",
    };
    for (const char* in : inputs) {
        gm_json msg;
        gm_sig type = gm_sig::ok;
        EXPECT_FALSE(gm_sig_read(in, gm_sig_reader::host, msg, type)) << in;
        EXPECT_EQ(type, gm_sig::unknown) << in;
    }
}

TEST(SignalMessages, NestingIsBounded) {
    auto nested = [](size_t depth) {
        std::string s = R"({"t":"ok","x":)";
        s += std::string(depth - 1, '[') + "\"]]\\\"[[\"" + std::string(depth - 1, ']') + "}";
        return s;
    };
    gm_json msg;
    gm_sig type;
    EXPECT_TRUE(gm_sig_read(nested(GM_SIG_DEPTH_MAX), gm_sig_reader::host, msg, type));
    EXPECT_FALSE(gm_sig_read(nested(GM_SIG_DEPTH_MAX + 1), gm_sig_reader::host, msg, type));
    EXPECT_FALSE(gm_sig_parse(std::string(100000, '[') + std::string(100000, ']'), msg));
}

TEST(SignalMessages, TypedLookupsDefaultsAndWrongTypes) {
    auto m = gm_json::parse(R"({"t":"offer","sdp":5,"pa":"04","v":1.9,"w":"1","x":true,
        "big":1e300,"neg":-1e300,"u":18446744073709551615,"n":null,"sid":""})");
    std::string s = "stale";
    int64_t v = 99;

    EXPECT_TRUE(gm_sig_str(m, "pa", s));
    EXPECT_EQ(s, "04");
    EXPECT_TRUE(gm_sig_str(m, "missing", s));
    EXPECT_EQ(s, "");
    EXPECT_TRUE(gm_sig_str(m, "sid", s));
    EXPECT_EQ(s, "");
    for (const char* key : {"sdp", "v", "x", "n"}) {
        s = "stale";
        EXPECT_FALSE(gm_sig_str(m, key, s)) << key;
        EXPECT_EQ(s, "") << key;
    }

    struct IntCase {
        const char* key;
        bool ok;
        int64_t value;
    } ints[] = {
        {"v", true, 1},           {"missing", true, 0},   {"big", true, INT64_MAX},
        {"neg", true, INT64_MIN}, {"u", true, INT64_MAX}, {"w", false, 0},
        {"x", false, 0},          {"n", false, 0},        {"pa", false, 0},
    };
    for (const auto& c : ints) {
        v = 99;
        EXPECT_EQ(gm_sig_int(m, c.key, v), c.ok) << c.key;
        EXPECT_EQ(v, c.value) << c.key;
    }
}

TEST(SignalMessages, EnvelopeAndServersRules) {
    auto from = [](const char* text) { return gm_json::parse(text); };
    EXPECT_EQ(gm_sig_inner(from(R"({"t":"from","sid":"a","msg":"hi"})")), nullptr);
    EXPECT_EQ(gm_sig_inner(from(R"({"t":"from","sid":"a"})")), nullptr);
    EXPECT_EQ(gm_sig_inner(from(R"({"t":"from","msg":[{"t":"hi"}]})")), nullptr);
    gm_json envelope = from(R"({"t":"from","msg":{"t":"hi"}})");
    const gm_json* inner = gm_sig_inner(envelope);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->at("t"), "hi");

    EXPECT_EQ(gm_sig_servers(from(R"({"t":"hi","servers":{"urls":"stun:x"}})")), gm_json::array());
    EXPECT_EQ(gm_sig_servers(from(R"({"t":"hi"})")), gm_json::array());
    EXPECT_EQ(gm_sig_servers(from(R"({"t":"hi","servers":[1]})")), from("[1]"));
    EXPECT_EQ(gm_sig_servers_any(from(R"({"t":"ice","servers":{"urls":"stun:x"}})")), from(R"({"urls":"stun:x"})"));
    EXPECT_EQ(gm_sig_servers_any(from(R"({"t":"ice","servers":null})")), nullptr);
    EXPECT_EQ(gm_sig_servers_any(from(R"({"t":"ice"})")), gm_json::array());

    // An inner message is typed by the inner reader: a "from" whose "msg" says "from" is not one.
    gm_sig type;
    EXPECT_TRUE(gm_sig_type(*inner, gm_sig_reader::host_inner, type));
    EXPECT_EQ(type, gm_sig::hi);
    EXPECT_FALSE(gm_sig_type(from(R"({"t":"from"})"), gm_sig_reader::host_inner, type));
    EXPECT_FALSE(gm_sig_type(from(R"({"t":{"t":"hi"}})"), gm_sig_reader::host_inner, type));
    EXPECT_EQ(type, gm_sig::unknown);
}
