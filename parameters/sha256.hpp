#ifndef TAVIREL_PARAMETERS_SHA256_HPP
#define TAVIREL_PARAMETERS_SHA256_HPP

#include <array>
#include <cstddef>
#include <cstdint>

// Incremental SHA-256 as FIPS 180-4 defines it. A fresh hasher serves one digest.
class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    // Appends bytes; every complete 64-byte block is compressed at once.
    void update(const void* data, std::size_t size);
    // Pads, compresses the last one or two blocks and returns the eight result
    // words, each most significant byte first.
    Digest finish();
    // Compresses one 64-byte block into the chaining words.
    void transform(const std::uint8_t* block);

private:
    std::array<std::uint32_t, 8> state;
    std::array<std::uint8_t, 64> pending;
    std::size_t pendingSize = 0;
    std::uint64_t totalSize = 0;
};

#endif
