#include "util/threads.hpp"

#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "util/error.hpp"
#include "util/string_utils.hpp"

namespace util {

void setThreadName(const std::string& name) {
    // Linux limits thread names to 15 bytes and the terminating zero.
    const std::string shortName = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

std::vector<int> parseCpuList(const std::string& text) {
    std::vector<int> cpus;
    splitAndConvert<int>(text, cpus, ',', toInt);
    if (cpus.empty())
        return cpus;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The main thread's set stands for the process's: pinned threads of our
    // own must not narrow what later configurations may name.
    const bool known = sched_getaffinity(getpid(), sizeof(allowed), &allowed) == 0;
    for (int cpu : cpus) {
        if (cpu < 0 || cpu >= CPU_SETSIZE || (known && !CPU_ISSET(cpu, &allowed))) {
            throwError("CPU %d in the CPU list `%s` is not available to this process.", cpu,
                       text.c_str());
        }
    }
    return cpus;
}

void setCpuAffinity(const std::string& text) {
    const std::vector<int> cpus = parseCpuList(text);
    if (cpus.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    const int error = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    if (error != 0) {
        throwError("Could not pin the thread to the CPUs `%s`: %s.", text.c_str(),
                   std::strerror(error));
    }
}

}  // namespace util
