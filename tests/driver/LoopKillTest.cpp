// Crash safety of whole driver runs on instantaneous fakes: stop requests
// before every checkpoint, SIGKILLs of the driver's process group at random
// instants, kills from inside each outside program, and a kill at file
// operations of the driver. After each the run is resumed until it is done,
// and its records must equal those of the uninterrupted run (the velocities
// aside, which a resumed process draws anew).
//
// LOOP_KILLS (default 200) sets the number of random kills; LOOP_KILL_SEED
// repeats a sequence of instants; LOOP_KILL_STRIDE (default 7) takes every
// n-th file operation of the driver as a kill point (1: all of them).
#include <gtest/gtest.h>

#include "DriverTestUtil.h"
#include "LoopTestUtil.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

using namespace testutil;
using namespace looptest;

namespace
{

// Period 0 with MD, two periods that start with an a-priori trajectory, with
// accepted, rejected and unconverged steps, and training data of all steps;
// the other set-up runs at constant enthalpy with a fixed component and
// keeps the accepted steps only.
struct RunSetup
{
    const char* settings;
    Plan plan;
    bool fixedAtom;
};

const RunSetup APRIORI = {"initialTrain   2\nacceptedOnly   0\nnnpSteps       4\nnnpStepsAuto   1\ndftSteps       3\n"
                       "trainSteps     2\ntimeStep       0.500\nnphMethod      apriori\nnphBoxType     iso\n",
                       {2, {"ARU", "RAA"}, true, false},
                       false};
const RunSetup ENTHALPY = {"initialTrain   1\nacceptedOnly   1\nnnpSteps       4\ndftSteps       3\ntrainSteps     2\n"
                        "nphMethod      asNptMC\nnphBoxType     tri\n",
                        {1, {"AUR", "ARA"}, false, true},
                        true};

int envInt(const char* name, int fallback)
{
    const char* value = getenv(name);
    return value != nullptr && value[0] != '\0' ? std::atoi(value) : fallback;
}

// The inputs of a run in directory (made here), with edits to its plan.
// Changes the working directory for a moment: call it from one thread.
void prepare(const std::string& directory, const RunSetup& setup,
             const std::function<void(Workspace*)>& edit = std::function<void(Workspace*)>())
{
    const std::string previous = drivertest::currentDirectory();
    drivertest::makeDirectory(directory);
    if (chdir(directory.c_str()) != 0)
    {
        throw std::runtime_error("cannot chdir to " + directory);
    }
    Workspace workspace(false, setup.fixedAtom);
    workspace.settings(setup.settings);
    workspace.plan(setup.plan);
    if (edit)
    {
        edit(&workspace);
    }
    if (chdir(previous.c_str()) != 0)
    {
        throw std::runtime_error("cannot chdir back");
    }
}

bool finished(const std::string& console)
{
    return readFile(console).find("\n  All periods have been done.\n") != std::string::npos;
}

// Resumes the run in directory until it is done; "" or what went wrong.
std::string runToEnd(const std::string& directory, int maxRuns)
{
    for (int k = 0; k < maxRuns; ++k)
    {
        const std::string console = "console.end." + std::to_string(k);
        const GroupRun run = runGroup(directory, console, -1.0);
        if (run.status != 0 || !run.groupEmpty)
        {
            return "run " + std::to_string(k + 1) + " ended with status " + std::to_string(run.status) +
                   (run.groupEmpty ? "" : ", leaving processes") + ":\n" + readFile(directory + "/" + console);
        }
        if (finished(directory + "/" + console))
        {
            return "";
        }
    }
    return "not done after " + std::to_string(maxRuns) + " runs";
}

// The uninterrupted run of a set-up, and its time.
std::string referenceRun(const std::string& root, const RunSetup& setup, const std::string& name, double* seconds)
{
    const std::string directory = root + "/" + name;
    prepare(directory, setup);
    const GroupRun run = runGroup(directory, "console.txt", -1.0);
    EXPECT_EQ(run.status, 0) << readFile(directory + "/console.txt");
    EXPECT_TRUE(finished(directory + "/console.txt"));
    if (seconds != nullptr)
    {
        *seconds = run.seconds;
    }
    return directory;
}

// Runs work(k) for k = 0 .. count - 1 on four threads.
void onWorkers(size_t count, const std::function<void(size_t)>& work)
{
    std::atomic<size_t> next(0);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
    {
        workers.emplace_back([&]() {
            for (size_t k = next++; k < count; k = next++)
            {
                work(k);
            }
        });
    }
    for (std::thread& worker : workers)
    {
        worker.join();
    }
}

}

// movra --stop before every checkpoint (every script asks for a stop after
// its program): the run stops after each piece of work and resumes, 14 runs
// for the 13 checkpoints of the set-up, and ends as the uninterrupted run.
TEST(LoopCrash, StopBeforeEveryCheckpoint)
{
    ScopedTempDir tmp;
    const std::string reference = referenceRun(tmp.path(), APRIORI, "reference", nullptr);
    const std::string directory = tmp.path() + "/stopped";
    prepare(directory, APRIORI);

    int runs = 0;
    for (bool done = false; !done && runs < 30; ++runs)
    {
        const std::string console = directory + "/console." + std::to_string(runs);
        const GroupRun run = runGroup(directory, "console." + std::to_string(runs), -1.0, {"MOVRA_TEST_STOP=1"});
        ASSERT_EQ(run.status, 0) << readFile(console);
        done = finished(console);
        if (!done)
        {
            ASSERT_NE(readFile(console).find("\n  Exited by user.\n"), std::string::npos) << readFile(console);
        }
    }
    // The initial calculation, 2 MD steps, period 0's training, and per
    // period an a-priori trajectory, 3 steps and (but in the last) a
    // training: 1 + 2 + 1 + 5 + 4.
    EXPECT_EQ(runs, 14);
    EXPECT_EQ(differenceFrom(reference, directory), "");
}

// The whole process group killed from inside each program: before it runs,
// while it runs (the fakes sleep, the trainer after its networks) and after
// its outputs are complete; then resumed to the end.
TEST(LoopCrash, KillsFromInsideEachProgram)
{
    struct Case
    {
        const char* program;
        const char* key;
        const char* mode;
    };
    const Case cases[] = {
        {"pw", "period.0/dft.0", "before"},     {"pw", "period.0/dft.0", "during"},
        {"pw", "period.0/dft.0", "after"},      {"pw", "period.0/dft.2", "during"},
        {"pw", "period.0/dft.2", "after"},      {"pw", "period.1/dft.0", "during"},
        {"pw", "period.1/dft.0", "after"},      {"pw", "period.1/dft.1", "after"},
        {"pw", "period.1/dft.2", "before"},     {"pw", "period.1/dft.2", "during"},
        {"pw", "period.1/dft.3", "after"},      {"pw", "period.2/dft.3", "after"},
        {"lammps", "period.1/nnp.0", "during"}, {"lammps", "period.1/nnp.1", "before"},
        {"lammps", "period.1/nnp.1", "during"}, {"lammps", "period.1/nnp.1", "after"},
        {"lammps", "period.2/nnp.2", "after"},  {"train", "period.0/train", "before"},
        {"train", "period.0/train", "during"},  {"train", "period.0/train", "after"},
        {"train", "period.1/train", "during"},  {"train", "period.1/train", "after"},
        {"train", "period.2/train", "during"},  {"train", "period.2/train", "after"},
    };
    const size_t numCases = sizeof(cases) / sizeof(cases[0]);

    ScopedTempDir tmp;
    const std::string reference = referenceRun(tmp.path(), APRIORI, "reference", nullptr);
    std::vector<std::string> directories;
    for (size_t k = 0; k < numCases; ++k)
    {
        const Case& c = cases[k];
        directories.push_back(tmp.path() + "/case." + std::to_string(k));
        prepare(directories.back(), APRIORI, [&c](Workspace* w) {
            w->addWords(c.program, c.key, std::string("kill=") + c.mode);
        });
    }

    std::vector<std::string> failures(numCases);
    onWorkers(numCases, [&](size_t k) {
        const GroupRun run = runGroup(directories[k], "console.killed", -1.0);
        std::string& failure = failures[k];
        if (run.status != 128 + 9 || !run.groupEmpty)
        {
            failure = "the run was not killed from inside (status " + std::to_string(run.status) + ")";
            return;
        }
        failure = runToEnd(directories[k], 3);
        if (failure.empty())
        {
            failure = differenceFrom(reference, directories[k]);
        }
    });
    for (size_t k = 0; k < numCases; ++k)
    {
        EXPECT_EQ(failures[k], "") << cases[k].program << " " << cases[k].key << " kill=" << cases[k].mode;
    }
}

// SIGKILLs of the whole process group at random instants of the run, each
// followed by a resume; sequences of kills on both set-ups until the count
// is reached, every finished sequence compared with the uninterrupted run.
TEST(LoopCrash, RandomKillsOfTheProcessGroup)
{
    const int totalKills = envInt("LOOP_KILLS", 200);
    const unsigned seed = (unsigned) envInt("LOOP_KILL_SEED", (int) (std::random_device()() & 0x7fffffff));
    SCOPED_TRACE("LOOP_KILL_SEED=" + std::to_string(seed));

    ScopedTempDir tmp;
    const RunSetup* setups[2] = {&APRIORI, &ENTHALPY};
    std::string references[2];
    double seconds[2] = {0.0, 0.0};
    for (int k = 0; k < 2; ++k)
    {
        references[k] = referenceRun(tmp.path(), *setups[k], "reference." + std::to_string(k), &seconds[k]);
        prepare(tmp.path() + "/inputs." + std::to_string(k), *setups[k]);
    }

    std::atomic<int> kills(0);
    std::atomic<int> sequences(0);
    std::atomic<int> marked(0);  // kills that left the mark of a piece in progress
    std::mutex lock;
    std::vector<std::string> failures;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
    {
        workers.emplace_back([&, w]() {
            std::mt19937 random(seed + 7919u * (unsigned) w);
            while (kills.load() < totalKills)
            {
                const int n = sequences++;
                const int k = n % 2;
                const std::string directory = tmp.path() + "/sequence." + std::to_string(n);
                copyInputs(tmp.path() + "/inputs." + std::to_string(k), directory);
                std::uniform_real_distribution<double> instant(0.0, seconds[k]);

                std::string failure;
                for (int run = 0;; ++run)
                {
                    if (kills++ >= totalKills)
                    {
                        failure = runToEnd(directory, 2);
                        break;
                    }
                    const std::string console = "console." + std::to_string(run);
                    const GroupRun result = runGroup(directory, console, instant(random));
                    if (!result.groupEmpty)
                    {
                        failure = "processes of the group were left";
                        break;
                    }
                    if (fileExists(directory + "/movra.journal"))
                    {
                        ++marked;
                    }
                    if (!result.killed)
                    {
                        kills--;  // the run ended before its instant
                        if (result.status != 0 || !finished(directory + "/" + console))
                        {
                            failure = "status " + std::to_string(result.status) + ":\n" +
                                      readFile(directory + "/" + console);
                        }
                        break;
                    }
                }
                if (failure.empty())
                {
                    failure = differenceFrom(references[k], directory);
                }
                if (!failure.empty())
                {
                    std::lock_guard<std::mutex> guard(lock);
                    failures.push_back(directory + ": " + failure);
                    return;
                }
            }
        });
    }
    for (std::thread& worker : workers)
    {
        worker.join();
    }
    EXPECT_GE(kills.load(), totalKills);
    for (const std::string& failure : failures)
    {
        ADD_FAILURE() << failure;
    }
    printf("%d kills over %d sequences, %d within the driver's own writes; uninterrupted runs of %.3f s and %.3f s\n",
           totalKills, sequences.load(), marked.load(), seconds[0], seconds[1]);
}

// A kill at file operations of the driver (every LOOP_KILL_STRIDE-th of an
// uninterrupted run, counted by the kill shim): also inside its own writes,
// between an append and the commit, between the commit and the renames.
TEST(LoopCrash, KillAtFileOperations)
{
    const int stride = std::max(1, envInt("LOOP_KILL_STRIDE", 7));
    ScopedTempDir tmp;
    const std::string reference = referenceRun(tmp.path(), APRIORI, "reference", nullptr);

    // The number of operations of an uninterrupted run.
    const std::string counted = tmp.path() + "/counted";
    prepare(counted, APRIORI);
    const std::string shim = std::string("LD_PRELOAD=") + KILL_SHIM_LIB;
    const GroupRun count = runGroup(counted, "console.txt", -1.0, {shim, "KILL_COUNT_FILE=" + counted + "/count"});
    ASSERT_EQ(count.status, 0) << readFile(counted + "/console.txt");
    const int numPoints = std::atoi(readFile(counted + "/count").c_str());
    ASSERT_GT(numPoints, 100);
    ASSERT_EQ(differenceFrom(reference, counted), "");

    std::vector<int> points;
    for (int point = 1; point <= numPoints; point += stride)
    {
        points.push_back(point);
        prepare(tmp.path() + "/point." + std::to_string(point), APRIORI);
    }
    std::vector<std::string> failures(points.size());
    onWorkers(points.size(), [&](size_t k) {
        const std::string directory = tmp.path() + "/point." + std::to_string(points[k]);
        const GroupRun run = runGroup(directory, "console.killed", -1.0, {shim, "KILL_AT=" + std::to_string(points[k])});
        std::string& failure = failures[k];
        if (run.status != 128 + 9)
        {
            failure = "not killed (status " + std::to_string(run.status) + ")";
            return;
        }
        failure = runToEnd(directory, 2);
        if (failure.empty())
        {
            failure = differenceFrom(reference, directory);
        }
    });
    for (size_t k = 0; k < points.size(); ++k)
    {
        EXPECT_EQ(failures[k], "") << "kill at file operation " << points[k] << " of " << numPoints;
    }
    printf("%zu kill points of %d file operations\n", points.size(), numPoints);
}
