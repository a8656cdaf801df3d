// The SHA-256 round (FIPS 180-4 section 6.2.2) as macros shared by the
// processor-specific block functions. Macros rather than inline functions so
// that each unit compiles them under its own target options.
//
// SHA256_ROUND works on eight uint32_t variables named by its arguments and
// leaves the new "a" in h and the new "e" in d; the caller rotates the
// argument order instead of moving values between variables.
#pragma once

#define SHA256_ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
#define SHA256_BSIG0(x) (SHA256_ROTR(x, 2) ^ SHA256_ROTR(x, 13) ^ SHA256_ROTR(x, 22))
#define SHA256_BSIG1(x) (SHA256_ROTR(x, 6) ^ SHA256_ROTR(x, 11) ^ SHA256_ROTR(x, 25))
#define SHA256_CH(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define SHA256_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))

// wk is the message word plus the round constant.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, wk)                   \
    do {                                                           \
        h += (wk) + SHA256_BSIG1(e) + SHA256_CH(e, f, g);          \
        d += h;                                                    \
        h += SHA256_BSIG0(a) + SHA256_MAJ(a, b, c);                \
    } while (0)

// Four rounds from wk[0..3]; the variables rotate by four, so two calls of
// SHA256_ROUNDS4 (one with a,b,c,d,e,f,g,h and one with e,f,g,h,a,b,c,d)
// bring them back to their places.
#define SHA256_ROUNDS4(a, b, c, d, e, f, g, h, wk)      \
    do {                                                \
        SHA256_ROUND(a, b, c, d, e, f, g, h, (wk)[0]);  \
        SHA256_ROUND(h, a, b, c, d, e, f, g, (wk)[1]);  \
        SHA256_ROUND(g, h, a, b, c, d, e, f, (wk)[2]);  \
        SHA256_ROUND(f, g, h, a, b, c, d, e, (wk)[3]);  \
    } while (0)
