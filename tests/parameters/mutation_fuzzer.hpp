#ifndef TAVIREL_TESTS_PARAMETERS_MUTATION_FUZZER_HPP
#define TAVIREL_TESTS_PARAMETERS_MUTATION_FUZZER_HPP

// A small seeded mutation fuzzer for text inputs: each round takes a seed text
// and applies a few random edits (bit flips, byte replacements, deletions,
// duplications and insertions of dictionary tokens). Runs repeat exactly for
// a given seed; a run stops after a number of rounds or a time budget,
// whichever comes first.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace test_support {

class MutationFuzzer {
public:
    MutationFuzzer(std::uint32_t seed, std::vector<std::string> seeds,
                   std::vector<std::string> dictionary)
        : rng(seed), seeds(std::move(seeds)), dictionary(std::move(dictionary)) {}

    std::string next() {
        std::string text = seeds[pick(seeds.size())];
        const int edits = 1 + static_cast<int>(pick(4));
        for (int e = 0; e < edits; ++e)
            edit(text);
        return text;
    }

    // Calls `round` with fresh inputs until `maxRounds` or `budget` is used up;
    // `round` returns false to stop early (a finding). Returns the rounds run.
    std::size_t run(std::size_t maxRounds, std::chrono::milliseconds budget,
                    const std::function<bool(const std::string&)>& round) {
        const auto end = std::chrono::steady_clock::now() + budget;
        std::size_t rounds = 0;
        while (rounds < maxRounds && std::chrono::steady_clock::now() < end) {
            ++rounds;
            if (!round(next()))
                break;
        }
        return rounds;
    }

    std::size_t pick(std::size_t count) {
        return count == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, count - 1)(rng);
    }

private:
    void edit(std::string& text) {
        const std::size_t position = pick(text.size() + 1);
        switch (pick(6)) {
            case 0:
                if (!text.empty())
                    text[pick(text.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1:
                if (!text.empty())
                    text[pick(text.size())] = static_cast<char>(32 + pick(95));
                break;
            case 2:
                text.erase(position, 1 + pick(8));
                break;
            case 3: {
                const std::size_t from = pick(text.size() + 1);
                text.insert(position, text.substr(from, 1 + pick(16)));
                break;
            }
            default:
                text.insert(position, dictionary[pick(dictionary.size())]);
                break;
        }
    }

    std::mt19937 rng;
    std::vector<std::string> seeds;
    std::vector<std::string> dictionary;
};

// Sends standard error to /dev/null for the object's life (the readers warn
// about much of what the fuzzer makes).
class SilencedStderr {
public:
    SilencedStderr() {
        std::fflush(stderr);
        saved = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        }
    }
    ~SilencedStderr() {
        std::fflush(stderr);
        if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
        }
    }
    SilencedStderr(const SilencedStderr&) = delete;
    SilencedStderr& operator=(const SilencedStderr&) = delete;

private:
    int saved = -1;
};

}  // namespace test_support

#endif
