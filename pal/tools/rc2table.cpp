// POSIX side. Build-time tool: turns the DIALOGEX templates of a .rc file into
// a C++ table that registers them with the platform layer, so the POSIX build
// reads the same dialog source as windres does on Windows. It knows only the
// subset the program uses and stops with "file:line: message" on anything else.
//
// usage: rc2table INPUT.rc OUTPUT.cpp
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Reads a resource script, checks it and writes C++ source that defines and registers its dialogs.
// The text passes through three stages: lexer cuts it into tokens with line numbers, parser turns
// those into dialog values while reading included headers for numeric names, and write_table
// prints them. Each stage throws parse_error on input it does not know, and main turns that into
// one error line and exit code 1. Output is opened only after parsing and checking have succeeded.
struct parse_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The style names the layer's user32.h defines; the table refers to them by name.
const std::set<std::string> k_styleNames = {
    "WS_POPUP",   "WS_CHILD", "WS_VISIBLE",     "WS_DISABLED", "WS_CAPTION",    "WS_BORDER",
    "WS_SYSMENU", "WS_GROUP", "WS_TABSTOP",     "DS_SETFONT",  "DS_MODALFRAME", "DS_FIXEDSYS",
    "SS_LEFT",    "ES_LEFT",  "ES_AUTOHSCROLL", "ES_READONLY"};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw parse_error(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- #define NAME VALUE lines of a resource header -------------------------
using defines = std::map<std::string, long>;

long parse_define_value(std::string value, const std::string& where) {
    // One pair of parentheses is removed, so (100) reads as 100; nested pairs are refused below.
    if (value.size() >= 2 && value.front() == '(' && value.back() == ')')
        value = value.substr(1, value.size() - 2);
    // Base 0 lets the prefix choose: 0x10 is 16 and 010 is 8. The used count rejects trailing
    // characters such as 12abc. stol throws invalid_argument or out_of_range, both logic_error, so
    // text without a number and values too big for long end in the same message.
    try {
        std::size_t used = 0;
        long n = std::stol(value, &used, 0);
        if (used == value.size()) return n;
    } catch (const std::logic_error&) {
    }
    throw parse_error(where + ": #define value '" + value + "' is not an integer");
}

void read_header(const std::string& path, defines& names) {
    std::istringstream in(read_file(path));
    std::string line;
    for (int nLine = 1; std::getline(in, line); ++nLine) {
        std::istringstream words(line);
        std::string directive, name, value, rest;
        // The fourth word is read only to detect that it exists. A define followed by a comment on
        // its line is therefore refused, not silently cut.
        words >> directive >> name >> value >> rest;
        const std::string where = path + ":" + std::to_string(nLine);
        // An empty directive means a blank line; lines that start with // are skipped too.
        if (directive.empty() || directive.rfind("//", 0) == 0) continue;
        if (directive == "#ifndef" || directive == "#endif") continue;  // include guards
        if (directive != "#define" || name.empty() || value.empty() || !rest.empty())
            throw parse_error(where + ": only '#define NAME VALUE' lines are understood");
        names.emplace(name, parse_define_value(value, where));  // first definition wins
    }
}

// ---- tokens of the .rc file -------------------------------------------------
struct token {
    enum kind_t { word, number, string, punct, directive, end } kind;
    // For a string token this is the content, with the outer quotes removed and doubled quotes
    // merged.
    std::string text;
    int line;
};

// Makes one pass over the text, where m_pos is the next unread character and m_line its line. No
// token spans a line break, so skip_space is the one place that has to count lines.
class lexer {
public:
    lexer(std::string text, std::string path) : m_text(std::move(text)), m_path(std::move(path)) {}

    std::vector<token> run() {
        std::vector<token> tokens;
        for (;;) {
            skip_space();
            if (m_pos >= m_text.size()) break;
            tokens.push_back(next());
        }
        // The closing token lets the parser look ahead without a bounds check: it matches no
        // expected kind, so a script that breaks off gives an error instead of a read past the
        // vector.
        tokens.push_back({token::end, "end of file", m_line});
        return tokens;
    }

private:
    void skip_space() {
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c == '\n') ++m_line;
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++m_pos;
            } else if (m_text.compare(m_pos, 2, "//") == 0) {
                // Stops on the line break itself, not after it, so the next turn of the loop
                // counts the line.
                m_pos = m_text.find('\n', m_pos);
                if (m_pos == std::string::npos) m_pos = m_text.size();
            } else {
                break;
            }
        }
    }

    token next() {
        const std::size_t start = m_pos;
        const char c = m_text[m_pos];
        if (c == '#') {
            // On a last line without a line break, find returns npos, and min brings that back to
            // the end of the text.
            m_pos = std::min(m_text.find('\n', m_pos), m_text.size());
            return {token::directive, m_text.substr(start, m_pos - start), m_line};
        }
        if (c == '"') return quoted();
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            while (
                m_pos < m_text.size() &&
                (std::isalnum(static_cast<unsigned char>(m_text[m_pos])) || m_text[m_pos] == '_'))
                ++m_pos;
            return {token::word, m_text.substr(start, m_pos - start), m_line};
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
            // Takes the sign or first digit, then any run of hex digits and x. This is looser than
            // a number: 12ab becomes one token here and is refused later by parse_define_value.
            ++m_pos;
            while (
                m_pos < m_text.size() &&
                (std::isxdigit(static_cast<unsigned char>(m_text[m_pos])) || m_text[m_pos] == 'x'))
                ++m_pos;
            return {token::number, m_text.substr(start, m_pos - start), m_line};
        }
        if (c == ',' || c == '|') {
            ++m_pos;
            return {token::punct, std::string(1, c), m_line};
        }
        throw parse_error(m_path + ":" + std::to_string(m_line) + ": unexpected character '" +
                          std::string(1, c) + "'");
    }

    // "text" with "" standing for one quote, as rc writes it.
    token quoted() {
        std::string value;
        for (++m_pos; m_pos < m_text.size(); ++m_pos) {
            char c = m_text[m_pos];
            if (c == '\n') break;
            if (c == '"') {
                // A quote ends the string unless another follows. For "a""b" the first of the
                // inner pair is skipped and the second is appended, giving a"b.
                if (m_text.compare(m_pos, 2, "\"\"") != 0) {
                    ++m_pos;
                    return {token::string, value, m_line};
                }
                ++m_pos;
            }
            if (c == '\\') throw parse_error(where() + ": escapes in strings are not understood");
            value += c;
        }
        throw parse_error(where() + ": string not closed on its line");
    }

    std::string where() const { return m_path + ":" + std::to_string(m_line); }

    std::string m_text;
    std::string m_path;
    std::size_t m_pos = 0;
    int m_line = 1;
};

// ---- the dialog subset ----------------------------------------------------
struct control {
    std::string class_name, text;
    // Set by control_line before the control is returned; they have no defaults of their own.
    long id, x, y, cx, cy;
    std::vector<std::string> styles;
};

// The zeros and empty strings stand for statements the script leaves out, such as a missing
// CAPTION or FONT.
struct dialog {
    long id = 0, x = 0, y = 0, cx = 0, cy = 0;
    std::vector<std::string> styles;
    std::string caption, font_face;
    long font_points = 0;
    std::vector<control> controls;
};

// A recursive descent parser: each method consumes the tokens of its own construct and leaves
// m_pos on the next one. The token vector does not change after construction, so references from
// peek and take stay valid.
class parser {
public:
    parser(std::vector<token> tokens, std::string path)
        : m_tokens(std::move(tokens)), m_path(std::move(path)) {}

    std::vector<dialog> run() {
        std::vector<dialog> dialogs;
        while (peek().kind != token::end) {
            const token& t = peek();
            if (t.kind == token::directive) {
                // Headers are read at the point where their #include stands, so a name must be
                // included before the first dialog that uses it.
                directive(take().text);
            } else if (t.kind == token::word && t.text == "LANGUAGE") {
                // LANGUAGE must be followed by two names; both are checked for form and then
                // dropped.
                take();
                word();
                comma();
                word();
            } else {
                dialogs.push_back(dialog_resource());
            }
        }
        return dialogs;
    }

private:
    const token& peek() const { return m_tokens[m_pos]; }
    const token& take() { return m_tokens[m_pos++]; }
    // Errors name the line of the token just taken, else the one ahead.
    [[noreturn]] void fail(const std::string& message) const {
        // Before anything is taken there is no previous token, so the line of the first one is
        // used.
        const int nLine = m_pos > 0 ? m_tokens[m_pos - 1].line : peek().line;
        throw parse_error(m_path + ":" + std::to_string(nLine) + ": " + message);
    }
    const token& expect(token::kind_t kind, const char* what) {
        if (peek().kind != kind) {
            // The offending token is taken first so that fail reports its line. Otherwise the
            // error would name the line of the last good token.
            take();
            fail(std::string("expected ") + what + ", found '" + m_tokens[m_pos - 1].text + "'");
        }
        return take();
    }
    std::string word() { return expect(token::word, "a name").text; }
    std::string string() { return expect(token::string, "a quoted string").text; }
    void comma() { expect(token::punct, "','"); }
    bool at_comma() const { return peek().kind == token::punct && peek().text == ","; }

    long integer() {
        if (peek().kind == token::word) {
            auto it = m_defines.find(peek().text);
            // Taken before the check for the same reason as in expect. The iterator points into
            // m_defines, so moving on does not affect it.
            take();
            if (it == m_defines.end()) fail("'" + m_tokens[m_pos - 1].text + "' is not defined");
            return it->second;
        }
        const std::string text = expect(token::number, "a number").text;
        // Literals follow the same rules as header values, so 010 in the script also means 8.
        return parse_define_value(text, m_path + ":" + std::to_string(m_tokens[m_pos - 1].line));
    }

    std::vector<std::string> styles() {
        std::vector<std::string> names{style()};
        while (peek().kind == token::punct && peek().text == "|") {
            take();
            names.push_back(style());
        }
        return names;
    }
    std::string style() {
        std::string name = word();
        // Checked here, where the script's line is still known; an unknown name would otherwise
        // surface only when the generated table is compiled.
        if (!k_styleNames.count(name)) fail("style '" + name + "' is not understood");
        return name;
    }

    void directive(const std::string& text) {
        std::istringstream words(text);
        std::string name, arg;
        words >> name >> arg;
        if (name == "#pragma" && arg == "code_page(65001)") return;  // the table is UTF-8 too
        if (name == "#include" && arg == "<windows.h>") return;
        if (name == "#include" && arg.size() > 2 && arg.front() == '"' && arg.back() == '"') {
            // Quoted includes are looked up beside the script: res/app.rc with "ids.h" reads
            // res/ids.h. Without a slash in the path the directory is empty and the name is used
            // as it stands. Headers cannot include others, because read_header refuses that line.
            const auto slash = m_path.find_last_of('/');
            const std::string dir = slash == std::string::npos ? "" : m_path.substr(0, slash + 1);
            read_header(dir + arg.substr(1, arg.size() - 2), m_defines);
            return;
        }
        fail("directive '" + text + "' is not understood");
    }

    dialog dialog_resource() {
        dialog d;
        d.id = integer();
        if (word() != "DIALOGEX") fail("only DIALOGEX resources are understood");
        // The comma operator evaluates left to right, which keeps these reads in token order; as
        // arguments of one call their order would not be guaranteed.
        d.x = integer(), comma(), d.y = integer(), comma();
        d.cx = integer(), comma(), d.cy = integer();
        // Statements may come in any order, and a repeated one replaces the earlier value. If
        // BEGIN is missing, word() fails at the first token that is not a name, at the latest at
        // the end token.
        for (std::string option = word(); option != "BEGIN"; option = word()) {
            if (option == "STYLE") {
                d.styles = styles();
            } else if (option == "CAPTION") {
                d.caption = string();
            } else if (option == "FONT") {
                d.font_points = integer(), comma(), d.font_face = string();
                // Up to three trailing numbers are accepted and dropped; a fourth comma is left
                // for word() to refuse.
                for (int i = 0; i < 3 && at_comma(); ++i)
                    take(), integer();  // weight, italic, charset
            } else {
                fail("dialog statement '" + option + "' is not understood");
            }
        }
        for (std::string kind = word(); kind != "END"; kind = word())
            d.controls.push_back(control_line(kind));
        return d;
    }

    control control_line(const std::string& kind) {
        control c;
        if (kind == "LTEXT") {
            c.class_name = "Static";
            c.text = string();
            comma();
            // These are the styles the statement implies. Styles written in the script are
            // appended to them below and cannot remove any.
            c.styles = {"SS_LEFT", "WS_GROUP", "WS_CHILD", "WS_VISIBLE"};
        } else if (kind == "EDITTEXT") {
            c.class_name = "Edit";
            c.styles = {"ES_LEFT", "WS_BORDER", "WS_TABSTOP", "WS_CHILD", "WS_VISIBLE"};
        } else {
            fail("control '" + kind + "' is not understood");
        }
        // An EDITTEXT has no text argument, so it arrives here with c.text empty.
        c.id = integer(), comma(), c.x = integer(), comma(), c.y = integer(), comma();
        c.cx = integer(), comma(), c.cy = integer();
        // The style list is optional. A comma still ahead after it would begin the extended style,
        // which the table has no place for.
        if (at_comma()) {
            take();
            for (const auto& name : styles()) c.styles.push_back(name);
        }
        if (at_comma()) fail("extended styles and help ids are not understood");
        return c;
    }

    std::vector<token> m_tokens;
    std::string m_path;
    std::size_t m_pos = 0;
    defines m_defines;
};

// ---- output ---------------------------------------------------------------
std::string literal(const std::string& text) {
    std::string out = "\"";
    // Unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative, pass the
    // test below 0x20 and be escaped as control characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char octal[8];
            // Always three octal digits, the most such an escape can hold, so a digit that follows
            // in the text is not absorbed. A tab before "1" becomes \0111 and still reads as a tab
            // and a 1.
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += static_cast<char>(c);  // UTF-8 passes through
        }
    }
    return out + "\"";
}

std::string joined(const std::vector<std::string>& styles) {
    std::string out;
    for (const auto& name : styles) out += (out.empty() ? "" : " | ") + name;
    // With no styles the result is 0, which keeps the generated initializer complete.
    return out.empty() ? "0" : out;
}

void write_table(std::ostream& out, const std::vector<dialog>& dialogs, const std::string& source) {
    out << "// Generated from " << source << " by rc2table at build time; edit the .rc instead.\n"
        << "#include \"user32/dialog_template.h\"\n\nnamespace {\n";
    for (const auto& d : dialogs) {
        // The dialog's number becomes part of each generated name, so it must be unique within the
        // script; two dialogs with one number would define the same variables twice.
        const std::string n = std::to_string(d.id);
        out << "\nconst pal::user32::control_template g_controls" << n << "[] = {\n";
        for (const auto& c : d.controls)
            out << "    {" << literal(c.class_name) << ", " << c.id << ", " << literal(c.text)
                << ", " << c.x << ", " << c.y << ", " << c.cx << ", " << c.cy << ", "
                << joined(c.styles) << "},\n";
        // Written after the controls because it refers to their array and count. The registration
        // follows as a global object built from the finished template. The order of the values has
        // to match the fields of dialog_template.
        out << "};\n\nconst pal::user32::dialog_template g_dialog" << n << " = {\n    " << n << ", "
            << literal(d.caption) << ", " << d.x << ", " << d.y << ", " << d.cx << ", " << d.cy
            << ",\n    " << joined(d.styles) << ",\n    " << d.font_points << ", "
            << literal(d.font_face) << ", g_controls" << n << ", " << d.controls.size() << "};\n"
            << "const pal::user32::dialog_registration g_registration" << n << "(g_dialog" << n
            << ");\n";
    }
    out << "\n}  // namespace\n";
}

void check(const std::vector<dialog>& dialogs, const std::string& path) {
    if (dialogs.empty()) throw parse_error(path + ": no DIALOGEX resource found");
    for (const auto& d : dialogs) {
        // The number must fit in 16 bits, because CreateDialogParamA looks up only values up to
        // 0xFFFF.
        if (d.id < 1 || d.id > 0xFFFF)
            throw parse_error(path + ": dialog " + std::to_string(d.id) +
                              " needs a number 1..65535");
        if (d.controls.empty() && d.caption.empty())
            throw parse_error(path + ": dialog " + std::to_string(d.id) + " is empty");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: rc2table INPUT.rc OUTPUT.cpp\n");
        // Exit code 2 is for wrong usage, 1 for a script or file error, so a build can tell them
        // apart.
        return 2;
    }
    try {
        const std::string path = argv[1];
        auto dialogs = parser(lexer(read_file(path), path).run(), path).run();
        check(dialogs, path);
        // Opening truncates the file, so it comes after check: a script with errors leaves an
        // earlier output as it was.
        std::ofstream out(argv[2], std::ios::binary);
        // Only the file name goes into the generated header. Without a slash, npos + 1 wraps to 0
        // and the whole path is used.
        write_table(out, dialogs, path.substr(path.find_last_of('/') + 1));
        // A failed open leaves the stream in a failed state that the writes do not clear, so this
        // one test after the flush catches both open and write errors.
        if (!out.flush()) throw parse_error(std::string(argv[2]) + ": cannot be written");
    } catch (const parse_error& e) {
        std::fprintf(stderr, "rc2table: error: %s\n", e.what());
        return 1;
    }
    return 0;
}
