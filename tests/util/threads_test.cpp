/*
 * Checks thread names, CPU list parsing and CPU pinning against what the operating system reports
 * back. Calls that change a thread run in a short-lived thread, so the test runner keeps its own
 * name and affinity, and the results are read after the join.
 */
#include "util/threads.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Returns the CPUs this process may run on, in ascending order. The tests pick from this list
// because fixed numbers could be refused on a restricted machine.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(getpid(), sizeof(set), &set);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    }
    return cpus;
}

TEST(Threads, NameIsPassedToTheSystem) {
    std::string seen;
    std::thread thread([&seen] {
        util::setThreadName("dense reconstruction");
        // Linux thread names take at most 16 bytes with the terminating zero, hence the 15 bytes
        // expected below.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        seen = name;
    });
    thread.join();
    EXPECT_EQ(seen, "dense reconstru");  // the first 15 bytes
}

TEST(Threads, CpuListIsCheckedWhereItIsRead) {
    EXPECT_TRUE(util::parseCpuList("").empty());
    const std::vector<int> cpus = allowedCpus();
    ASSERT_FALSE(cpus.empty());
    const std::string first = std::to_string(cpus.front());
    EXPECT_EQ(util::parseCpuList(first), std::vector<int>{cpus.front()});
    // The two-CPU list is skipped on a machine that allows a single CPU.
    if (cpus.size() >= 2) {
        const std::string two = first + "," + std::to_string(cpus[1]);
        EXPECT_EQ(util::parseCpuList(two), (std::vector<int>{cpus[0], cpus[1]}));
    }
    try {
        util::parseCpuList("0,a");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
    try {
        util::parseCpuList("99999999999");
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoi argument out of range");
    }
    // Both texts are valid integers, so they pass the conversion and fail the availability check
    // instead: -1 is no CPU number, and 5000 lies beyond the 1024 CPUs of a cpu_set_t.
    for (const std::string& bad : {std::string("-1"), std::string("5000")}) {
        try {
            util::parseCpuList(bad);
            FAIL() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Tavirel error: CPU " + bad + " in the CPU list `" +
                                                 bad + "` is not available to this process.");
        }
    }
}

TEST(Threads, AffinityPinsTheCallingThread) {
    const int cpu = allowedCpus().back();
    std::vector<int> pinned;
    int ranOn = -1;
    std::thread thread([&] {
        util::setCpuAffinity("");  // nothing to do
        util::setCpuAffinity(std::to_string(cpu));
        cpu_set_t set;
        CPU_ZERO(&set);
        pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
        // Collects the whole mask rather than testing one bit, so a CPU left over from the old
        // mask would fail the comparison.
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set))
                pinned.push_back(c);
        }
        ranOn = sched_getcpu();
    });
    thread.join();
    EXPECT_EQ(pinned, std::vector<int>{cpu});
    EXPECT_EQ(ranOn, cpu);
}

}  // namespace
