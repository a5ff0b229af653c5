/*
 * Compares CityHash64 with results obtained elsewhere: a text table read from the source
 * directory, and a function looked up in a shared library at run time. HashAt copies each input to
 * a chosen offset before hashing, so both comparisons also show that the address of the data does
 * not change the result.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/CityHash.h"

namespace {

struct Vector {
    std::vector<uint8_t> input;
    uint64_t hash;
};

// A lone "-" stands for the empty input, because >> could not read back a blank field. Other text
// is taken two digits per byte, so "0aff" gives 0x0A, 0xFF, and an odd last digit is dropped.
std::vector<uint8_t> FromHex(const std::string &hex) {
    std::vector<uint8_t> bytes;
    if (hex == "-") {
        return bytes;
    }
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The committed table of CityHash 1.1 results (see cityhash64_vectors.py beside this file).
std::vector<Vector> LoadVectors() {
    std::string here = __FILE__;
    // The path comes from __FILE__, so the source tree must be present at run time. If the file
    // cannot be opened the result is empty, and the count check in the test reports it.
    std::ifstream file(here.substr(0, here.rfind('/')) + "/cityhash64_vectors.txt");
    std::vector<Vector> vectors;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string input, hash;
        fields >> input >> hash;
        vectors.push_back({FromHex(input), std::stoull(hash, nullptr, 16)});
    }
    return vectors;
}

// Hashes the bytes placed at `offset` in a block that ends right after them, so a read past
// the end shows under the address sanitizer.
uint64_t HashAt(const std::vector<uint8_t> &bytes, size_t offset) {
    std::vector<uint8_t> block(offset, 0xA5);
    block.insert(block.end(), bytes.begin(), bytes.end());
    return CityHash64(block.data() + offset, bytes.size());
}

TEST(CityHash64Test, MatchesPublishedVersionAtEveryLengthAndAlignment) {
    const std::vector<Vector> vectors = LoadVectors();
    ASSERT_GE(vectors.size(), 129u) << "cityhash64_vectors.txt not found or cut";
    // Slots for lengths 0 to 129; longer inputs are hashed too but not tracked.
    std::vector<bool> lengthSeen(130);
    for (const Vector &v : vectors) {
        if (v.input.size() < lengthSeen.size()) {
            lengthSeen[v.input.size()] = true;
        }
        for (size_t offset = 0; offset < 8; ++offset) {
            ASSERT_EQ(HashAt(v.input, offset), v.hash) << "length " << v.input.size() << " offset " << offset;
        }
    }
    for (size_t length = 0; length < lengthSeen.size(); ++length) {
        EXPECT_TRUE(lengthSeen[length]) << "no vector of length " << length;
    }
}

TEST(CityHash64Test, EmptyInputIsK2WithoutReading) {
    // With a null pointer, a read would crash the test rather than give a wrong value.
    EXPECT_EQ(CityHash64(nullptr, 0), 0x9AE16A3B2F90404FULL);
}

// Debian's Abseil carries CityHash 1.1 as hash_internal::CityHash64 (package libabsl20220623).
TEST(CityHash64Test, AgreesWithAbseilOnRandomBlocks) {
    void *library = dlopen("libabsl_city.so.20220623", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << "install libabsl20220623: " << dlerror();
    using Hash = uint64_t (*)(const char *, size_t);
    auto reference = reinterpret_cast<Hash>(dlsym(library, "_ZN4absl7debian313hash_internal10CityHash64EPKcm"));
    ASSERT_NE(reference, nullptr);

    std::mt19937_64 rng(1135);
    std::vector<uint8_t> bytes;
    for (int round = 0; round < 3000; ++round) {
        // Mostly short blocks where the classes change, some long ones for the chunk loop.
        size_t length = round % 10 == 0 ? rng() % 20000 : rng() % 300;
        bytes.resize(length);
        for (uint8_t &b : bytes) {
            b = static_cast<uint8_t>(rng());
        }
        size_t offset = rng() % 8;
        // The library hashes the bytes where they are, while HashAt hashes a copy moved by 0 to 7
        // bytes.
        uint64_t expected = reference(reinterpret_cast<const char *>(bytes.data()), length);
        ASSERT_EQ(HashAt(bytes, offset), expected) << "length " << length;
    }
    dlclose(library);
}

}  // namespace
