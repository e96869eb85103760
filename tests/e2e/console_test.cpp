// The console commander through the real binary: the exact bytes on standard
// output for a given standard input, ending each run with end of input.

#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace e2e {
namespace {

const std::string kInvalid = "Invalid Operation\n";

// Standard output after the banner when standard input ends without a
// "shutdown": one prompt per word read, one more for the read that meets the
// end, and an answer after each prompt but that last one.
std::string Answers(int invalidWords) {
    std::string out;
    for (int i = 0; i < invalidWords; ++i) out += ">" + kInvalid;
    return out + ">";
}

struct ConsoleCase {
    const char* name;
    std::string input;
    std::string afterBanner;  // the whole rest of standard output
};

void PrintTo(const ConsoleCase& param, std::ostream* out) { *out << param.name; }

std::string PrintCase(const ::testing::TestParamInfo<ConsoleCase>& info) { return info.param.name; }

class ConsoleTest : public ServerTest, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(ConsoleTest, WritesExactlyThePromptsAndAnswers) {
    auto& server = Launch(NoStatusPage());
    ASSERT_TRUE(server.Send(GetParam().input));
    server.CloseStdin();
    ExpectCleanExit();
    EXPECT_EQ(server.Stdout(), kBanner + GetParam().afterBanner);
    // None of these inputs starts the server.
    EXPECT_EQ(server.Log().Count("Socket Initiation Success"), 0u);
}

const ConsoleCase kConsoleCases[] = {
    {"EndOfInputAtOnce", "", Answers(0)},
    {"EmptyAndBlankLinesGetNoAnswer", "\n\n   \n\t\n", Answers(0)},
    {"ShutdownFirst", "shutdown\n", ">"},
    {"ShutdownWithBlanksAndTabs", " \t shutdown\t \n", ">"},
    {"WordsAfterShutdownAreNotRead", "shutdown foo\nbar\n", ">"},
    {"OtherWord", "hello\n", Answers(1)},
    {"CaseDiffersStart", "Start\n", Answers(1)},
    {"CaseDiffersShutdown", "shutdowN\n", Answers(1)},
    {"AddedCharacterStart", "startx\n", Answers(1)},
    {"AddedCharacterShutdown", "shutdown1\n", Answers(1)},
    {"PrefixOfStart", "star\n", Answers(1)},
    {"SeveralWordsOnOneLine", "foo bar\tbaz\n", Answers(3)},
    {"WordsThenShutdownOnOneLine", "foo bar shutdown\n", ">" + kInvalid + ">" + kInvalid + ">"},
    {"WordWithoutLineEnd", "foo", Answers(1)},
    {"Word300LettersAnsweredTwice", std::string(300, 'a') + "\n", Answers(2)},
    {"Word255LettersAnsweredOnce", std::string(255, 'a') + "\n", Answers(1)},
    {"Word256LettersAnsweredTwice", std::string(256, 'a') + "\n", Answers(2)},
    // Its first 255 letters are no command; "shutdown" is the rest of it.
    {"LongWordEndingInShutdown", std::string(255, 'x') + "shutdown\n", ">" + kInvalid + ">"},
    {"NulAfterStartIsNotStart", std::string("start\0x\n", 8), Answers(1)},
    {"NulInsideShutdownIsNotShutdown", std::string("shut\0down\n", 10), Answers(1)},
    {"LoneNul", std::string("\0\n", 2), Answers(1)},
    {"CarriageReturnSeparates", "foo\r\nshutdown\r\n", ">" + kInvalid + ">"},
};

INSTANTIATE_TEST_SUITE_P(Input, ConsoleTest, ::testing::ValuesIn(kConsoleCases), PrintCase);

// Words of random bytes that are not white space, separated by white space.
std::string Garbage(int words, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> length(1, 40), byte(0, 255), blank(0, 5);
    const std::string blanks = " \t\n\v\f\r";
    std::string input;
    for (int w = 0; w < words; ++w) {
        for (int i = length(generator); i > 0; --i) {
            char c;
            do c = static_cast<char>(byte(generator));
            while (blanks.find(c) != std::string::npos);
            input += c;
        }
        input += blanks[static_cast<std::size_t>(blank(generator))];
    }
    return input;
}

TEST_F(ServerTest, BinaryGarbageIsAnsweredWordByWord) {
    auto& server = Launch(NoStatusPage());
    const int words = 500;
    ASSERT_TRUE(server.Send(Garbage(words, 20240601)));
    ASSERT_TRUE(server.Send("shutdown\n"));
    ExpectCleanExit();
    std::string expected = kBanner;
    for (int i = 0; i < words; ++i) expected += ">" + kInvalid;
    EXPECT_EQ(server.Stdout(), expected + ">");
}

TEST_F(ServerTest, ShutdownFirstLogsOnlyServerClose) {
    auto& server = Launch(NoStatusPage());
    ShutdownCleanly();
    EXPECT_EQ(server.Log().Read(), "Server Close!\n");
    EXPECT_EQ(server.Stdout(), kBanner + ">");
}

TEST_F(ServerTest, PromptWaitsForEachReadWithoutALineEnd) {
    auto& server = Launch(NoStatusPage());
    ASSERT_TRUE(server.WaitForStdout(kBanner + ">", StartupTimeout()));
    EXPECT_EQ(server.Stdout(), kBanner + ">");
    ASSERT_TRUE(server.Send("nope\n"));
    ASSERT_TRUE(server.WaitForStdout(">" + kInvalid + ">", StartupTimeout()));
    EXPECT_EQ(server.Stdout(), kBanner + ">" + kInvalid + ">");
    ShutdownCleanly();
}

const std::string kUsage = "Usage: iocp-echo [--version | --help]\n";
const std::string kOneArgument = "iocp-echo: takes at most one argument\n";

// Arguments are answered before anything starts: no banner, no console read
// (standard input stays open and unread), no debug output file.
struct ArgumentsCase {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string stdoutStart;  // standard output begins with it (all of it when it ends in "\n")
    std::string stderrStart;
};

void PrintTo(const ArgumentsCase& param, std::ostream* out) { *out << param.name; }

std::string PrintArgumentsCase(const ::testing::TestParamInfo<ArgumentsCase>& info) {
    return info.param.name;
}

class ArgumentsTest : public ServerTest, public ::testing::WithParamInterface<ArgumentsCase> {};

TEST_P(ArgumentsTest, AreAnsweredWithoutStartingAnything) {
    ServerOptions options;
    options.arguments = GetParam().arguments;
    auto& server = Launch(options);
    const auto status = server.WaitExit(ExitTimeout());
    ASSERT_TRUE(status && status->code) << Describe(status);
    EXPECT_EQ(*status->code, GetParam().exitCode);
    EXPECT_EQ(server.Stdout().substr(0, GetParam().stdoutStart.size()), GetParam().stdoutStart);
    if (GetParam().exitCode == 0) {
        EXPECT_EQ(server.Stderr(), "");
    } else {
        EXPECT_EQ(server.Stdout(), "");
        EXPECT_EQ(server.Stderr().substr(0, GetParam().stderrStart.size() + kUsage.size()),
                  GetParam().stderrStart + kUsage);
    }
    EXPECT_NE(::access(server.Log().Path().c_str(), F_OK), 0) << "a debug output file was created";
}

const ArgumentsCase kArgumentsCases[] = {
    {"Version", {"--version"}, 0, std::string("iocp-echo ") + IOCP_ECHO_VERSION + "\n", ""},
    {"Help", {"--help"}, 0, kUsage, ""},
    {"UnknownOption", {"-v"}, 2, "", "iocp-echo: unknown argument '-v'\n"},
    {"OptionCaseDiffers", {"--Version"}, 2, "", "iocp-echo: unknown argument '--Version'\n"},
    {"ConsoleWordIsNoArgument", {"start"}, 2, "", "iocp-echo: unknown argument 'start'\n"},
    {"EmptyArgument", {""}, 2, "", "iocp-echo: unknown argument ''\n"},
    {"TwoOptions", {"--version", "--help"}, 2, "", kOneArgument},
    {"OptionAndMore", {"--help", "x"}, 2, "", kOneArgument},
};

INSTANTIATE_TEST_SUITE_P(Arguments, ArgumentsTest, ::testing::ValuesIn(kArgumentsCases),
                         PrintArgumentsCase);

}  // namespace
}  // namespace e2e
