/*
 * Recursive-descent parsing of a JSON text into a JsonValue tree. ParseJson runs a Parser whose
 * Value looks at the next character and hands over to the matching reader, while Array and Object
 * call back into Value for what they contain. The readers share one cursor, m_pos, and a false
 * from one of them ends the whole parse.
 */
#include "json.h"

#include <cstdlib>

namespace e2e {
namespace {

class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    bool ParseAll(JsonValue& out) {
        // Value stops right after the first value, so the end check rejects leftovers: "1 2"
        // fails, while "1 " passes.
        if (!Value(out, 0)) return false;
        Skip();
        return m_pos == m_text.size();
    }

private:
    void Skip() {
        while (m_pos < m_text.size() && std::string_view(" \t\r\n").find(m_text[m_pos]) != std::string_view::npos)
            ++m_pos;
    }
    bool Eat(char c) {
        Skip();
        if (m_pos < m_text.size() && m_text[m_pos] == c) return ++m_pos, true;
        return false;
    }
    bool Word(std::string_view word) {
        if (m_text.substr(m_pos, word.size()) != word) return false;
        m_pos += word.size();
        return true;
    }

    bool Value(JsonValue& out, int depth) {
        // Bounds the recursion, and with it the stack: the outermost value has depth 0, so one
        // nested 33 deep fails.
        if (depth > 32) return false;
        Skip();
        if (m_pos >= m_text.size()) return false;
        switch (m_text[m_pos]) {
            case '{': return Object(out, depth);
            case '[': return Array(out, depth);
            case '"': out.kind = JsonValue::Kind::kString; return String(out.text);
            case 't': out.kind = JsonValue::Kind::kBool; out.boolean = true; return Word("true");
            case 'f': out.kind = JsonValue::Kind::kBool; return Word("false");
            // The kind stays at its default, kNull.
            case 'n': return Word("null");
            default: return Number(out);
        }
    }

    bool Number(JsonValue& out) {
        // strtod needs a terminated string and m_text is only a view, hence the copy of at most 64
        // characters.
        const std::string rest(m_text.substr(m_pos, 64));
        char* end = nullptr;
        out.number = std::strtod(rest.c_str(), &end);
        if (end == rest.c_str()) return false;
        out.kind = JsonValue::Kind::kNumber;
        m_pos += static_cast<std::size_t>(end - rest.c_str());
        return true;
    }

    bool String(std::string& out) {
        if (!Eat('"')) return false;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"') return true;
            if (c != '\\') { out += c; continue; }
            if (m_pos >= m_text.size()) return false;
            const char e = m_text[m_pos++];
            if (e == 'u') {
                if (m_pos + 4 > m_text.size()) return false;
                AppendUtf8(out, std::strtoul(std::string(m_text.substr(m_pos, 4)).c_str(), nullptr, 16));
                m_pos += 4;
            } else {
                // The two strings run in parallel: 'n' is at index 5 of `from`, and index 5 of
                // `to` is a newline.
                const std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
                const auto at = from.find(e);
                if (at == std::string_view::npos) return false;
                out += to[at];
            }
        }
        return false;
    }

    // Surrogate pairs are not joined; the page's texts need none.
    static void AppendUtf8(std::string& out, unsigned long cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    bool Array(JsonValue& out, int depth) {
        out.kind = JsonValue::Kind::kArray;
        Eat('[');
        if (Eat(']')) return true;
        do {
            // The element is parsed in place. After a trailing comma, as in "[1,]", Value meets
            // ']' and Number fails on it.
            out.items.emplace_back();
            if (!Value(out.items.back(), depth + 1)) return false;
        } while (Eat(','));
        return Eat(']');
    }

    bool Object(JsonValue& out, int depth) {
        out.kind = JsonValue::Kind::kObject;
        Eat('{');
        if (Eat('}')) return true;
        do {
            std::string name;
            Skip();
            if (!String(name) || !Eat(':') || !Value(out.members[name], depth + 1)) return false;
        } while (Eat(','));
        return Eat('}');
    }

    // Not owned: the caller's text must outlive the parser.
    std::string_view m_text;
    std::size_t m_pos = 0;
};

}  // namespace

// Values other than objects have no members, so they give null too. The pointer refers into this
// value and must not outlive it.
const JsonValue* JsonValue::Find(const std::string& name) const {
    const auto it = members.find(name);
    return it == members.end() ? nullptr : &it->second;
}

std::optional<JsonValue> ParseJson(std::string_view text) {
    JsonValue value;
    if (!Parser(text).ParseAll(value)) return std::nullopt;
    return value;
}

}  // namespace e2e
