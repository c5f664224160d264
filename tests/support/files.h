#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

// A fresh directory under /tmp, removed with all it holds at the end of the
// test, whether or not the test passed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readfile(const std::string &path);
void writefile(const std::string &path, const std::string &content, mode_t mode = 0644);
bool exists(const std::string &path);
mode_t filemode(const std::string &path); // permission bits
time_t filemtime(const std::string &path);
void setmtime(const std::string &path, time_t when);
// Names in dir (not recursive), sorted.
std::vector<std::string> listdir(const std::string &dir);
// Names in dir and below that look like temporary files ("name.XXXXXX").
std::vector<std::string> temporaryfiles(const std::string &dir);
// size bytes of repeatable pseudo-random content; another seed, other bytes.
std::string randombytes(size_t size, unsigned seed);
// An HTTP date, as in If-Modified-Since.
std::string httpdate(time_t when);
