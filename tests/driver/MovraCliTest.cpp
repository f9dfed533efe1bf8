// The program movra as a user runs it: the usage text, the stop request and
// the templates.
#include <gtest/gtest.h>

#include "DriverTestUtil.h"

using namespace testutil;
using namespace drivertest;

namespace
{

// Each name serves twice, as the file the program writes and as its golden copy under templates/.
// The count of 6 in the template test has to follow this list.
const char* const ALL_TEMPLATES[] = {"movra.prop", "espresso.sh", "espresso.in", "lammps.sh", "kirun.sh", "kirun.prop"};

}

// Option words match exactly: another case, a single dash or no dash falls through to the usage
// text, which exits with 0 and writes nothing.
TEST(MovraCli, UsageForAnyOtherWord)
{
    ScopedTempDir tmp;
    for (const char* args : {"", "--help", "--CALC", "--Template", "-stop", "calc"})
    {
        const RunResult r = runMovra(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.out, golden("usage.txt")) << args;
    }
    EXPECT_TRUE(listDirectory(".").empty());
}

// Both words run in one directory, so the second pass meets the files overwritten at the end of
// the first and passes only if they are replaced.
TEST(MovraCli, TemplateWritesAllSixAndReplacesAdaptedFiles)
{
    ScopedTempDir tmp;
    for (const char* word : {"--template", "--temp"})
    {
        const RunResult r = runMovra(word);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, golden("template-output.txt"));
        for (const char* name : ALL_TEMPLATES)
        {
            EXPECT_EQ(readFile(name), golden(std::string("templates/") + name)) << name;
            writeFile(name, "adapted by the user\n");
        }
        EXPECT_EQ(listDirectory(".").size(), 6u);
    }
}

TEST(MovraCli, TemplateStopsWhenAFileCannotBeReplaced)
{
    ScopedTempDir tmp;
    // A directory under that name cannot be opened as a file, even by root.
    makeDirectory("espresso.in");
    const RunResult r = runMovra("--template");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastLine(r.out), "[STOP] cannot open file: espresso.in");
    EXPECT_TRUE(isDirectory("espresso.in"));
    // Templates written before the failure stay in place; nothing is rolled back.
    EXPECT_EQ(readFile("espresso.sh"), golden("templates/espresso.sh"));
}

TEST(MovraCli, StopRequest)
{
    ScopedTempDir tmp;
    RunResult r = runMovra("--stop");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n  * Calculation of MOVRA will be stopped.\n\n");
    EXPECT_TRUE(fileExists("movra.EXIT"));
    EXPECT_EQ(readFile("movra.EXIT"), "");

    // A stop file that cannot be created is a failure, without the notice.
    ScopedTempDir other;
    makeDirectory("movra.EXIT");
    r = runMovra("--stop");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[STOP] cannot create the file: movra.EXIT\n");
}

TEST(MovraCli, CalcReadsTheNamedSettingsFile)
{
    ScopedTempDir tmp;
    const RunResult r = runMovra("--calc my.prop");
    // A missing settings file is created with the defaults under the given name, not as
    // movra.prop.
    EXPECT_EQ(readFile("my.prop"), golden("templates/movra.prop"));
    EXPECT_FALSE(fileExists("movra.prop"));
    EXPECT_NE(r.out.find("[ PROPERTIES ]"), std::string::npos) << r.out;

    writeFile("other.prop", "nnpSteps 0\n");
    // Words after the file name are ignored, and the stop comes before any report is printed.
    const RunResult bad = runMovra("--calculate other.prop ignored words");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "[STOP] nnpSteps is not positive: other.prop\n");
}
