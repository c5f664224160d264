/*
 * Small helpers for tests: a temporary directory that removes itself, whole-file reading and
 * writing, stat queries, directory listings, repeatable pseudo-random bytes and HTTP dates. Only
 * TempDir keeps state, its path; the functions stand alone.
 */
#include "files.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir()
{
    char name[] = "/tmp/korvane-test.XXXXXX";
    // mkdtemp fills in the XXXXXX of name itself and creates the directory with mode 0700.
    if (!mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    path_ = name;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
}

std::string readfile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writefile(const std::string &path, const std::string &content, mode_t mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("cannot write " + path);
        out << content;
    }
    // The stream's scope has ended, so the content is in the file before chmod sets mode exactly,
    // whatever the umask gave the new file.
    chmod(path.c_str(), mode);
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat: a symbolic link counts, even one whose target is missing.
    return lstat(path.c_str(), &st) == 0;
}

mode_t filemode(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

time_t filemtime(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtime;
}

void setmtime(const std::string &path, time_t when)
{
    struct timeval times[2] = {{when, 0}, {when, 0}};
    utimes(path.c_str(), times);
}

std::vector<std::string> listdir(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> temporaryfiles(const std::string &dir)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        size_t dot = name.rfind('.');
        // A dot with exactly six characters of any kind after it: "a.tar.abc123" matches, "a.txt"
        // does not. Full paths come back, in the iterator's order.
        if (dot != std::string::npos && name.size() - dot == 7)
            found.push_back(entry.path().string());
    }
    return found;
}

std::string randombytes(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    // Each byte is the low eight bits of one 32-bit output of a standard generator, so one seed
    // always gives the same bytes.
    for (auto &c : s)
        c = static_cast<char>(gen());
    return s;
}

std::string httpdate(time_t when)
{
    char buf[64];
    struct tm tm;
    gmtime_r(&when, &tm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}
