/*
 * Starts real nginx and tinyproxy servers for tests, and makes a test PKI with the openssl
 * command. Each server class finds its program and makes a private temp directory. It then hands
 * startserver a function that writes a config for a given port and returns the command line.
 * startserver calls that function once per port drawn by freeport, until listenson, reading /proc,
 * sees the child listening on that port itself. The destructors stop the child with stopserver and
 * delete the directory.
 */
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
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "files.h"
#include "process.h"

int freeport()
{
    // Binding to port 0 lets the kernel pick an unused port, which getsockname reads back; once
    // the socket is closed nothing holds the port for the caller.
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
    // The sbin and bin directories are searched after PATH, so a program there is found even when
    // PATH leaves them out.
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    // The <= also takes the segment after the last colon; an empty PATH entry yields "/name", a
    // path from the root.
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
    // mkdtemp replaces the XXXXXX in place; "" when no directory could be made.
    return mkdtemp(name) ? name : "";
}

// Whether pid holds the socket that listens on the loopback port: a port
// drawn free may be bound by another test's server before this one binds
// it, and a mere connect would then reach that server.
static bool listenson(pid_t pid, int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the header line of the table.
    std::getline(table, line);
    std::set<std::string> inodes;
    char wanted[16];
    // The local-address field as the table writes it, with the port in upper-case hex: port 8080
    // gives "0100007F:1F90".
    snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // Only entries in state 0A (listening) count; the tenth field is the socket's inode.
        if (local == wanted && state == "0A")
            inodes.insert("socket:[" + inode + "]");
    }
    if (inodes.empty())
        return false;
    std::error_code ec;
    // Each socket descriptor of the process links to "socket:[inode]". An error such as the
    // process being gone leaves the iterator at its end, giving false.
    for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkerror;
        auto target = std::filesystem::read_symlink(fd.path(), linkerror);
        if (!linkerror && inodes.count(target.string()))
            return true;
    }
    return false;
}

static void stopserver(pid_t pid);

// Starts the server that argv_for(port) gives, in the foreground, on a free
// loopback port, and waits until it listens there itself; where it does
// not (another process took the port first, say), it draws another. On failure returns -1 with
// the reason (and the server's log) in *failure.
static pid_t startserver(const std::function<std::vector<std::string>(int)> &argv_for, int *port,
                         const std::string &logpath, std::string *failure)
{
    std::string program;
    // Up to five ports are tried; argv_for is called afresh each time, as the port goes into the
    // config it writes.
    for (int attempt = 0; attempt < 5; attempt++) {
        *port = freeport();
        std::vector<std::string> argv = argv_for(*port);
        program = argv[0];
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            // The child gets its own process group before exec; 127 is its exit code when execv
            // fails, which the parent then sees as an early exit.
            setpgid(0, 0);
            execv(args[0], args.data());
            _exit(127);
        }
        // Each attempt allows ten seconds, checked every 20 ms.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (listenson(pid, *port))
                return pid;
            // The child ended and is reaped here; pid becomes -1, so the stopserver below does
            // nothing.
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Reached on timeout or early exit: a child still running without holding the port is
        // stopped before the next port is drawn.
        stopserver(pid);
    }
    *failure = program + " did not start";
    if (exists(logpath))
        *failure += ":\n" + readfile(logpath);
    return -1;
}

static void stopserver(pid_t pid)
{
    if (pid <= 0)
        return;
    // SIGTERM first, with up to 200 checks 10 ms apart (about two seconds) for it to exit; then
    // SIGKILL and a blocking wait, so the child is reaped either way.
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
    // The password is stored in the {PLAIN} scheme, in the file that auth_basic_user_file names
    // below.
    writefile(dir_ + "/htpasswd", s.user + ":{PLAIN}" + s.password + "\n");
    // Captures s and dir_ by reference; it is only called inside startserver below, while both
    // still live.
    auto argv_for = [&](int port) -> std::vector<std::string> {
        std::string listen = "listen 127.0.0.1:" + std::to_string(port);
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
        // -p sets the prefix to dir_, -e sends startup errors to the log that startserver reports,
        // and "daemon off;" keeps nginx in the foreground so the forked PID is its master.
        return {nginx, "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log", "-g", "daemon off;"};
    };
    // On failure pid_ is -1, so running() is false and failure_ holds the reason.
    pid_ = startserver(argv_for, &port_, dir_ + "/error.log", &failure_);
}

Nginx::~Nginx()
{
    // stopserver ignores the -1 left when the server never started.
    stopserver(pid_);
    // dir_ is empty when the program was not found.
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
    auto argv_for = [&](int port) -> std::vector<std::string> {
        // Listens and admits clients on loopback only, logs each connection into dir_, and
        // requires basic auth with the given user and password.
        std::string conf = "Port " + std::to_string(port) + "\n"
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
        // -d keeps tinyproxy in the foreground, so the forked PID stays the server.
        return {tinyproxy, "-d", "-c", dir_ + "/tinyproxy.conf"};
    };
    pid_ = startserver(argv_for, &port_, dir_ + "/tinyproxy.log", &failure_);
}

Tinyproxy::~Tinyproxy()
{
    stopserver(pid_);
    if (!dir_.empty())
        std::filesystem::remove_all(dir_);
}

std::string Tinyproxy::log() const
{
    // "" until the proxy has written its log.
    return exists(dir_ + "/tinyproxy.log") ? readfile(dir_ + "/tinyproxy.log") : "";
}

bool maketestpki(const std::string &dir, TestPki *pki)
{
    std::string openssl = findprogram("openssl");
    if (openssl.empty())
        return false;
    // The output paths are filled in before any step runs, so they are set even when a step fails.
    pki->cabundle = dir + "/ca.crt";
    pki->certificate = dir + "/server.crt";
    pki->key = dir + "/server.key";
    std::string cakey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
    // Extensions for the signing step: the names and the address the server certificate covers,
    // and not a CA.
    writefile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:updates.test\nbasicConstraints=CA:FALSE\n");
    // In order: a self-signed CA, then a server key and request, then the CA signs the request
    // with the extensions; both certificates last two days.
    std::vector<std::vector<std::string>> steps = {
        {openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cakey, "-out", pki->cabundle,
         "-days", "2", "-subj", "/CN=Korvane Test CA"},
        {openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", pki->key, "-out", csr, "-subj",
         "/CN=127.0.0.1"},
        {openssl, "x509", "-req", "-in", csr, "-CA", pki->cabundle, "-CAkey", cakey, "-CAcreateserial", "-out",
         pki->certificate, "-days", "2", "-extfile", ext},
    };
    // Stops at the first step that exits non-zero.
    for (const auto &step : steps)
        if (runprogram(step).status != 0)
            return false;
    return true;
}
