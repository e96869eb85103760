// A program run in a fresh process for the tests of process set-up and debug
// output: its own environment, working directory, descriptor limit and CPUs;
// standard input a pipe held open by the test; output collected in files.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

struct child_options {
    std::vector<std::string> args;                                // args[0] is the program
    std::map<std::string, std::optional<std::string>> overrides;  // nullopt removes the variable
    std::string directory;                                        // working directory
    unsigned long nofile_soft = 0;                                // 0: inherit the limit
    bool one_cpu = false;                                         // pin to the first allowed CPU
};

class child_process {
public:
    explicit child_process(const child_options& options);  // fails the test if it cannot start
    ~child_process();                                      // kills a child still running
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // True once standard output holds `text`, waiting a bounded time for it.
    bool wait_for_output(const std::string& text) const;
    void send(int nSignal) const;
    // The wait status once the child has ended; kills it and returns -1 when it
    // does not end within the bound.
    int wait();
    std::string output() const;  // standard output so far
    std::string errors() const;  // standard error so far

private:
    void start(const child_options& options);  // a void body, so gtest's ASSERTs work

    std::string m_directory;  // private scratch folder for the output files
    pid_t m_pid = -1;
    int m_fdInput = -1;  // write end of the child's standard input
};

std::string read_file(const std::string& path);
std::string make_scratch_directory();
