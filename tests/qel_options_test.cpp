// qelpack's command line, in-process: the long options as the table and its loop read them.
#include "qel.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// "オプション(" and ")が異常です。\n" around the argument.
std::string bad_option(const std::string& arg)
{
    return "\x83\x49\x83\x76\x83\x56\x83\x87\x83\x93(" + arg +
           ")\x82\xAA\x88\xD9\x8F\xED\x82\xC5\x82\xB7\x81\x42\n";
}

std::string str(const char* s)
{
    return s ? s : "(none)";
}

// Runs parse_options on args after the program's name; its status.
int parse(const std::vector<const char*>& args)
{
    qel_init();
    std::vector<char*> argv = {const_cast<char*>("qelpack")};
    for (const char* a : args)
        argv.push_back(const_cast<char*>(a));
    return parse_options(int(argv.size()), argv.data());
}

std::string joined(const std::vector<const char*>& args)
{
    std::string line;
    for (const char* a : args)
        line += (line.empty() ? "" : " ") + std::string(a);
    return line;
}

TEST(Options, LongOptionsSetWhatTheyName)
{
    struct {
        std::vector<const char*> args;
        const char *output, *directory; // "(none)" when not set
        int tool;
        bool every_image, quiet, strict;
        const char* paths; // every path named
    } cases[] = {
        {{"--quiet", "--strict", "d"}, "(none)", "(none)", 0, false, true, true, "d"},
        {{"--output=x.bin", "d"}, "x.bin", "(none)", 0, false, false, false, "d"},
        {{"--output", "x.bin", "d"}, "x.bin", "(none)", 0, false, false, false, "d"},
        {{"-l", "--test", "a", "b"}, "(none)", "(none)", 't', true, false, false, "a b"},
        {{"--extract", "--directory", "out", "a"}, "(none)", "out", 'e', true, false, false, "a"},
        {{"--test", "-e", "a"}, "(none)", "(none)", 'e', false, false, false, "a"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(c.args), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const qel_options& o = qel.options;
        EXPECT_EQ(str(o.output), c.output);
        EXPECT_EQ(str(o.directory), c.directory);
        EXPECT_EQ(o.tool, c.tool);
        EXPECT_EQ(o.every_image, c.every_image);
        EXPECT_EQ(o.quiet, c.quiet);
        EXPECT_EQ(o.strict, c.strict);
        EXPECT_EQ(joined(o.paths), c.paths);
    }
    qel_init();
}

TEST(Options, LongOptionsMatchTheirWholeNameAndNeedTheirValue)
{
    struct {
        std::vector<const char*> args;
        std::string err;
    } cases[] = {
        // Only the whole name matches, and "=" only where a value is taken.
        {{"--out=x.bin", "d"}, bad_option("--out=x.bin")},
        {{"--outputs=x.bin", "d"}, bad_option("--outputs=x.bin")},
        {{"--quietly", "d"}, bad_option("--quietly")},
        {{"--list=a"}, bad_option("--list=a")},
        {{"--"}, bad_option("--")},
        // An empty value, or none, is refused; the next argument is taken even when empty.
        {{"--output=", "d"}, "qelpack: option '--output' needs a value\n"},
        {{"--directory", "", "-e", "a"}, "qelpack: option '--directory' needs a value\n"},
        {{"d", "--output"}, "qelpack: option '--output' needs a value\n"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(c.args), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    qel_init();
}

// --help and --version end the run where they stand: what follows is not looked at.
TEST(Options, HelpAndVersionEndTheRunWhereTheyStand)
{
    struct {
        std::vector<const char*> args;
        int status;
        std::string out_begins;
    } cases[] = {
        {{"--help", "--bogus"}, 0, "Usage: qelpack [OPTION]... DIR\n"},
        {{"--version", "--output"}, 0, "qelpack "},
        {{"--bogus", "--help"}, 1, ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(c.args), c.status);
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // Nothing at all when the run is not ended by them.
        EXPECT_EQ(c.out_begins.empty() ? out : out.substr(0, c.out_begins.size()), c.out_begins);
    }
    qel_init();
}

} // namespace
