// The main of the test programs. A test that cannot run here skips itself
// with a message that names what is missing. With KORVANE_NO_SKIP=1 (CI)
// every such skip fails the test instead, so that CI never passes without
// running it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class SkipIsFailure : public testing::EmptyTestEventListener {
    // Listeners see the end of a test before the result printer does, and
    // a failure added here makes the test failed rather than skipped.
    void OnTestEnd(const testing::TestInfo &test) override
    {
        const testing::TestResult &result = *test.result();
        if (!result.Skipped())
            return;
        std::string why;
        for (int i = 0; i < result.total_part_count(); i++)
            if (result.GetTestPartResult(i).skipped())
                why = result.GetTestPartResult(i).message();
        ADD_FAILURE() << "must run here (KORVANE_NO_SKIP=1), but skipped: " << why;
    }
};

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    const char *noskip = getenv("KORVANE_NO_SKIP");
    if (noskip && strcmp(noskip, "1") == 0)
        testing::UnitTest::GetInstance()->listeners().Append(new SkipIsFailure);
    return RUN_ALL_TESTS();
}
