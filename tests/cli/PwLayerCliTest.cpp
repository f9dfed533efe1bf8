// The pw.x layer run as the DFT scripts run it, with the scriptable fake of
// pw.x (tests/fakes/FakePw.cpp) standing for Quantum ESPRESSO: the input and
// the arguments that pw.x gets, the record, and the ways a run can fail.
#include <gtest/gtest.h>

#include "CliUtil.h"
#include "KirunRecord.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <sstream>
#include <sys/stat.h>
#include <string>
#include <vector>

using namespace testutil;

namespace
{

const std::string LAYER = PW_LAYER_BIN;
const std::string FAKE = FAKE_PW_BIN;

const std::string HEAD = "&control\n";
// Differs from CLEANED_CONTROL just by the tkirun entry and its comma. The log is compared with
// CLEANED as whole text, so spacing counts too.
const std::string FLAGGED_CONTROL = " calculation='scf', tkirun=.true., tprnfor=.true.\n";
const std::string CLEANED_CONTROL = " calculation='scf', tprnfor=.true.\n";
// The three atoms agree with nat=3 and with the labels, positions and cell in GIVEN. Change them
// together.
const std::string REST =
    "/\n"
    "&system\n"
    " ibrav=0, nat=3, ntyp=2, ecutwfc=20.0\n"
    "/\n"
    "&electrons\n"
    "/\n"
    "ATOMIC_SPECIES\n"
    "Si 28.086 Si.pz-vbc.UPF\n"
    "C 12.011 C.UPF\n"
    "CELL_PARAMETERS bohr\n"
    "10.0 0.0 0.0\n"
    "0.0 10.0 0.0\n"
    "0.0 0.0 10.0\n"
    "ATOMIC_POSITIONS bohr\n"
    "Si 0.0 0.0 0.0\n"
    "C 1.8897 1.8897 1.8897\n"
    "Si 3.7 3.7 3.7\n"
    "K_POINTS gamma\n";
// Built from the strings above, which must stay defined before it: objects in one source file are
// initialised in the order of their definitions.
const std::string FLAGGED = HEAD + FLAGGED_CONTROL + REST;
const std::string CLEANED = HEAD + CLEANED_CONTROL + REST;

// The result the fake gives: a record of the data layout.
const std::string GIVEN =
    "3 0 -20.5\n"
    "10.0 0.0 0.0\n"
    "0.0 10.0 0.0\n"
    "0.0 0.0 10.0\n"
    "Si 0.0 0.0 0.0 -6.8 0.1 0.2 0.3 0.0 0.0 0.0 0.0 0.0\n"
    "C 1.8897 1.8897 1.8897 -6.8 -0.1 1.25e-3 -0.3 0.0 0.0 0.0 0.0 0.0\n"
    "Si 3.7 3.7 3.7 -6.8 0.0 -0.2012345678901234 0.0 0.0 0.0 0.0 0.0 0.0\n";

// One call of the fake as its log shows it.
struct FakeCall
{
    int call = -1;
    int rank = -1;
    // Lets the signal test ask the system whether this process still exists.
    long pid = -1;
    std::vector<std::string> args;
    // What the fake read as its input, from the file or from standard input, with its line ends
    // kept.
    std::string input;
};

// Cuts the log into calls, in the order in which they were logged. A call is a line with call,
// rank and pid, a line of arguments, the input as read, and the closing marker.
std::vector<FakeCall> fakeCalls(const std::string& log = "fake.log")
{
    std::vector<FakeCall> calls;
    // No log means that the fake was not started. The refusal test relies on getting an empty list
    // here, not a failure.
    if (!fileExists(log))
    {
        return calls;
    }
    const std::string text = readFile(log);
    const std::string END = "end of input\n";
    for (size_t at = 0; at < text.size();)
    {
        FakeCall c;
        const size_t first = text.find('\n', at);
        const size_t second = text.find('\n', first + 1);
        const size_t end = text.find(END, second + 1);
        // A failed find gives npos, and npos + 1 wraps to 0, so a later search may return a
        // meaningless position. All three are tested here before any serves as an offset.
        if (first == std::string::npos || second == std::string::npos || end == std::string::npos ||
            sscanf(text.c_str() + at, "call %d rank %d pid %ld", &c.call, &c.rank, &c.pid) != 3)
        {
            ADD_FAILURE() << "malformed log:\n" << text;
            break;
        }
        // Skips the five characters that open the argument line. With line ends at 20 and 40 the
        // line fills 21 to 39, and substr(26, 14) takes 26 to 39.
        c.args = splitWords(text.substr(first + 1 + 5, second - first - 1 - 5));
        // The marker is searched from second + 1, so an empty input puts it right there and gives
        // an empty string, as for rank 1 with redirected input.
        c.input = text.substr(second + 1, end - second - 1);
        calls.push_back(c);
        at = end + END.size();
    }
    return calls;
}

// Uses EXPECT because ASSERT needs a function that returns void. On a failed read the test goes on
// with a default block instead of indexing an empty list.
KirunBlock onlyBlock(const std::string& path)
{
    std::vector<KirunBlock> blocks;
    std::string error;
    EXPECT_TRUE(readKirunBlocks(path, &blocks, &error)) << error;
    EXPECT_EQ(blocks.size(), 1u) << path;
    return blocks.empty() ? KirunBlock() : blocks[0];
}

// The layer's record holds the given result, as a block with flag 0 and
// Etot/N in the atomic-energy column.
void expectGivenRecord(const std::string& path)
{
    // The expected text goes through the same reader as the record, so both sides are parsed alike
    // and can be compared exactly.
    writeFile("expected.kirun", GIVEN);
    const KirunBlock given = onlyBlock("expected.kirun");
    const KirunBlock b = onlyBlock(path);
    EXPECT_EQ(b.flag, 0);
    EXPECT_EQ(b.result.energy, given.result.energy);
    EXPECT_EQ(b.result.labels, given.result.labels);
    EXPECT_EQ(b.result.positions, given.result.positions);
    EXPECT_EQ(b.result.forces, given.result.forces);
    for (int k = 0; k < 3; ++k)
    {
        for (int l = 0; l < 3; ++l)
        {
            EXPECT_EQ(b.result.cell[k][l], given.result.cell[k][l]);
        }
    }
    // GIVEN has -6.8 in this column, while -20.5 / 3 is about -6.8333, so a layer that merely
    // copied the column would fail here.
    EXPECT_EQ(b.atomEnergies, std::vector<double>(3, -20.5 / 3));
    // Five trailing columns for each of the three atoms make 15 values.
    EXPECT_EQ(b.extras, std::vector<double>(15, 0.0));
}

// Files of the working directory whose names begin with the text.
std::vector<std::string> filesStartingWith(const std::string& head)
{
    std::vector<std::string> names;
    DIR* dir = opendir(".");
    while (const dirent* e = readdir(dir))
    {
        // A name shorter than the text compares unequal, so the entries "." and ".." drop out by
        // themselves.
        if (std::string(e->d_name).compare(0, head.size(), head) == 0)
        {
            names.push_back(e->d_name);
        }
    }
    closedir(dir);
    return names;
}

// The environment of a run: the fake behind the layer, logging, with the
// given result; the layer's temporary input in the working directory.
std::string fakeEnvironment(const std::string& extra, const std::string& program = FAKE)
{
    // The extra text is not quoted, so it can hold several assignments, such as "FAKE_PW_SCF=no
    // FAKE_PW_STATUS=0". The closing space lets the caller append the command.
    return "env KIRUN_PW_PROGRAM=" + quote(program) +
           " FAKE_PW_LOG=fake.log FAKE_PW_RECORD=given.kirun TMPDIR=. " + extra + " ";
}

RunResult runLayer(const std::string& extra, const std::string& args,
                   const std::string& program = FAKE)
{
    writeFile("given.kirun", GIVEN);
    // The arguments go to the shell unquoted, so that "< PW.inp" works as a redirection. A hanging
    // run gets TERM after 60 seconds and KILL 5 seconds later.
    return run(fakeEnvironment(extra, program) + "timeout -k 5 60 " + quote(LAYER) + " " + args);
}

TEST(PwLayerTest, GivesPwxTheCleanedInputWithItsArgumentsAndWritesTheRecord)
{
    const struct
    {
        const char* args;
        const char* expected;  // the arguments pw.x gets, FILE for the cleaned copy
    } cases[] = {
        {"-in PW.inp", "-in FILE"},
        {"-i PW.inp", "-i FILE"},
        {"-inp PW.inp", "-inp FILE"},
        {"-input PW.inp", "-input FILE"},
        {"-nk 1 -in PW.inp -ndiag 1", "-nk 1 -in FILE -ndiag 1"},
        {"< PW.inp", ""},
        {"-nk 2 < PW.inp", "-nk 2"},
    };
    for (const auto& c : cases)
    {
        ScopedTempDir dir;
        writeFile("PW.inp", FLAGGED);
        RunResult r = runLayer("", c.args);
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, "") << c.args;
        EXPECT_NE(r.out.find("!    total energy              =      -20.50000000 Ry"), std::string::npos)
            << r.out;
        expectGivenRecord("pwscf.kirun");

        const std::vector<FakeCall> calls = fakeCalls();
        ASSERT_EQ(calls.size(), 1u) << c.args;
        EXPECT_EQ(calls[0].rank, 0);
        EXPECT_EQ(calls[0].input, CLEANED) << c.args;
        std::vector<std::string> expected = splitWords(c.expected);
        // Must stop the test on a mismatch, because the loop below indexes both lists by the same
        // i.
        ASSERT_EQ(calls[0].args.size(), expected.size()) << c.args;
        for (size_t i = 0; i < expected.size(); ++i)
        {
            if (expected[i] == "FILE")
            {
                // The prefix has 17 characters, and its "./" comes from TMPDIR=. in the
                // environment. The rest of the name is left open.
                EXPECT_EQ(calls[0].args[i].compare(0, 17, "./kirun-pw-input."), 0) << calls[0].args[i];
            }
            else
            {
                EXPECT_EQ(calls[0].args[i], expected[i]) << c.args;
            }
        }
        EXPECT_TRUE(filesStartingWith("kirun-pw-input.").empty()) << c.args;
        // The final dot matters: it finds leftovers named after the record but not pwscf.kirun
        // itself, which must be there.
        EXPECT_TRUE(filesStartingWith("pwscf.kirun.").empty()) << c.args;
    }
}

TEST(PwLayerTest, AnUnflaggedInputGivesNoRecordAndRemovesAStaleOne)
{
    const struct
    {
        std::string input;
        std::string seen;  // the input pw.x gets
    } cases[] = {
        {HEAD + CLEANED_CONTROL + REST, HEAD + CLEANED_CONTROL + REST},
        {HEAD + " tkirun=.false., calculation='scf', tprnfor=.true.\n" + REST, CLEANED},
    };
    for (const auto& c : cases)
    {
        ScopedTempDir dir;
        writeFile("PW.inp", c.input);
        // A record from before, which would pass for the result of this run if the layer left it
        // in place.
        writeFile("pwscf.kirun", GIVEN);
        RunResult r = runLayer("", "-in PW.inp");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fileExists("pwscf.kirun"));
        const std::vector<FakeCall> calls = fakeCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].input, c.seen);
    }
}

TEST(PwLayerTest, AFailedRunLeavesNoRecordAndSaysWhy)
{
    const struct
    {
        const char* fake;
        // A failing pw.x hands its own status on, with 128 + 11 = 139 for a segmentation fault.
        // When pw.x ends with 0 but its XML file is unusable, the layer gives 1.
        int status;
        const char* message;
    } cases[] = {
        {"FAKE_PW_XML=truncated", 1,
         "[STOP] no record written to pwscf.kirun: ./pwscf.xml: not a complete XML file"},
        {"FAKE_PW_XML=missing", 1, "[STOP] no record written to pwscf.kirun: cannot open file: ./pwscf.xml"},
        {"FAKE_PW_XML=nan", 1, "./pwscf.xml: not a finite number: nan"},
        {"FAKE_PW_SCF=no", 2, "[STOP] pw.x ended with status 2: no record written to pwscf.kirun"},
        {"FAKE_PW_SCF=no FAKE_PW_STATUS=0", 1, "./pwscf.xml: the SCF did not converge"},
        {"FAKE_PW_STATUS=3", 3, "[STOP] pw.x ended with status 3"},
        {"FAKE_PW_CRASH=signal", 128 + SIGSEGV, "[STOP] pw.x ended with status 139"},
        {"FAKE_PW_CRASH=error", 1, "[STOP] pw.x ended with status 1"},
    };
    for (const auto& c : cases)
    {
        ScopedTempDir dir;
        writeFile("PW.inp", FLAGGED);
        // A record and a complete XML file of an earlier run must not count.
        writeFile("given.kirun", GIVEN);
        // Calls the fake directly and without FAKE_PW_LOG, so this run leaves no entry and the
        // count of one call below belongs to the layer's run.
        RunResult earlier = run("env FAKE_PW_RECORD=given.kirun " + quote(FAKE) + " -in PW.inp");
        ASSERT_EQ(earlier.status, 0);
        // Without these two checks the test could pass with no stale files present, and would then
        // prove nothing about them.
        ASSERT_TRUE(fileExists("pwscf.xml"));
        ASSERT_TRUE(fileExists("pwscf.kirun"));

        RunResult r = runLayer(c.fake, "-in PW.inp");
        EXPECT_EQ(r.status, c.status) << c.fake << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.fake << "\n" << r.err;
        EXPECT_FALSE(fileExists("pwscf.kirun")) << c.fake;
        EXPECT_TRUE(filesStartingWith("kirun-pw-input.").empty()) << c.fake;
        EXPECT_EQ(fakeCalls().size(), 1u) << c.fake;
    }
}

TEST(PwLayerTest, ReadsTheXmlFileWherePwxWritesIt)
{
    const struct
    {
        const char* control;
        const char* environment;
        const char* xml;
        // Follows the prefix but not outdir: the record stays in the working directory. The third
        // case also shows outdir taking precedence over ESPRESSO_TMPDIR.
        const char* record;
    } cases[] = {
        {" outdir='./tmp'\n", "", "./tmp/pwscf.xml", "pwscf.kirun"},
        {"", "ESPRESSO_TMPDIR=scratch", "scratch/pwscf.xml", "pwscf.kirun"},
        {" prefix='si3', outdir=\"out/\"\n", "ESPRESSO_TMPDIR=scratch", "out/si3.xml", "si3.kirun"},
    };
    for (const auto& c : cases)
    {
        ScopedTempDir dir;
        writeFile("PW.inp", HEAD + c.control + FLAGGED_CONTROL + REST);
        RunResult r = runLayer(c.environment, "-in PW.inp");
        ASSERT_EQ(r.status, 0) << c.control << r.err;
        EXPECT_TRUE(fileExists(c.xml)) << c.xml;
        expectGivenRecord(c.record);
    }
}

// pw.x writes no XML file with disk_io = 'none'.
TEST(PwLayerTest, RunsAFlaggedInputWithDiskIoNoneAndRemovesTheFilesWrittenForTheRecord)
{
    const std::string noDisk = HEAD + " disk_io='none'\n" + FLAGGED_CONTROL + REST;
    {
        ScopedTempDir dir;
        writeFile("PW.inp", noDisk);
        RunResult r = runLayer("", "-in PW.inp");
        ASSERT_EQ(r.status, 0) << r.err;
        expectGivenRecord("pwscf.kirun");
        ASSERT_EQ(fakeCalls().size(), 1u);
        // The disk_io line is gone as well as the flag, since the layer needs the XML file to make
        // the record.
        EXPECT_EQ(fakeCalls()[0].input, CLEANED);
        EXPECT_FALSE(fileExists("pwscf.xml"));
        EXPECT_FALSE(fileExists("pwscf.save"));
    }
    {
        // A data directory that was there before stays.
        ScopedTempDir dir;
        writeFile("PW.inp", noDisk);
        // The directory exists before the run, so the clean-up must tell it from one that the run
        // made.
        ASSERT_EQ(mkdir("pwscf.save", 0777), 0);
        writeFile("pwscf.save/mine", "kept");
        RunResult r = runLayer("", "-in PW.inp");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile("pwscf.save/mine"), "kept");
        EXPECT_FALSE(fileExists("pwscf.xml"));
    }
    {
        // Without the flag the setting stays, and so pw.x writes nothing.
        ScopedTempDir dir;
        const std::string unflagged = HEAD + " disk_io='none'\n" + CLEANED_CONTROL + REST;
        writeFile("PW.inp", unflagged);
        RunResult r = runLayer("", "-in PW.inp");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(fakeCalls().size(), 1u);
        EXPECT_EQ(fakeCalls()[0].input, unflagged);
        EXPECT_FALSE(fileExists("pwscf.xml"));
    }
}

TEST(PwLayerTest, EveryLaunchedRankRunsPwxOnACleanedCopy)
{
    // Two ranks must start even where the machine offers a single slot, hence --oversubscribe.
    const std::string launcher = std::string(MPIRUN_BIN) + " --oversubscribe -n 2 " + quote(LAYER);
    for (const char* args : {"-in PW.inp", "< PW.inp"})
    {
        ScopedTempDir dir;
        writeFile("PW.inp", FLAGGED);
        writeFile("given.kirun", GIVEN);
        RunResult r = run(fakeEnvironment("") + "timeout -k 5 60 " + launcher + " " + args);
        ASSERT_EQ(r.status, 0) << args << r.out << r.err;
        expectGivenRecord("pwscf.kirun");

        std::vector<FakeCall> calls = fakeCalls();
        ASSERT_EQ(calls.size(), 2u) << args;
        // The ranks run side by side and may log in either order, so they are sorted before the
        // checks.
        if (calls[0].rank == 1)
        {
            std::swap(calls[0], calls[1]);
        }
        EXPECT_EQ(calls[0].rank, 0);
        EXPECT_EQ(calls[1].rank, 1);
        EXPECT_EQ(calls[0].input, CLEANED);
        // The second character tells the cases apart: 'i' in "-in PW.inp", a space in "< PW.inp".
        if (args[1] == 'i')
        {
            // Each rank reads the file and hands pw.x a copy of its own.
            EXPECT_EQ(calls[1].input, CLEANED);
            ASSERT_EQ(calls[0].args.size(), 2u);
            ASSERT_EQ(calls[1].args.size(), 2u);
            // With separate names, one rank deleting its copy cannot take away the other's input.
            EXPECT_NE(calls[0].args[1], calls[1].args[1]);
        }
        else
        {
            // Standard input reaches rank 0 alone.
            EXPECT_EQ(calls[1].input, "");
            EXPECT_TRUE(calls[1].args.empty());
        }
        EXPECT_TRUE(filesStartingWith("kirun-pw-input.").empty()) << args;
    }
}

TEST(PwLayerTest, RefusesBeforeRunningPwx)
{
    const std::string badFlag = HEAD + " tkirun = yes\n" + REST;
    std::string tooManyAtoms = FLAGGED;
    // Replacing zero characters inserts the line before K_POINTS, giving four positions while nat
    // remains 3.
    tooManyAtoms.replace(tooManyAtoms.find("K_POINTS"), 0, "C 5.0 5.0 5.0\n");
    const struct
    {
        std::string input;
        std::string args;
        // Becomes KIRUN_PW_PROGRAM. Naming the layer itself would make it start itself again, so
        // that case must be refused.
        std::string program;
        int status;
        std::string message;
    } cases[] = {
        {badFlag, "-in PW.inp", FAKE, 1, "[STOP] tkirun must be set to .true. or .false.: tkirun = yes\n"},
        {tooManyAtoms, "-in PW.inp", FAKE, 1,
         "[STOP] ATOMIC_POSITIONS holds 4 atoms but nat is 3: pw.x would leave out the rest\n"},
        {FLAGGED, "-in none.inp", FAKE, 1, "[STOP] cannot open file: none.inp\n"},
        {FLAGGED, "-nk 2 -in", FAKE, 1, "[STOP] -in needs the name of the input file\n"},
        {FLAGGED, "-in PW.inp", LAYER, 1,
         "[STOP] KIRUN_PW_PROGRAM names this layer, not Quantum ESPRESSO's pw.x: " + LAYER + "\n"},
        {FLAGGED, "-in PW.inp", "/no/such/pw.x", 127,
         "[STOP] cannot run /no/such/pw.x: No such file or directory\n"},
    };
    for (const auto& c : cases)
    {
        ScopedTempDir dir;
        writeFile("PW.inp", c.input);
        RunResult r = runLayer("", c.args, c.program);
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(fakeCalls().empty()) << c.message;
    }
}

// A launcher or a batch system that ends the job ends pw.x with the layer.
TEST(PwLayerTest, PassesSignalsOnToPwx)
{
    ScopedTempDir dir;
    writeFile("PW.inp", FLAGGED);
    writeFile("given.kirun", GIVEN);
    // No timeout here: env replaces itself with the layer, so $! is the layer's pid and TERM hits
    // it directly. The loop waits up to 100 times 0.1 s for the log to fill, so that the signal
    // comes once the fake runs, and the 20 s sleep keeps the fake alive until then.
    RunResult r = run(fakeEnvironment("FAKE_PW_SLEEP=20") + quote(LAYER) +
                      " -in PW.inp > PW.out 2>&1 & pid=$!\n"
                      "for i in $(seq 100); do [ -s fake.log ] && break; sleep 0.1; done\n"
                      "kill -TERM $pid; wait $pid; echo $?");
    EXPECT_EQ(r.out, std::to_string(128 + SIGTERM) + "\n") << r.err;
    const std::vector<FakeCall> calls = fakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    // Signal 0 delivers nothing and just tests whether the process exists. ESRCH in errno, read
    // right after, means that it is gone.
    EXPECT_EQ(kill((pid_t) calls[0].pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(fileExists("pwscf.kirun"));
}

// The fake stands for pw.x with its layer too, and follows a plan of calls,
// as its header says.
TEST(FakePwTest, WritesRecordsItselfAndFollowsAPlan)
{
    ScopedTempDir dir;
    writeFile("PW.inp", FLAGGED);
    writeFile("given.kirun", GIVEN);
    // Comment and blank lines do not count as calls, so the plan covers three: two energies, then
    // a failed SCF.
    writeFile("plan", "# one line per call\nenergy=-1.5\n\nenergy=-2.5 status=0\nscf=no\n");
    const std::string fake = "env PATH=" + quote(FAKES_BIN_DIR) + ":$PATH FAKE_PW_RECORD=given.kirun "
                             "FAKE_PW_PLAN=plan pw.x -in PW.inp";
    const double energies[] = {-1.5, -2.5};
    for (double energy : energies)
    {
        RunResult r = run(fake);
        ASSERT_EQ(r.status, 0) << r.err;
        const KirunBlock b = onlyBlock("pwscf.kirun");
        EXPECT_EQ(b.result.energy, energy);
        EXPECT_EQ(b.atomEnergies, std::vector<double>(3, energy / 3));
        // The forces are those of GIVEN at eight decimals, so -0.2012345678901234 prints as
        // -0.20123457. The types follow ATOMIC_SPECIES: Si is 1, C is 2.
        EXPECT_NE(r.out.find("\n     Forces acting on atoms (cartesian axes, Ry/au):\n\n"
                             "     atom    1 type  1   force =     0.10000000    0.20000000    0.30000000\n"
                             "     atom    2 type  2   force =    -0.10000000    0.00125000   -0.30000000\n"
                             "     atom    3 type  1   force =     0.00000000   -0.20123457    0.00000000\n"),
                  std::string::npos)
            << r.out;
    }
    // Call 4 lies beyond the plan and repeats its last line. Call 3 must also remove the record
    // that call 2 wrote.
    for (int call = 3; call <= 4; ++call)
    {
        RunResult r = run(fake);
        EXPECT_EQ(r.status, 2) << call;
        EXPECT_EQ(r.out.find("!    total energy"), std::string::npos);
        EXPECT_FALSE(fileExists("pwscf.kirun")) << call;
    }
    // The count is kept in a file because each call is a new process. Two good and two failed
    // calls make 4.
    EXPECT_EQ(readFile("plan.count"), "4\n");

    // The fake ends with status 0 although its record cannot be read, so a caller cannot go by the
    // status alone.
    RunResult truncated = run("env FAKE_PW_KIRUN=truncated " + quote(FAKE) + " -in PW.inp");
    ASSERT_EQ(truncated.status, 0);
    std::vector<KirunBlock> blocks;
    std::string error;
    EXPECT_FALSE(readKirunBlocks("pwscf.kirun", &blocks, &error));
}

}
