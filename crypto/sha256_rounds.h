// The SHA-256 round (FIPS 180-4 section 6.2.2) as macros shared by the
// processor-specific block functions. Macros rather than inline functions so
// that each unit compiles them under its own target options.
//
// SHA256_ROUND works on eight uint32_t variables named by its arguments and
// leaves the new "a" in h and the new "e" in d; the caller rotates the
// argument order instead of moving values between variables.
//
// The round is limited by two dependency chains, e -> next e and
// a -> next a, so the sums are ordered to keep both short:
//   - d + h + wk is formed before e is needed; Ch and Sigma1 of e are added
//     last (Sigma1, three rotates and two XORs, is the longest path);
//   - Maj(a, b, c) is written (a & (b ^ c)) + (b & c): the two terms never
//     share a set bit, so + equals ^ here, and b ^ c and b & c are the a ^ b
//     and a & b of the previous round, carried in helper variables, so only
//     one AND of the new a remains on the chain.
// SHA256_KEEP_ORDER stops the compiler from re-associating a sum across
// that point, which would lengthen a chain again.
#pragma once

#define SHA256_ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
#define SHA256_BSIG0(x) (SHA256_ROTR(x, 2) ^ SHA256_ROTR(x, 13) ^ SHA256_ROTR(x, 22))
#define SHA256_BSIG1(x) (SHA256_ROTR(x, 6) ^ SHA256_ROTR(x, 11) ^ SHA256_ROTR(x, 25))
#define SHA256_KEEP_ORDER(v) __asm__("" : "+r"(v))

// wk is the message word plus the round constant. On entry bc = b ^ c and
// bc_and = b & c; the round writes a ^ b and a & b to ab and ab_and.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, wk, bc, ab, bc_and, ab_and) \
    do {                                                                 \
        h += (wk);                                                       \
        d += h;                                                          \
        const uint32_t ch_ = ((e) & (f)) ^ (~(e) & (g));                 \
        const uint32_t s1_ = SHA256_BSIG1(e);                            \
        h += ch_;                                                        \
        d += ch_;                                                        \
        SHA256_KEEP_ORDER(h);                                            \
        SHA256_KEEP_ORDER(d);                                            \
        h += s1_;                                                        \
        d += s1_;                                                        \
        h += bc_and;                                                     \
        SHA256_KEEP_ORDER(h);                                            \
        h += (a) & (bc);                                                 \
        ab = (a) ^ (b);                                                  \
        ab_and = (a) & (b);                                              \
        h += SHA256_BSIG0(a);                                            \
    } while (0)

// Four rounds from wk[0..3]. The variables rotate by four, so two calls of
// SHA256_ROUNDS4 (one with a,b,c,d,e,f,g,h and one with e,f,g,h,a,b,c,d)
// bring them back to their places; the helper pairs swap roles each round,
// so after four rounds bc and bc_and again hold b ^ c and b & c.
#define SHA256_ROUNDS4(a, b, c, d, e, f, g, h, wk, bc, ab, bc_and, ab_and)    \
    do {                                                                      \
        SHA256_ROUND(a, b, c, d, e, f, g, h, (wk)[0], bc, ab, bc_and, ab_and); \
        SHA256_ROUND(h, a, b, c, d, e, f, g, (wk)[1], ab, bc, ab_and, bc_and); \
        SHA256_ROUND(g, h, a, b, c, d, e, f, (wk)[2], bc, ab, bc_and, ab_and); \
        SHA256_ROUND(f, g, h, a, b, c, d, e, (wk)[3], ab, bc, ab_and, bc_and); \
    } while (0)

// The helpers for the first round of a block.
#define SHA256_START_HELPERS(b, c, bc, bc_and) \
    do {                                       \
        bc = (b) ^ (c);                        \
        bc_and = (b) & (c);                    \
    } while (0)
