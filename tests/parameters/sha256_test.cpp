/*
 * Checks the SHA-256 hasher against fixed digests and against itself, then the salted
 * parameter-name digests built on it. Digests are compared as lowercase hex strings, so a mismatch
 * prints readable text. The one-shot helper is the reference for the chunked updates and for the
 * salted names, so those comparisons mean something only while the fixed vectors pass. Each hasher
 * serves one message: its updates first, then a single finish.
 */
#include "parameters/sha256.hpp"
#include "parameters/parameter_digest.hpp"

#include <cstdio>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

namespace {

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
    std::string out;
    // Two hex digits and the terminating null.
    char buffer[3];
    for (std::uint8_t b : bytes) {
        // The zero-padded width keeps leading zeros: byte 10 gives "0a", so 32 bytes come out as
        // 64 characters.
        std::snprintf(buffer, sizeof(buffer), "%02x", b);
        out += buffer;
    }
    return out;
}

std::string sha256Hex(const std::string& text) {
    Sha256 hasher;
    hasher.update(text.data(), text.size());
    return hex(hasher.finish());
}

// FIPS 180-4 examples and lengths around the padding boundaries (55 bytes fit
// one block, 56 to 63 need a second one, 64 is exactly one block of data).
TEST(Sha256, StandardVectorsAndPaddingBoundaries) {
    struct Case {
        std::string text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "mn"
         "opqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sha256Hex(c.text), c.digest) << "length " << c.text.size();
    }
}

TEST(Sha256, PiecewiseUpdatesEqualOneUpdate) {
    std::string text;
    // The factor 7 is odd, so the byte pattern repeats only after 256 bytes and a block that is
    // swapped or fed twice changes the digest. 300 bytes make four full blocks and a tail of 44.
    for (int i = 0; i < 300; ++i)
        text += static_cast<char>(i * 7 + 3);
    const std::string expected = sha256Hex(text);
    for (std::size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 128u}) {
        Sha256 hasher;
        for (std::size_t at = 0; at < text.size(); at += piece) {
            // The last piece is cut to what is left: pieces of 128 give 128, 128 and 44 bytes.
            hasher.update(text.data() + at, std::min(piece, text.size() - at));
        }
        EXPECT_EQ(hex(hasher.finish()), expected) << "piece " << piece;
    }
}

TEST(ParameterDigest, SaltedNameDigests) {
    // The lengths in the loop below rest on this: 17 + 38 = 55 bytes still fit one block, 17 + 39
    // = 56 do not, and 17 + 47 = 64 fill a block of data.
    EXPECT_EQ(std::string(kParameterDigestSalt).size(), 17u);
    // The empty name hashes the salt alone.
    EXPECT_EQ(hex(hashParameterName("").bytes), sha256Hex(kParameterDigestSalt));
    // Independent reference: `printf %s SALTcameraTrailLength | sha256sum`.
    EXPECT_EQ(hex(hashParameterName("cameraTrailLength").bytes),
              "164a063f260dbf382c8e5d80ac1358be9b81b374514c979e3eb4cbcd76408a4d");
    EXPECT_EQ(hashParameterName("useSlam"), hashParameterName("useSlam"));
    // Names are hashed byte for byte: case counts, and a leading dash is part of the name.
    EXPECT_NE(hashParameterName("useSlam"), hashParameterName("useslam"));
    EXPECT_NE(hashParameterName("-useSlam"), hashParameterName("useSlam"));
    EXPECT_TRUE(parameterNameMatches(hashParameterName("FAST"), "FAST"));
    EXPECT_FALSE(parameterNameMatches(hashParameterName("FAST"), "fast"));
    // Names of 39 to 46 bytes make the salted text need two final blocks.
    for (std::size_t n = 38; n <= 47; ++n) {
        const std::string name(n, 'k');
        EXPECT_EQ(hex(hashParameterName(name).bytes), sha256Hex(kParameterDigestSalt + name));
    }
}

TEST(ParameterDigest, ContainerHashIsTheFirstEightBytesLittleEndian) {
    ParameterDigest digest{};
    // Bytes 1 to 32 are all different, so the expected value shows both which bytes are read and
    // their order; a big-endian read would give 0x0102030405060708.
    for (int i = 0; i < 32; ++i)
        digest.bytes[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(ParameterDigestHash()(digest), std::size_t(0x0807060504030201ull));
    std::unordered_set<ParameterDigest, ParameterDigestHash> set = {hashParameterName("a")};
    EXPECT_EQ(set.count(hashParameterName("a")), 1u);
    EXPECT_EQ(set.count(hashParameterName("b")), 0u);
}

}  // namespace
