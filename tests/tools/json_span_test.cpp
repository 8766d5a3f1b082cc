#include "json_span.h"

#include <gtest/gtest.h>

TEST(JsonMemberSpan, FindsTheMembersOwnBytes) {
    struct Case {
        const char* text;
        bool found;
        const char* span;
    } cases[] = {
        {R"({"t":"to","msg":{"t":"x"},"sid":"a"})", true, R"({"t":"x"})"},
        {R"( { "msg" :  { "a" : [1, 2.50, "}]\"{"] }  , "t":"to" } )", true, R"({ "a" : [1, 2.50, "}]\"{"] })"},
        {R"({"\u006dsg":{"k":1}})", true, R"({"k":1})"},
        {R"({"msg":{"first":1},"msg":{"last":2}})", true, R"({"last":2})"},
        {R"({"m\"sg":{"a":1},"msg":"s"})", true, R"("s")"},
        {R"({"msg":null})", true, "null"},
        {R"({"x":{"msg":{"deep":1}}})", false, ""},
        {R"({"msgs":{}})", false, ""},
        {"{}", false, ""},
        {"[]", false, ""},
        {R"({"msg":{"unterminated":1})", false, ""},
        {R"({"msg":"open)", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        std::string_view out;
        EXPECT_EQ(gm_json_member_span(c.text, "msg", out), c.found) << c.text;
        if (c.found) {
            EXPECT_EQ(out, c.span) << c.text;
        }
    }
}
