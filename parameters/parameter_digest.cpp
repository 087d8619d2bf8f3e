/*
 * Hashes salted names and compares texts with stored digests, case-sensitively.
 */
#include "parameters/parameter_digest.hpp"

#include "parameters/sha256.hpp"

const char kParameterDigestSalt[18] = "Tv7qR2mXk9LpW4zNa";

ParameterDigest hashParameterName(const std::string& name) {
    // Length 17 keeps the array's terminating zero out of the hashed bytes.
    std::string text(kParameterDigestSalt, 17);
    text += name;
    Sha256 hasher;
    hasher.update(text.data(), text.size());
    return ParameterDigest{hasher.finish()};
}

bool parameterNameMatches(const ParameterDigest& stored, const std::string& text) {
    return hashParameterName(text) == stored;
}
