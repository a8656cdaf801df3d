// Processor features of this machine, read once at start-up.
//
// The SHA-256 objects pick their block function from this record, and counter
// mode asks it whether 16-byte XORs may use the 128-bit registers. The record
// is read with CPUID during static initialisation and only read afterwards.
// Besides the CPUID bits it holds the operating system's extended-state mask
// (XCR0), because 256-bit registers may only be used when the OS saves them.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>

namespace cppcrypto {

class cpu_info {
public:
    struct cpu_info_impl {
        std::bitset<32> ecx1_;   // ECX of CPUID leaf 1
        std::bitset<32> edx1_;   // EDX of CPUID leaf 1
        std::bitset<32> ebx7_;   // EBX of CPUID leaf 7, sub-leaf 0
        std::bitset<32> ecx7_;   // ECX of CPUID leaf 7, sub-leaf 0
        std::bitset<32> ecx81_;  // ECX of CPUID leaf 0x80000001
        std::bitset<32> edx81_;  // EDX of CPUID leaf 0x80000001
        // XCR0 as XGETBV reports it; zero when the OS does not offer XGETBV
        // (CPUID.1:ECX.OSXSAVE clear).
        uint64_t xcr0_ = 0;

        bool sse2() const { return edx1_[26]; }
        bool sse41() const { return ecx1_[19]; }
        bool avx2() const { return ebx7_[5]; }
        bool bmi2() const { return ebx7_[8]; }
        bool osxsave() const { return ecx1_[27]; }
        // The OS saves and restores the SSE and AVX register state (XCR0
        // bits 1 and 2), so VEX-encoded 256-bit instructions may run.
        bool os_avx_state() const { return osxsave() && (xcr0_ & 0x6) == 0x6; }
    };

    // (leaf, sub-leaf) -> EAX, EBX, ECX, EDX.
    using cpuid_function = std::function<void(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])>;
    // Returns XCR0; called only when OSXSAVE is set.
    using xgetbv_function = std::function<uint64_t()>;

    // Builds a record from the given CPUID and XGETBV sources (the real
    // instructions for the process's record, a table in tests).
    static cpu_info_impl read(const cpuid_function& cpuid, const xgetbv_function& xgetbv);

    // The record of this processor.
    static const cpu_info_impl& features();

    static bool sse2() { return features().sse2(); }
    static bool sse41() { return features().sse41(); }
    static bool avx2() { return features().avx2(); }
    static bool bmi2() { return features().bmi2(); }
    static bool os_avx_state() { return features().os_avx_state(); }
};

}  // namespace cppcrypto
