#ifndef LOOPTESTUTIL_H_
#define LOOPTESTUTIL_H_

// Whole driver runs on the fakes: the working directory of a run with
// scripted espresso.sh, lammps.sh and kirun.sh, whose outcomes are chosen
// per run directory by plan files, and the runs themselves, as a user starts
// them or as the leader of a process group that a test kills.
//
// The scripts find their step from the run directory
// (movra_dat/period.P/dft.S, nnp.S or train) and take the words of the line
// "period.P/dft.S ..." (or "period.P/nnp.S", "period.P/train") of plan.pw,
// plan.lammps or plan.train, else of the line "default ...". Words of the
// form KEY=VALUE are set in the environment of the fake (FAKE_PW_ENERGY=...,
// FAKE_LAMMPS_END=...); the scripts themselves obey
//   kill=before|during|after  SIGKILL to the whole process group before the
//                             program, while it runs (it must sleep: give
//                             FAKE_PW_SLEEP or FAKE_LAMMPS_SLEEP), or after
//                             it (the trainer: after its networks, before
//                             its potential); once per line
//   stop=yes                  movra --stop after the program; once per line
//   status=N                  (trainer) exit status N after its report
// With MOVRA_TEST_STOP set in the driver's environment every script asks for
// a stop after its program, so that the run stops at every checkpoint.
//
// The fake trainer appends one line to kirun.data per training ("networks G
// trained on N lines of kirun.train"), writes the errors 1/N and 2/N to
// kirun.e_out and the potential "potential of networks G".
#include "TestUtil.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace looptest
{

using testutil::RunResult;

const double RY_TO_EV = 13.605691930242388;

// What a run is given and how the DFT calculation of each step turns out.
struct Plan
{
    int initialTrain = 2;
    // The steps of the Monte Carlo periods 1, 2, ...: 'A' accepted (5 eV
    // lower), 'R' rejected (1000 eV higher), 'U' an SCF that does not
    // converge.
    std::vector<std::string> periods;
    bool apriori = false;   // each period starts with an a-priori trajectory
    bool barostat = false;  // the logs carry barostat energies
};

class Workspace
{
public:
    // The inputs in the current directory: espresso.in of two silicon atoms
    // (a cubic cell, or an fcc cell that LAMMPS must rotate; optionally the
    // first atom fixed in z), kirun.prop, the three scripts and the end
    // states of the fake trajectories.
    explicit Workspace(bool fcc = false, bool fixedAtom = false);

    // movra.prop (or another settings file).
    void settings(const std::string& text, const std::string& fileName = "movra.prop") const;

    // The plan files for the steps of a run.
    void plan(const Plan& plan);

    // Adds words to a plan line ("pw", "lammps" or "train"; key as
    // "period.1/dft.2"), then rewrites the plan files.
    void addWords(const std::string& program, const std::string& key, const std::string& words);

    // The DFT energy (eV) that the plan gives a step's calculation.
    double energyOf(const std::string& key) const;

private:
    std::string directory;
    bool fcc;
    std::map<std::string, std::map<std::string, std::string>> lines;  // program -> key -> words
    std::map<std::string, double> energies;

    void writePlans() const;
};

// The environment of every driver run: a PATH of the fakes, the driver's
// directory and the system, one thread, the seed of the C library's
// generator pinned (see SeedShim.cpp), and the extra words given.
std::vector<std::string> loopEnvironment(const std::vector<std::string>& extra = {});

// movra with the arguments in the current directory, under a time limit.
RunResult runLoop(const std::string& args = "--calc", const std::vector<std::string>& extraEnv = {});

// The console with its times (row times, wall times) masked.
std::string normalizeConsole(const std::string& text);

// The records of a run in the current directory, each under its name, for
// golden comparisons.
std::string recordsText();

// Compares text with the golden file tests/data/driver/loop/NAME; with
// KIRUN_UPDATE_GOLDEN set, writes it instead.
void expectGolden(const std::string& name, const std::string& text);

// A run of movra --calc in directory as the leader of its own process group,
// with loopEnvironment(extraEnv), its standard output in console. With
// killAfter >= 0 the whole group is killed with SIGKILL that many seconds
// after the start, unless the run has ended; every member of the group is
// waited for before the call returns.
struct GroupRun
{
    bool killed = false;   // killed by the test
    bool hung = false;     // still running after the time limit (then killed)
    int status = -1;       // exit status, or 128 + signal
    bool groupEmpty = false;  // no process of the group is left
    double seconds = 0.0;
};

GroupRun runGroup(const std::string& directory, const std::string& console, double killAfter,
                  const std::vector<std::string>& extraEnv = {}, double timeLimit = 60.0);

// The same run in the environment env (nothing added), the group killed with
// SIGKILL as soon as killNow(seconds since the start) is true.
GroupRun runGroupIn(const std::string& directory, const std::string& console, const std::vector<std::string>& env,
                    const std::function<bool(double)>& killNow, double timeLimit);

// Why the records of a finished run in directory differ from those of the
// uninterrupted run in reference ("" when they agree): kirun.train,
// kirun.data, ffield.kirun, lammps.restart, movra.xyz, movra.fpmd,
// movra.per_dft and movra.per_train byte for byte; movra.restart line by
// line except the velocities (drawn anew by a resumed process) and, to
// 1e-12, the kinetic energy of line 2; no mark of a piece in progress left.
std::string differenceFrom(const std::string& reference, const std::string& directory);

// Copies the files (not directories) of one directory into another.
void copyInputs(const std::string& from, const std::string& to);

}

#endif
