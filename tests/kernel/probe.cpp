// A small program for the POSIX tests: reports the process set-up, reads
// standard input as the console does, or writes debug output from threads.
//   kernel_probe setup                 descriptor limits, SIGPIPE, processors
//   kernel_probe read-stdin [hold]     "ready", words until input ends, "end of input"
//   kernel_probe log THREADS COUNT     COUNT messages from each of THREADS threads
//   kernel_probe log-then-read THREADS COUNT   the same, "logged", then words until input ends
#include <signal.h>
#include <sys/resource.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

int ReportSetup() {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    struct sigaction pipeAction;
    sigaction(SIGPIPE, nullptr, &pipeAction);
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    std::printf("nofile %llu %llu\nsigpipe %s\nprocessors %u\n",
                static_cast<unsigned long long>(limit.rlim_cur),
                static_cast<unsigned long long>(limit.rlim_max),
                pipeAction.sa_handler == SIG_IGN ? "ignored" : "not ignored",
                info.dwNumberOfProcessors);
    return 0;
}

DWORD WINAPI WaitForever(LPVOID pvEvent) { return WaitForSingleObject(pvEvent, INFINITE); }

// Like the server's console: other layer threads run while main reads words.
int ReadStandardInput(bool bHoldAfterEnd) {
    HANDLE hNever = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(CreateThread(nullptr, 0, WaitForever, hNever, 0, nullptr));
    std::cout << "ready" << std::endl;
    std::string word;
    while (std::cin >> word) std::cout << "word " << word << std::endl;
    std::cout << "end of input" << std::endl;
    if (bHoldAfterEnd) Sleep(INFINITE);
    return 0;
}

struct log_job {
    int nThread;
    int nCount;
};

// Each message names its thread and number, carries non-ASCII bytes, and is
// long enough that a torn write would show.
DWORD WINAPI LogMessages(LPVOID pvJob) {
    auto* pJob = static_cast<log_job*>(pvJob);
    for (int i = 0; i < pJob->nCount; ++i) {
        std::string text = "thread " + std::to_string(pJob->nThread) + " message " +
                           std::to_string(i) + " \xed\x98\x84\xec\x9e\xac " +
                           std::string(160, 'a' + pJob->nThread % 26) + "\n";
        OutputDebugStringA(text.c_str());
    }
    return 0;
}

int LogFromThreads(int nThreads, int nCount) {
    std::vector<log_job> jobs;
    for (int i = 0; i < nThreads; ++i) jobs.push_back({i, nCount});
    std::vector<HANDLE> threads;
    for (log_job& job : jobs)
        threads.push_back(CreateThread(nullptr, 0, LogMessages, &job, 0, nullptr));
    for (HANDLE hThread : threads) WaitForSingleObject(hThread, INFINITE);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "setup") return ReportSetup();
    if (mode == "read-stdin")
        return ReadStandardInput(argc > 2 && std::strcmp(argv[2], "hold") == 0);
    if (mode == "log" && argc == 4) return LogFromThreads(std::atoi(argv[2]), std::atoi(argv[3]));
    if (mode == "log-then-read" && argc == 4) {
        LogFromThreads(std::atoi(argv[2]), std::atoi(argv[3]));
        std::cout << "logged" << std::endl;
        for (std::string word; std::cin >> word;) {
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: kernel_probe setup | read-stdin [hold] | log[-then-read] THREADS COUNT\n");
    return 2;
}
