#pragma once
// Finding a member's own bytes inside a JSON object, so that it can be passed on
// exactly as it was written rather than re-serialised.
#include <string_view>

// text: a JSON object that has already been parsed successfully. Sets out to the raw
// text of the value of its top-level member `key` (the last one if repeated) and
// returns true; false when there is no such member or the text is not as expected.
bool gm_json_member_span(std::string_view text, std::string_view key, std::string_view& out);
