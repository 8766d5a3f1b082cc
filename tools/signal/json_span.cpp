#include "json_span.h"

#include "inet/signal_msgs.h"

namespace {

struct Scanner {
    std::string_view t;
    size_t i = 0;

    void ws() {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) i++;
    }

    bool string() {
        if (i >= t.size() || t[i] != '"') return false;
        for (i++; i < t.size(); i++) {
            if (t[i] == '\\')
                i++;
            else if (t[i] == '"') {
                i++;
                return true;
            }
        }
        return false;
    }

    // Any value: strings are skipped whole, brackets counted outside them.
    bool value() {
        if (i >= t.size()) return false;
        if (t[i] == '"') return string();
        if (t[i] == '{' || t[i] == '[') {
            size_t depth = 0;
            while (i < t.size()) {
                char c = t[i];
                if (c == '"') {
                    if (!string()) return false;
                    continue;
                }
                if (c == '{' || c == '[')
                    depth++;
                else if (c == '}' || c == ']')
                    depth--;
                i++;
                if (depth == 0) return true;
            }
            return false;
        }
        while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
               t[i] != '\n' && t[i] != '\r')
            i++;
        return true;
    }
};

}  // namespace

bool gm_json_member_span(std::string_view text, std::string_view key, std::string_view& out) {
    Scanner s{text};
    bool found = false;
    s.ws();
    if (s.i >= text.size() || text[s.i] != '{') return false;
    s.i++;
    s.ws();
    if (s.i < text.size() && text[s.i] == '}') return false;
    while (s.i < text.size()) {
        s.ws();
        size_t key_start = s.i;
        if (!s.string()) return false;
        // Keys may be written with escapes; compare what they decode to.
        gm_json name = gm_json::parse(text.substr(key_start, s.i - key_start), nullptr, false);
        s.ws();
        if (s.i >= text.size() || text[s.i] != ':') return false;
        s.i++;
        s.ws();
        size_t value_start = s.i;
        if (!s.value()) return false;
        if (name.is_string() && name.get_ref<const std::string&>() == key) {
            out = text.substr(value_start, s.i - value_start);
            found = true;
        }
        s.ws();
        if (s.i < text.size() && text[s.i] == ',') {
            s.i++;
            continue;
        }
        return found && s.i < text.size() && text[s.i] == '}';
    }
    return false;
}
