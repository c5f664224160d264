/*
 * Runs external programs for tests: Spawned forks and execs a program with stdout and stderr
 * captured in temporary files, and finish() waits with a timeout and returns the exit status or
 * signal with the captured output. running() polls without reaping, so finish() is the call that
 * reaps; runprogram does both at once.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

static std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts from the parent's environment, drops proxy variables and any name options.env sets, then
// appends options.env; e.g. PATH=/usr/bin in the parent and PATH=/x in options leaves only
// PATH=/x.
static std::vector<std::string> childenvironment(const SpawnOptions &options)
{
    static const char *proxyvars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                      "ALL_PROXY", "no_proxy", "NO_PROXY", "HTTP_PROXY"};
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool drop = options.env.count(name) > 0;
        for (const char *p : proxyvars)
            drop = drop || name == p;
        if (!drop)
            env.push_back(entry);
    }
    for (const auto &[name, value] : options.env)
        env.push_back(name + "=" + value);
    return env;
}

Spawned::Spawned(const std::vector<std::string> &argv, const SpawnOptions &options)
    : timeout_(options.timeoutseconds)
{
    // mkstemp fills in the XXXXXX in place, so these arrays become the paths that finish() reads
    // and unlinks.
    char outtemplate[] = "/tmp/korvane-out.XXXXXX";
    char errtemplate[] = "/tmp/korvane-err.XXXXXX";
    int outfd = mkstemp(outtemplate);
    int errfd = mkstemp(errtemplate);
    if (outfd < 0 || errfd < 0)
        throw std::runtime_error("cannot create output files");
    outpath_ = outtemplate;
    errpath_ = errtemplate;

    std::vector<std::string> env = childenvironment(options);
    // The pointer arrays are built before fork so the child only hands them to execve; they point
    // into argv and env, which outlive the exec.
    std::vector<char *> args, envp;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    char *noargs[] = {nullptr};

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outfd, 1);
        dup2(errfd, 2);
        // With SIGXFSZ ignored, a write past the size limit fails with an error instead of killing
        // the child.
        if (options.filesizelimit != RLIM_INFINITY) {
            struct rlimit limit = {options.filesizelimit, options.filesizelimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_IGN);
        }
        if (options.openfiles > 0) {
            struct rlimit limit = {options.openfiles, options.openfiles};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (int sig : options.ignoredsignals)
            signal(sig, SIG_IGN);
        // As from a shell: nothing open but the three standard streams.
        close_range(3, ~0U, 0);
        // execve takes args[0] as a path with no PATH search; if it fails the child exits with
        // status 127.
        execve(args[0], options.emptyargv ? noargs : args.data(), envp.data());
        _exit(127);
    }
    close(outfd);
    close(errfd);
}

bool Spawned::running()
{
    if (finished_)
        return false;
    // WNOWAIT leaves an ended child to finish(), which collects its status.
    siginfo_t info{};
    // With WNOHANG, si_pid stays 0 while the child has not exited.
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    return info.si_pid == 0;
}

ProgramOutcome Spawned::finish()
{
    ProgramOutcome outcome;
    // A second call gets an empty outcome, since the first consumed the status and the output
    // files.
    if (finished_)
        return outcome;
    finished_ = true;
    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
    // Polls every 5 ms; past timeout_ seconds the child is killed and reaped, so its outcome shows
    // SIGKILL.
    for (;;) {
        pid_t done = waitpid(pid_, &wstatus, WNOHANG);
        if (done == pid_)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wstatus))
        outcome.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        outcome.signal = WTERMSIG(wstatus);
    // Read only after the child has ended, so the output is complete.
    outcome.out = slurp(outpath_);
    outcome.err = slurp(errpath_);
    unlink(outpath_.c_str());
    unlink(errpath_.c_str());
    return outcome;
}

Spawned::~Spawned()
{
    // An unfinished child is killed and reaped so it leaves no zombie, and its output files are
    // removed.
    if (!finished_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        unlink(outpath_.c_str());
        unlink(errpath_.c_str());
    }
}

ProgramOutcome runprogram(const std::vector<std::string> &argv, const SpawnOptions &options)
{
    Spawned child(argv, options);
    return child.finish();
}
