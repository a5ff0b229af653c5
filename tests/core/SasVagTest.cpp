// The VAG ADPCM decoder: block handling (end, loop, block count, bad predictors, memory end)
// and the decoded samples against FFmpeg's adpcm_psx decoder reading the same data as a VAG file.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/HW/SasAudio.h"
#include "Core/MemMap.h"
#include "tests/core/GuestMemoryTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr uint32_t kVagAddress = 0x08900000;

struct Block {
    uint8_t header;  // predictor << 4 | shift
    uint8_t flags;
    uint8_t data[14];
};

Block MakeBlock(uint8_t header, uint8_t flags, uint8_t firstByte = 0x11, uint8_t step = 0x13) {
    Block b{header, flags, {}};
    for (int i = 0; i < 14; ++i)
        b.data[i] = uint8_t(firstByte + i * step);
    return b;
}

class SasVagTest : public guest_test::GuestMemoryTest {
protected:
    void Store(const std::vector<Block> &blocks, uint32_t address = kVagAddress) {
        std::memcpy(GuestMemoryBase + address, blocks.data(), blocks.size() * sizeof(Block));
    }
    std::vector<int16_t> Fill(VagAdpcmDecoder &decoder, int n, int16_t initial = 0x5555) {
        std::vector<int16_t> out(size_t(n), initial);
        decoder.FillSamples(out.data(), n);
        return out;
    }
    // The 28 samples of one block decoded alone from a zero history.
    std::vector<int16_t> DecodeAlone(const Block &block) {
        VagAdpcmDecoder d;
        d.Start(0x08A00000, 32, false);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&block);
        d.DecodeNextBlock(p);
        return std::vector<int16_t>(d.DecodedSamples(), d.DecodedSamples() + 28);
    }
};

TEST_F(SasVagTest, PredictorOneGivesTheWorkedValues) {
    Block b{0x1C, 0, {0x07}};
    auto samples = DecodeAlone(b);
    EXPECT_EQ(samples[0], 7);
    EXPECT_EQ(samples[1], (7 * 60) >> 6);
    // Negative nibbles shift arithmetically: 0xF at shift 12 is -1, and the filter floors.
    Block neg{0x1C, 0, {0xFF}};
    samples = DecodeAlone(neg);
    EXPECT_EQ(samples[0], -1);
    EXPECT_EQ(samples[1], -1 + ((-1 * 60) >> 6));
}

TEST_F(SasVagTest, PredictorsPastTheTableDecodeWithoutFilter) {
    for (int predictor = 5; predictor < 16; ++predictor) {
        Block odd = MakeBlock(uint8_t(predictor << 4 | 3), 0);
        Block plain = MakeBlock(0x03, 0);
        EXPECT_EQ(DecodeAlone(odd), DecodeAlone(plain)) << predictor;
    }
}

TEST_F(SasVagTest, EndFlagInSecondBlockStopsAfterTheFirst) {
    Store({MakeBlock(0x02, 0), MakeBlock(0x02, 7), MakeBlock(0x02, 0)});
    VagAdpcmDecoder d;
    d.Start(kVagAddress, 48, false);
    auto out = Fill(d, 100);
    auto first = DecodeAlone(MakeBlock(0x02, 0));
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 28), first);
    for (int i = 28; i < 100; ++i)
        ASSERT_EQ(out[size_t(i)], 0) << i;
    EXPECT_TRUE(d.Ended());
    // The end block is not consumed.
    EXPECT_EQ(d.ReadAddress(), kVagAddress + 16);
    EXPECT_EQ(Fill(d, 5), std::vector<int16_t>(5, 0));
}

TEST_F(SasVagTest, BlockCountEndsTheData) {
    // Three blocks of data: the fourth, past the size, is decoded but never played.
    Store({MakeBlock(0x01, 0, 1), MakeBlock(0x01, 0, 2), MakeBlock(0x01, 0, 3), MakeBlock(0x01, 0, 4)});
    VagAdpcmDecoder d;
    d.Start(kVagAddress, 3 * 16 + 8, false);  // a partial block does not count
    auto out = Fill(d, 28 * 5);
    EXPECT_EQ(std::vector<int16_t>(out.begin() + 56, out.begin() + 84), DecodeAlone(MakeBlock(0x01, 0, 3)));
    for (size_t i = 84; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0) << i;
    EXPECT_TRUE(d.Ended());
    EXPECT_EQ(d.BlockCounter(), 3);
}

TEST_F(SasVagTest, LoopEndReturnsToTheLoopStartBlock) {
    // Predictor 0 everywhere, so a block decodes the same whatever came before it.
    const Block b0 = MakeBlock(0x01, 0, 1), b1 = MakeBlock(0x02, 6, 2), b2 = MakeBlock(0x03, 3, 3),
                b3 = MakeBlock(0x04, 0, 4);
    Store({b0, b1, b2, b3});
    auto cat = [&](std::initializer_list<Block> blocks) {
        std::vector<int16_t> v;
        for (const Block &b : blocks) {
            auto s = DecodeAlone(b);
            v.insert(v.end(), s.begin(), s.end());
        }
        return v;
    };
    struct {
        bool loop;
        std::vector<int16_t> expected;
    } cases[] = {
        {true, cat({b0, b1, b2, b1, b2, b1})},
        {false, cat({b0, b1, b2, b3})},
    };
    for (const auto &c : cases) {
        VagAdpcmDecoder d;
        d.Start(kVagAddress, 64, c.loop);
        // Odd call lengths: the jump must survive a grain boundary inside a block.
        std::vector<int16_t> out;
        for (int n : {17, 40, 3, 52}) {
            auto part = Fill(d, n);
            out.insert(out.end(), part.begin(), part.end());
        }
        out.resize(c.expected.size() < out.size() ? c.expected.size() : out.size());
        EXPECT_EQ(out, std::vector<int16_t>(c.expected.begin(), c.expected.begin() + out.size())) << c.loop;
        if (c.loop) {
            EXPECT_EQ(d.LoopStartBlock(), 0);
            EXPECT_FALSE(d.Ended());
        }
    }
}

TEST_F(SasVagTest, InvalidReadAddressWritesNothing) {
    test_support::LogCapture log;
    VagAdpcmDecoder d;
    d.Start(0x07000000, 64, false);
    EXPECT_EQ(Fill(d, 10, 0x1234), std::vector<int16_t>(10, 0x1234));
    EXPECT_TRUE(log.Contains("Bad VAG samples address?"));
}

TEST_F(SasVagTest, DataStopsAtTheEndOfGuestMemory) {
    test_support::LogCapture log;
    const uint32_t end = kGuestRamBase + GuestRamSize;
    Store({MakeBlock(0x05, 0, 9), MakeBlock(0x06, 0, 8)}, end - 32);
    VagAdpcmDecoder d;
    d.Start(end - 32, 0x1000, false);
    auto out = Fill(d, 28 * 4);
    EXPECT_EQ(std::vector<int16_t>(out.begin() + 28, out.begin() + 56), DecodeAlone(MakeBlock(0x06, 0, 8)));
    for (size_t i = 56; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0) << i;
    EXPECT_TRUE(d.Ended());
}

// FFmpeg's decoder differs from ours in two rules, and matches it otherwise:
// - it divides the prediction sum by 64 truncating toward zero, where ours shifts (floors); the
//   two agree whenever the sum is non-negative or a multiple of 64, and where they first differ
//   ours is exactly one lower;
// - it keeps the unclamped sample as filter history, where ours keeps the clamped one; the two
//   agree until the sample after one that clamped.
class SasVagFfmpegTest : public SasVagTest {
protected:
    void SetUp() override {
        SasVagTest::SetUp();
        if (test_support::ShellStatus("command -v ffmpeg >/dev/null && command -v python3 >/dev/null") != 0)
            GTEST_SKIP() << "ffmpeg and python3 are needed";
    }

    // Writes the fixture, stores its blocks in guest memory and returns FFmpeg's samples.
    std::vector<int16_t> MakeAndDecode(const std::string &kind, int blocks, int seed, std::vector<uint8_t> *adpcm) {
        const std::string script = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/core/")) +
                                   "/core/oracles/make_vag.py";
        const std::string vag = dir_ / (kind + ".vag"), raw = dir_ / (kind + ".raw");
        int status = -1;
        std::string log = test_support::RunShell("python3 " + test_support::ShellQuote(script) + " " +
                                                     test_support::ShellQuote(vag) + " " + kind + " " +
                                                     std::to_string(blocks) + " " + std::to_string(seed) + " 2>&1",
                                                 &status);
        EXPECT_EQ(status, 0) << log;
        log = test_support::RunShell("ffmpeg -nostdin -hide_banner -loglevel error -y -i " +
                                         test_support::ShellQuote(vag) + " -f s16le -c:a pcm_s16le " +
                                         test_support::ShellQuote(raw) + " 2>&1",
                                     &status);
        EXPECT_EQ(status, 0) << log;
        const std::string file = test_support::ReadFile(vag);
        adpcm->assign(file.begin() + 48, file.end());
        std::memcpy(GuestMemoryBase + kVagAddress, adpcm->data(), adpcm->size());
        // A block past the data whose decode is discarded; make it an end block anyway.
        GuestMemoryBase[kVagAddress + adpcm->size() + 1] = 7;
        const std::string pcm = test_support::ReadFile(raw);
        std::vector<int16_t> samples(pcm.size() / 2);
        std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
        return samples;
    }

    std::vector<int16_t> DecodeAll(size_t bytes) {
        VagAdpcmDecoder d;
        d.Start(kVagAddress, int32_t(bytes), false);
        // Grain-sized calls, as the mixer makes them.
        std::vector<int16_t> out;
        while (out.size() < bytes / 16 * 28) {
            auto part = Fill(d, 256);
            out.insert(out.end(), part.begin(), part.end());
        }
        out.resize(bytes / 16 * 28);
        return out;
    }

    test_support::TempDir dir_;
};

TEST_F(SasVagFfmpegTest, MatchesFfmpegWhereRoundingAgrees) {
    for (const char *kind : {"unfiltered", "rising"}) {
        std::vector<uint8_t> adpcm;
        auto expected = MakeAndDecode(kind, 200, 7, &adpcm);
        ASSERT_EQ(expected.size(), 200u * 28) << kind;
        EXPECT_EQ(DecodeAll(adpcm.size()), expected) << kind;
    }
}

TEST_F(SasVagFfmpegTest, FirstDifferenceFromFfmpegIsTheFlooredSum) {
    static const int kCoefficients[5][2] = {{0, 0}, {60, 0}, {115, 52}, {98, 55}, {122, 60}};
    int rounding = 0, clamping = 0;
    for (int seed = 1; seed <= 20; ++seed) {
        std::vector<uint8_t> adpcm;
        auto expected = MakeAndDecode("random", 40, seed, &adpcm);
        auto ours = DecodeAll(adpcm.size());
        ASSERT_EQ(ours.size(), expected.size());
        size_t i = 0;
        while (i < ours.size() && ours[i] == expected[i])
            ++i;
        if (i == ours.size())
            continue;
        SCOPED_TRACE(testing::Message() << "seed " << seed << " sample " << i);
        const int h1 = i >= 1 ? ours[i - 1] : 0, h2 = i >= 2 ? ours[i - 2] : 0;
        auto railed = [](int v) { return v == 32767 || v == -32768; };
        if (railed(h1) || railed(h2)) {
            ++clamping;
            continue;
        }
        ++rounding;
        const int predictor = adpcm[i / 28 * 16] >> 4;
        const int sum = h1 * kCoefficients[predictor][0] - h2 * kCoefficients[predictor][1];
        EXPECT_LT(sum, 0);
        EXPECT_NE(sum % 64, 0);
        EXPECT_EQ(ours[i], expected[i] - 1);
    }
    // Random data reaches negative sums almost at once: the rule was really exercised.
    EXPECT_GT(rounding, 10);
    EXPECT_GT(clamping, 0);
}

}  // namespace
