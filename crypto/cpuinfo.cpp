#include "crypto/cpuinfo.h"

#include <cpuid.h>

namespace cppcrypto {

namespace {

void processor_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
}

uint64_t processor_xgetbv()
{
    uint32_t lo = 0, hi = 0;
    // XGETBV with ECX = 0 reads XCR0; written as bytes so that no target
    // option is needed to assemble it.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}

}  // namespace

cpu_info::cpu_info_impl cpu_info::read(const cpuid_function& cpuid, const xgetbv_function& xgetbv)
{
    cpu_info_impl f;
    uint32_t r[4] = {0, 0, 0, 0};

    cpuid(0, 0, r);
    const int32_t highest = static_cast<int32_t>(r[0]);
    if (highest > 0) {
        cpuid(1, 0, r);
        f.ecx1_ = r[2];
        f.edx1_ = r[3];
        if (highest > 6) {
            cpuid(7, 0, r);
            f.ebx7_ = r[1];
            f.ecx7_ = r[2];
        }
    }

    cpuid(0x80000000u, 0, r);
    if (r[0] > 0x80000000u) {
        cpuid(0x80000001u, 0, r);
        f.ecx81_ = r[2];
        f.edx81_ = r[3];
    }

    if (f.osxsave())
        f.xcr0_ = xgetbv();
    return f;
}

const cpu_info::cpu_info_impl& cpu_info::features()
{
    // A function-local static, so that hash objects built during another
    // unit's static initialisation still see a complete record.
    static const cpu_info_impl impl_ = read(processor_cpuid, processor_xgetbv);
    return impl_;
}

namespace {
// Reads the record during static initialisation, before main.
[[maybe_unused]] const bool features_read_at_start = (cpu_info::features(), true);
}  // namespace

}  // namespace cppcrypto
