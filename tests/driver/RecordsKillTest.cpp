// Crash safety of a run's records: the writes of whole runs in the loop's
// order (movra_records), killed at every file operation, resumed, killed
// again and resumed to the end, leave every file of the working directory
// and of the work tree byte-identical to an uninterrupted run. Around it:
// what a resume keeps, refuses and leaves alone.
#include <gtest/gtest.h>

#include "DriverCommon.h"
#include "DriverTestUtil.h"
#include "RecordsTestUtil.h"

#include <map>
#include <string>

using namespace testutil;
using namespace drivertest;

namespace
{

// What a user had in kirun.train before the run.
const std::string EARLIER_DATA = "an earlier record of the user\n";

struct Scenario
{
    const char* name;
    int initialTrain;
    int acceptedOnly;
    const char* nphMethod;
    int dftSteps;
    int trainSteps;
};

// Every kind of piece: the initial calculation, MD steps, training with and
// without a table row, accepted, rejected and unconverged steps, a-priori
// trajectories; records appended of every step or of the accepted ones.
const Scenario ALL_STEPS = {"all-steps", 2, 0, "none", 3, 2};
const Scenario ACCEPTED_APRIORI = {"accepted-apriori", 1, 1, "apriori", 2, 2};

std::string settings(const Scenario& s)
{
    return driver_format("restart        1\n"
                         "initialTrain   %d\n"
                         "refreshTrain   0\n"
                         "acceptedOnly   %d\n"
                         "nnpSteps       4\n"
                         "nnpStepsAuto   1\n"
                         "dftSteps       %d\n"
                         "trainSteps     %d\n"
                         "timeStep       0.5\n"
                         "temperature    300.0\n"
                         "nphMethod      %s\n",
                         s.initialTrain, s.acceptedOnly, s.dftSteps, s.trainSteps, s.nphMethod);
}

// A working directory ready for a fresh run.
void prepare(const std::string& dir, const Scenario& s)
{
    makeDirectory(dir);
    writeFile(dir + "/espresso.in", RECORDS_INPUT);
    writeFile(dir + "/movra.prop", settings(s));
    writeFile(dir + "/kirun.train", EARLIER_DATA);
    const RunResult r = run("cd " + quote(dir) + " && " + MOVRA_RECORDS_BIN + " prepare");
    ASSERT_EQ(r.status, 0) << r.out;
}

// A run of the harness; killAt > 0 kills it at that file operation.
RunResult runIn(const std::string& dir, long killAt, const std::string& args = "run",
                const std::string& countFile = "")
{
    // The shim is preloaded into the harness alone, not into timeout.
    std::string env = "env LD_PRELOAD=" + quote(KILL_SHIM_LIB);
    if (killAt > 0)
    {
        env += " KILL_AT=" + std::to_string(killAt);
    }
    if (!countFile.empty())
    {
        env += " KILL_COUNT_FILE=" + quote(countFile);
    }
    return run("cd " + quote(dir) + " && timeout -k 5 60 " + env + " " + MOVRA_RECORDS_BIN + " " + args +
               "; exit $?");
}

// Every file below dir (path, contents), the settings and scripts included.
std::map<std::string, std::string> snapshot(const std::string& dir, const std::string& below = "")
{
    std::map<std::string, std::string> files;
    for (const std::string& name : listDirectory(dir + "/" + below))
    {
        const std::string path = below.empty() ? name : below + "/" + name;
        if (isDirectory(dir + "/" + path))
        {
            files[path + "/"] = "";
            const std::map<std::string, std::string> inner = snapshot(dir, path);
            files.insert(inner.begin(), inner.end());
        }
        else
        {
            files[path] = readFile(dir + "/" + path);
        }
    }
    return files;
}

// The names on which two snapshots differ.
std::string differences(const std::map<std::string, std::string>& expected,
                        const std::map<std::string, std::string>& actual)
{
    std::string text;
    for (const auto& file : expected)
    {
        const auto found = actual.find(file.first);
        if (found == actual.end())
        {
            text += " missing:" + file.first;
        }
        else if (found->second != file.second)
        {
            text += " differs:" + file.first;
        }
    }
    for (const auto& file : actual)
    {
        if (expected.find(file.first) == expected.end())
        {
            text += " extra:" + file.first;
        }
    }
    return text;
}

struct Reference
{
    std::map<std::string, std::string> files;
    long numPoints = 0;
};

Reference uninterrupted(const std::string& dir, const Scenario& s)
{
    Reference ref;
    prepare(dir, s);
    const std::string countFile = currentDirectory() + "/" + dir + ".count";
    const RunResult r = runIn(dir, 0, "run", countFile);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("  All periods have been done."), std::string::npos);
    ref.numPoints = std::stol(readFile(countFile));
    ref.files = snapshot(dir);
    return ref;
}

void killTable(const Scenario& s)
{
    ScopedTempDir tmp;
    const Reference ref = uninterrupted("ref", s);
    ASSERT_GT(ref.numPoints, 100);
    // The run's own outcome: nothing of the user's earlier data lost, no
    // mark or temporary left.
    ASSERT_EQ(ref.files.at("kirun.train").compare(0, EARLIER_DATA.size(), EARLIER_DATA), 0);
    ASSERT_EQ(ref.files.count("movra.journal"), 0u);

    for (long k = 1; k <= ref.numPoints; ++k)
    {
        const std::string dir = "kill." + std::to_string(k);
        prepare(dir, s);
        const RunResult first = runIn(dir, k);
        ASSERT_EQ(first.status, 137) << "not killed at point " << k << ": " << first.out;
        // Killed again at the same count of operations of the resumed run,
        // which lands elsewhere (also in the recovery), then to the end.
        const RunResult second = runIn(dir, k);
        ASSERT_TRUE(second.status == 137 || second.status == 0) << "point " << k << ": " << second.out;
        const RunResult last = runIn(dir, 0);
        ASSERT_EQ(last.status, 0) << "point " << k << ": " << last.out;
        ASSERT_EQ(differences(ref.files, snapshot(dir)), "") << "killed at point " << k;
        run("rm -rf " + quote(dir));
    }
}

// The line of the restart file with the committed length of kirun.train.
std::string lengthLine(const std::string& restart)
{
    for (const std::string& line : splitLines(restart))
    {
        if (line.compare(0, 19, "length kirun.train ") == 0)
        {
            return line;
        }
    }
    return "";
}

std::string edit(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The run stopped after some commits, as after a stop request.
std::string stoppedAfter(const Scenario& s, int commits)
{
    const std::string dir = "stopped";
    prepare(dir, s);
    const RunResult r = runIn(dir, 0, "run " + std::to_string(commits));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("  Exited by user."), std::string::npos);
    return dir;
}

}

TEST(RecordsKill, EveryPointOfAWholeRunResumesToTheSameFiles)
{
    killTable(ALL_STEPS);
}

TEST(RecordsKill, EveryPointWithAcceptedRecordsAndAprioriTrajectories)
{
    killTable(ACCEPTED_APRIORI);
}

TEST(RecordsResume, StoppedAndResumedAtEveryCommitGivesTheSameFiles)
{
    ScopedTempDir tmp;
    const Reference ref = uninterrupted("ref", ALL_STEPS);
    prepare("stepwise", ALL_STEPS);
    int runs = 0;
    while (true)
    {
        const RunResult r = runIn("stepwise", 0, "run 1");
        ASSERT_EQ(r.status, 0) << r.out;
        ++runs;
        if (r.out.find("  All periods have been done.") != std::string::npos)
        {
            break;
        }
        ASSERT_LT(runs, 40);
    }
    EXPECT_EQ(runs, 12);  // 1 + 2 + 1 commits of period 0, 3 + 1 of each period
    EXPECT_EQ(differences(ref.files, snapshot("stepwise")), "");
}

TEST(RecordsResume, RecordsAppendedBetweenRunsAreKept)
{
    ScopedTempDir tmp;
    const Reference ref = uninterrupted("ref", ALL_STEPS);
    const std::string dir = stoppedAfter(ALL_STEPS, 6);
    const std::string before = readFile(dir + "/kirun.train");
    const std::string appended = "a record appended by dft_run.sh\n";
    writeFile(dir + "/kirun.train", before + appended);

    ASSERT_EQ(runIn(dir, 0).status, 0);
    std::map<std::string, std::string> expected = ref.files;
    const std::string& all = ref.files.at("kirun.train");
    expected["kirun.train"] = before + appended + all.substr(before.size());
    std::map<std::string, std::string> actual = snapshot(dir);
    const std::string line = lengthLine(actual["movra.restart"]);
    EXPECT_EQ(line, "length kirun.train " + std::to_string(expected["kirun.train"].size()));
    expected["movra.restart"] = edit(ref.files.at("movra.restart"), lengthLine(ref.files.at("movra.restart")), line);
    // The training runs saw the longer data.
    for (const char* name : {"kirun.data", "movra_dat/period.1/train/kirun.data", "movra_dat/period.2/train/kirun.data"})
    {
        EXPECT_NE(actual[name], ref.files.at(name)) << name;
        actual[name] = ref.files.at(name);
    }
    EXPECT_EQ(differences(expected, actual), "");
}

TEST(RecordsResume, ARecordShorterThanCommittedStops)
{
    ScopedTempDir tmp;
    for (const char* name : {"kirun.train", "movra.xyz", "movra.fpmd", "movra.per_dft"})
    {
        const std::string dir = stoppedAfter(ALL_STEPS, 6);
        const std::string text = readFile(dir + "/" + name);
        writeFile(dir + "/" + name, text.substr(0, text.size() - 3));
        const RunResult r = runIn(dir, 0);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(lastLine(r.out), std::string("[STOP] the file is shorter than recorded in movra.restart: ") + name);
        run("rm -rf stopped");
    }
}

TEST(RecordsResume, ARestartFileWithoutLengthsIsReadAsItStands)
{
    ScopedTempDir tmp;
    const std::string dir = stoppedAfter(ALL_STEPS, 6);
    // The restart file as the format without lengths has it: its lines end
    // with the velocities.
    const std::vector<std::string> lines = splitLines(readFile(dir + "/movra.restart"));
    std::string plain;
    for (size_t i = 0; i < 6 + 2 * 3; ++i)
    {
        plain += lines[i] + "\n";
    }
    writeFile(dir + "/movra.restart", plain);
    // Records longer and shorter than the run left them are taken as they are.
    const std::string extra = "    9   extra row of another run\n";
    writeFile(dir + "/movra.per_dft", readFile(dir + "/movra.per_dft") + extra);
    const std::string xyz = readFile(dir + "/movra.xyz");
    writeFile(dir + "/movra.xyz", xyz.substr(0, xyz.size() - 10));

    const RunResult r = runIn(dir, 0);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(readFile(dir + "/movra.per_dft").find(extra), std::string::npos);
    EXPECT_EQ(readFile(dir + "/movra.xyz").compare(0, xyz.size() - 10, xyz, 0, xyz.size() - 10), 0);
}

TEST(RecordsResume, AFileThatCannotBeWrittenStopsWithTheStepCutBack)
{
    ScopedTempDir tmp;
    const Reference ref = uninterrupted("ref", ALL_STEPS);
    // After the initial calculation, two MD steps, period 0's training and
    // steps 1 and 2 of period 1 comes step 3, accepted: its table row, its
    // record, a frame and the commit. A directory stands in the way of one of
    // them (of the temporary of the mark or of the restart file).
    struct Case
    {
        const char* obstacle;
        const char* message;
    };
    const Case cases[] = {
        {"movra.journal.tmp", "[STOP] cannot open the file: movra.journal"},
        {"movra.xyz", "[STOP] cannot open the file: movra.xyz"},
        {"movra.restart.tmp", "[STOP] cannot open the file: movra.restart"},
    };
    for (const Case& c : cases)
    {
        const std::string dir = stoppedAfter(ALL_STEPS, 6);
        const std::map<std::string, std::string> stopped = snapshot(dir);
        const std::string obstacle = dir + "/" + c.obstacle;
        run("mv " + quote(obstacle) + " " + quote(dir + "/saved") + " 2>/dev/null; mkdir -p " + quote(obstacle + "/x"));

        const RunResult r = runIn(dir, 0);
        EXPECT_EQ(r.status, 1) << c.obstacle;
        EXPECT_EQ(lastLine(r.out), c.message);
        // Whatever step 3 had written is gone, and so is its mark.
        for (const char* name : {"kirun.train", "movra.per_dft", "movra.fpmd", "movra.restart", "lammps.restart"})
        {
            EXPECT_EQ(readFile(dir + "/" + name), stopped.at(name)) << c.obstacle << ": " << name;
        }
        EXPECT_FALSE(fileExists(dir + "/movra.per_train"));
        EXPECT_FALSE(fileExists(dir + "/movra.journal")) << c.obstacle;

        // With the way clear the run goes on as if nothing had happened.
        run("rm -r " + quote(obstacle) + "; mv " + quote(dir + "/saved") + " " + quote(obstacle) + " 2>/dev/null");
        ASSERT_EQ(runIn(dir, 0).status, 0) << c.obstacle;
        EXPECT_EQ(differences(ref.files, snapshot(dir)), "") << c.obstacle;
        run("rm -rf stopped");
    }
}

TEST(RecordsResume, AFreshRunStartsOverAndKeepsEarlierTrainingData)
{
    ScopedTempDir tmp;
    const Reference ref = uninterrupted("ref", ALL_STEPS);
    // A run stopped in its middle, then started afresh (restart 0): the
    // records and the old restart file go, the training data stays and grows
    // by the new run's records. When that start is killed at one of its
    // first operations and then resumed, the outcome is the fresh run's or,
    // killed before it removed anything, the old run's, resumed to its end.
    const std::string resume = settings(ALL_STEPS);
    const std::string fresh = "restart 0\n" + resume.substr(resume.find('\n') + 1);
    for (long k = 0; k <= 40; ++k)
    {
        const std::string dir = stoppedAfter(ALL_STEPS, 7);
        const std::string earlier = readFile(dir + "/kirun.train");
        writeFile(dir + "/movra.prop", fresh);
        if (k > 0)
        {
            ASSERT_EQ(runIn(dir, k).status, 137) << k;
            writeFile(dir + "/movra.prop", resume);
        }
        ASSERT_EQ(runIn(dir, 0).status, 0) << k;

        std::map<std::string, std::string> actual = snapshot(dir);
        std::map<std::string, std::string> oldRun = ref.files;
        oldRun["movra.prop"] = actual["movra.prop"];
        if (differences(oldRun, actual).empty())
        {
            EXPECT_GT(k, 0);
            run("rm -rf stopped");
            continue;
        }
        std::map<std::string, std::string> expected = ref.files;
        expected["movra.prop"] = actual["movra.prop"];
        expected["kirun.train"] = earlier + ref.files.at("kirun.train").substr(EARLIER_DATA.size());
        // What the new run trained on and committed follows the longer data.
        EXPECT_EQ(std::stol(splitWords(lengthLine(actual["movra.restart"]))[2]), (long) expected["kirun.train"].size());
        for (const auto& file : ref.files)
        {
            if (file.first.find("kirun.data") != std::string::npos || file.first == "movra.restart")
            {
                actual[file.first] = file.second;
            }
        }
        EXPECT_EQ(differences(expected, actual), "") << "killed at point " << k;
        run("rm -rf stopped");
    }
}
