// The entry point as a user meets it: help, refusals, operands, the stop
// request and the failure path, with exact texts and exit statuses.
#include <gtest/gtest.h>

#include "CliUtil.h"

#include <sys/stat.h>

using namespace testutil;

// The expected text is read at each call, also from tests that work inside their temporary
// directory, so TEST_DATA_DIR has to resolve from there.
static std::string helpText()
{
    return readFile(std::string(TEST_DATA_DIR) + "/help.txt");
}

TEST(EntryPoint, HelpForNoOrUnknownWord)
{
    ScopedTempDir tmp;
    // Mode words are compared with their dashes and in their exact case. A number after --omp or
    // --cpu is taken by the option, so "--omp 4" leaves no mode word at all, while in "--omp x
    // --train" the x is no number and becomes the mode word.
    const char* argsList[] = {"", "--Train", "train", "--omp 4", "--omp x --train", "--cpu 2 --nothing", "--TEMPLATE"};
    for (const Program& p : PROGRAMS)
    {
        for (const char* args : argsList)
        {
            RunResult r = runPlain(p.path, args);
            EXPECT_EQ(r.status, 0) << p.name << " " << args;
            EXPECT_EQ(r.out, helpText()) << p.name << " " << args;
        }
        // Only rank 0 prints it.
        RunResult r = runMpi(p.path, 3, "--unknown");
        EXPECT_EQ(r.status, 0) << r.err;
        // Equality, not a search: three ranks printing the help would give three copies and fail
        // here.
        EXPECT_EQ(r.out, helpText());
    }
    // Nothing was written.
    EXPECT_FALSE(fileExists("kirun.prop"));
}

// Lone processes started side by side, a few milliseconds apart, in the
// session directories every user's processes share: each one starts while
// others start and end, and all of them start and end well.
TEST(EntryPoint, LoneProcessesStartSideBySide)
{
    ScopedTempDir tmp;
    for (const Program& p : PROGRAMS)
    {
        std::string command = "unset OMPI_MCA_orte_tmpdir_base; for round in 1 2 3; do for i in $(seq 40); do (" +
                              quote(p.path) + " --help > out.$round.$i 2>&1; echo $? > status.$round.$i) & "
                              "sleep 0.01; done; wait; done";
        ASSERT_EQ(run(command).status, 0);
        for (int round = 1; round <= 3; ++round)
        {
            for (int i = 1; i <= 40; ++i)
            {
                const std::string name = std::to_string(round) + "." + std::to_string(i);
                EXPECT_EQ(readFile("status." + name), "0\n") << p.name << " " << name << readFile("out." + name);
                EXPECT_EQ(readFile("out." + name), helpText()) << p.name << " " << name;
            }
        }
    }
}

TEST(EntryPoint, SingleRankModesRefuseSeveralRanks)
{
    ScopedTempDir tmp;
    // The mode word is named as typed, and operands are not looked at.
    const char* words[] = {"--test", "--test-with-bias", "--test-without-bias", "--force", "--force-test",
                           "--dft", "--qe", "--quantum-espresso", "--split", "--split-train"};
    // The operand "notanumber" would be refused by the modes that parse one, so getting the MPI
    // message shows that the number of ranks is checked first. The message also has to come once,
    // although two ranks run.
    for (const char* word : words)
    {
        RunResult r = runMpi(KIRUN_BIN, 2, std::string(word) + " notanumber");
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.out, std::string("[STOP] MPI does not support the option: ") + word + "\n") << word;
    }
}

TEST(EntryPoint, OperandsThatDoNotParse)
{
    ScopedTempDir tmp;
    // A single bad operand is enough, wherever it stands: "x 1" fails on its first, "0.01 no" on
    // its second. In "--force-test 0.01 --omp 2 no" the thread option and its number are taken out
    // first, which makes "no" the second operand.
    const struct
    {
        const char* args;
        const char* message;
    } cases[] = {
        {"--debug kirun.prop", "cannot read the value of the weight/bias-shift."},
        {"--debug-energy abc", "cannot read the value of the weight/bias-shift."},
        {"--debug-charge x 1", "cannot read the value of the weight/bias-shift."},
        {"--test yes", "cannot read the value of the regularElem."},
        {"--test-with-bias one", "cannot read the value of the regularElem."},
        {"--force shift", "cannot read the value of the position-shift."},
        {"--force 0.01 no", "cannot read the value of the regularElem."},
        {"--force-test 0.01 --omp 2 no", "cannot read the value of the regularElem."},
        {"--split half", "cannot read the rate to split training data into testing data."},
    };
    for (const Program& p : PROGRAMS)
    {
        for (const auto& c : cases)
        {
            RunResult r = runPlain(p.path, c.args);
            EXPECT_EQ(r.status, 1) << p.name << " " << c.args;
            EXPECT_EQ(r.out, std::string("[STOP] ") + c.message + "\n") << p.name << " " << c.args;
        }
    }
}

TEST(EntryPoint, StopRequestWritesAnEmptyFile)
{
    ScopedTempDir tmp;
    const std::string expected = "\n  * Training neural network will be stopped.\n\n";
    for (const Program& p : PROGRAMS)
    {
        // The old contents must be gone afterwards, so the request has to truncate a file that is
        // already there.
        writeFile("kirun.EXIT", "old contents");
        RunResult r = runPlain(p.path, "--stop");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
        EXPECT_TRUE(fileExists("kirun.EXIT"));
        EXPECT_EQ(readFile("kirun.EXIT"), "");

        // Without this the file of the single-process run would satisfy the check below, even if
        // the three ranks wrote nothing.
        unlink("kirun.EXIT");
        r = runMpi(p.path, 3, "--stop-training");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
        EXPECT_TRUE(fileExists("kirun.EXIT"));
    }
}

TEST(EntryPoint, StopRequestThatCannotCreateItsFileFails)
{
    ScopedTempDir tmp;
    // A directory in the way of the stop file makes it impossible to create.
    ASSERT_EQ(mkdir("kirun.EXIT", 0755), 0);
    // Opening a directory for writing fails for root too, which a file without write permission
    // would not do.
    RunResult r = runPlain(KIRUN_BIN, "--stop");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "[STOP] cannot create the file: kirun.EXIT\n");
}

TEST(FailurePath, MessageAndStatusOnEveryRankCount)
{
    // stop_helper <rank> [thread]: takes the failure path on that rank (-1: all).
    const struct
    {
        int nprocs;
        const char* args;
        const char* out;     // rank 0's standard output after the common lines
        const char* errPart; // what standard error must hold
    } cases[] = {
        {1, "0", "[STOP] stopped on rank 0\n", ""},
        {3, "0", "[STOP] stopped on rank 0\n", ""},
        {3, "2", "", "[STOP] (rank 2) stopped on rank 2"},
        {3, "-1", "[STOP] stopped on rank 0\n", ""},
        {1, "0 thread", "[STOP] stopped in a thread on rank 0\n", ""},
        {3, "1 thread", "", "[STOP] (rank 1) stopped in a thread on rank 1"},
    };
    for (const auto& c : cases)
    {
        RunResult r = runMpi(STOP_HELPER_BIN, c.nprocs, c.args);
        EXPECT_EQ(r.status, 1) << c.nprocs << " " << c.args;
        // A search, because the helper's common lines come first. An empty expected text is found
        // in any output, so for those cases the check on c.out[0] below does the work.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.nprocs << " " << c.args << "\n" << r.out;
        EXPECT_EQ(r.out.find("not reached"), std::string::npos);
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.nprocs << " " << c.args << "\n" << r.err;
        if (c.out[0] == '\0')
        {
            EXPECT_EQ(r.out.find("[STOP]"), std::string::npos);
        }
    }

    // Without a launcher, too.
    RunResult r = runPlain(STOP_HELPER_BIN, "0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "before stop 0\n[STOP] stopped on rank 0\n");
}

TEST(EntryPoint, ThreadOptions)
{
    ScopedTempDir tmp;
    // A few epochs are enough, since the report of the thread count is all that is looked at.
    writeFile("kirun.prop", "epochs 3\n");
    // The last usable number wins: "--omp 5 --train --omp 3" gives 3. An option without a number,
    // or with 0, changes nothing, so "--omp 5 --train --omp" stays at 5 and "--omp 0 --train"
    // falls back to the environment's 2.
    const struct
    {
        const char* args;
        const char* threads;  // report line, or null for the help text
    } cases[] = {
        {"--omp 4 --train-energy kirun.prop", "= 4\n"},
        {"--train --cpu 3", "= 3\n"},
        {"--omp 5 --train --omp 3", "= 3\n"},
        {"--omp 5 --train --omp", "= 5\n"},
        {"--train --omp", "= 2\n"},      // the environment's default
        {"--omp 0 --train", "= 2\n"},
        {"--omp 6 --omp x --train", nullptr},  // x becomes the mode word
    };
    for (const auto& c : cases)
    {
        RunResult r = runPlain(KIRUN_BIN, c.args);
        if (c.threads == nullptr)
        {
            EXPECT_EQ(r.status, 0) << c.args;
            EXPECT_EQ(r.out, helpText()) << c.args;
            continue;
        }
        // The expected number ends with its line feed, so "= 3" cannot match the start of a longer
        // number such as 32.
        const std::string line = std::string("    #Threads of OpenMP, per Process ") + c.threads;
        EXPECT_NE(r.out.find(line), std::string::npos) << c.args << "\n" << r.out;
    }
}
