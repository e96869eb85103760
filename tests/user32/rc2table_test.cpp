// The template generator stops on what it does not understand, naming the
// file, the line and the construct, and turns the program's own .rc into a
// table.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct GeneratorRun {
    int nExit;
    std::string output;
};

GeneratorRun RunGenerator(const std::string& rcPath) {
    const std::string outPath = rcPath + ".cpp";
    // Errors written to stderr are joined to the output, so the caller can search both in one
    // string.
    const std::string command = std::string(RC2TABLE) + " " + rcPath + " " + outPath + " 2>&1";
    // If popen fails, nExit stays -1, which matches neither the 0 nor the 1 that the tests expect.
    GeneratorRun run{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) run.output += buffer;
    if (pipe) run.nExit = WEXITSTATUS(pclose(pipe));
    return run;
}

std::string WriteRc(const std::string& name, const std::string& body) {
    const std::string path = testing::TempDir() + name + ".rc";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the generator reads it.
    std::ofstream(path) << body;
    return path;
}

const char* const k_szHead =
    "101 DIALOGEX 0, 0, 100, 50\nSTYLE WS_POPUP | WS_CAPTION\nCAPTION \"x\"\n";

// The name also becomes the file name of the script, so it must be unique; message is a part of
// the expected output, not the whole.
struct BadCase {
    const char* name;
    std::string rc;
    const char* message;
};

TEST(Rc2Table, RefusesWhatItDoesNotUnderstand) {
    const BadCase cases[] = {
        {"dialog_not_ex", "101 DIALOG 0, 0, 10, 10\nBEGIN\nEND\n", ":1: only DIALOGEX"},
        {"unknown_style", "101 DIALOGEX 0, 0, 10, 10\nSTYLE WS_THICKFRAME\nBEGIN\nEND\n",
         ":2: style 'WS_THICKFRAME' is not understood"},
        {"exstyle", std::string(k_szHead) + "EXSTYLE WS_EX_TOPMOST\nBEGIN\nEND\n",
         ":4: dialog statement 'EXSTYLE'"},
        {"unknown_control", std::string(k_szHead) + "BEGIN\n PUSHBUTTON \"OK\",1,0,0,10,10\nEND\n",
         ":5: control 'PUSHBUTTON'"},
        {"undefined_id", std::string(k_szHead) + "BEGIN\n EDITTEXT IDC_NOPE,0,0,10,10\nEND\n",
         ":5: 'IDC_NOPE' is not defined"},
        {"control_exstyle",
         std::string(k_szHead) + "BEGIN\n EDITTEXT 5,0,0,10,10,WS_DISABLED,WS_EX_CLIENTEDGE\nEND\n",
         ":5: extended styles"},
        {"code_page", "#pragma code_page(949)\n" + std::string(k_szHead) + "BEGIN\nEND\n",
         ":1: directive '#pragma code_page(949)'"},
        {"missing_header", "#include \"nothere.h\"\n", "nothere.h: cannot be read"},
        {"no_dialog", "LANGUAGE LANG_KOREAN, SUBLANG_DEFAULT\n", "no DIALOGEX resource"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GeneratorRun run = RunGenerator(WriteRc(c.name, c.rc));
        // The exit code must be exactly 1, so a crash or a shell that cannot find the program does
        // not pass as a refusal.
        EXPECT_EQ(run.nExit, 1);
        EXPECT_NE(run.output.find("rc2table: error: "), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
}

TEST(Rc2Table, AddsTheDefaultStylesOfEachControlKind) {
    // In a resource script a doubled quote inside a string stands for one, so the label's text is
    // a "b". The generated C++ table must escape those quotes again.
    const std::string rc = WriteRc("defaults", std::string(k_szHead) +
                                                   "BEGIN\n LTEXT \"a \"\"b\"\"\",-1,1,2,3,4\n"
                                                   " EDITTEXT 7,5,6,7,8,ES_AUTOHSCROLL\nEND\n");
    ASSERT_EQ(RunGenerator(rc).nExit, 0);
    std::ifstream in(rc + ".cpp");
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The comparison is on text, so the order of the style names matters as well as their
    // presence.
    EXPECT_NE(table.find("{\"Static\", -1, \"a \\\"b\\\"\", 1, 2, 3, 4, "
                         "SS_LEFT | WS_GROUP | WS_CHILD | WS_VISIBLE}"),
              std::string::npos)
        << table;
    // EDITTEXT has no caption, so its text is empty, and the style given in the script follows the
    // defaults.
    EXPECT_NE(
        table.find("{\"Edit\", 7, \"\", 5, 6, 7, 8, "
                   "ES_LEFT | WS_BORDER | WS_TABSTOP | WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL}"),
        std::string::npos)
        << table;
}

}  // namespace
