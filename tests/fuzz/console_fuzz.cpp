// Fuzz target for the console's word reader: any bytes split into the words a
// plain reference splitter finds (runs of non-blanks cut into pieces of at
// most 255), with each command recognised only when it is the whole word.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "commandreader.h"

namespace {

std::vector<std::string> ReferenceWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char ch : text) {
        if (IsBlank(static_cast<unsigned char>(ch))) {
            if (!word.empty()) words.push_back(word);
            word.clear();
            continue;
        }
        word += ch;
        if (word.size() == MAX_WORD_LENGTH) {
            words.push_back(word);
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

void Check(bool bCondition) {
    if (!bCondition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream input(text);
    std::vector<std::string> expected = ReferenceWords(text);

    char buffer[MAX_WORD_LENGTH + 1];
    std::size_t nWords = 0;
    int nLength = 0;
    while (ReadWord(input, buffer, &nLength)) {
        Check(nWords < expected.size());
        Check(buffer[nLength] == '\0');
        Check(std::string(buffer, nLength) == expected[nWords]);
        Check(IsWord(buffer, nLength, "start") == (expected[nWords] == "start"));
        Check(IsWord(buffer, nLength, "shutdown") == (expected[nWords] == "shutdown"));
        ++nWords;
    }
    Check(nWords == expected.size());
    return 0;
}
