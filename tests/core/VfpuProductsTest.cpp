// The fixed summation orders of the products (vdot, vhdp, vmmul, vtfm, vhtfm, vcrsp, vqmul)
// against an independent single-precision model in Python on random inputs from a fixed seed.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VfpuTestSupport.h"

namespace {

using namespace vfpu_test;

// Replays cases produced by a Python script and compares the result bits exactly, since a
// different order of additions can round differently. LoadCases turns each output line into a
// kind, a size, two operands and the expected result. The test then loads the operands, runs the
// instruction for that kind and compares every result word. A separate test with small whole
// numbers pins down the transposed source and the handling of prefixes.
struct ProductCase {
    std::string kind;
    int n = 0;
    std::vector<uint32_t> s, t, d;
};

std::vector<ProductCase> LoadCases() {
    int status = -1;
    const std::string text = RunOracle("vfpu_products.py", "", &status);
    // EXPECT is used because an ASSERT cannot return from a function that has a result. The
    // caller's minimum case count stops the test if the script gave nothing.
    EXPECT_EQ(status, 0);
    std::vector<ProductCase> cases;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        ProductCase c;
        std::istringstream in(line);
        in >> c.kind >> c.n;
        std::string rest;
        std::getline(in, rest);
        std::vector<std::string> parts;
        size_t start = 0;
        // Splits at each bar; the text after the last bar is added below. "|s|t|d" gives an empty
        // part and three operand lists, which is why parts[0] is ignored.
        for (size_t bar; (bar = rest.find('|', start)) != std::string::npos; start = bar + 1)
            parts.push_back(rest.substr(start, bar - start));
        parts.push_back(rest.substr(start));
        EXPECT_EQ(parts.size(), 4u) << line;
        // The EXPECT above records the failure but goes on, so a malformed line must be skipped
        // before parts[1] to parts[3] are read.
        if (parts.size() != 4)
            continue;
        c.s = ParseHexWords(parts[1]);
        c.t = ParseHexWords(parts[2]);
        c.d = ParseHexWords(parts[3]);
        cases.push_back(c);
    }
    return cases;
}

class VfpuProductsTest : public VfpuTest {
protected:
    // The input has a stride of 4 whatever the side: element [2][1] of a 3x3 matrix is a[9], not
    // a[7].
    static void LoadMatrix(int reg, int side, const std::vector<uint32_t> &a) {
        for (int i = 0; i < side; i++) {
            for (int j = 0; j < side; j++)
                Word(MtxWord(reg, side, i, j)) = a[4 * i + j];
        }
    }
};

TEST_F(VfpuProductsTest, SummationOrdersMatchTheModel) {
    const std::vector<ProductCase> cases = LoadCases();
    // Without a minimum, an empty or truncated list would let the loop below pass with little or
    // nothing compared.
    ASSERT_GE(cases.size(), 500u);
    std::map<std::string, int> seen;
    for (const ProductCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.n << " case " << seen[c.kind]);
        seen[c.kind]++;
        // Clears the register file so that nothing carries over from the previous case.
        memset(CurrentCpuState->vi, 0, sizeof(CurrentCpuState->vi));
        const int n = c.n;
        if (c.kind == "vdot" || c.kind == "vhdp") {
            SetVecBits(0x00, c.s);
            SetVecBits(0x04, c.t);
            Exec(c.kind == "vdot" ? Vdot(n, 0x08, 0x00, 0x04) : Vhdp(n, 0x08, 0x00, 0x04));
            ASSERT_EQ(VecBits(0x08, 1), c.d);
        } else if (c.kind == "vmmul") {
            LoadMatrix(0x00, n, c.s);
            LoadMatrix(0x04, n, c.t);
            Exec(Vmmul(n, 0x08, 0x00, 0x04));
            for (int i = 0; i < n; i++) {
                for (int j = 0; j < n; j++)
                    ASSERT_EQ(Word(MtxWord(0x08, n, i, j)), c.d[4 * i + j]) << i << j;
            }
        } else if (c.kind == "vtfm" || c.kind == "vhtfm") {
            const bool homogeneous = c.kind == "vhtfm";
            LoadMatrix(0x00, homogeneous ? n + 1 : n, c.s);
            SetVecBits(0x04, c.t);
            // The first argument is one less than the matrix side in both forms: a plain case with
            // n = 4 gives Vtfm(3, 4), a homogeneous one with n = 3 gives Vtfm(3, 3) and four
            // result elements.
            Exec(Vtfm(homogeneous ? n : n - 1, n, 0x08, 0x00, 0x04));
            ASSERT_EQ(VecBits(0x08, homogeneous ? n + 1 : n), c.d);
        } else if (c.kind == "vcrsp" || c.kind == "vqmul") {
            SetVecBits(0x00, c.s);
            SetVecBits(0x04, c.t);
            // Both kinds share one encoder, and the size n selects the operation.
            Exec(Vcrsp(n, 0x08, 0x00, 0x04));
            ASSERT_EQ(VecBits(0x08, n), c.d);
        } else {
            ADD_FAILURE() << "unknown kind " << c.kind;
        }
    }
    // A kind that the script stopped producing would otherwise go unnoticed.
    for (const char *kind : {"vdot", "vhdp", "vmmul", "vtfm", "vhtfm", "vcrsp", "vqmul"})
        EXPECT_GT(seen[kind], 0) << kind;
}

TEST_F(VfpuProductsTest, MatrixMultiplyTakesTheSourceTransposedAndIgnoresPrefixes) {
    // S = M000 with A[a][b] = 10a + b, T = identity: D[i][j] = S[j][i].
    for (int a = 0; a < 3; a++) {
        for (int b = 0; b < 3; b++) {
            // The values are not symmetric, so a missing transposition shows: D[1][2] must be
            // S[2][1] = 21, not 12. Multiplying by the identity leaves no rounding to consider.
            Word(MtxWord(0x00, 3, a, b)) = F2U(static_cast<float>(10 * a + b));
            Word(MtxWord(0x04, 3, a, b)) = F2U(a == b ? 1.0f : 0.0f);
        }
    }
    // If applied, these would negate the source and clamp the results to [0, 1]. The product must
    // show neither, and the prefixes must still be reset afterwards.
    Exec(Vpfxs(0xF00E4));
    Exec(Vpfxd(0x55));
    Exec(Vmmul(3, 0x08, 0x00, 0x04));
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(U2F(Word(MtxWord(0x08, 3, i, j))), static_cast<float>(10 * j + i)) << i << j;
    }
    EXPECT_TRUE(PrefixesNeutral());
}

}  // namespace
