// A fixed heap block of N plain values of type T aligned to A bytes.
//
// The SHA-256 state lives in one: the SSE2 block function loads and stores it
// with aligned 16-byte accesses, and the block must never move because the
// chosen block function holds its address.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>

namespace cppcrypto {

template <typename T, size_t N, size_t A>
class aligned_pod_array {
    static_assert(std::is_trivial<T>::value, "aligned_pod_array holds plain values only");
    static_assert(A >= alignof(T) && (A & (A - 1)) == 0, "alignment must be a power of two");

public:
    aligned_pod_array()
    {
        // aligned_alloc wants a size that is a multiple of the alignment.
        constexpr size_t bytes = (sizeof(T) * N + A - 1) / A * A;
        t = static_cast<T*>(std::aligned_alloc(A, bytes));
        if (!t)
            throw std::bad_alloc();
    }
    ~aligned_pod_array() { std::free(t); }
    aligned_pod_array(const aligned_pod_array&) = delete;
    aligned_pod_array& operator=(const aligned_pod_array&) = delete;

    operator T*() { return t; }
    operator const T*() const { return t; }
    T* get() { return t; }
    const T* get() const { return t; }

private:
    T* t;
};

}  // namespace cppcrypto
