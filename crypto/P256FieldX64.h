#pragma once

// The field's product, square, sum and difference in x86-64 assembly, for
// P256Field.h only. The same algorithms as the portable forms there, with
// the carries kept in the flags and the final choices made by cmov: no
// compiler can turn them into branches. The first forms take baseline
// instructions only (mulq, adc, sbb, cmov); the Adx ones need a CPU check.

namespace p256::detail {

// Internal linkage, so that position-independent code reaches them relative
// to the instruction pointer and needs no register for them.
static constexpr std::uint64_t PrimeLimb1 = Prime[1];
static constexpr std::uint64_t PrimeLimb3 = Prime[3];

// Window A0..A4 (A5 takes what passes A4) += a_i * b, with a_i in rcx and
// the running carry in rbx.
#define P256_ROW(AI, A0, A1, A2, A3, A4, A5)                                                                \
    "movq " AI ", %%rcx\n\t"                                                                                \
    "xorl %%" A5 "d, %%" A5 "d\n\t"                                                                         \
    "movq 0(%[b]), %%rax\n\tmulq %%rcx\n\taddq %%rax, %%" A0 "\n\tadcq $0, %%rdx\n\tmovq %%rdx, %%rbx\n\t"   \
    "movq 8(%[b]), %%rax\n\tmulq %%rcx\n\taddq %%rbx, %%" A1 "\n\tadcq $0, %%rdx\n\t"                        \
    "addq %%rax, %%" A1 "\n\tadcq $0, %%rdx\n\tmovq %%rdx, %%rbx\n\t"                                      \
    "movq 16(%[b]), %%rax\n\tmulq %%rcx\n\taddq %%rbx, %%" A2 "\n\tadcq $0, %%rdx\n\t"                        \
    "addq %%rax, %%" A2 "\n\tadcq $0, %%rdx\n\tmovq %%rdx, %%rbx\n\t"                                      \
    "movq 24(%[b]), %%rax\n\tmulq %%rcx\n\taddq %%rbx, %%" A3 "\n\tadcq $0, %%rdx\n\t"                        \
    "addq %%rax, %%" A3 "\n\tadcq $0, %%rdx\n\t"                                                           \
    "addq %%rdx, %%" A4 "\n\tadcq $0, %%" A5 "\n\t"

// One reduction round with m = A0 (see ReduceStep): A1 += m << 32,
// A2 += m >> 32, A3:A4 += m p3. A0 is spent; the carry is left in CF.
#define P256_REDUCE(A0, A1, A2, A3, A4)                                                                     \
    "movq %%" A0 ", %%rax\n\tmulq %[p3]\n\t"                                                               \
    "movq %%" A0 ", %%rcx\n\tshlq $32, %%rcx\n\tshrq $32, %%" A0 "\n\t"                                    \
    "addq %%rcx, %%" A1 "\n\tadcq %%" A0 ", %%" A2 "\n\tadcq %%rax, %%" A3 "\n\tadcq %%rdx, %%" A4 "\n\t"

// R0..R3 with the carry word C, less p unless that borrows past C; uses
// rax, rdx, rcx and T as scratch.
#define P256_FINAL(R0, R1, R2, R3, C, T)                                                                    \
    "movq %%" R0 ", %%rax\n\tmovq %%" R1 ", %%rdx\n\tmovq %%" R2 ", %%rcx\n\tmovq %%" R3 ", %%" T "\n\t" \
    "subq $-1, %%rax\n\tsbbq %[p1], %%rdx\n\tsbbq $0, %%rcx\n\tsbbq %[p3], %%" T "\n\tsbbq $0, %%" C "\n\t" \
    "cmovncq %%rax, %%" R0 "\n\tcmovncq %%rdx, %%" R1 "\n\tcmovncq %%rcx, %%" R2 "\n\tcmovncq %%" T ", %%" R3 "\n\t"

// a and b are read through their addresses (so that an unoptimised build
// needs no register per limb) and r is written last: r may be a or b.
P256_INLINE void MulX64(Limbs& r, const Limbs& a, const Limbs& b)
{
    asm("xorl %%r8d, %%r8d\n\txorl %%r9d, %%r9d\n\txorl %%r10d, %%r10d\n\t"
        "xorl %%r11d, %%r11d\n\txorl %%r12d, %%r12d\n\t"
        P256_ROW("0(%[a])", "r8", "r9", "r10", "r11", "r12", "r13")
        P256_REDUCE("r8", "r9", "r10", "r11", "r12") "adcq $0, %%r13\n\t"
        P256_ROW("8(%[a])", "r9", "r10", "r11", "r12", "r13", "r8")
        P256_REDUCE("r9", "r10", "r11", "r12", "r13") "adcq $0, %%r8\n\t"
        P256_ROW("16(%[a])", "r10", "r11", "r12", "r13", "r8", "r9")
        P256_REDUCE("r10", "r11", "r12", "r13", "r8") "adcq $0, %%r9\n\t"
        P256_ROW("24(%[a])", "r11", "r12", "r13", "r8", "r9", "r10")
        P256_REDUCE("r11", "r12", "r13", "r8", "r9") "adcq $0, %%r10\n\t"
        P256_FINAL("r12", "r13", "r8", "r9", "r10", "rbx")
        "movq %%r12, (%[r])\n\tmovq %%r13, 8(%[r])\n\tmovq %%r8, 16(%[r])\n\tmovq %%r9, 24(%[r])\n\t"
        : "=m"(r)
        : [r] "r"(r.data()), [a] "r"(a.data()), [b] "r"(b.data()), "m"(a), "m"(b), [p1] "m"(PrimeLimb1),
          [p3] "m"(PrimeLimb3)
        : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "cc");
}

// The end of both squares, given the 512-bit square in r8..r15: the high
// half r12..r15 waits on the stack while the low half r8..r11 is reduced in
// a window of five words whose top word starts at 0 each round (so no carry
// leaves it), with the rounds of REDUCE; (L + M p) / 2^256 is at most p.
// Then the high half is added (below 2p) and the result finished into r.
#define P256_SQUARE_TAIL(REDUCE)                                                                            \
    "movq %%r12, %[h0]\n\tmovq %%r13, %[h1]\n\tmovq %%r14, %[h2]\n\tmovq %%r15, %[h3]\n\t"                   \
    "xorl %%r12d, %%r12d\n\t"                                                                               \
    REDUCE("r8", "r9", "r10", "r11", "r12")                                                                 \
    "xorl %%r8d, %%r8d\n\t"                                                                                 \
    REDUCE("r9", "r10", "r11", "r12", "r8")                                                                 \
    "xorl %%r9d, %%r9d\n\t"                                                                                 \
    REDUCE("r10", "r11", "r12", "r8", "r9")                                                                 \
    "xorl %%r10d, %%r10d\n\t"                                                                               \
    REDUCE("r11", "r12", "r8", "r9", "r10")                                                                 \
    "xorl %%r11d, %%r11d\n\t"                                                                               \
    "addq %[h0], %%r12\n\tadcq %[h1], %%r8\n\tadcq %[h2], %%r9\n\tadcq %[h3], %%r10\n\tadcq $0, %%r11\n\t"  \
    P256_FINAL("r12", "r8", "r9", "r10", "r11", "r13")                                                      \
    "movq %%r12, (%[r])\n\tmovq %%r8, 8(%[r])\n\tmovq %%r9, 16(%[r])\n\tmovq %%r10, 24(%[r])\n\t"             \
    : "=m"(r), [h0] "=m"(high[0]), [h1] "=m"(high[1]), [h2] "=m"(high[2]), [h3] "=m"(high[3])             \
    : [r] "r"(r.data()), [a] "r"(a.data()), "m"(a), [p1] "m"(PrimeLimb1), [p3] "m"(PrimeLimb3)             \
    : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc"

// Eleven registers: with a frame pointer and the sanitizers' needs that is
// what is left beside the two addresses. The high half waits on the stack.
P256_INLINE void SqrX64(Limbs& r, const Limbs& a)
{
    std::uint64_t high[4];
    asm(// The cross products into r9..r14 (t1..t6), r15 carrying.
        "movq 0(%[a]), %%rcx\n\t"
        "movq 8(%[a]), %%rax\n\tmulq %%rcx\n\tmovq %%rax, %%r9\n\tmovq %%rdx, %%r10\n\t"
        "movq 16(%[a]), %%rax\n\tmulq %%rcx\n\taddq %%rax, %%r10\n\tadcq $0, %%rdx\n\tmovq %%rdx, %%r11\n\t"
        "movq 24(%[a]), %%rax\n\tmulq %%rcx\n\taddq %%rax, %%r11\n\tadcq $0, %%rdx\n\tmovq %%rdx, %%r12\n\t"
        "movq 8(%[a]), %%rcx\n\t"
        "movq 16(%[a]), %%rax\n\tmulq %%rcx\n\taddq %%rax, %%r11\n\tadcq $0, %%rdx\n\tmovq %%rdx, %%r15\n\t"
        "movq 24(%[a]), %%rax\n\tmulq %%rcx\n\taddq %%r15, %%r12\n\tadcq $0, %%rdx\n\t"
        "addq %%rax, %%r12\n\tadcq $0, %%rdx\n\tmovq %%rdx, %%r13\n\t"
        "movq 16(%[a]), %%rcx\n\t"
        "movq 24(%[a]), %%rax\n\tmulq %%rcx\n\taddq %%rax, %%r13\n\tadcq $0, %%rdx\n\tmovq %%rdx, %%r14\n\t"
        // Doubled, t7 in r15.
        "xorl %%r15d, %%r15d\n\t"
        "addq %%r9, %%r9\n\tadcq %%r10, %%r10\n\tadcq %%r11, %%r11\n\tadcq %%r12, %%r12\n\t"
        "adcq %%r13, %%r13\n\tadcq %%r14, %%r14\n\tadcq $0, %%r15\n\t"
        // The squares, t0 in r8; each high half waits in rcx.
        "movq 0(%[a]), %%rax\n\tmulq %%rax\n\tmovq %%rax, %%r8\n\tmovq %%rdx, %%rcx\n\t"
        "movq 8(%[a]), %%rax\n\tmulq %%rax\n\taddq %%rcx, %%r9\n\tadcq %%rax, %%r10\n\tadcq $0, %%rdx\n\tmovq %%rdx, %%rcx\n\t"
        "movq 16(%[a]), %%rax\n\tmulq %%rax\n\taddq %%rcx, %%r11\n\tadcq %%rax, %%r12\n\tadcq $0, %%rdx\n\tmovq %%rdx, %%rcx\n\t"
        "movq 24(%[a]), %%rax\n\tmulq %%rax\n\taddq %%rcx, %%r13\n\tadcq %%rax, %%r14\n\tadcq %%rdx, %%r15\n\t"
        P256_SQUARE_TAIL(P256_REDUCE));
}

// The product and the square with BMI2's mulx, which leaves the flags alone,
// and ADX's two carry chains (adcx on CF for the low halves, adox on OF for
// the high ones); for CPUs that have both (HasAdx).

// Window A0..A4 (A5 takes what passes A4) += a_i * b, a_i in rdx.
#define P256_ROW_ADX(AI, A0, A1, A2, A3, A4, A5)                                                 \
    "movq " AI ", %%rdx\n\t"                                                                    \
    "xorl %%" A5 "d, %%" A5 "d\n\t"                                                             \
    "mulxq 0(%[b]), %%rax, %%rcx\n\tadcxq %%rax, %%" A0 "\n\tadoxq %%rcx, %%" A1 "\n\t"        \
    "mulxq 8(%[b]), %%rax, %%rcx\n\tadcxq %%rax, %%" A1 "\n\tadoxq %%rcx, %%" A2 "\n\t"        \
    "mulxq 16(%[b]), %%rax, %%rcx\n\tadcxq %%rax, %%" A2 "\n\tadoxq %%rcx, %%" A3 "\n\t"       \
    "mulxq 24(%[b]), %%rax, %%rcx\n\tadcxq %%rax, %%" A3 "\n\tadoxq %%rcx, %%" A4 "\n\t"       \
    "movl $0, %%eax\n\tadcxq %%rax, %%" A4 "\n\tadoxq %%rax, %%" A5 "\n\tadcxq %%rax, %%" A5 "\n\t"

// The reduction round of P256_REDUCE with mulx: A1 += m << 32,
// A2 += m >> 32, A3:A4 += m p3 (m = A0, spent); the carry left in CF.
#define P256_REDUCE_ADX(A0, A1, A2, A3, A4)                                                      \
    "movq %%" A0 ", %%rdx\n\tmulxq %[p3], %%rax, %%rcx\n\t"                                    \
    "movq %%" A0 ", %%rdx\n\tshlq $32, %%rdx\n\tshrq $32, %%" A0 "\n\t"                        \
    "addq %%rdx, %%" A1 "\n\tadcq %%" A0 ", %%" A2 "\n\tadcq %%rax, %%" A3 "\n\tadcq %%rcx, %%" A4 "\n\t"

P256_INLINE void MulAdx(Limbs& r, const Limbs& a, const Limbs& b)
{
    asm(// Row 0 into the empty window.
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq 0(%[b]), %%r8, %%r9\n\t"
        "mulxq 8(%[b]), %%rax, %%r10\n\taddq %%rax, %%r9\n\t"
        "mulxq 16(%[b]), %%rax, %%r11\n\tadcq %%rax, %%r10\n\t"
        "mulxq 24(%[b]), %%rax, %%r12\n\tadcq %%rax, %%r11\n\tadcq $0, %%r12\n\t"
        "xorl %%r13d, %%r13d\n\t"
        P256_REDUCE_ADX("r8", "r9", "r10", "r11", "r12") "adcq $0, %%r13\n\t"
        P256_ROW_ADX("8(%[a])", "r9", "r10", "r11", "r12", "r13", "r8")
        P256_REDUCE_ADX("r9", "r10", "r11", "r12", "r13") "adcq $0, %%r8\n\t"
        P256_ROW_ADX("16(%[a])", "r10", "r11", "r12", "r13", "r8", "r9")
        P256_REDUCE_ADX("r10", "r11", "r12", "r13", "r8") "adcq $0, %%r9\n\t"
        P256_ROW_ADX("24(%[a])", "r11", "r12", "r13", "r8", "r9", "r10")
        P256_REDUCE_ADX("r11", "r12", "r13", "r8", "r9") "adcq $0, %%r10\n\t"
        P256_FINAL("r12", "r13", "r8", "r9", "r10", "r11")
        "movq %%r12, (%[r])\n\tmovq %%r13, 8(%[r])\n\tmovq %%r8, 16(%[r])\n\tmovq %%r9, 24(%[r])\n\t"
        : "=m"(r)
        : [r] "r"(r.data()), [a] "r"(a.data()), [b] "r"(b.data()), "m"(a), "m"(b), [p1] "m"(PrimeLimb1),
          [p3] "m"(PrimeLimb3)
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "cc");
}

// As SqrX64, with mulx: the squares go in one carry chain.
P256_INLINE void SqrAdx(Limbs& r, const Limbs& a)
{
    std::uint64_t high[4];
    asm(// The cross products into r9..r14 (t1..t6).
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq 8(%[a]), %%r9, %%r10\n\t"
        "mulxq 16(%[a]), %%rax, %%r11\n\t"
        "mulxq 24(%[a]), %%rcx, %%r12\n\t"
        "addq %%rax, %%r10\n\tadcq %%rcx, %%r11\n\tadcq $0, %%r12\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq 16(%[a]), %%rax, %%rcx\n\t"
        "mulxq 24(%[a]), %%r14, %%r13\n\t"
        "addq %%rax, %%r11\n\tadcq %%rcx, %%r12\n\tadcq $0, %%r13\n\taddq %%r14, %%r12\n\tadcq $0, %%r13\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq 24(%[a]), %%rax, %%r14\n\t"
        "addq %%rax, %%r13\n\tadcq $0, %%r14\n\t"
        // Doubled, t7 in r15.
        "xorl %%r15d, %%r15d\n\t"
        "addq %%r9, %%r9\n\tadcq %%r10, %%r10\n\tadcq %%r11, %%r11\n\tadcq %%r12, %%r12\n\t"
        "adcq %%r13, %%r13\n\tadcq %%r14, %%r14\n\tadcq $0, %%r15\n\t"
        // The squares, t0 in r8.
        "movq 0(%[a]), %%rdx\n\tmulxq %%rdx, %%r8, %%rax\n\t"
        "movq 8(%[a]), %%rdx\n\tmulxq %%rdx, %%rcx, %%rdx\n\t"
        "addq %%rax, %%r9\n\tadcq %%rcx, %%r10\n\tadcq %%rdx, %%r11\n\t"
        "movq 16(%[a]), %%rdx\n\tmulxq %%rdx, %%rax, %%rcx\n\t"
        "adcq %%rax, %%r12\n\tadcq %%rcx, %%r13\n\t"
        "movq 24(%[a]), %%rdx\n\tmulxq %%rdx, %%rax, %%rcx\n\t"
        "adcq %%rax, %%r14\n\tadcq %%rcx, %%r15\n\t"
        P256_SQUARE_TAIL(P256_REDUCE_ADX));
}

#undef P256_REDUCE_ADX
#undef P256_ROW_ADX

#undef P256_SQUARE_TAIL
#undef P256_FINAL
#undef P256_REDUCE
#undef P256_ROW

P256_INLINE void AddX64(Limbs& r, const Limbs& a, const Limbs& b)
{
    std::uint64_t s0 = a[0], s1 = a[1], s2 = a[2], s3 = a[3], c = 0, d0, d1, d2, d3;
    asm("addq 0(%[b]), %[s0]\n\tadcq 8(%[b]), %[s1]\n\tadcq 16(%[b]), %[s2]\n\tadcq 24(%[b]), %[s3]\n\t"
        "sbbq $0, %[c]\n\t"
        "movq %[s0], %[d0]\n\tmovq %[s1], %[d1]\n\tmovq %[s2], %[d2]\n\tmovq %[s3], %[d3]\n\t"
        "subq $-1, %[d0]\n\tsbbq %[p1], %[d1]\n\tsbbq $0, %[d2]\n\tsbbq %[p3], %[d3]\n\tsbbq $0, %[c]\n\t"
        "cmovncq %[d0], %[s0]\n\tcmovncq %[d1], %[s1]\n\tcmovncq %[d2], %[s2]\n\tcmovncq %[d3], %[s3]\n\t"
        : [s0] "+&r"(s0), [s1] "+&r"(s1), [s2] "+&r"(s2), [s3] "+&r"(s3), [c] "+&r"(c), [d0] "=&r"(d0),
          [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3)
        : [b] "r"(b.data()), "m"(b), [p1] "m"(PrimeLimb1), [p3] "m"(PrimeLimb3)
        : "cc");
    r = {s0, s1, s2, s3};
}

P256_INLINE void SubX64(Limbs& r, const Limbs& a, const Limbs& b)
{
    // The borrow as a mask m; p & m is m, m's low half, 0 and m & p3.
    std::uint64_t d0 = a[0], d1 = a[1], d2 = a[2], d3 = a[3], m = 0, t1, t3;
    asm("subq 0(%[b]), %[d0]\n\tsbbq 8(%[b]), %[d1]\n\tsbbq 16(%[b]), %[d2]\n\tsbbq 24(%[b]), %[d3]\n\t"
        "sbbq $0, %[m]\n\t"
        "movl %k[m], %k[t1]\n\tmovq %[m], %[t3]\n\tandq %[p3], %[t3]\n\t"
        "addq %[m], %[d0]\n\tadcq %[t1], %[d1]\n\tadcq $0, %[d2]\n\tadcq %[t3], %[d3]\n\t"
        : [d0] "+&r"(d0), [d1] "+&r"(d1), [d2] "+&r"(d2), [d3] "+&r"(d3), [m] "+&r"(m), [t1] "=&r"(t1),
          [t3] "=&r"(t3)
        : [b] "r"(b.data()), "m"(b), [p3] "m"(PrimeLimb3)
        : "cc");
    r = {d0, d1, d2, d3};
}

} // namespace p256::detail
