// The console commander: banner, prompt and the `start`/`shutdown` commands.
#include <winsock2.h>
#include <windows.h>

#include <iostream>

#include "commandreader.h"
#include "networkcontroller.h"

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
        if (!ReadWord(std::cin, buffer, &nLength)) {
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
