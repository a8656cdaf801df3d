/*
 * Unit tests for the shared helpers: printing the current version and deciding upgrade
 * compatibility, quoting strings, matching yes/no answers, parsing fixed-format UTC timestamps and
 * validating bucket names. Most tests are table-driven, so every case runs and each failure
 * message shows its input. The epoch test sets TZ to UTC and unsets it afterwards, so it must not
 * run alongside other tests that use local time.
 */
#include "common/korvanex_common.h"
#include "common/kx_version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace version_quoting_test {

using korvanex::Version;

TEST(Version, CurrentVersionPrintsTheSameInEveryForm)
{
    std::ostringstream out;
    out << korvanex::version_current;
    EXPECT_EQ(out.str(), "2.1.0");
    EXPECT_EQ(korvanex::version_current.to_string(), "2.1.0");
    EXPECT_EQ(korvanex::version_current.to_wstring(), L"2.1.0");
    EXPECT_EQ(korvanex::version_current_string, "2.1.0");
    EXPECT_EQ(korvanex::version_current_wstring, L"2.1.0");

    // Multi-digit parts are printed as plain decimals, with no padding.
    EXPECT_EQ((Version{10, 0, 12}).to_string(), "10.0.12");
}

TEST(Version, AccessibleOnlyFromTheDirectPredecessor)
{
    struct Case { Version candidate, from; bool expected; };
    // Within one major.minor, only an equal patch or the next patch is accepted. A new minor needs
    // patch 0 and accepts any patch of the previous minor, so 2.2.0 from 2.1.9 passes but 2.2.1
    // from 2.1.5 fails. A new major needs minor and patch 0. Skipped steps and downgrades fail.
    const Case cases[] = {
        {{2, 1, 0}, {2, 1, 0}, true},  {{2, 1, 1}, {2, 1, 0}, true},
        {{2, 1, 2}, {2, 1, 0}, false}, {{2, 1, 0}, {2, 1, 1}, false},
        {{2, 2, 0}, {2, 1, 9}, true},  {{2, 2, 1}, {2, 1, 5}, false},
        {{2, 3, 0}, {2, 1, 0}, false}, {{3, 0, 0}, {2, 9, 9}, true},
        {{3, 1, 0}, {2, 9, 9}, false}, {{4, 0, 0}, {2, 0, 0}, false},
        {{2, 0, 0}, {3, 0, 0}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.candidate.is_accessible_from(c.from), c.expected)
            << c.candidate.to_string() << " from " << c.from.to_string();
}

TEST(Quoting, EscapesOnlyDelimiterAndEscapeCharacter)
{
    const std::string text = "a \"b\" \\c 'd'\n";
    // Only the active delimiter and the backslash get escaped; the other quote character and the
    // newline pass through raw.
    EXPECT_EQ(korvanex::as_quoted(text), "\"a \\\"b\\\" \\\\c 'd'\n\"");
    EXPECT_EQ(korvanex::as_quoted_single(text), "'a \"b\" \\\\c \\'d\\'\n'");
    EXPECT_EQ(korvanex_common::single_quoted(text), korvanex::as_quoted_single(text));
    EXPECT_EQ(korvanex::as_quoted("x\"y"), "\"x\\\"y\"");
    EXPECT_EQ(korvanex::as_quoted_single(std::string()), "''");
    EXPECT_EQ(korvanex::as_quoted(std::wstring(L"w\"")), L"\"w\\\"\"");
}

TEST(Answers, YesAndNoListsIgnoreCaseButNotBlanks)
{
    struct Case { std::string answer; bool yes, no; };
    // Matching is whole-string and case-insensitive, with no trimming. " yes" and "yes " fail, and
    // "1", "on" and "" fall in neither list.
    const Case cases[] = {
        {"yes", true, false}, {"YES", true, false}, {"Yes", true, false}, {"y", true, false},
        {"T", true, false},   {"True", true, false}, {" yes", false, false}, {"1", false, false},
        {"on", false, false}, {"N", false, true},    {"FALSE", false, true}, {"no", false, true},
        {"f", false, true},   {"", false, false},    {"yes ", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(korvanex_common::is_client_answer_yes(c.answer), c.yes) << "'" << c.answer << "'";
        EXPECT_EQ(korvanex_common::is_client_answer_no(c.answer), c.no) << "'" << c.answer << "'";
    }
    // With the flag set, "YES" does not match the lower-case list entry.
    EXPECT_FALSE(korvanex_common::look_for_answer({"yes"}, "YES", true));
    EXPECT_EQ(korvanex_common::bool2string(true), "true");
    EXPECT_EQ(korvanex_common::bool2string(false), "false");
}

TEST(EpochTime, AcceptsOnlyTheSixZeroFraction)
{
    // Pinning TZ makes the expected epoch constant independent of the host's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    long epoch = 42;
    EXPECT_TRUE(korvanex_common::get_epoch_time("2024-03-05T09:07:02.000000Z", epoch));
    EXPECT_EQ(epoch, 1709629622L);
    for (const char* bad : {"2024-03-05T09:07:02.123456Z", "2024-03-05T09:07:02Z",
                            "2024-03-05 09:07:02.000000Z", "garbage"}) {
        // A rejected input must leave the output alone; the sentinel 7 shows any write.
        long untouched = 7;
        EXPECT_FALSE(korvanex_common::get_epoch_time(bad, untouched)) << bad;
        EXPECT_EQ(untouched, 7) << bad;
    }
    const long now = korvanex_common::get_currect_time_utc();
    // Allows up to two seconds between the two clock reads.
    EXPECT_LE(std::labs(now - static_cast<long>(std::time(nullptr))), 2L);
    unsetenv("TZ");
    tzset();
}

TEST(BucketNames, LengthCharactersAndEnds)
{
    struct Case { std::string name; bool allowed; };
    // Names must be 4 to 63 characters long and use lower-case letters, digits, '-', '.' or '_'.
    // The first and last characters may not be '-', '.' or '_'.
    const Case cases[] = {
        {"abcd", true}, {"a-b.c_d9", true}, {std::string(63, 'a'), true},
        {"abc", false}, {std::string(64, 'a'), false}, {"Abcd", false},
        {"-abcd", false}, {"abcd-", false}, {".abcd", false}, {"abcd_", false},
        {"ab cd", false}, {"ab/cd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(korvanex_common::is_bucket_name_allowed(c.name), c.allowed) << c.name;
}

}  // namespace version_quoting_test
