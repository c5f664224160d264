#include "realservers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "files.h"
#include "process.h"

int freeport()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string findprogram(const std::string &name)
{
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + name;
        if (!candidate.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

static std::string makedir()
{
    char name[] = "/tmp/korvane-server.XXXXXX";
    return mkdtemp(name) ? name : "";
}

static bool answers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Starts argv in the foreground and waits until port answers. On failure
// returns -1 with the reason (and the server's log) in *failure.
static pid_t startserver(const std::vector<std::string> &argv, int port, const std::string &logpath,
                         std::string *failure)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        setpgid(0, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (answers(port))
            return pid;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    *failure = argv[0] + " did not start";
    if (exists(logpath))
        *failure += ":\n" + readfile(logpath);
    return -1;
}

static void stopserver(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

Nginx::Nginx(const NginxSettings &s)
{
    std::string nginx = findprogram("nginx");
    if (nginx.empty()) {
        failure_ = "nginx is not installed";
        return;
    }
    dir_ = makedir();
    port_ = freeport();
    writefile(dir_ + "/htpasswd", s.user + ":{PLAIN}" + s.password + "\n");
    std::string listen = "listen 127.0.0.1:" + std::to_string(port_);
    std::string tls;
    if (!s.certificate.empty()) {
        listen += " ssl http2";
        tls = "ssl_certificate " + s.certificate + ";\nssl_certificate_key " + s.key + ";\n";
    }
    std::string conf;
    if (geteuid() == 0)
        conf += "user root;\n"; // the served tree lies in a private temp directory
    conf += "worker_processes 1;\n"
            "error_log " + dir_ + "/error.log;\n"
            "pid " + dir_ + "/nginx.pid;\n"
            "events { worker_connections 256; }\n"
            "http {\n"
            "  access_log " + dir_ + "/access.log;\n"
            "  client_body_temp_path " + dir_ + "/body;\n"
            "  proxy_temp_path " + dir_ + "/proxy;\n"
            "  fastcgi_temp_path " + dir_ + "/fastcgi;\n"
            "  uwsgi_temp_path " + dir_ + "/uwsgi;\n"
            "  scgi_temp_path " + dir_ + "/scgi;\n"
            "  default_type application/octet-stream;\n"
            // Answer 304 to any If-Modified-Since not older than the file, as
            // the download server does: the client sends its own write time.
            "  if_modified_since before;\n"
            "  server {\n"
            "    " + listen + ";\n" + tls +
            "    root " + s.root + ";\n"
            "    auth_basic \"korvane\";\n"
            "    auth_basic_user_file " + dir_ + "/htpasswd;\n" + s.extra +
            "  }\n"
            "}\n";
    writefile(dir_ + "/nginx.conf", conf);
    pid_ = startserver({nginx, "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log", "-g", "daemon off;"},
                       port_, dir_ + "/error.log", &failure_);
}

Nginx::~Nginx()
{
    stopserver(pid_);
    if (!dir_.empty())
        std::filesystem::remove_all(dir_);
}

Tinyproxy::Tinyproxy(const std::string &user, const std::string &password)
{
    std::string tinyproxy = findprogram("tinyproxy");
    if (tinyproxy.empty()) {
        failure_ = "tinyproxy is not installed";
        return;
    }
    dir_ = makedir();
    port_ = freeport();
    std::string conf = "Port " + std::to_string(port_) + "\n"
                       "Listen 127.0.0.1\n"
                       "Timeout 30\n"
                       "MaxClients 20\n"
                       "Allow 127.0.0.1\n"
                       "LogFile \"" + dir_ + "/tinyproxy.log\"\n"
                       "LogLevel Connect\n"
                       "BasicAuth " + user + " " + password + "\n";
    if (geteuid() == 0)
        conf += "User root\nGroup root\n";
    writefile(dir_ + "/tinyproxy.conf", conf);
    pid_ = startserver({tinyproxy, "-d", "-c", dir_ + "/tinyproxy.conf"}, port_, dir_ + "/tinyproxy.log", &failure_);
}

Tinyproxy::~Tinyproxy()
{
    stopserver(pid_);
    if (!dir_.empty())
        std::filesystem::remove_all(dir_);
}

std::string Tinyproxy::log() const
{
    return exists(dir_ + "/tinyproxy.log") ? readfile(dir_ + "/tinyproxy.log") : "";
}

bool maketestpki(const std::string &dir, TestPki *pki)
{
    std::string openssl = findprogram("openssl");
    if (openssl.empty())
        return false;
    pki->cabundle = dir + "/ca.crt";
    pki->certificate = dir + "/server.crt";
    pki->key = dir + "/server.key";
    std::string cakey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
    writefile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:updates.test\nbasicConstraints=CA:FALSE\n");
    std::vector<std::vector<std::string>> steps = {
        {openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cakey, "-out", pki->cabundle,
         "-days", "2", "-subj", "/CN=Korvane Test CA"},
        {openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", pki->key, "-out", csr, "-subj",
         "/CN=127.0.0.1"},
        {openssl, "x509", "-req", "-in", csr, "-CA", pki->cabundle, "-CAkey", cakey, "-CAcreateserial", "-out",
         pki->certificate, "-days", "2", "-extfile", ext},
    };
    for (const auto &step : steps)
        if (runprogram(step).status != 0)
            return false;
    return true;
}
