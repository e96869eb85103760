// The console commander: banner, prompt and the `start`/`shutdown` commands.
#include <windows.h>
#include <winsock2.h>

#include <cstring>
#include <iostream>

#include "networkcontroller.h"

namespace {

const int MAX_WORD_LENGTH = 255;

bool IsBlank(int ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// Reads one white-space-separated word of at most 255 characters into buffer
// (zero-terminated; a longer word leaves the rest for the next read). False at
// the end of input.
bool ReadWord(char* buffer, int* pnLength) {
    std::istream::int_type ch;
    do {
        ch = std::cin.get();
        if (ch == std::char_traits<char>::eof()) return false;
    } while (IsBlank(ch));
    int nLength = 0;
    while (ch != std::char_traits<char>::eof() && !IsBlank(ch)) {
        buffer[nLength++] = static_cast<char>(ch);
        if (nLength == MAX_WORD_LENGTH) break;
        ch = std::cin.get();
    }
    buffer[nLength] = '\0';
    *pnLength = nLength;
    return true;
}

// The whole word, byte for byte: a word with a zero byte inside is no command.
bool IsWord(const char* buffer, int nLength, const char* command) {
    return nLength == static_cast<int>(strlen(command)) && memcmp(buffer, command, nLength) == 0;
}

}  // namespace

DWORD WINAPI ServiceThread(LPVOID lpParam) {
    NetworkController* pNetworkController = static_cast<NetworkController*>(lpParam);
    if (pNetworkController->StartServer(SERVER_PORT)) pNetworkController->AcceptProcess();
    pNetworkController->ServiceThreadEnded();
    return 0;
}

int main() {
    std::cout << "Server Control Commmander" << std::endl;
    std::cout << "-------------------------" << std::endl;
    std::cout << " Command: start, shutdown" << std::endl;

    NetworkController nc;
    char buffer[MAX_WORD_LENGTH + 1];
    DWORD dwThreadId = 0;
    for (;;) {
        std::cout << ">";
        int nLength = 0;
        if (!ReadWord(buffer, &nLength)) {
            // End of input (also after SIGINT or SIGTERM): shut down as on "shutdown".
            nc.ShutdownServer();
            break;
        }
        if (IsWord(buffer, nLength, "start")) {
            nc.ServiceThreadStarting();
            HANDLE hThread = CreateThread(NULL, 0, ServiceThread, &nc, 0, &dwThreadId);
            if (hThread != NULL)
                CloseHandle(hThread);
            else
                nc.ServiceThreadEnded();
            continue;
        }
        if (IsWord(buffer, nLength, "shutdown")) {
            nc.ShutdownServer();
            break;
        }
        std::cout << "Invalid Operation" << std::endl;
    }
    return 0;
}
