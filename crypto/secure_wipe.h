// Overwriting of key material with zeros in a way the optimiser keeps even
// when the memory is freed right afterwards.
#pragma once

#include <cstddef>
#include <cstring>

namespace cppcrypto {

inline void secure_wipe(void* p, size_t n)
{
    if (n == 0 || p == nullptr)
        return;
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace cppcrypto
