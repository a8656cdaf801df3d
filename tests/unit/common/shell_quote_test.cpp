/*
 * Tests quote_for_shell, which writes a value in the requested ShellForm when it holds only plain
 * characters and falls back to single quotes otherwise. Also tested is shield_text, which puts a
 * backslash before each character of a fixed set.
 */
#include "common/shell_quote.h"

#include <gtest/gtest.h>

namespace shell_quote_test {

using namespace korvanex_common;

TEST(ShellQuote, PlainValuesKeepTheirForm)
{
    struct Case { std::string value; ShellForm form; std::string expected; };
    // Shielded escapes '.', '@', ':' and '%', though Bare writes '.' unescaped.
    const Case cases[] = {
        {"/var/tmp/a-b_c.img", ShellForm::Bare, "/var/tmp/a-b_c.img"},
        {"vm@node:1,2+3=4%", ShellForm::SingleQuoted, "'vm@node:1,2+3=4%'"},
        {"disk1", ShellForm::DoubleQuoted, "\"disk1\""},
        {"a.b@c:d%e", ShellForm::Shielded, "a\\.b\\@c\\:d\\%e"},
        {"", ShellForm::Bare, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote_for_shell(c.value, c.form), c.expected) << c.value;
}

TEST(ShellQuote, AnythingElseIsSingleQuoted)
{
    for (ShellForm form : {ShellForm::Bare, ShellForm::SingleQuoted, ShellForm::DoubleQuoted, ShellForm::Shielded}) {
        EXPECT_EQ(quote_for_shell("a b", form), "'a b'");
        // A quote inside the value is written as '\'': close the quotes, add an escaped quote,
        // reopen them.
        EXPECT_EQ(quote_for_shell("it's", form), "'it'\\''s'");
        EXPECT_EQ(quote_for_shell("$(reboot)", form), "'$(reboot)'");
        EXPECT_EQ(quote_for_shell("x\ny", form), "'x\ny'");
    }
}

TEST(ShellQuote, ShieldEscapesTheTwentySevenCharacters)
{
    EXPECT_EQ(shield_text(" \\'\"^*?[]{}><|;&$!()`~#:@.%"),
              "\\ \\\\\\'\\\"\\^\\*\\?\\[\\]\\{\\}\\>\\<\\|\\;\\&\\$\\!\\(\\)\\`\\~\\#\\:\\@\\.\\%");
    // Tab and newline are outside the set and pass through unchanged.
    EXPECT_EQ(shield_text("a\tb\nc"), "a\tb\nc");
}

}  // namespace shell_quote_test
