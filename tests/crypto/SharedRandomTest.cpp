/*
 * Checks that SharedRandom hands out a single instance that fills whole buffers, and that a
 * ScopedSource replaces its output for as long as the object lives.
 */
#include "crypto/SharedRandom.h"

#include <gtest/gtest.h>

#include <vector>

TEST(SharedRandom, OneInstanceFillsWholeBuffers)
{
    EXPECT_EQ(&SharedRandom::Instance(), &SharedRandom::Instance());
    std::vector<std::uint8_t> a(64, 0), b(64, 0);
    SharedRandom::Instance().NextBytes(a);
    SharedRandom::Instance().NextBytes(b);
    // Two independent fills of 64 bytes agree with a chance of 2^-512, so equality means the
    // generator is not running.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<std::uint8_t>(64, 0));
    SharedRandom::Instance().NextBytes({}); // nothing to fill
}

TEST(SharedRandom, ScopedSourcesNestAndRestore)
{
    std::vector<std::uint8_t> out(4);
    {
        SharedRandom::ScopedSource outer([](std::span<std::uint8_t> s) { std::fill(s.begin(), s.end(), 1); });
        {
            SharedRandom::ScopedSource inner([](std::span<std::uint8_t> s) { std::fill(s.begin(), s.end(), 2); });
            SharedRandom::Instance().NextBytes(out);
            EXPECT_EQ(out, std::vector<std::uint8_t>(4, 2));
        }
        // The inner source ended with its block, so the outer one is in force again.
        SharedRandom::Instance().NextBytes(out);
        EXPECT_EQ(out, std::vector<std::uint8_t>(4, 1));
    }
    // Back on the system generator: 32 fresh bytes are not all ones.
    std::vector<std::uint8_t> big(32, 1);
    SharedRandom::Instance().NextBytes(big);
    EXPECT_NE(big, std::vector<std::uint8_t>(32, 1));
}
