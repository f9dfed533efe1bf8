// The stored networks are read while a training stores them: users test a
// potential while it trains. A reader waits for a store in progress and
// reads the last whole pair; it never takes the writer's files away. And a
// training killed at any moment leaves a pair that the next run restores.
#include <gtest/gtest.h>

#include "CliUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace testutil;

namespace
{

// The first three configurations of the small SiC set.
std::string smallData()
{
    return firstLines(readFile(std::string(TEST_DATA_DIR) + "/sic-small.train"), 36);
}

// Adam with a store every epoch and targets out of reach: a run that only
// ends when it is killed.
const char* const SETTINGS =
    "symmFunc     chebyshev\n"
    "elemWeight   0\n"
    "numRadius    3\n"
    "numAngle     2\n"
    "rcutRadius   4.0\n"
    "rcutAngle    3.5\n"
    "models       1\n"
    "layers       2\n"
    "nodes        3\n"
    "lbfgs        0\n"
    "epochs       100000000\n"
    "epochsStore  1\n"
    "restart      1\n"
    "rmseEnergy   1.0e-12\n"
    "rmseForce    1.0e-12\n"
    "epochsOnlyE  1\n"
    "epochsApproxF 1\n";

// A training started in a session of its own, so that it can be killed
// with every rank the launcher started.
struct Training
{
    pid_t session = -1;

    Training(const std::string& program, int nprocs)
    {
        session = fork();
        if (session == 0)
        {
            setsid();
            const int out = open("train.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            const std::string n = std::to_string(nprocs);
            execl(MPIRUN_BIN, MPIRUN_BIN, "--oversubscribe", "-n", n.c_str(), program.c_str(), "--train",
                  (char*) nullptr);
            _exit(127);
        }
    }

    bool running() const
    {
        int status = 0;
        return waitpid(session, &status, WNOHANG) == 0;
    }

    // SIGKILL to every process of the session, the ranks included.
    void kill()
    {
        for (int pass = 0; pass < 20; ++pass)
        {
            bool found = false;
            DIR* dir = opendir("/proc");
            for (dirent* entry = dir != nullptr ? readdir(dir) : nullptr; entry != nullptr; entry = readdir(dir))
            {
                const pid_t pid = (pid_t) atoi(entry->d_name);
                if (pid > 0 && getsid(pid) == session)
                {
                    ::kill(pid, SIGKILL);
                    found = true;
                }
            }
            if (dir != nullptr)
            {
                closedir(dir);
            }
            int status = 0;
            waitpid(session, &status, WNOHANG);
            if (!found)
            {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    ~Training()
    {
        kill();
        int status = 0;
        waitpid(session, &status, 0);
    }
};

bool waitFor(const std::string& name, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!fileExists(name) && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fileExists(name);
}

// No file of a store in progress is left beside the pair.
void expectNoTemporaryFiles()
{
    for (const char* name : {"kirun.data.new", "kirun.data.tmp", "kirun.data_e.new", "kirun.data_q.new"})
    {
        EXPECT_FALSE(fileExists(name)) << name;
    }
}

}  // namespace

TEST(StoredReaders, TestsBesideAStoringTrainingNeverStopItAndKillsLeaveARestorablePair)
{
    std::mt19937 rng(36);
    for (int nprocs : {1, 3})
    {
        SCOPED_TRACE(std::to_string(nprocs) + " ranks");
        ScopedTempDir tmp;
        writeFile("kirun.prop", SETTINGS);
        writeFile("kirun.train", smallData());
        writeFile("kirun.test", smallData());

        // A loop of tests beside the training, each reading the pair while
        // it is stored over and over.
        {
            Training training(KIRUN_BIN, nprocs);
            ASSERT_TRUE(waitFor("kirun.data_e", 60)) << readFile("train.out");
            int tests = 0;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
            while (std::chrono::steady_clock::now() < end || tests < 4)
            {
                RunResult r = runPlain(KIRUN_BIN, "--test");
                ASSERT_EQ(r.status, 0) << r.out << r.err;
                EXPECT_NE(r.out.find("  * Restore the neural network from the file."), std::string::npos);
                ++tests;
            }
            EXPECT_TRUE(training.running()) << readFile("train.out");
            const std::string out = readFile("train.out");
            EXPECT_EQ(out.find("[STOP]"), std::string::npos) << out;
            EXPECT_NE(out.find("  * Store the neural network to the file."), std::string::npos);
        }

        // Kills at random moments, with a test beside the run: the next
        // training and the next test restore what the killed run left.
        for (int trial = 0; trial < 3; ++trial)
        {
            SCOPED_TRACE("kill " + std::to_string(trial));
            {
                Training training(KIRUN_BIN, nprocs);
                ASSERT_TRUE(waitFor("train.out", 10));
                const auto start = std::chrono::steady_clock::now();
                while (readFile("train.out").find("  * Store the neural network to the file.") == std::string::npos &&
                       std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                RunResult beside = runPlain(KIRUN_BIN, "--test");
                EXPECT_EQ(beside.status, 0) << beside.out << beside.err;
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
                training.kill();
            }
            RunResult r = runPlain(KIRUN_BIN, "--test");
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("  * Restore the neural network from the file."), std::string::npos);
            expectNoTemporaryFiles();
        }
    }
}
