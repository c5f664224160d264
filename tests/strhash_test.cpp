// End-to-end tests of strhash: the digest text, the statuses, and silence
// on standard error.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "process.h"

// Prepends STRHASH_PATH as argv[0], so callers pass only the arguments after the program name.
static ProgramOutcome strhash(std::vector<std::string> args)
{
    args.insert(args.begin(), STRHASH_PATH);
    return runprogram(args);
}

// The digest computed another way: OpenSSL's EVP interface.
static std::string evpmd5(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // For MD5 this sets size to 16, so the loop below writes 32 lowercase hex digits.
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < size; i++) {
        // The buffer is 3 bytes: two hex digits plus the terminating NUL written by snprintf.
        snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

TEST(Strhash, Rfc1321TestSuite)
{
    const struct {
        std::string text, digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Each text is the only argument, and out is compared exactly, so no trailing newline or
        // other text may follow the digest.
        auto run = strhash({c.text});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.digest);
        EXPECT_EQ(run.err, "");
    }
}

TEST(Strhash, NoArgumentPrintsNothingAndFails)
{
    // This is argv[0] alone: the program must exit with status 1 and write nothing on either
    // stream.
    auto none = strhash({});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out + none.err, "");

    SpawnOptions options;
    options.emptyargv = true; // argc == 0
    auto empty = runprogram({STRHASH_PATH}, options);
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out + empty.err, "");
}

TEST(Strhash, EveryArgumentIsTextAndOnlyTheFirstCounts)
{
    // Option-like words, separators, UTF-8, Latin-1, whitespace and invalid UTF-8 must all be
    // hashed as plain bytes.
    const std::vector<std::vector<std::string>> cases = {
        {"-"}, {"--help"}, {"--"}, {"-v", "x"}, {"a", "b", "c"}, {"caf\xc3\xa9"}, {"caf\xe9"},
        {" tab\tline\nend "}, {"\xff\x80\x01"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0]);
        auto run = strhash(args);
        EXPECT_EQ(run.status, 0);
        // Only args[0] is hashed; later arguments such as "b" and "c" must not change the digest.
        EXPECT_EQ(run.out, evpmd5(args[0]));
        EXPECT_EQ(run.err, "");
        ASSERT_EQ(run.out.size(), 32u);
        EXPECT_EQ(run.out.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // "caf\xc3\xa9" and "caf\xe9" differ in bytes, so equal digests would mean the input was
    // re-encoded.
    EXPECT_NE(strhash({"caf\xc3\xa9"}).out, strhash({"caf\xe9"}).out);
}

TEST(Strhash, ClosedStandardOutputStillSucceeds)
{
    // The shell runs the program with $0 as its path and file descriptor 1 closed, so the digest
    // cannot be written.
    auto run = runprogram({"/bin/sh", "-c", "exec \"$0\" abc >&-", STRHASH_PATH});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

TEST(Strhash, LongestArgumentTheSystemAllows)
{
    // One argument string may hold up to MAX_ARG_STRLEN (32 pages) bytes.
    const size_t longest = 32 * static_cast<size_t>(sysconf(_SC_PAGESIZE)) - 1;
    // With 4096-byte pages this is 131071 bytes, and the terminating NUL brings it to 131072.
    std::string text(longest, 'q');
    // Every 97th byte gets a letter chosen by i % 26, so the text is not one repeated byte.
    for (size_t i = 0; i < text.size(); i += 97)
        text[i] = static_cast<char>('a' + i % 26);
    auto run = strhash({text});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, evpmd5(text));
    EXPECT_NE(strhash({text + "x"}).status, 0); // one byte more does not even start
}

TEST(Strhash, RandomTextsMatchAnotherDigestPath)
{
    // A fixed seed makes the 300 texts the same on every run.
    std::mt19937 gen(20261216);
    for (int i = 0; i < 300; i++) {
        // Lengths run from 0 to 199 bytes.
        std::string text(gen() % 200, '\0');
        for (auto &c : text)
            c = static_cast<char>(1 + gen() % 255); // no NUL: an argument cannot hold one
        auto run = strhash({text});
        // ASSERT stops at the first mismatch, and the case index identifies which text failed.
        ASSERT_EQ(run.out, evpmd5(text)) << "case " << i;
    }
}
