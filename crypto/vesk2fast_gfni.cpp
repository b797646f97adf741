// Vesk2 on GFNI: the bit matrices, shuffle patterns and key layouts are
// derived at compile time from the cipher's own tables and mixing steps, and
// static_asserts check the field algebra they rest on.
#include "crypto/vesk2fast_gfni.h"

#include <immintrin.h>
#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <utility>

#include "crypto/vesk2.h"
#include "crypto/vesk2_nibble.h"
#include "crypto/vesk2fast_mix.h"

#define CORVAN_GFNI __attribute__((target("gfni,avx2")))

namespace corvan::crypto::vesk2fast {
namespace {

// --- Bit matrices over GF(2) ------------------------------------------------------

// Output bit i of the map is the parity of row[i] & x.
struct BitMatrix {
    std::array<uint8_t, 8> row{};
};

constexpr uint8_t parity(uint8_t x) {
    x ^= static_cast<uint8_t>(x >> 4);
    x ^= static_cast<uint8_t>(x >> 2);
    x ^= static_cast<uint8_t>(x >> 1);
    return x & 1;
}

constexpr uint8_t apply(const BitMatrix& m, uint8_t x) {
    uint8_t y = 0;
    for (int i = 0; i < 8; ++i) y = static_cast<uint8_t>(y | parity(m.row[i] & x) << i);
    return y;
}

// The matrix of a GF(2)-linear byte map.
template <typename F>
constexpr BitMatrix matrixOf(F f) {
    BitMatrix m;
    for (int j = 0; j < 8; ++j) {
        const uint8_t v = f(static_cast<uint8_t>(1u << j));
        for (int i = 0; i < 8; ++i)
            if ((v >> i) & 1) m.row[i] = static_cast<uint8_t>(m.row[i] | (1u << j));
    }
    return m;
}

constexpr BitMatrix compose(const BitMatrix& outer, const BitMatrix& inner) {
    return matrixOf([&](uint8_t x) { return apply(outer, apply(inner, x)); });
}

constexpr BitMatrix inverse(const BitMatrix& m) {
    std::array<uint8_t, 256> back{};
    for (int x = 0; x < 256; ++x) back[apply(m, static_cast<uint8_t>(x))] = static_cast<uint8_t>(x);
    return matrixOf([&](uint8_t y) { return back[y]; });
}

// gf2p8affineqb reads output bit i's row from byte 7 - i of the qword.
constexpr uint64_t gfniQword(const BitMatrix& m) {
    uint64_t q = 0;
    for (int i = 0; i < 8; ++i) q |= uint64_t{m.row[i]} << (8 * (7 - i));
    return q;
}

// --- The two fields and the isomorphism between them --------------------------------

constexpr uint8_t gfMul(uint8_t a, uint8_t b, unsigned poly) {
    unsigned product = 0, x = a;
    for (; b != 0; b >>= 1) {
        if (b & 1) product ^= x;
        x <<= 1;
        if (x & 0x100) x ^= poly;
    }
    return static_cast<uint8_t>(product);
}

constexpr uint8_t gfInverse(uint8_t a, unsigned poly) {
    uint8_t result = 1, base = a;
    for (unsigned e = 254; e != 0; e >>= 1) {
        if (e & 1) result = gfMul(result, base, poly);
        base = gfMul(base, base, poly);
    }
    return a == 0 ? 0 : result;
}

constexpr unsigned kCipherField = 0x11D;  // Vesk2's S-box field
constexpr unsigned kGfniField = 0x11B;    // the field GFNI inverts in

// A root of x^8 + x^4 + x^3 + x^2 + 1 in the GFNI field.
constexpr uint8_t findRoot() {
    for (unsigned b = 2; b < 256; ++b) {
        uint8_t p = 1, acc = 0;
        for (int e = 0; e <= 8; ++e) {
            if ((kCipherField >> e) & 1) acc ^= p;
            p = gfMul(p, static_cast<uint8_t>(b), kGfniField);
        }
        if (acc == 0) return static_cast<uint8_t>(b);
    }
    return 0;
}

// T maps x^j to root^j: a field isomorphism, so T(inv(x)) = inv(T(x)).
constexpr BitMatrix makeT() {
    constexpr uint8_t root = findRoot();
    return matrixOf([](uint8_t x) {
        uint8_t power = 1, y = 0;
        for (int j = 0; j < 8; ++j) {
            if ((x >> j) & 1) y ^= power;
            power = gfMul(power, root, kGfniField);
        }
        return y;
    });
}

constexpr BitMatrix kT = makeT();
constexpr BitMatrix kTInverse = inverse(kT);

constexpr bool isomorphismHolds() {
    for (int x = 0; x < 256; ++x) {
        const auto b = static_cast<uint8_t>(x);
        if (apply(kTInverse, gfInverse(apply(kT, b), kGfniField)) != gfInverse(b, kCipherField)) return false;
        if (apply(kT, gfMul(b, 0x02, kCipherField)) != gfMul(apply(kT, b), apply(kT, 0x02), kGfniField))
            return false;
    }
    return true;
}
static_assert(findRoot() != 0 && isomorphismHolds());

// S(x) = A inv(x) + c in the cipher field.
constexpr uint8_t kSConstant = kVesk2S[0];
constexpr BitMatrix kSAffine =
    matrixOf([](uint8_t y) { return static_cast<uint8_t>(kVesk2S[gfInverse(y, kCipherField)] ^ kSConstant); });
constexpr BitMatrix kSAffineInverse = inverse(kSAffine);

constexpr bool sboxIsAffineOfInverse() {
    for (int x = 0; x < 256; ++x) {
        const auto b = static_cast<uint8_t>(x);
        if ((apply(kSAffine, gfInverse(b, kCipherField)) ^ kSConstant) != kVesk2S[x]) return false;
    }
    return true;
}
static_assert(sboxIsAffineOfInverse());

// --- Layouts -------------------------------------------------------------------------
//
// A block in a 128-bit lane, as four dwords of four bytes (one byte per
// column). P: dword k is row k. After a mixing step the dwords hold the
// mixed rows in the order kMixedRowOf (row 0, 2, 1, 3); encryption leaves
// them unplaced (column index = source column), decryption's unmixed rows
// need no placement.

constexpr int kMixedRowOf[4] = {0, 2, 1, 3};  // dword -> row; its own inverse
constexpr int dwordOfRow(int row) {
    return kMixedRowOf[row];
}
// D places mixed row kPlacedFrom[k] of column c - k into row k of column c.
constexpr int kPlacedFrom[4] = {1, 2, 0, 3};

// Where encryption's unplaced layout keeps placed byte (row k, column c).
constexpr int unplacedIndex(int k, int c) {
    return 4 * dwordOfRow(kPlacedFrom[k]) + ((c - k + 4) & 3);
}
// Where the mixed layout keeps natural byte (row k, column c).
constexpr int mixedIndex(int k, int c) {
    return 4 * dwordOfRow(k) + c;
}

using Pattern = std::array<uint8_t, 16>;

template <typename F>
constexpr Pattern pattern(F source) {
    Pattern p{};
    for (int i = 0; i < 16; ++i) p[i] = static_cast<uint8_t>(source(i));
    return p;
}

// Row broadcasts: every dword gets row k's four bytes, column c at byte c
// (decryption: column c + k, the gather of D's inverse).
struct Broadcasts {
    Pattern fromP[4], fromMixed[4];
};

constexpr Broadcasts encryptBroadcasts() {
    Broadcasts b{};
    for (int k = 0; k < 4; ++k) {
        b.fromP[k] = pattern([k](int i) { return 4 * k + (i & 3); });
        b.fromMixed[k] = pattern([k](int i) { return unplacedIndex(k, i & 3); });
    }
    return b;
}

constexpr Broadcasts decryptBroadcasts() {
    Broadcasts b{};
    for (int k = 0; k < 4; ++k) {
        b.fromP[k] = pattern([k](int i) { return 4 * k + (((i & 3) + k) & 3); });
        b.fromMixed[k] = pattern([k](int i) { return mixedIndex(k, ((i & 3) + k) & 3); });
    }
    return b;
}

constexpr Broadcasts kEncBroadcast = encryptBroadcasts();
constexpr Broadcasts kDecBroadcast = decryptBroadcasts();

// Natural block (byte 4c + k = row k of column c) to and from the layouts.
constexpr Pattern kNaturalToP = pattern([](int i) { return 4 * (i & 3) + i / 4; });
constexpr Pattern kUnplacedToNatural = pattern([](int i) { return unplacedIndex(i & 3, i / 4); });
constexpr Pattern kMixedToNatural = pattern([](int i) { return mixedIndex(i & 3, i / 4); });

// Column c as a little-endian word in the low dword (the nibble layer's
// input); 0x80 clears the other bytes.
struct Columns {
    Pattern of[4];
};
template <typename Index>
constexpr Columns columns(Index index) {
    Columns cs{};
    for (int c = 0; c < 4; ++c) cs.of[c] = pattern([&](int i) { return i < 4 ? index(i, c) : 0x80; });
    return cs;
}
constexpr Columns kEncColumns = columns([](int k, int c) { return unplacedIndex(k, c); });
constexpr Columns kDecColumns = columns([](int k, int c) { return mixedIndex(k, c); });

// --- Mixing matrices -------------------------------------------------------------------

// L[m][j]: the contribution of input byte b_j to output byte b_m of D's
// mixing; U[m][j] the same for the unmixing.
constexpr std::array<std::array<BitMatrix, 4>, 4> mixing(bool inverse) {
    std::array<std::array<BitMatrix, 4>, 4> l{};
    for (int m = 0; m < 4; ++m)
        for (int j = 0; j < 4; ++j)
            l[m][j] = matrixOf([=](uint8_t x) { return byteOf(inverse ? unmix(single(j, x)) : mix(single(j, x)), m); });
    return l;
}
constexpr auto kMix = mixing(false);
constexpr auto kUnmix = mixing(true);

// Per broadcast term k, the matrices of output rows 0, 1 (first register)
// and 2, 3 (second), repeated for the second lane.
struct TermMatrices {
    alignas(32) uint64_t q[4][2][4];
};

template <typename F>
constexpr TermMatrices termMatrices(F matrix) {
    TermMatrices t{};
    for (int k = 0; k < 4; ++k)
        for (int half = 0; half < 2; ++half)
            for (int lane = 0; lane < 4; ++lane) t.q[k][half][lane] = gfniQword(matrix(2 * half + (lane & 1), k));
    return t;
}

// Encryption round: T-domain in; out in the T domain (kEncT) or plain
// (kEncPlain, before a nibble layer). Term k is input row k.
constexpr TermMatrices kEncT = termMatrices([](int m, int k) {
    return compose(kT, compose(kMix[m][k], compose(kSAffine, kTInverse)));
});
constexpr TermMatrices kEncPlain =
    termMatrices([](int m, int k) { return compose(kMix[m][k], compose(kSAffine, kTInverse)); });
// Decryption: the state is held as w = T A^-1 (y + c), the input of the
// next inversion. Term k is placed row k, which D's inverse reads as
// b_kPlacedFrom[k].
constexpr BitMatrix kTAInverse = compose(kT, kSAffineInverse);
constexpr TermMatrices kDecInv = termMatrices([](int m, int k) {
    return compose(kTAInverse, compose(kUnmix[m][kPlacedFrom[k]], kTInverse));
});
constexpr TermMatrices kDecPlain =
    termMatrices([](int m, int k) { return compose(kTAInverse, kUnmix[m][kPlacedFrom[k]]); });

constexpr uint64_t kTQword = gfniQword(kT);
constexpr uint64_t kTInverseQword = gfniQword(kTInverse);
constexpr uint64_t kTAInverseQword = gfniQword(kTAInverse);
constexpr uint64_t kFinalSQword = gfniQword(compose(kSAffine, kTInverse));
constexpr uint8_t kDecConstant = apply(kTAInverse, kSConstant);

// --- The rounds on 256-bit registers ------------------------------------------------------

CORVAN_GFNI inline __m256i lanes(const Pattern& p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p.data())));
}
CORVAN_GFNI inline __m256i lanes(const uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
CORVAN_GFNI inline __m256i qwords(const uint64_t* q) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(q));
}

template <bool Invert>
CORVAN_GFNI inline __m256i term(__m256i x, __m256i matrix) {
    if constexpr (Invert)
        return _mm256_gf2p8affineinv_epi64_epi8(x, matrix, 0);
    else
        return _mm256_gf2p8affine_epi64_epi8(x, matrix, 0);
}

// One mixing step: rows broadcast, (inverted and) multiplied, summed; the
// four output rows land in the mixed order.
template <bool Invert>
CORVAN_GFNI inline __m256i mixStep(__m256i x, const Pattern (&broadcast)[4], const TermMatrices& t) {
    const __m256i r0 = _mm256_shuffle_epi8(x, lanes(broadcast[0]));
    const __m256i r1 = _mm256_shuffle_epi8(x, lanes(broadcast[1]));
    const __m256i r2 = _mm256_shuffle_epi8(x, lanes(broadcast[2]));
    const __m256i r3 = _mm256_shuffle_epi8(x, lanes(broadcast[3]));
    const __m256i rows01 = _mm256_xor_si256(
        _mm256_xor_si256(term<Invert>(r0, qwords(t.q[0][0])), term<Invert>(r1, qwords(t.q[1][0]))),
        _mm256_xor_si256(term<Invert>(r2, qwords(t.q[2][0])), term<Invert>(r3, qwords(t.q[3][0]))));
    const __m256i rows23 = _mm256_xor_si256(
        _mm256_xor_si256(term<Invert>(r0, qwords(t.q[0][1])), term<Invert>(r1, qwords(t.q[1][1]))),
        _mm256_xor_si256(term<Invert>(r2, qwords(t.q[2][1])), term<Invert>(r3, qwords(t.q[3][1]))));
    return _mm256_blend_epi32(rows01, rows23, 0xAA);
}

// The circuit of the nibble table in algebraic normal form (as
// vesk2_nibble.h evaluates it on words), straight-line on registers.
template <const std::array<uint16_t, 4>& Anf, size_t... M>
CORVAN_GFNI inline void nibbleCircuit(__m256i (&w)[4], std::index_sequence<M...>) {
    __m256i mono[16];
    mono[0] = _mm256_set1_epi32(-1);
    ((M == 0 ? void() : void(mono[M] = _mm256_and_si256(mono[M & (M - 1)], w[__builtin_ctz(unsigned(M | 16))]))),
     ...);
    __m256i y[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k)
        ((y[k] = ((Anf[k] >> M) & 1) ? _mm256_xor_si256(y[k], mono[M]) : y[k]), ...);
    for (int k = 0; k < 4; ++k) w[k] = y[k];
}

// The nibble layer: columns out as words, the circuit, and back in layout P.
template <const std::array<uint16_t, 4>& Anf>
CORVAN_GFNI inline __m256i nibbleStep(__m256i x, const Columns& cols) {
    __m256i w[4];
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) w[c] = _mm256_shuffle_epi8(x, lanes(cols.of[c]));
    nibbleCircuit<Anf>(w, std::make_index_sequence<16>{});
    return _mm256_unpacklo_epi16(_mm256_unpacklo_epi8(w[0], w[1]), _mm256_unpacklo_epi8(w[2], w[3]));
}

CORVAN_GFNI inline __m256i key(const uint8_t (&k)[16]) {
    return lanes(k);
}

CORVAN_GFNI inline __attribute__((always_inline)) __m256i encryptTwo(const GfniKeys& keys, __m256i x) {
    const auto& e = keys.enc;
    x = _mm256_xor_si256(_mm256_shuffle_epi8(x, lanes(kNaturalToP)), key(e[0]));
    const __m256i t = _mm256_set1_epi64x(static_cast<long long>(kTQword));
#pragma GCC unroll 3
    for (int group = 0; group < 3; ++group) {
        const int first = 5 * group;  // rounds first .. first + 3 (+ 2 in the last group)
        __m256i z = _mm256_gf2p8affine_epi64_epi8(x, t, 0);
        z = _mm256_xor_si256(mixStep<true>(z, kEncBroadcast.fromP, kEncT), key(e[first + 1]));
        z = _mm256_xor_si256(mixStep<true>(z, kEncBroadcast.fromMixed, kEncT), key(e[first + 2]));
        if (group == 2) {
            z = _mm256_xor_si256(mixStep<true>(z, kEncBroadcast.fromMixed, kEncT), key(e[13]));
            const __m256i s = _mm256_gf2p8affineinv_epi64_epi8(
                z, _mm256_set1_epi64x(static_cast<long long>(kFinalSQword)), kSConstant);
            return _mm256_shuffle_epi8(_mm256_xor_si256(s, key(e[14])), lanes(kUnplacedToNatural));
        }
        z = _mm256_xor_si256(mixStep<true>(z, kEncBroadcast.fromMixed, kEncT), key(e[first + 3]));
        x = _mm256_xor_si256(mixStep<true>(z, kEncBroadcast.fromMixed, kEncPlain), key(e[first + 4]));
        x = _mm256_xor_si256(nibbleStep<vesk2::kPAnf>(x, kEncColumns), key(e[first + 5]));
    }
    return x;  // not reached
}

CORVAN_GFNI inline __attribute__((always_inline)) __m256i decryptTwo(const GfniKeys& keys, __m256i y) {
    const auto& d = keys.dec;
    const __m256i constant = _mm256_set1_epi8(static_cast<char>(kDecConstant));
    const __m256i tInverse = _mm256_set1_epi64x(static_cast<long long>(kTInverseQword));
    y = _mm256_xor_si256(_mm256_shuffle_epi8(y, lanes(kNaturalToP)), key(d[14]));
    __m256i w = _mm256_xor_si256(
        _mm256_gf2p8affine_epi64_epi8(y, _mm256_set1_epi64x(static_cast<long long>(kTAInverseQword)), 0), constant);
#pragma GCC unroll 3
    for (int group = 2; group >= 0; --group) {
        const int last = 5 * group;  // steps of round keys last + 3 .. last + 1, then last
        const bool fromP = group == 2;
        w = _mm256_xor_si256(mixStep<true>(w, fromP ? kDecBroadcast.fromP : kDecBroadcast.fromMixed, kDecInv),
                             key(d[last + 3]));
        w = _mm256_xor_si256(mixStep<true>(w, kDecBroadcast.fromMixed, kDecInv), key(d[last + 2]));
        w = _mm256_xor_si256(mixStep<true>(w, kDecBroadcast.fromMixed, kDecInv), key(d[last + 1]));
        __m256i x = _mm256_xor_si256(_mm256_gf2p8affineinv_epi64_epi8(w, tInverse, 0), key(d[last]));
        if (group == 0) return _mm256_shuffle_epi8(x, lanes(kMixedToNatural));
        x = _mm256_xor_si256(nibbleStep<vesk2::kPInverseAnf>(x, kDecColumns), key(d[last - 1]));
        w = _mm256_xor_si256(mixStep<false>(x, kDecBroadcast.fromP, kDecPlain), constant);
    }
    return w;  // not reached
}

CORVAN_GFNI inline __m256i loadTwo(const uint8_t* p, size_t count) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = count > 1 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)) : a;
    return _mm256_set_m128i(b, a);
}

CORVAN_GFNI inline void storeTwo(uint8_t* p, __m256i v, size_t count) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
    if (count > 1) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(v, 1));
}

// --- One block at a time on AVX-512VL -----------------------------------------------
//
// CBC encryption waits for each block before the next can start, so there the
// length of one round's dependency chain is what counts, not throughput. A
// round here is one byte shuffle, one inversion-with-matrix and two
// three-input XORs (vpternlogd), all on one 128-bit register per term:
//
// Of D's sixteen row-to-row matrices, pairs are equal (rows 0 and 3, and rows
// 1 and 2, take equal matrices from suitable input rows), so two output rows
// share one qword matrix. Output rows sit in dwords 0, 3, 1, 2 order
// (kRowOfDword); five term registers hold all sixteen products, with the
// two odd ones out beside zero bytes (the inversion and the linear map keep
// zero at zero). Summing the five registers and the round key needs two
// vpternlogd, and every output row lands in its own dword: no blend.
//
// The nibble layer evaluates each output bit of P as a choice on input bit 3
// between two three-input functions (two vpternlogd levels), each output
// column written to its own dword with zero masking, and the four columns
// and the round key summed by two more vpternlogd. Its output is in the
// natural layout (dword c = column c).

constexpr int kRowOfDword[4] = {0, 3, 1, 2};
constexpr int dwordOfRow512(int row) {
    return row == 0 ? 0 : row == 1 ? 2 : row == 2 ? 3 : 1;
}
static_assert(dwordOfRow512(kRowOfDword[1]) == 1 && dwordOfRow512(kRowOfDword[2]) == 2 &&
              dwordOfRow512(kRowOfDword[3]) == 3);

// Where the unplaced layout keeps placed byte (row k, column c).
constexpr int unplacedIndex512(int k, int c) {
    return 4 * dwordOfRow512(kPlacedFrom[k]) + ((c - k + 4) & 3);
}
constexpr int naturalIndex(int k, int c) {
    return 4 * c + k;
}
constexpr int pIndex(int k, int c) {
    return 4 * k + c;
}

// Input row of each term register's dword (-1: zero bytes).
constexpr int kTermRows = 5;
constexpr int kTermRow[kTermRows][4] = {
    {0, 0, 0, 0}, {1, 2, 2, 1}, {2, 1, 1, 2}, {3, -1, 3, -1}, {-1, 3, -1, 3},
};

constexpr bool sameMatrix(const BitMatrix& a, const BitMatrix& b) {
    return a.row == b.row;
}

// Each output row gets every input row exactly once, and the two dwords of a
// qword agree on their matrix.
constexpr bool termLayoutHolds() {
    for (int d = 0; d < 4; ++d) {
        int seen = 0;
        for (const auto& r : kTermRow)
            if (r[d] >= 0) seen |= 1 << r[d];
        if (seen != 0xF) return false;
    }
    for (const auto& r : kTermRow)
        for (int q = 0; q < 2; ++q) {
            const int a = r[2 * q], b = r[2 * q + 1];
            if (a >= 0 && b >= 0 && !sameMatrix(kMix[kRowOfDword[2 * q]][a], kMix[kRowOfDword[2 * q + 1]][b]))
                return false;
        }
    return true;
}
static_assert(termLayoutHolds());

struct TermPlan {
    Pattern gather[kTermRows];
    alignas(16) uint64_t q[kTermRows][2];
};

// Index(k, c): where the input layout keeps placed byte (row k, column c).
template <typename Index, typename F>
constexpr TermPlan termPlan(Index index, F matrix) {
    TermPlan t{};
    for (int j = 0; j < kTermRows; ++j) {
        t.gather[j] = pattern([&](int i) {
            const int k = kTermRow[j][i / 4];
            return k < 0 ? 0x80 : index(k, i & 3);
        });
        for (int q = 0; q < 2; ++q) {
            const int d = kTermRow[j][2 * q] >= 0 ? 2 * q : 2 * q + 1;
            t.q[j][q] = gfniQword(matrix(kRowOfDword[d], kTermRow[j][d]));
        }
    }
    return t;
}

constexpr auto kEncTMatrix = [](int m, int k) {
    return compose(kT, compose(kMix[m][k], compose(kSAffine, kTInverse)));
};
constexpr auto kEncPlainMatrix = [](int m, int k) { return compose(kMix[m][k], compose(kSAffine, kTInverse)); };

constexpr TermPlan kPlanFromP = termPlan(pIndex, kEncTMatrix);
constexpr TermPlan kPlanFromNatural = termPlan(naturalIndex, kEncTMatrix);
constexpr TermPlan kPlanFromMixed = termPlan(unplacedIndex512, kEncTMatrix);
constexpr TermPlan kPlanToPlain = termPlan(unplacedIndex512, kEncPlainMatrix);

// Column c of the placed state in every dword (byte r = row r).
struct ColumnSpread {
    Pattern of[4];
};
constexpr ColumnSpread kSpread512 = [] {
    ColumnSpread s{};
    for (int c = 0; c < 4; ++c) s.of[c] = pattern([c](int i) { return unplacedIndex512(i & 3, c); });
    return s;
}();

constexpr Pattern kUnplaced512ToNatural = pattern([](int i) { return unplacedIndex512(i & 3, i / 4); });

// vpternlogd truth tables: bit (4a + 2b + c) is f(a, b, c).
constexpr int kXor3 = 0x96;
constexpr int kChoose = 0xCA;  // a ? b : c

// Output bit `bit` of P with input bit 3 fixed, over (bit 0, bit 1, bit 2).
constexpr int nibbleHalf(const std::array<uint8_t, 16>& table, int bit, int top) {
    int imm = 0;
    for (int v = 0; v < 8; ++v) {
        const int a = v & 1, b = (v >> 1) & 1, c = (v >> 2) & 1;
        if ((table[v + 8 * top] >> bit) & 1) imm |= 1 << (4 * a + 2 * b + c);
    }
    return imm;
}

#ifndef CORVAN_GFNI512
#define CORVAN_GFNI512 __attribute__((target("gfni,avx2,avx512f,avx512vl,avx512bw")))
#endif

CORVAN_GFNI512 inline __m128i load128(const void* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

template <int Imm0, int Imm1>
CORVAN_GFNI512 inline __m128i nibbleBit(__m128i w0, __m128i w1, __m128i w2, __m128i w3, __mmask8 column) {
    const __m128i low = _mm_ternarylogic_epi32(w0, w1, w2, Imm0);
    const __m128i high = _mm_ternarylogic_epi32(w0, w1, w2, Imm1);
    return _mm_maskz_ternarylogic_epi32(column, w3, high, low, kChoose);
}

// P on the placed state (unplaced layout), then the key (natural layout);
// the result is in the natural layout.
CORVAN_GFNI512 inline __m128i nibble512(__m128i x, __m128i key) {
    const __m128i w0 = _mm_shuffle_epi8(x, load128(kSpread512.of[0].data()));
    const __m128i w1 = _mm_shuffle_epi8(x, load128(kSpread512.of[1].data()));
    const __m128i w2 = _mm_shuffle_epi8(x, load128(kSpread512.of[2].data()));
    const __m128i w3 = _mm_shuffle_epi8(x, load128(kSpread512.of[3].data()));
    constexpr const auto& P = kVesk2P;
    const __m128i y0 = nibbleBit<nibbleHalf(P, 0, 0), nibbleHalf(P, 0, 1)>(w0, w1, w2, w3, 0x1);
    const __m128i y1 = nibbleBit<nibbleHalf(P, 1, 0), nibbleHalf(P, 1, 1)>(w0, w1, w2, w3, 0x2);
    const __m128i y2 = nibbleBit<nibbleHalf(P, 2, 0), nibbleHalf(P, 2, 1)>(w0, w1, w2, w3, 0x4);
    const __m128i y3 = nibbleBit<nibbleHalf(P, 3, 0), nibbleHalf(P, 3, 1)>(w0, w1, w2, w3, 0x8);
    return _mm_ternarylogic_epi32(_mm_ternarylogic_epi32(y0, y1, y2, kXor3), y3, key, kXor3);
}

// The five gathered term inputs, inverted and multiplied, summed with the key.
CORVAN_GFNI512 inline __m128i sumTerms512(const __m128i (&g)[kTermRows], const TermPlan& plan, __m128i key) {
    __m128i t[kTermRows];
#pragma GCC unroll 5
    for (int j = 0; j < kTermRows; ++j) t[j] = _mm_gf2p8affineinv_epi64_epi8(g[j], load128(plan.q[j]), 0);
    return _mm_xor_si128(_mm_ternarylogic_epi32(t[0], t[1], t[2], kXor3),
                         _mm_ternarylogic_epi32(t[3], t[4], key, kXor3));
}

// One S-then-D step.
CORVAN_GFNI512 inline __m128i round512(__m128i z, const TermPlan& plan, __m128i key) {
    __m128i g[kTermRows];
#pragma GCC unroll 5
    for (int j = 0; j < kTermRows; ++j) g[j] = _mm_shuffle_epi8(z, load128(plan.gather[j].data()));
    return sumTerms512(g, plan, key);
}

// The last S with T applied: the chaining value stays in the T domain and
// the unplaced layout, so that the next block's first gather reads it
// directly.
constexpr uint64_t kFinalTSQword = gfniQword(compose(kT, compose(kSAffine, kTInverse)));
constexpr uint8_t kFinalTConstant = apply(kT, kSConstant);

// Rounds 1..13 and the last S from the first round's gathered inputs (T
// domain); returns T(S(x)), before RK14, in the unplaced layout.
CORVAN_GFNI512 inline __m128i encryptRounds512(const uint8_t (&e)[15][16], const __m128i (&g)[kTermRows]) {
    const __m128i t = _mm_set1_epi64x(static_cast<long long>(kTQword));
    __m128i z = sumTerms512(g, kPlanFromP, load128(e[1]));
    z = round512(z, kPlanFromMixed, load128(e[2]));
    z = round512(z, kPlanFromMixed, load128(e[3]));
    __m128i x = round512(z, kPlanToPlain, load128(e[4]));
    x = nibble512(x, load128(e[5]));
    z = _mm_gf2p8affine_epi64_epi8(x, t, 0);
    z = round512(z, kPlanFromNatural, load128(e[6]));
    z = round512(z, kPlanFromMixed, load128(e[7]));
    z = round512(z, kPlanFromMixed, load128(e[8]));
    x = round512(z, kPlanToPlain, load128(e[9]));
    x = nibble512(x, load128(e[10]));
    z = _mm_gf2p8affine_epi64_epi8(x, t, 0);
    z = round512(z, kPlanFromNatural, load128(e[11]));
    z = round512(z, kPlanFromMixed, load128(e[12]));
    z = round512(z, kPlanFromMixed, load128(e[13]));
    return _mm_gf2p8affineinv_epi64_epi8(z, _mm_set1_epi64x(static_cast<long long>(kFinalTSQword)), kFinalTConstant);
}

constexpr Pattern kUnplaced512ToP = pattern([](int i) { return unplacedIndex512(i / 4, i & 3); });
constexpr Pattern kNaturalToUnplaced512 = [] {
    Pattern p{};
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 4; ++c) p[unplacedIndex512(k, c)] = static_cast<uint8_t>(naturalIndex(k, c));
    return p;
}();
// The first gather from the chaining value: P's gather through the
// unplaced-to-P shuffle, which is the gather from the unplaced layout.
static_assert([] {
    for (int j = 0; j < kTermRows; ++j)
        for (int i = 0; i < 16; ++i) {
            const uint8_t viaP = kPlanFromP.gather[j][i];
            const uint8_t expect = viaP == 0x80 ? 0x80 : kUnplaced512ToP[viaP];
            if (kPlanFromMixed.gather[j][i] != expect || kPlanFromMixed.q[j][i / 8] != kPlanFromP.q[j][i / 8])
                return false;
        }
    return true;
}());

// --- Key layouts -------------------------------------------------------------------------

struct Block {
    uint8_t b[16];
};

uint8_t rkByte(const uint32_t rk[4], int row, int column) {
    return static_cast<uint8_t>(rk[column] >> (24 - 8 * row));
}

Block inP(const uint32_t rk[4]) {
    Block out{};
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 4; ++c) out.b[4 * k + c] = rkByte(rk, k, c);
    return out;
}

Block inMixed(const uint32_t rk[4]) {
    Block out{};
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 4; ++c) out.b[mixedIndex(k, c)] = rkByte(rk, k, c);
    return out;
}

// Encryption: the round key in the unplaced layout plus the mixed image of
// S's constant, in the T domain or plain.
Block encryptionKey(const uint32_t rk[4], bool tDomain) {
    constexpr Column mixedConstant = mix({kSConstant, kSConstant, kSConstant, kSConstant});
    Block out{};
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 4; ++c) out.b[unplacedIndex(k, c)] = rkByte(rk, k, c);
    for (int m = 0; m < 4; ++m)
        for (int i = 0; i < 4; ++i) out.b[4 * dwordOfRow(m) + i] ^= byteOf(mixedConstant, m);
    if (tDomain)
        for (auto& v : out.b) v = apply(kT, v);
    return out;
}

// Decryption: T A^-1 (D^-1(RK) + c), in the mixed layout.
Block decryptionKey(const uint32_t rk[4]) {
    Block out{};
    for (int i = 0; i < 4; ++i) {
        uint8_t b[4];
        for (int k = 0; k < 4; ++k) b[kPlacedFrom[k]] = rkByte(rk, k, (i + k) & 3);
        const Column u = unmix({b[0], b[1], b[2], b[3]});
        for (int m = 0; m < 4; ++m)
            out.b[mixedIndex(m, i)] = apply(kTAInverse, static_cast<uint8_t>(byteOf(u, m) ^ kSConstant));
    }
    return out;
}

// The AVX-512 layouts: as encryptionKey, in the unplaced layout of
// kRowOfDword; and a key in the natural layout.
Block encryptionKey512(const uint32_t rk[4], bool tDomain) {
    constexpr Column mixedConstant = mix({kSConstant, kSConstant, kSConstant, kSConstant});
    Block out{};
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 4; ++c) out.b[unplacedIndex512(k, c)] = rkByte(rk, k, c);
    for (int m = 0; m < 4; ++m)
        for (int i = 0; i < 4; ++i) out.b[4 * dwordOfRow512(m) + i] ^= byteOf(mixedConstant, m);
    if (tDomain)
        for (auto& v : out.b) v = apply(kT, v);
    return out;
}

Block inNatural(const uint32_t rk[4]) {
    Block out{};
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 4; ++c) out.b[naturalIndex(k, c)] = rkByte(rk, k, c);
    return out;
}

void put(uint8_t (&slot)[16], Block b) {
    std::memcpy(slot, b.b, 16);
    OPENSSL_cleanse(b.b, sizeof b.b);
}

}  // namespace

void gfniPrepare(const uint32_t rk[15][4], GfniKeys& keys) {
    for (int group = 0; group < 3; ++group) {
        const int first = 5 * group;
        put(keys.enc[first], group == 0 ? inP(rk[0]) : inP(rk[first]));
        for (int r = first + 1; r <= first + 3; ++r) put(keys.enc[r], encryptionKey(rk[r], true));
        if (group < 2) put(keys.enc[first + 4], encryptionKey(rk[first + 4], false));
    }
    {
        Block last{};
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 4; ++c) last.b[unplacedIndex(k, c)] = rkByte(rk[14], k, c);
        put(keys.enc[14], last);
    }

    put(keys.enc512[0], inP(rk[0]));
    for (int group = 0; group < 3; ++group) {
        const int first = 5 * group;
        if (group > 0) put(keys.enc512[first], inNatural(rk[first]));
        for (int r = first + 1; r <= first + 3; ++r) put(keys.enc512[r], encryptionKey512(rk[r], true));
        if (group < 2) put(keys.enc512[first + 4], encryptionKey512(rk[first + 4], false));
    }
    {
        Block last{};
        for (int k = 0; k < 4; ++k)
            for (int c = 0; c < 4; ++c) last.b[unplacedIndex512(k, c)] = rkByte(rk[14], k, c);
        put(keys.enc512[14], last);
    }

    put(keys.dec[14], inP(rk[14]));
    for (int group = 0; group < 3; ++group) {
        const int last = 5 * group;
        for (int r = last + 1; r <= last + 3; ++r) put(keys.dec[r], decryptionKey(rk[r]));
        put(keys.dec[last], inMixed(rk[last]));
        if (group > 0) put(keys.dec[last - 1], inP(rk[last - 1]));
    }
}

CORVAN_GFNI void gfniEncryptEcb(const GfniKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    for (size_t done = 0; done < blocks; done += 2) {
        const size_t n = blocks - done >= 2 ? 2 : 1;
        storeTwo(out + 16 * done, encryptTwo(keys, loadTwo(in + 16 * done, n)), n);
    }
}

CORVAN_GFNI void gfniDecryptEcb(const GfniKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks) {
    for (size_t done = 0; done < blocks; done += 2) {
        const size_t n = blocks - done >= 2 ? 2 : 1;
        storeTwo(out + 16 * done, decryptTwo(keys, loadTwo(in + 16 * done, n)), n);
    }
}

CORVAN_GFNI void gfniEncryptCbc(const GfniKeys& keys, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                                size_t blocks) {
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    for (size_t b = 0; b < blocks; ++b) {
        const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b)), chain);
        chain = _mm256_castsi256_si128(encryptTwo(keys, _mm256_broadcastsi128_si256(x)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), chain);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), chain);
}

CORVAN_GFNI void gfniDecryptCbc(const GfniKeys& keys, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                                size_t blocks) {
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    for (size_t done = 0; done < blocks; done += 2) {
        const size_t n = blocks - done >= 2 ? 2 : 1;
        // Both ciphertext blocks are read before anything is written: in
        // and out may be the same buffer.
        const __m256i c = loadTwo(in + 16 * done, n);
        const __m256i p = decryptTwo(keys, c);
        const __m128i c0 = _mm256_castsi256_si128(c), c1 = _mm256_extracti128_si256(c, 1);
        const __m256i previous = _mm256_set_m128i(c0, chain);
        storeTwo(out + 16 * done, _mm256_xor_si256(p, previous), n);
        chain = n == 2 ? c1 : c0;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), chain);
}

CORVAN_GFNI512 void gfniEncryptCbc512(const GfniKeys& keys, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                                      size_t blocks) {
    const auto& e = keys.enc512;
    const __m128i t = _mm_set1_epi64x(static_cast<long long>(kTQword));
    const __m128i tInverse = _mm_set1_epi64x(static_cast<long long>(kTInverseQword));
    const __m128i toP = load128(kNaturalToP.data());
    const __m128i toNatural = load128(kUnplaced512ToNatural.data());
    const __m128i last = load128(e[14]);
    // Block b's first-round input is P(in ^ chain) ^ RK0, with chain =
    // natural(S ^ RK14) of the block before: the data part and both keys are
    // summed off the chain; only T(S) waits for the previous block.
    const __m128i keys0 = _mm_xor_si128(load128(e[0]), _mm_shuffle_epi8(last, load128(kUnplaced512ToP.data())));
    // T(S) of a block whose output would be the IV.
    __m128i ts = _mm_gf2p8affine_epi64_epi8(
        _mm_xor_si128(_mm_shuffle_epi8(load128(iv), load128(kNaturalToUnplaced512.data())), last), t, 0);
    for (size_t b = 0; b < blocks; ++b) {
        const __m128i data =
            _mm_gf2p8affine_epi64_epi8(_mm_xor_si128(_mm_shuffle_epi8(load128(in + 16 * b), toP), keys0), t, 0);
        __m128i g[kTermRows];
#pragma GCC unroll 5
        for (int j = 0; j < kTermRows; ++j)
            g[j] = _mm_xor_si128(_mm_shuffle_epi8(ts, load128(kPlanFromMixed.gather[j].data())),
                                 _mm_shuffle_epi8(data, load128(kPlanFromP.gather[j].data())));
        ts = encryptRounds512(e, g);
        const __m128i c = _mm_xor_si128(_mm_gf2p8affine_epi64_epi8(ts, tInverse, 0), last);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), _mm_shuffle_epi8(c, toNatural));
    }
    const __m128i c = _mm_xor_si128(_mm_gf2p8affine_epi64_epi8(ts, tInverse, 0), last);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), _mm_shuffle_epi8(c, toNatural));
}

}  // namespace corvan::crypto::vesk2fast
