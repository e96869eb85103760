// The console commander: banner, prompt and the `start`/`shutdown` commands.
#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <iostream>

#include "commandreader.h"
#include "networkcontroller.h"

// Body of the thread that a "start" command creates; lpParam is main's NetworkController. When
// StartServer returns false, as it does while a server already runs, the accept loop is skipped.
// ServiceThreadEnded must stay the last use of the object, because its destructor waits for that
// count to reach zero.
DWORD WINAPI ServiceThread(LPVOID lpParam) {
    NetworkController* pNetworkController = static_cast<NetworkController*>(lpParam);
    if (pNetworkController->StartServer(SERVER_PORT)) pNetworkController->AcceptProcess();
    pNetworkController->ServiceThreadEnded();
    return 0;
}

const char USAGE[] =
    "Usage: iocp-echo [--version | --help]\n"
    "\n"
    "A TCP echo server on port 15000. Without arguments it shows its console:\n"
    "type \"start\" to bring the server up and \"shutdown\" to stop it.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n"
    "\n"
    "The server's messages go to the debug output; on Linux to the file named\n"
    "by IOCP_ECHO_DEBUG_OUTPUT (default iocp-echo.log in the working directory,\n"
    "\"-\" for standard error). The status page, with /metrics and /readyz, is at\n"
    "http://127.0.0.1:15001/, or where IOCP_ECHO_STATUS_ADDR says (host:port,\n"
    "[ipv6]:port, or \"off\"). IOCP_ECHO_PORT_BACKEND (epoll or io_uring) chooses\n"
    "what the completion port runs on; by default io_uring where the kernel\n"
    "allows it.\n"
    "\n"
    "See iocp-echo(1).\n";

// An answer that could not be written (a full disk, a closed pipe) is a
// failure, not a silent success.
int ExitAfterWriting(std::ostream& out) {
    out.flush();
    if (out) return 0;
    std::cerr << "iocp-echo: cannot write the output" << std::endl;
    return 1;
}

// The arguments, answered before anything starts: the exit code for a run that
// ends here, or -1 when there are none and the console is to run.
int AnswerArguments(int argc, char* argv[]) {
    if (argc <= 1) return -1;
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "iocp-echo " IOCP_ECHO_VERSION "\n";
        return ExitAfterWriting(std::cout);
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::cout << USAGE;
        return ExitAfterWriting(std::cout);
    }
    if (argc == 2)
        std::cerr << "iocp-echo: unknown argument '" << argv[1] << "'\n";
    else
        std::cerr << "iocp-echo: takes at most one argument\n";
    std::cerr << USAGE << std::flush;
    return 2;
}

int main(int argc, char* argv[]) {
    const int nExitCode = AnswerArguments(argc, argv);
    // Both 0 and 2 end the run here; only -1 goes on to the console.
    if (nExitCode >= 0) return nExitCode;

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
            // Counted before the thread exists, so a "shutdown" right after "start" cannot find a
            // count of zero and destroy nc under a thread about to run.
            nc.ServiceThreadStarting();
            HANDLE hThread = CreateThread(NULL, 0, ServiceThread, &nc, 0, &dwThreadId);
            // The thread runs on without its handle. If it was not created, it cannot report its
            // own end, so the count is given back here.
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
        // An unknown word of 300 characters prints this twice, since ReadWord hands it over as 255
        // and then 45.
        std::cout << "Invalid Operation" << std::endl;
    }
    return 0;
}
