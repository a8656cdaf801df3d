// Every processor-specific SHA-256 block function against the portable one.
#include "crypto/sha256.h"
#include "crypto/sha256_block_functions.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace sha256_blocks_test {

using namespace cppcrypto;

namespace {

using block_function = std::function<void(uint32_t* state, void* blocks, uint64_t n)>;

// A block function with the label printed when it disagrees.
struct named_function {
    const char* name;
    block_function fn;
};

// Collects the accelerated block functions this processor can run, each wrapped to one argument
// order: state, input, block count.
std::vector<named_function> functions_of_this_processor()
{
    const auto& f = cpu_info::features();
    std::vector<named_function> out;
    if (f.sse2())
        out.push_back({"sse2", [](uint32_t* s, void* b, uint64_t n) {
                           // The sse2 routine takes a byte length, 64 per block, and is skipped
                           // for zero blocks.
                           if (n > 0)
                               X86_SHA256_HashBlocks(s, static_cast<const uint32_t*>(b), n * 64);
                       }});
    if (f.sse41())
        out.push_back({"sse4", [](uint32_t* s, void* b, uint64_t n) { sha256_sse4(b, s, n); }});
    // rorx is listed only when the selector would pick the AVX2 path, which also needs the OS
    // state bits tested below.
    if (select_sha256_block_path(f) == sha256_block_path::avx2)
        out.push_back({"rorx", [](uint32_t* s, void* b, uint64_t n) { sha256_rorx(b, s, n); }});
    return out;
}

}  // namespace

TEST(Sha256Blocks, SameStateAsPortable)
{
    const auto functions = functions_of_this_processor();
    // A processor with no accelerated function fails here rather than passing with nothing tested.
    ASSERT_FALSE(functions.empty());
    // Zero blocks must leave the state unchanged; 1000 blocks make a long run.
    const uint64_t counts[] = {0, 1, 2, 3, 4, 5, 17, 1000};
    const size_t offsets[] = {0, 1, 3, 7, 13};  // unaligned input too
    for (const auto& named : functions) {
        for (uint64_t n : counts) {
            for (size_t off : offsets) {
                // A distinct seed per count and offset; the starting state uses the next one.
                const auto seed = static_cast<uint32_t>(n * 31 + off);
                // off leading bytes, n blocks of 64, and one byte more.
                auto buffer = crypto_test::random_bytes(n * 64 + off + 1, seed);
                // A random starting state, not the SHA-256 initial values, so the functions are
                // compared as compression over any state.
                auto start = crypto_test::random_bytes(32, seed + 1);

                uint32_t expected[8];
                std::memcpy(expected, start.data(), 32);
                sha256_transform_portable(expected, buffer.data() + off, n);

                // The state goes in as eight words in a 32-byte aligned array.
                aligned_pod_array<uint32_t, 8, 32> state;
                std::memcpy(state.get(), start.data(), 32);
                // A copy of the input, to show the function only reads it.
                const auto before = buffer;
                named.fn(state, buffer.data() + off, n);

                EXPECT_EQ(0, std::memcmp(state.get(), expected, 32))
                    << named.name << " blocks " << n << " offset " << off;
                EXPECT_EQ(buffer, before) << named.name << " must not write the input";
            }
        }
    }
}

TEST(Sha256Blocks, ChoiceFollowsTheFeatureRecord)
{
    // Test-local flags, one per feature bit the selector reads.
    enum : unsigned { SSE2 = 1, SSE41 = 2, AVX2 = 4, BMI2 = 8, OSXSAVE = 16, XCR0_AVX = 32 };
    struct Case { unsigned bits; sha256_block_path expected; };
    const unsigned full = SSE2 | SSE41 | AVX2 | BMI2 | OSXSAVE | XCR0_AVX;
    // AVX2 is chosen only with AVX2, BMI2, OSXSAVE and the XCR0 state all present, sse41 needs
    // SSE2 as well, and without SSE2 the portable path is chosen even when every AVX2 bit is set.
    const Case cases[] = {
        {0, sha256_block_path::portable},
        {SSE2, sha256_block_path::sse2},
        {SSE2 | SSE41, sha256_block_path::sse41},
        {full, sha256_block_path::avx2},
        {full & ~BMI2, sha256_block_path::sse41},
        {full & ~AVX2, sha256_block_path::sse41},
        {(full & ~BMI2) & ~SSE41, sha256_block_path::sse2},
        // The OS has not enabled the 256-bit register state.
        {full & ~OSXSAVE, sha256_block_path::sse41},
        {full & ~XCR0_AVX, sha256_block_path::sse41},
        {AVX2 | BMI2 | OSXSAVE | XCR0_AVX, sha256_block_path::portable},
    };
    for (const auto& c : cases) {
        cpu_info::cpu_info_impl r;
        // CPUID leaf 1 EDX bit 26 is SSE2.
        r.edx1_[26] = c.bits & SSE2;
        r.ecx1_[19] = c.bits & SSE41;
        r.ebx7_[5] = c.bits & AVX2;
        r.ebx7_[8] = c.bits & BMI2;
        r.ecx1_[27] = c.bits & OSXSAVE;
        // XCR0 0x7 has the XMM and YMM state bits set; 0x3 leaves the YMM bit clear.
        r.xcr0_ = (c.bits & XCR0_AVX) ? 0x7 : 0x3;
        EXPECT_EQ(select_sha256_block_path(r), c.expected) << "bits " << c.bits;
    }
}

TEST(CpuInfo, ReadsOnlyTheLeavesTheProcessorOffers)
{
    // What the fake CPUID returns in each case and the features expected from it.
    struct Case {
        uint32_t highest, highest_ext, ecx1, ebx7, ecx81;
        bool avx2, sse41, os_avx, lzcnt_seen;
    };
    // Leaf 1 ECX: bit 19 SSE4.1, bit 27 OSXSAVE. Leaf 7 EBX: bit 5 AVX2.
    const uint32_t ecx1 = (1u << 19) | (1u << 27);
    // Case 2 offers no leaf 7, so AVX2 stays off; case 3 offers leaf 0 only; case 4 drops OSXSAVE
    // and the extended leaf 0x80000001, so the OS state and the extended bit stay false.
    const Case cases[] = {
        {13, 0x80000008u, ecx1, 1u << 5, 1u << 5, true, true, true, true},
        {6, 0x80000008u, ecx1, 1u << 5, 1u << 5, false, true, true, true},  // no leaf 7
        {0, 0x80000000u, ecx1, 1u << 5, 1u << 5, false, false, false, false},
        {13, 0x80000000u, ecx1 & ~(1u << 27), 1u << 5, 1u << 5, true, true, false, false},
    };
    for (const auto& c : cases) {
        int xgetbv_calls = 0;
        auto cpuid = [&](uint32_t leaf, uint32_t, uint32_t r[4]) {
            r[0] = r[1] = r[2] = r[3] = 0xdeadbeef;
            if (leaf == 0) r[0] = c.highest;
            else if (leaf == 1) { r[2] = c.ecx1; r[3] = 1u << 26; }
            else if (leaf == 7) { r[1] = c.ebx7; r[2] = 0; }
            else if (leaf == 0x80000000u) r[0] = c.highest_ext;
            else if (leaf == 0x80000001u) { r[2] = c.ecx81; r[3] = 0; }
        };
        // Counts XGETBV calls; the last check ties them to OSXSAVE.
        auto xgetbv = [&]() -> uint64_t { ++xgetbv_calls; return 0x7; };
        const auto f = cpu_info::read(cpuid, xgetbv);
        EXPECT_EQ(f.avx2(), c.avx2) << c.highest;
        EXPECT_EQ(f.sse41(), c.sse41) << c.highest;
        EXPECT_EQ(f.os_avx_state(), c.os_avx) << c.highest;
        // Bit 5 of leaf 0x80000001 ECX is seen only when the highest extended leaf reaches that
        // leaf.
        EXPECT_EQ(f.ecx81_[5], c.lzcnt_seen) << c.highest_ext;
        EXPECT_EQ(xgetbv_calls != 0, f.osxsave()) << "XGETBV only with OSXSAVE";
        // With no leaf 7 offered, both leaf-7 records stay empty.
        if (c.highest <= 6) {
            EXPECT_TRUE(f.ebx7_.none() && f.ecx7_.none());
        }
    }
}

}  // namespace sha256_blocks_test
