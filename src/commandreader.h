// Reads the console's commands: one white-space-separated word at a time.
#pragma once

#include <cstring>
#include <istream>

const int MAX_WORD_LENGTH = 255;

inline bool IsBlank(int ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// Reads one word of at most 255 characters into buffer (zero-terminated; a
// longer word leaves the rest for the next read) and its length into
// pnLength. False at the end of input.
inline bool ReadWord(std::istream& input, char* buffer, int* pnLength) {
    std::istream::int_type ch;
    do {
        ch = input.get();
        if (ch == std::istream::traits_type::eof()) return false;
    } while (IsBlank(ch));
    int nLength = 0;
    while (ch != std::istream::traits_type::eof() && !IsBlank(ch)) {
        buffer[nLength++] = static_cast<char>(ch);
        if (nLength == MAX_WORD_LENGTH) break;
        ch = input.get();
    }
    buffer[nLength] = '\0';
    *pnLength = nLength;
    return true;
}

// The whole word, byte for byte: a word with a zero byte inside is no command.
inline bool IsWord(const char* buffer, int nLength, const char* command) {
    return nLength == static_cast<int>(strlen(command)) && memcmp(buffer, command, nLength) == 0;
}
