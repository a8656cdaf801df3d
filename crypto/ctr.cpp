#include "crypto/ctr.h"

#include "crypto/cpuinfo.h"
#include "crypto/secure_wipe.h"

#include <cstring>
#include <emmintrin.h>
#include <stdexcept>

namespace cppcrypto {

namespace {

// Counter blocks encrypted per call of the cipher: enough for a cipher that
// interleaves several blocks, small enough to stay on the stack.
constexpr size_t batch_blocks = 8;
constexpr size_t max_batch_bytes = 8 * 64;

inline void xor16(const unsigned char* in, const unsigned char* ks, unsigned char* out)
{
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(a, b));
}

}  // namespace

ctr::ctr(const block_cipher& cipher)
    : nb_(cipher.blocksize() / 8), cipher_(cipher.clone())
{
    block_.reset(new unsigned char[nb_]());
    iv_.reset(new unsigned char[nb_]());
}

ctr::~ctr()
{
    clear();
}

void ctr::clear()
{
    secure_wipe(block_.get(), nb_);
    secure_wipe(iv_.get(), nb_);
    cipher_->clear();
}

void ctr::init(const unsigned char* key, size_t keylen, const unsigned char* iv, size_t ivlen)
{
    // The cipher reads keysize() / 8 bytes whatever keylen says, and the
    // vector is copied into a block of nb_ bytes: refuse sizes that would
    // read or write past either buffer.
    if (keylen < cipher_->keysize() / 8)
        throw std::invalid_argument("ctr: key shorter than the cipher's key size");
    if (ivlen > nb_)
        throw std::invalid_argument("ctr: initialisation vector longer than the block");
    cipher_->init(key, block_cipher::encryption);
    if (ivlen > 0)
        std::memcpy(iv_.get(), iv, ivlen);
    std::memset(iv_.get() + ivlen, 0, nb_ - ivlen);
    pos = 0;
}

void ctr::increment_counter()
{
    for (size_t i = nb_; i-- > 0;) {
        if (++iv_[i] != 0)
            break;
    }
}

void ctr::xor_block(const unsigned char* in, const unsigned char* ks, unsigned char* out) const
{
    size_t j = 0;
    if (cpu_info::sse2() && nb_ >= 16) {
        // Block sizes of 16, 32 and 64 bytes go entirely through 16-byte
        // XORs; blocks of 17 to 31 bytes use one for their first 16.
        const size_t wide = (nb_ == 16 || nb_ == 32 || nb_ == 64) ? nb_ : 16;
        for (; j < wide; j += 16)
            xor16(in + j, ks + j, out + j);
    }
    for (; j < nb_; ++j)
        out[j] = in[j] ^ ks[j];
}

void ctr::encrypt(const unsigned char* in, size_t len, unsigned char* out)
{
    size_t i = 0;
    // Keystream left over from the previous call.
    while (pos != 0 && pos < nb_ && i < len) {
        out[i] = in[i] ^ block_[pos];
        ++i;
        ++pos;
    }
    if (i == len)
        return;
    pos = 0;

    // Whole blocks: the counters of a batch are encrypted in one call, so a
    // cipher can work on several of them at once.
    const size_t per_batch = nb_ <= max_batch_bytes / batch_blocks ? batch_blocks : 1;
    alignas(16) unsigned char counters[max_batch_bytes];
    alignas(16) unsigned char keystream[max_batch_bytes];
    while (len - i >= nb_ && nb_ * per_batch <= sizeof counters) {
        const size_t whole = (len - i) / nb_;
        const size_t n = whole < per_batch ? whole : per_batch;
        for (size_t b = 0; b < n; ++b) {
            std::memcpy(counters + b * nb_, iv_.get(), nb_);
            increment_counter();
        }
        cipher_->encrypt_blocks(counters, keystream, n);
        for (size_t b = 0; b < n; ++b, i += nb_)
            xor_block(in + i, keystream + b * nb_, out + i);
        std::memcpy(block_.get(), keystream + (n - 1) * nb_, nb_);
    }
    // Blocks larger than a batch, and the last, partial block.
    while (i < len) {
        cipher_->encrypt_block(iv_.get(), block_.get());
        increment_counter();
        const size_t r = len - i;
        if (r >= nb_) {
            xor_block(in + i, block_.get(), out + i);
            i += nb_;
        } else {
            for (size_t j = 0; j < r; ++j)
                out[i + j] = in[i + j] ^ block_[j];
            pos = r;
            i = len;
        }
    }
    secure_wipe(keystream, sizeof keystream);
}

}  // namespace cppcrypto
