// Training runs through the adapter on the real trainer (first on PATH),
// with the driver's kirun.sh and small cuts of the SiC data, and the
// adapter's reading of withCharge against the trainer's own.
#include <gtest/gtest.h>

#include "DriverTestUtil.h"
#include "Marlovan.h"
#include "MarlovanTestUtil.h"

#include <cstdlib>

using namespace testutil;
using namespace drivertest;

namespace
{

// The errors of the last epoch line ("  #.") of a report, read on their own.
bool lastEpochErrors(const std::string& report, double* energy, double* force)
{
    bool found = false;
    for (const std::string& line : splitLines(report))
    {
        if (line.compare(0, 4, "  #.") != 0)
        {
            continue;
        }
        const size_t e = line.find("RMSE(E):");
        const size_t f = line.find("RMSE(F):");
        if (e == std::string::npos || f == std::string::npos)
        {
            return false;
        }
        *energy = std::strtod(line.c_str() + e + 8, nullptr);
        *force = std::strtod(line.c_str() + f + 8, nullptr);
        found = true;
    }
    return found;
}

// The working directory of a driver run: the template kirun.sh, a small
// kirun.prop, and a training directory holding the data (which the loop
// puts there).
void prepareRun(int numGeometries)
{
    TemplateFiles::templateShellOfMarlovan("kirun.sh", false);
    writeFile("kirun.prop", smallKirunProp(5));
    makeDirectory("tdir");
    if (numGeometries > 0)
    {
        writeFile("tdir/kirun.train", sicCut(numGeometries));
    }
}

}

TEST(MarlovanRun, TrainsOnTheRealTrainer)
{
    ScopedTempDir tmp;
    const TrainerOnPath trainer;
    prepareRun(40);
    // Left by an earlier charge training: removed before the run.
    writeFile("tdir/kirun.q_out", "  #.     1  RMSE(Q): 1.000e-02\n");

    Marlovan marlovan("kirun.prop");
    std::string out;
    const bool result = calculateQuietly(&marlovan, "tdir", &out);
    ASSERT_TRUE(result) << out << readFile("tdir/kirun.e_out") << readFile("tdir/kirun.e_err");
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fileExists("movra.CRASH"));

    double energy = -1.0;
    double force = -1.0;
    const std::string report = readFile("tdir/kirun.e_out");
    ASSERT_TRUE(lastEpochErrors(report, &energy, &force)) << report;
    EXPECT_EQ(marlovan.getRmseEnergy(), energy);
    EXPECT_EQ(marlovan.getRmseForce(), force);
    EXPECT_GT(marlovan.getRmseEnergy(), 0.0);
    EXPECT_GT(marlovan.getRmseForce(), 0.0);
    EXPECT_EQ(marlovan.getRmseCharge(), -1.0);
    EXPECT_FALSE(marlovan.isWithCharge());
    EXPECT_TRUE(fileExists("tdir/ffield.kirun"));
    EXPECT_TRUE(fileExists("tdir/kirun.data"));
    EXPECT_FALSE(fileExists("tdir/kirun.behler"));
    EXPECT_FALSE(fileExists("tdir/ffield.reax"));
    EXPECT_FALSE(fileExists("tdir/kirun.mpi2gpu"));
    EXPECT_EQ(readFile("tdir/kirun.prop"), readFile("kirun.prop"));
}

TEST(MarlovanRun, TrainingWithoutDataFails)
{
    ScopedTempDir tmp;
    const TrainerOnPath trainer;
    prepareRun(0);

    Marlovan marlovan("kirun.prop");
    std::string out;
    const bool result = calculateQuietly(&marlovan, "tdir", &out);
    EXPECT_FALSE(result);
    EXPECT_EQ(out, "\nerror in executing the shell: tdir/kirun.sh\n\n");
    EXPECT_FALSE(fileExists("tdir/ffield.kirun"));

    // The trainer's stop in the kirun.e_out section of the crash report.
    const std::string crash = readFile("movra.CRASH");
    const size_t section = crash.find("[tdir/kirun.e_out]\n");
    const size_t next = crash.find("[tdir/kirun.e_err]\n");
    ASSERT_NE(section, std::string::npos) << crash;
    ASSERT_NE(next, std::string::npos) << crash;
    const std::string energyOut = crash.substr(section, next - section);
    EXPECT_NE(energyOut.find("\n[STOP] cannot open file: kirun.train\n"), std::string::npos) << energyOut;
    EXPECT_EQ(crash.find("[tdir/kirun.sh]\n#!/bin/sh\n"), 0u);
}

// The settings variants that the driver and the trainer must read alike:
// the trainer's report line "With Atomic Charge  = Yes|No", or its stop,
// against isWithCharge() or the driver's stop.
TEST(MarlovanRun, WithChargeAsTheTrainerReadsIt)
{
    struct Case
    {
        std::string before;  // lines before the settings
        std::string after;   // lines after them, following "endProperty"
        const char* expected;  // "Yes", "No" or the stop line
    };
    const char* const refused = "[STOP] incorrect 'withCharge'";
    const Case cases[] = {
        {"", "", "No"},
        {"withCharge 1\n", "", "Yes"},
        {"withCharge\t1\n", "", "Yes"},
        {"  WITHCHARGE   1  \t\n", "", "Yes"},
        {"withCharge 1\r\n", "", "Yes"},
        {"withCharge 1 and more\n", "", "Yes"},
        {"withCharge -1\n", "", "Yes"},
        {"withCharge 1\n", "withCharge 0\n", "Yes"},
        {"withCharge 0\n", "withCharge 1\n", "No"},
        {"withCharge 1\nwithCharge 0\n", "", "No"},
        {"withCharge 0\nwithCharge\t2\n", "", "Yes"},
        {"#withCharge 1\n", "", "No"},
        {"  # withCharge 1\n", "", "No"},
        {"!withCharge 1\n", "", "No"},
        {"\t!! withCharge 1\n", "", "No"},
        {"withCharge one\n", "", refused},
        {"withCharge\n", "", refused},
        {"withCharge 1.0\n", "", refused},
        {"withCharge 99999999999\n", "", refused},
    };

    ScopedTempDir tmp;
    const TrainerOnPath trainer;
    const std::string settings = smallKirunProp(1, false);
    const std::string data = sicCut(2);
    TemplateFiles::templateShellOfMarlovan("kirun.sh", false);
    const int numCases = (int) (sizeof(cases) / sizeof(cases[0]));
    for (int i = 0; i < numCases; ++i)
    {
        const std::string dir = "run" + std::to_string(i);
        makeDirectory(dir);
        writeFile(dir + "/kirun.prop", cases[i].before + settings +
                                           (cases[i].after.empty() ? "" : "endProperty\n" + cases[i].after));
        writeFile(dir + "/kirun.train", data);
    }
    // The trainers side by side: most of a short run is the start of MPI.
    run("for d in run*; do (cd $d && OMP_NUM_THREADS=1 timeout -k 5 60 kirun --train-energy >out 2>err; "
        "echo $? >status) & done; wait");

    for (int i = 0; i < numCases; ++i)
    {
        const Case& c = cases[i];
        const std::string dir = "run" + std::to_string(i);
        SCOPED_TRACE(c.before + "... " + c.after);
        const std::string out = readFile(dir + "/out");
        const int status = std::atoi(readFile(dir + "/status").c_str());
        const RunResult driver = runHelper("marlovan " + dir + "/kirun.prop");

        const size_t at = out.find("With Atomic Charge  = ");
        const std::string trained =
            at != std::string::npos ? out.substr(at + 22, out.find('\n', at) - at - 22) : lastLine(out);
        EXPECT_EQ(trained, c.expected) << out << readFile(dir + "/err");
        if (trained == refused)
        {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(driver.status, 1);
            EXPECT_EQ(driver.out, std::string(refused) + "\n");
        }
        else
        {
            EXPECT_EQ(status, 0) << out;
            EXPECT_EQ(driver.status, 0);
            EXPECT_EQ(driver.out, std::string("withCharge: ") + (trained == "Yes" ? "1" : "0") + "\ndone\n");
        }
    }
}
