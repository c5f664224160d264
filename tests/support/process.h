#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// Runs a program as a user would, with its output captured in files.
struct ProgramOutcome {
    int status = -1;   // exit status, or -1 when killed by a signal
    int signal = 0;    // the signal that ended it, if any
    std::string out;   // standard output
    std::string err;   // standard error
};

struct SpawnOptions {
    // Variables set (or, with an empty value and unset=true, removed) in the
    // child's environment on top of ours; the proxy variables are always
    // removed unless given here.
    std::map<std::string, std::string> env;
    rlim_t filesizelimit = RLIM_INFINITY; // RLIMIT_FSIZE; SIGXFSZ is then ignored
    rlim_t openfiles = 0;                 // > 0: RLIMIT_NOFILE, as ulimit -n sets it
    bool emptyargv = false;               // exec with argc == 0
    std::vector<int> ignoredsignals;      // ignored when the program starts, as nohup does
    int timeoutseconds = 60;
};

class Spawned {
public:
    Spawned(const std::vector<std::string> &argv, const SpawnOptions &options = {});
    ~Spawned();
    Spawned(const Spawned &) = delete;
    Spawned &operator=(const Spawned &) = delete;

    pid_t pid() const { return pid_; }
    bool running(); // true until the child has ended (it is then reaped by finish)
    // Waits for the end (killing the child after the timeout) and collects its output.
    ProgramOutcome finish();

private:
    pid_t pid_ = -1;
    std::string outpath_, errpath_;
    int timeout_;
    bool finished_ = false;
};

ProgramOutcome runprogram(const std::vector<std::string> &argv, const SpawnOptions &options = {});
