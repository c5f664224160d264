// The convergence guard: whatever runs met (bodies cut, stalls, refusals,
// missing files, runs stopped by SIGTERM, files replaced between and during
// runs, a server clock of its own), a few clean runs afterwards leave the
// local directory as the server has it. Seeded: the seed is printed, and
// KORVANE_SEED=N replays it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "process.h"
#include "scriptserver.h"
#include "updfetch.h"

namespace {

// A vendor's download server: files under the remote directory "d" and a
// list that names them with their sizes, republished whenever a file
// changes. Every file gets the time of the moment it is published, by the
// server's clock, which every answer's Date gives.
class Vendor {
public:
    Vendor(unsigned seed, time_t clock) : rng_(seed), clock_(clock)
    {
        for (const char *name : {"f0", "f1", "f2", "f3", "sub/g", "f4", "f5"})
            replace(name);
        publishlist();
    }

    Reply answer(const Request &req)
    {
        std::lock_guard lock(mutex_);
        std::string name = req.path.substr(0, 3) == "/d/" ? req.path.substr(3) : req.path;
        Reply reply = status(404);
        if (name == "filelist")
            reply = conditional(req, list_, listtime_);
        else if (files_.count(name))
            reply = conditional(req, files_[name].first, files_[name].second);
        if (faults_) {
            int roll = pick(100);
            if (roll < 6 && reply.status == 200 && reply.body.size() > 1) {
                reply.sendonly = static_cast<long>(reply.body.size() / 2);
            } else if (roll < 9 && stallsleft_ > 0) {
                stallsleft_--;
                reply.delayms = 1000 * (TEST_STALL_SECONDS + 2); // longer than the run waits
            } else if (roll < 13) {
                reply = status(pick(2) ? 403 : 500);
            } else if (roll < 17) {
                reply = status(404);
            }
            // The vendor publishes while a run goes on.
            if (pick(100) < 8)
                change();
        }
        reply.headers.push_back({"Date", httpdate(time(nullptr) + clock_)});
        return reply;
    }

    // Between runs: a few files replaced, one added or dropped now and then,
    // and the list that names itself now and then.
    void publish()
    {
        std::lock_guard lock(mutex_);
        change();
        if (pick(3) == 0)
            change();
    }

    // Our clock's second of the last publish.
    time_t lastpublished()
    {
        std::lock_guard lock(mutex_);
        return lastpublished_;
    }

    void faults(bool on)
    {
        std::lock_guard lock(mutex_);
        faults_ = on;
    }

    std::string list()
    {
        std::lock_guard lock(mutex_);
        return list_;
    }
    std::map<std::string, std::string> listedfiles()
    {
        std::lock_guard lock(mutex_);
        std::map<std::string, std::string> out;
        for (const auto &name : order_)
            if (files_.count(name))
                out[name] = files_[name].first;
        return out;
    }
    // Whether body is a version of name that was ever published whole.
    bool published(const std::string &name, const std::string &body)
    {
        std::lock_guard lock(mutex_);
        return versions_[name].count(body) > 0;
    }

private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    time_t now() const { return time(nullptr) + clock_; }

    void replace(const std::string &name)
    {
        std::string body = randombytes(static_cast<size_t>(pick(20000)), rng_());
        files_[name] = {body, now()};
        versions_[name].insert(body);
        if (std::find(order_.begin(), order_.end(), name) == order_.end())
            order_.push_back(name);
    }

    void change()
    {
        int what = pick(10);
        if (what < 7) {
            replace(order_[static_cast<size_t>(pick(static_cast<int>(order_.size())))]);
        } else if (what < 8) {
            replace("n" + std::to_string(pick(4)));
        } else if (what < 9 && order_.size() > 3) {
            std::string gone = order_[static_cast<size_t>(pick(static_cast<int>(order_.size())))];
            order_.erase(std::find(order_.begin(), order_.end(), gone));
            files_.erase(gone);
        } else {
            selfname_ = pick(3) == 0 ? "" : (pick(2) ? "filelist" : "./filelist");
        }
        publishlist();
    }

    void publishlist()
    {
        std::string list = "# vendor list\n";
        for (size_t i = 0; i < order_.size(); i++) {
            list += order_[i] + "," + std::to_string(files_[order_[i]].first.size()) + "\n";
            if (i == 1 && !selfname_.empty())
                list += selfname_ + ",0\n";
        }
        list_ = list;
        listtime_ = now();
        lastpublished_ = time(nullptr);
        versions_["filelist"].insert(list);
    }

    std::mutex mutex_;
    std::mt19937 rng_;
    time_t clock_;
    bool faults_ = false;
    int stallsleft_ = 2;
    std::vector<std::string> order_;
    std::map<std::string, std::pair<std::string, time_t>> files_;
    std::map<std::string, std::set<std::string>> versions_;
    std::string selfname_;
    std::string list_;
    time_t listtime_ = 0;
    time_t lastpublished_ = 0;
};

unsigned chooseseed()
{
    if (const char *given = getenv("KORVANE_SEED"))
        return static_cast<unsigned>(strtoul(given, nullptr, 10));
    return std::random_device{}();
}

// Every file under dir is a whole published version: never a part of one.
void expectonlywholeversions(Vendor &vendor, const TempDir &dir)
{
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file())
            continue;
        std::string name = entry.path().string().substr(dir.path().size() + 1);
        EXPECT_TRUE(vendor.published(name, readfile(entry.path().string()))) << name << " is no published version";
    }
    EXPECT_EQ(temporaryfiles(dir.path()), std::vector<std::string>{});
}

} // namespace

TEST(Convergence, CleanRunsAfterAnyFaultsBringTheServersFiles)
{
    const unsigned seed = chooseseed();
    std::cout << "convergence seed " << seed << " (replay: KORVANE_SEED=" << seed << ")" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::mt19937 rng(seed);
    // The server's clock: ours, or up to an hour behind. One ahead of ours
    // costs files fetched again until ours catches up, so clean runs would
    // not end unchanged within the test.
    Vendor vendor(rng(), -static_cast<time_t>(rng() % 3601));
    ScriptServer server([&](const Request &req) { return vendor.answer(req); });
    TempDir dir;
    mkdir((dir / "sub").c_str(), 0755);
    auto args = updfetchargs(server.port(), dir, {"-l", "d"});
    args[0] = UPDFETCH_SHORTSTALL_PATH;

    vendor.faults(true);
    for (int run = 0; run < 16; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        if (run > 0)
            vendor.publish();
        Spawned child(args);
        if (rng() % 4 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 150));
            kill(child.pid(), SIGTERM);
        }
        auto outcome = child.finish();
        const std::set<int> statuses = {0, 12, 13, 22};
        EXPECT_TRUE(outcome.signal == SIGTERM || statuses.count(outcome.status))
            << "status " << outcome.status << ", signal " << outcome.signal << "\n" << outcome.err;
        expectonlywholeversions(vendor, dir);
    }

    // A copy's time is the second before its request, so a run in the very
    // second of a publish fetches again what was published in it: until
    // that second has passed, no run can be told "unchanged".
    vendor.faults(false);
    while (time(nullptr) <= vendor.lastpublished())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ProgramOutcome last;
    for (int run = 0; run < 4 && last.status != 13; run++)
        last = runprogram(args);
    EXPECT_EQ(last.status, 13) << "four clean runs did not reach an unchanged list";
    EXPECT_EQ(readfile(dir / "filelist"), vendor.list());
    for (const auto &[name, body] : vendor.listedfiles()) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(exists(dir / name));
        EXPECT_TRUE(readfile(dir / name) == body) << "not the server's version";
    }
    expectonlywholeversions(vendor, dir);
}
