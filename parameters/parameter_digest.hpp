#ifndef TAVIREL_PARAMETERS_PARAMETER_DIGEST_HPP
#define TAVIREL_PARAMETERS_PARAMETER_DIGEST_HPP

// Parameter names, parameter-set names and enumerated values are known to the
// engine only as salted SHA-256 digests: SHA-256 of the 17-character salt
// followed by the name, byte for byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

struct ParameterDigest {
    std::array<std::uint8_t, 32> bytes;

    bool operator==(const ParameterDigest& other) const { return bytes == other.bytes; }
    bool operator!=(const ParameterDigest& other) const { return bytes != other.bytes; }
};

// Hash of a digest in hashed containers: its first eight bytes as a
// little-endian 64-bit integer.
struct ParameterDigestHash {
    std::size_t operator()(const ParameterDigest& digest) const {
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | digest.bytes[i];
        return static_cast<std::size_t>(value);
    }
};

// The salt shared by every digest of the system (17 ASCII letters and digits).
extern const char kParameterDigestSalt[18];

ParameterDigest hashParameterName(const std::string& name);

// Whether `text` hashes to `stored`. Hashes anew on every call.
bool parameterNameMatches(const ParameterDigest& stored, const std::string& text);

#endif
