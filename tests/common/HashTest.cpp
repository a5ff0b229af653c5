/*
 * Checks MD5, SHA-1 and SHA-256 against known digests and against the coreutils programs. A table
 * of algorithms hides their different context types behind two callables, one hashing a message at
 * once and one feeding it in pieces, so the same test loops serve all three. Random messages are
 * written to temporary files for the tools to hash, and the hex texts are compared. The last two
 * tests go to the contexts directly, to look at empty or negative lengths and at the carry between
 * the count words.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/md5.h"
#include "common/sha1.h"
#include "common/sha256.h"
#include "tests/support/TestSupport.h"

using test_support::RunShell;
using test_support::ShellQuote;
using test_support::TempDir;

namespace {

// Writes the high half of each byte first and keeps leading zeros, so 0x0f becomes "0f", the
// lower-case form the tools print.
std::string Hex(const uint8_t *bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

const uint8_t *Bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

// Feeds the message in pieces of the given sizes (cycled), the rest in one last piece.
using Digester = std::function<std::string(const std::string &, const std::vector<size_t> &)>;

// Wraps an init, update and final triple of one context type into a Digester. Ctx and N are given
// by the caller, while Len is deduced from the update function, because the length type need not
// be the same for each algorithm.
template <typename Ctx, size_t N, typename Len>
Digester Incremental(void (*init)(Ctx *), void (*update)(Ctx *, const uint8_t *, Len),
                     void (*final)(Ctx *, uint8_t *)) {
    return [=](const std::string &message, const std::vector<size_t> &pieces) {
        Ctx ctx;
        init(&ctx);
        size_t at = 0;
        // At least one piece size must be above zero, or the position would not advance and the
        // loop would not end. An empty list skips the loop and leaves the whole message to the
        // last update.
        for (size_t i = 0; !pieces.empty() && at < message.size(); ++i) {
            size_t n = std::min(pieces[i % pieces.size()], message.size() - at);
            update(&ctx, Bytes(message) + at, static_cast<Len>(n));
            at += n;
        }
        // When the pieces have used up the message this is an update of length zero, so that case
        // is exercised before final too.
        update(&ctx, Bytes(message) + at, static_cast<Len>(message.size() - at));
        uint8_t out[N];
        final(&ctx, out);
        return Hex(out, N);
    };
}

struct Algorithm {
    const char *tool;  // the coreutils program that computes the same digest
    Digester incremental;
    std::function<std::string(const std::string &)> oneShot;
};

// The order matters: the published vectors pick their algorithm by index, 0 for MD5, 1 for SHA-1
// and 2 for SHA-256.
std::vector<Algorithm> Algorithms() {
    return {
        {"md5sum", Incremental<Md5Context, 16>(Md5Init, Md5Update, Md5Final),
         [](const std::string &m) {
             uint8_t out[16];
             Md5Digest(Bytes(m), static_cast<int32_t>(m.size()), out);
             return Hex(out, 16);
         }},
        {"sha1sum", Incremental<Sha1Context, 20>(Sha1Init, Sha1Update, Sha1Final),
         [](const std::string &m) {
             uint8_t out[20];
             Sha1Digest(Bytes(m), static_cast<int32_t>(m.size()), out);
             return Hex(out, 20);
         }},
        // There is no one-shot SHA-256: one update of the whole message stands in for it.
        {"sha256sum", Incremental<Sha256Context, 32>(Sha256Init, Sha256Update, Sha256Final),
         [](const std::string &m) {
             return Incremental<Sha256Context, 32>(Sha256Init, Sha256Update, Sha256Final)(m, {});
         }},
    };
}

// The output sequence of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on
// each run and a failure can be repeated.
std::string RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes) {
        c = static_cast<char>(rng());
    }
    return bytes;
}

// Digests by file name, as the tool prints them.
std::vector<std::string> ToolDigests(const std::string &tool,
                                     const std::vector<std::string> &paths) {
    // All paths go into one command, which spares a process per file. The tools print their lines
    // in argument order, so digest i belongs to path i.
    std::string command = tool;
    for (const std::string &path : paths) {
        command += ' ';
        command += ShellQuote(path);
    }
    int code = -1;
    std::istringstream lines(RunShell(command, &code));
    EXPECT_EQ(code, 0) << command;
    std::vector<std::string> digests;
    std::string digest, name;
    // Each line is split at white space into digest and name, so the paths must not contain
    // blanks, or the pairs would fall out of step.
    while (lines >> digest >> name) {
        digests.push_back(digest);
    }
    return digests;
}

}  // namespace

TEST(HashTest, PublishedTestVectors) {
    const std::string millionA(1000000, 'a');
    const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    struct Vector {
        size_t algorithm;
        std::string message;
        const char *digest;
    } vectors[] = {
        {0, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {0, "a", "0cc175b9c0f1b6a831c399e269772661"},
        {0, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {0, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {0, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {0, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {0, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {1, twoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {1, millionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {2, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {2, twoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {2, millionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    const std::vector<Algorithm> algorithms = Algorithms();
    for (const Vector &v : vectors) {
        const Algorithm &a = algorithms[v.algorithm];
        SCOPED_TRACE(std::string(a.tool) + " of " + std::to_string(v.message.size()) + " bytes");
        EXPECT_EQ(a.oneShot(v.message), v.digest);
        // Pieces around the block size: buffered, exactly filling, straight from the input.
        EXPECT_EQ(a.incremental(v.message, {1, 63, 64, 65}), v.digest);
    }
}

// Every length from empty to several blocks, so every padding case (the 56-byte message needs a
// second block) and every buffer fill level meet the real tools.
TEST(HashTest, EveryShortLengthMatchesCoreutils) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string data = RandomBytes(300, 1);
    std::vector<std::string> paths;
    // The bound is inclusive, giving 301 files from m0, which is empty, to m300; paths[n] holds
    // the first n bytes.
    for (size_t n = 0; n <= data.size(); ++n) {
        std::string name = "m";
        name += std::to_string(n);
        paths.push_back(dir.Write(name, data.substr(0, n)));
    }
    std::mt19937 rng(2);
    for (const Algorithm &a : Algorithms()) {
        std::vector<std::string> expected = ToolDigests(a.tool, paths);
        // Stops here on a mismatch, because the loop below indexes expected by length.
        ASSERT_EQ(expected.size(), paths.size()) << a.tool;
        for (size_t n = 0; n <= data.size(); ++n) {
            SCOPED_TRACE(std::string(a.tool) + ", length " + std::to_string(n));
            const std::string message = data.substr(0, n);
            EXPECT_EQ(a.oneShot(message), expected[n]);
            // Adding 1 keeps both sizes between 1 and 70, so the feeding loop always advances, and
            // pieces fall on either side of the block size.
            EXPECT_EQ(a.incremental(message, {1 + rng() % 70, 1 + rng() % 70}), expected[n]);
        }
    }
}

TEST(HashTest, MegabyteInRandomPiecesMatchesCoreutils) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string data = RandomBytes(1 << 20, 3);
    const std::string path = dir.Write("random.bin", data);
    std::mt19937 rng(4);
    for (const Algorithm &a : Algorithms()) {
        SCOPED_TRACE(a.tool);
        std::vector<std::string> expected = ToolDigests(a.tool, {path});
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_EQ(a.oneShot(data), expected[0]);
        std::vector<size_t> pieces;
        for (int i = 0; i < 97; ++i) {
            // About one piece in five may be as large as 39999 bytes and the others stay below
            // 200. Zero can occur, which puts empty updates in the middle of a message.
            pieces.push_back(rng() % 5 == 0 ? rng() % 40000 : rng() % 200);
        }
        EXPECT_EQ(a.incremental(data, pieces), expected[0]);
    }
}

TEST(HashTest, NonPositiveLengthsLeaveTheContextAlone) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int32_t length : {0, -1, -64, INT32_MIN}) {
        SCOPED_TRACE(length);
        // The context is zeroed first so that buffer bytes not yet written have a defined value
        // when memcmp compares the whole struct.
        Md5Context md5 = {};
        Md5Init(&md5);
        // Five bytes leave the buffer partly filled, so a change to the buffered data would show
        // up as well as a change to the count.
        Md5Update(&md5, data, 5);
        Md5Context md5Before = md5;
        Md5Update(&md5, data, length);
        EXPECT_EQ(memcmp(&md5, &md5Before, sizeof(md5)), 0);

        Sha1Context sha1 = {};
        Sha1Init(&sha1);
        Sha1Update(&sha1, data, 5);
        Sha1Context sha1Before = sha1;
        Sha1Update(&sha1, data, length);
        EXPECT_EQ(memcmp(&sha1, &sha1Before, sizeof(sha1)), 0);
    }
    // For SHA-256 only the zero length is tried, not the negative ones.
    Sha256Context sha256 = {};
    Sha256Init(&sha256);
    Sha256Update(&sha256, data, 5);
    Sha256Context sha256Before = sha256;
    Sha256Update(&sha256, data, 0);
    EXPECT_EQ(memcmp(&sha256, &sha256Before, sizeof(sha256)), 0);
}

// Past 4 GiB of input the low byte count wraps into the high word.
TEST(HashTest, ByteCountCarriesIntoTheHighWord) {
    const std::string block(64, 'x');
    Md5Context md5;
    Md5Init(&md5);
    // Sets the low word 64 below the wrap instead of hashing 4 GiB: 0xFFFFFFC0 + 64 gives 0 with a
    // carry of 1. The value is a multiple of 64, so it agrees with the empty buffer after init.
    md5.count[0] = 0xFFFFFFC0u;
    Md5Update(&md5, Bytes(block), 64);
    EXPECT_EQ(md5.count[0], 0u);
    EXPECT_EQ(md5.count[1], 1u);

    Sha1Context sha1;
    Sha1Init(&sha1);
    sha1.count[0] = 0xFFFFFFC0u;
    Sha1Update(&sha1, Bytes(block), 64);
    // Four more bytes show that counting goes on from zero after the wrap and that the carry is
    // added just once.
    Sha1Update(&sha1, Bytes(block), 4);
    EXPECT_EQ(sha1.count[0], 4u);
    EXPECT_EQ(sha1.count[1], 1u);

    Sha256Context sha256;
    Sha256Init(&sha256);
    sha256.count[0] = 0xFFFFFFC0u;
    Sha256Update(&sha256, Bytes(block), 64);
    EXPECT_EQ(sha256.count[0], 0u);
    EXPECT_EQ(sha256.count[1], 1u);
}
