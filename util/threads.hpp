#ifndef TAVIREL_UTIL_THREADS_HPP
#define TAVIREL_UTIL_THREADS_HPP

// Set-up calls of the program's own thread bodies ("vio", "vioOutput",
// "allOutput", "mapperOutput", "dense reconstruction", the SLAM and channel
// threads and the workers of the single-worker queues).

#include <string>
#include <vector>

namespace util {

// Names the calling thread for debuggers and `top -H` (the operating system
// keeps the first 15 bytes). Never fails.
void setThreadName(const std::string& name);

// The CPU indices of a comma-separated list ("0,2"); empty for an empty text.
// Call it where the configuration is read, so that a bad list is refused
// there. Errors: std::invalid_argument "invalid stoi argument" and
// std::out_of_range "stoi argument out of range" for an element that is not a
// number, and the engine error "CPU N in the CPU list `TEXT` is not available
// to this process." for a CPU the process may not run on.
std::vector<int> parseCpuList(const std::string& text);

// Pins the calling thread to the CPUs of the list (parsed as above); an empty
// list does nothing. A list the operating system refuses is the engine error
// "Could not pin the thread to the CPUs `TEXT`: REASON.". Thread bodies call
// it with a list already checked by parseCpuList.
void setCpuAffinity(const std::string& text);

}  // namespace util

#endif
