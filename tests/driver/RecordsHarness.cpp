// movra_records: the writes of a whole hybrid Monte Carlo run in the loop's
// own order, with the outside programs replaced by stand-ins that write
// their outputs (lammps.restart, pwscf.kirun, the trained networks) into the
// work tree from the step numbers alone, so that every run, interrupted or
// not, has one outcome. The kill tables run it under the kill shim.
//
//   movra_records prepare          reads movra.prop (writing the missing
//                                  run scripts and trainer settings)
//   movra_records run [PIECES]     the run, resumed when movra.restart
//                                  exists; with PIECES it ends after that
//                                  many commits, as after a stop request
//   movra_records read             reads movra.restart for the atoms of
//                                  espresso.in; prints the counters or false
//   movra_records variables N F    initializeVariables for N atoms with the
//                                  first F components fixed
//   movra_records xyz-null         writeXYZFile without a DFT adapter
//   movra_records flat-cell        evaluateVolumeDensity of a flat cell
//
// Each prints "done" and exits with status 0 when nothing stopped it.
#include "DriverCommon.h"
#include "DriverRandom.h"
#include "ESPRESSO.h"
#include "MonteCarloProbe.h"
#include "Property.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Writes by byte count, not up to a terminator, so text holding a NUL byte, such as the state
// built in lammps(), reaches the file whole. An existing file is replaced, so a step redone after
// an interruption leaves one copy of its output.
void writeText(const std::string& path, const std::string& text)
{
    FILE* fp = fopen(path.c_str(), "w");
    if (fp == nullptr)
    {
        stop_by_error(driver_format("stand-in cannot write: %s", path.c_str()).c_str());
    }
    fwrite(text.data(), 1, text.size(), fp);
    fclose(fp);
}

// Creates only the last component of the path, so the parent must already exist. A directory that
// is already there is kept with its contents, which happens when a resumed run repeats a step.
void makeDirectory(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
    {
        mkdir(path.c_str(), 0777);
    }
}

// Draws of the C library generator that do not depend on what this process
// drew before: resumed and uninterrupted runs draw the same velocities.
void seedFor(int key)
{
    // srand comes second so that its seed is the one in force for the draws that follow. Key 0
    // gives seed 17 and key 2 gives 15855.
    random_init();
    srand((unsigned int) (7919 * key + 17));
}

// Runs period zero and the numbered periods over the state inherited from the Monte Carlo class.
// Each piece of work first writes its records and then calls commit(), so a resumed run redoes at
// most the piece that was under way. The property and espresso pointers are borrowed and must
// outlive the loop.
class HarnessLoop : public MonteCarloProbe
{
public:
    HarnessLoop(const Property* property, ESPRESSO* espresso, int maxCommits)
        : property(property), espresso(espresso), maxCommits(maxCommits), commits(0)
    {
    }

    void run();

private:
    const Property* property;
    ESPRESSO* espresso;
    // Zero or less means no limit. The count in commits starts at zero in each process and is not
    // restored on resume, so "run 1" repeated advances the run by one piece each time.
    int maxCommits;
    int commits;

    int trainStep = 0;
    // The step of the period to start from when the run resumes: 0 means the period's opening
    // calculation is still to be done, and a negative value skips all steps and goes straight to
    // the training.
    int dftStep = 0;
    int totalStep = 0;
    int nnpSteps = 0;
    int numAccepted = 0;
    double errorEnergy = 0.0;
    // Set before each commit, because commit() takes it from here and not from a parameter. It is
    // true after an accepted step or an NPH move and false after a rejected step.
    bool lammpsRestart = false;
    double nnpEnergy = 0.0;

    double beta() const
    {
        return BETA_PER_KELVIN / this->property->getTemperature();
    }

    // The commit of a piece; false once the run is to end. The last piece
    // of a run, the training of the last period, is not followed by a stop.
    bool commit(int trainStep, int dftStep, int numAccepted, double errorEnergy)
    {
        this->writeRestartFile(trainStep, dftStep, this->totalStep, trainStep > 0 ? this->nnpSteps : 0, numAccepted,
                               errorEnergy, this->lammpsRestart);
        ++this->commits;
        const bool last = trainStep == this->property->getTrainSteps() && dftStep < 0;
        // The flag is set only after the restart file is written, so the piece just finished
        // counts. With PIECES 3 the third commit of this process sets it, unless that commit is
        // the training of the last period.
        this->exited = !last && this->maxCommits > 0 && this->commits >= this->maxCommits;
        if (this->exited)
        {
            printf("\n");
        }
        return !this->exited;
    }

    void start();
    void periodZero();
    void initialDFT();
    bool molecularDynamics(int dftStepStart);
    void periods();
    bool aprioriNphDynamics(int p);
    void hybridMonteCarlo(int p, int dftStepStart);
    void training(int p, double* rmse);

    // Stand-ins of the outside programs.
    void dft(int p, int s, bool* converged);
    void lammps(int p, int s, bool enthalpy);
    void trainer(int p, double* rmse);
};

// Either loads the state of an earlier run or builds a new one. The arrays must be sized by
// initializeVariables before anything is stored in them, and the masses are filled in on both
// paths before the branch.
void HarnessLoop::start()
{
    this->createTimers();
    this->allTimer->start();
    const int n = this->espresso->getNumAtoms();
    this->initializeVariables(n, this->espresso->getFixeds());
    for (int i = 0; i < n; ++i)
    {
        // Masses are listed per species, so the atom's species index is looked up first.
        this->masses[i] = this->espresso->getMasses()[this->espresso->getISpecs()[i]] * MASS_UNIT;
    }

    const bool resuming = this->property->getRestart() != 0;
    // Runs before the restart file is read, on new and resumed runs alike, and is told which of
    // the two this is.
    this->recoverRecords(resuming);
    if (resuming)
    {
        printf("  %s\n\n", ">>> Restart from the Previous Calculation");
        if (!this->readRestartFile(&this->trainStep, &this->dftStep, &this->totalStep, &this->nnpSteps,
                                   &this->numAccepted, &this->errorEnergy, &this->lammpsRestart))
        {
            stop_by_error("error in reading restart file.");
        }
        // dftStep is not tested because a negative value is legal there. The small tolerance on
        // errorEnergy lets a sum that is zero up to rounding pass.
        if (this->trainStep < 0 || this->totalStep < 0 || this->numAccepted < 0 || this->errorEnergy < -1.0e-8)
        {
            stop_by_error("reading restart is broken.");
        }
        updateRestartData(&this->trainStep, &this->dftStep, &this->nnpSteps, &this->numAccepted,
                          &this->errorEnergy, this->property);
        return;
    }

    this->startNewRecords();
    this->cellCurr.copyFrom(this->espresso->getCell());
    this->coordsCurr.copyFrom(this->espresso->getCoords());
    this->evaluateVolumeDensity(&this->volume, &this->density);
    // Seeding has to come directly before the draw, and the kinetic energy after it, since it is
    // computed from the new velocities.
    seedFor(0);
    this->createVelocities(this->beta(), this->espresso->getFixeds());
    this->kineticCurr = this->getKineticEnergy();
    this->nnpSteps = this->property->getNnpSteps();
}

// Sets energyCurr and leaves pwscf.kirun behind for a converged step. The energy is set even
// without convergence; hybridMonteCarlo() then rejects the step and puts the previous energy back.
void HarnessLoop::dft(int p, int s, bool* converged)
{
    const std::string directory = dftPath(p, s);
    makeDirectory(directory);
    this->espresso->setCell(this->cellCurr.data());
    this->espresso->setCoords(this->coordsCurr.data());

    // One number for period and step: period 2, step 3 gives 203. Keys stay distinct as long as a
    // period has fewer than 100 steps.
    const int key = 100 * p + s;
    *converged = p == 0 || this->totalStep % 5 != 4;
    this->energyCurr = -215.0 + 0.01 * sin(0.7 * key) + 0.002 * this->totalStep;

    // A record of some kilobytes, so that an append is cut by a kill.
    std::string record = driver_format("%d 0 %.10f\n", this->numAtoms, this->energyCurr / 13.605691930242388);
    for (int line = 0; line < 60; ++line)
    {
        record += driver_format("Si %.12f %.12f %.12f %.12f  step %d line %d\n", sin(key + line), cos(key * line),
                                0.5 * line, 1.0e-3 * key, key, line);
    }
    const std::string path = directory + "/pwscf.kirun";
    if (*converged)
    {
        writeText(path, record);
    }
    else
    {
        // An output left by an earlier attempt at this step is removed, so that an unconverged
        // step never has a file that looks like a result.
        remove(path.c_str());
    }
}

// Changes coordinates, velocities and, with enthalpy, the cell in place, so a caller that may
// reject the move must save the old state first. Volume, density and kinetic energy are recomputed
// at the end because they depend on those arrays.
void HarnessLoop::lammps(int p, int s, bool enthalpy)
{
    const std::string directory = nnpPath(p, s);
    makeDirectory(directory);
    const int key = 100 * p + s;
    for (int i = 0; i < this->numAtoms; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            this->coordsCurr[i][j] += 0.01 * sin(key + 3 * i + j);
            this->velocities[i][j] = 2.0 * cos(key * (i + 1) + j);
        }
    }
    if (enthalpy)
    {
        for (int i = 0; i < 3; ++i)
        {
            for (int j = 0; j < 3; ++j)
            {
                // Scaling all nine components by 1.001 stretches each cell vector equally and
                // raises the volume by a factor of about 1.003.
                this->cellCurr[i][j] *= 1.001;
            }
        }
    }
    this->evaluateVolumeDensity(&this->volume, &this->density);
    this->kineticCurr = this->getKineticEnergy();
    this->nnpEnergy = -215.0 + 0.003 * cos(key);

    // The MD program's restart file is binary.
    std::string state = driver_format("LAMMPS state of period %d step %d", p, s);
    state.push_back('\0');
    // The fill byte lies between 128 and 227, outside ASCII, and follows a NUL. Key 203 gives 131.
    // Code that handled the file as a C string would lose this tail.
    state += std::string(300, (char) (0x80 + key % 100));
    writeText(directory + "/lammps.restart", state);
}

// Expects kirun.train to have been copied into the period's directory already. Its size goes into
// kirun.data, so a training record that was lost or appended twice after an interruption changes
// the resulting network file too. A file that cannot be opened counts as 0 bytes.
void HarnessLoop::trainer(int p, double* rmse)
{
    const std::string directory = trainPath(p);
    long long size = 0;
    FILE* fp = fopen((directory + "/kirun.train").c_str(), "r");
    if (fp != nullptr)
    {
        fseek(fp, 0, SEEK_END);
        size = ftell(fp);
        fclose(fp);
    }
    writeText(directory + "/kirun.data", driver_format("networks of period %d trained on %lld bytes\n", p, size));
    writeText(directory + "/ffield.kirun", driver_format("potential of period %d\n", p));
    // The divisor is p + 1 because p is 0 in period zero; the first two errors then shrink from
    // period to period.
    rmse[0] = 1.0e-3 / (p + 1);
    rmse[1] = 5.0e-2 / (p + 1);
    rmse[2] = -1.0;
}

void HarnessLoop::initialDFT()
{
    printf("  %s\n\n", ">>> Initial DFT's Calculation");
    bool converged = false;
    this->dft(0, 0, &converged);
    if (this->property->getInitialTrain() > 0 || this->property->getAcceptedOnly() == 0)
    {
        if (!this->appendTrainingData(0, 0))
        {
            stop_by_error("error in appending training data.");
        }
    }
    this->writeXYZFile(this->espresso, false);
}

// Runs steps dftStepStart to the initial training count, both included, with one commit per step.
// Returns false only when a commit ends the run. If the start lies beyond the count, as when 5
// steps are wanted and the run resumes at 6, there is nothing to do and the result is true.
bool HarnessLoop::molecularDynamics(int dftStepStart)
{
    const int initialTrain = this->property->getInitialTrain();
    if (initialTrain < dftStepStart)
    {
        return true;
    }
    const double dt = 0.001 * this->property->getTimeStep();
    // The row for step 0 is printed only when the steps begin at 1; a run resumed further on does
    // not repeat it.
    if (dftStepStart == 1)
    {
        this->printMolecularDynamics(0, this->kineticCurr, this->energyCurr);
    }
    for (int s = dftStepStart; s <= initialTrain; ++s)
    {
        for (int i = 0; i < this->numAtoms; ++i)
        {
            for (int j = 0; j < 3; ++j)
            {
                // The velocities are not changed here, so the atoms move in straight lines and the
                // kinetic energy stays the same from step to step.
                this->coordsCurr[i][j] += dt * this->velocities[i][j];
            }
        }
        bool converged = false;
        this->dft(0, s, &converged);
        this->kineticCurr = this->getKineticEnergy();
        this->printMolecularDynamics(s, this->kineticCurr, this->energyCurr);
        if (!this->appendTrainingData(0, s))
        {
            stop_by_error("error in appending training data.");
        }
        this->writeXYZFile(this->espresso, true);
        if (!this->commit(0, s, 0, 0.0))
        {
            return false;
        }
    }
    printf("\n");
    return true;
}

// The trainer works on copies in the period's own directory, and its results are handed back
// through stageFile(). The order is fixed: copy in, train, drop the large training copy, stage.
// Both callers commit right after this returns.
void HarnessLoop::training(int p, double* rmse)
{
    printf("  %s\n\n", ">>> Training Neural Network Potential");
    const std::string directory = trainPath(p);
    makeDirectory(directory);
    for (const char* name : {"kirun.class", "kirun.data", "kirun.data_e", "kirun.data_q"})
    {
        if (!copyFile(name, (directory + "/" + name).c_str(), false, false))
        {
            stop_by_error("error in Marlovan.");
        }
    }
    if (!copyFile("kirun.train", (directory + "/kirun.train").c_str(), false, true))
    {
        stop_by_error("error in Marlovan.");
    }
    this->trainer(p, rmse);
    remove((directory + "/kirun.train").c_str());
    for (const char* name : {"kirun.class", "kirun.data", "kirun.data_e", "kirun.data_q"})
    {
        if (!this->stageFile((directory + "/" + name).c_str(), name, false))
        {
            stop_by_error("error in Marlovan.");
        }
    }
    if (!this->stageFile((directory + "/ffield.kirun").c_str(), "ffield.kirun", true))
    {
        stop_by_error("error in Marlovan.");
    }
}

// Does whatever is left of period zero, judged by dftStep: at 0 everything, above 0 the remaining
// dynamics and the training, below 0 the training alone. Without initial training steps the period
// ends after the first DFT calculation.
void HarnessLoop::periodZero()
{
    if (!initializePeriod(0))
    {
        stop_by_error("error in initializing period.");
    }
    if (this->dftStep == 0)
    {
        this->initialDFT();
        if (!this->commit(0, 0, 0, 0.0))
        {
            return;
        }
    }
    if (this->property->getInitialTrain() > 0)
    {
        if (this->dftStep >= 0 && !this->molecularDynamics(std::max(this->dftStep, 1)))
        {
            return;
        }
        double rmse[3];
        this->training(0, rmse);
        // The result can be ignored because nothing follows in this method; run() tests the exited
        // flag before going on.
        this->commit(0, -1, 0, 0.0);
    }
}

// The opening move of a period under the a priori NPH method, stored as step 0. It is not subject
// to acceptance, and it commits with both counters at zero since no Monte Carlo step of the period
// has been made yet.
bool HarnessLoop::aprioriNphDynamics(int p)
{
    this->lammps(p, 0, true);
    bool converged = false;
    this->dft(p, 0, &converged);
    this->lammpsRestart = true;
    if (!this->appendTrainingData(p, 0))
    {
        stop_by_error("error in appending training data.");
    }
    this->restartFileOfLAMMPS(p, 0, false);
    this->writeXYZFile(this->espresso, true);
    return this->commit(p, 0, 0, 0.0);
}

// Makes steps dftStepStart to the configured number. Each one saves the state, moves, decides,
// restores on rejection, writes the records and commits last, so the restart file never names a
// step whose records were not yet written.
void HarnessLoop::hybridMonteCarlo(int p, int dftStepStart)
{
    const int dftSteps = this->property->getDftSteps();
    if (dftSteps < dftStepStart)
    {
        return;
    }
    printHybridMonteCarloHead(false);
    for (int s = dftStepStart; s <= dftSteps; ++s)
    {
        this->totalStep += 1;
        this->cellPrev = this->cellCurr;
        this->coordsPrev = this->coordsCurr;
        this->energyPrev = this->energyCurr;
        this->kineticPrev = this->kineticCurr;

        this->lammps(p, s, false);
        bool converged = false;
        this->dft(p, s, &converged);

        // An unconverged step keeps -1 as its printed probability, is rejected, and adds nothing
        // to the acceptance count or the error sum.
        double prob = -1.0;
        bool accepted = false;
        if (converged)
        {
            const double dH = (this->energyCurr - this->energyPrev) + (this->kineticCurr - this->kineticPrev);
            prob = std::min(1.0, exp(-this->beta() * dH));
            // The probability above is only printed; the decision depends on the step number.
            // Steps 2, 5 and 8 are rejected although converged, while step 4 would pass this test
            // but is rejected for lack of convergence.
            accepted = this->totalStep % 3 != 2;
            this->numAccepted += accepted ? 1 : 0;
            this->errorEnergy += fabs(this->energyCurr - this->nnpEnergy) / this->numAtoms;
        }
        this->lammpsRestart = accepted;
        // Printed before the restore below, so a rejected step shows the energies and volume of
        // the trial state.
        this->printHybridMonteCarlo(this->totalStep, this->kineticCurr, this->energyCurr, 0.0, this->nnpEnergy,
                                    this->volume, this->density, prob, accepted);
        if (!accepted)
        {
            this->cellCurr = this->cellPrev;
            this->coordsCurr = this->coordsPrev;
            this->energyCurr = this->energyPrev;
            this->evaluateVolumeDensity(&this->volume, &this->density);
            // Rejection draws fresh velocities instead of restoring the old ones, so the kinetic
            // energy is recomputed, not taken from kineticPrev. Seeding by totalStep makes the
            // draw the same in a resumed run.
            seedFor(this->totalStep);
            this->createVelocities(this->beta(), this->espresso->getFixeds());
            this->kineticCurr = this->getKineticEnergy();
        }
        // With acceptedOnly at 0, rejected steps are used for training too, provided they
        // converged.
        if (converged && (accepted || this->property->getAcceptedOnly() == 0))
        {
            if (!this->appendTrainingData(p, s))
            {
                stop_by_error("error in appending training data.");
            }
        }
        this->restartFileOfLAMMPS(p, s, !this->lammpsRestart);
        if (accepted)
        {
            this->writeXYZFile(this->espresso, true);
        }
        if (!this->commit(p, s, this->numAccepted, this->errorEnergy))
        {
            return;
        }
    }
    printf("\n");
}

// The first period handled may be half done, so it starts from dftStep and keeps the acceptance
// count and error sum that were read back. Each later period starts at step 1 with both reset.
void HarnessLoop::periods()
{
    if (this->trainStep < 1)
    {
        this->trainStep = 1;
        this->dftStep = 0;
    }
    const int trainStepStart = this->trainStep;
    const bool apriori = this->property->getNphMethod() == Property::NPH_APRIORI;
    for (int p = trainStepStart; p <= this->property->getTrainSteps() && !this->exited; ++p)
    {
        printf("  %s%d\n\n", ">>> Period-", p);
        if (!initializePeriod(p))
        {
            stop_by_error("error in initializing period.");
        }
        // Kept because the adjustment below changes nnpSteps for the next period, while the
        // per-period record must show the length used in this one.
        const int nnpStepsOld = this->nnpSteps;
        if (p > trainStepStart)
        {
            if (apriori && !this->aprioriNphDynamics(p))
            {
                return;
            }
            this->numAccepted = 0;
            this->errorEnergy = 0.0;
            this->hybridMonteCarlo(p, 1);
        }
        else if (this->dftStep >= 0)
        {
            if (this->dftStep == 0 && apriori && !this->aprioriNphDynamics(p))
            {
                return;
            }
            this->hybridMonteCarlo(p, std::max(this->dftStep, 1));
        }
        if (this->exited)
        {
            return;
        }

        const int dftSteps = this->property->getDftSteps();
        this->maeEnergy = this->errorEnergy / dftSteps;
        this->acceptedRate = ((double) this->numAccepted) / dftSteps;
        // Adapts the trajectory length to the acceptance rate; the 1.0e-8 makes a rate equal to a
        // threshold count as having reached it. Doubling stops at the maximum: 10 steps with a
        // maximum of 15 become 15. Halving stops at the configured length: 30 with a configured 20
        // become 20. The outer max and min keep the first branch from ever lowering the value and
        // the second from raising it.
        if (this->property->getNnpStepsAuto() != 0)
        {
            if (this->acceptedRate > this->property->getNnpStepUp() - 1.0e-8)
            {
                this->nnpSteps =
                    std::max(this->nnpSteps, std::min(this->property->getNnpStepsMax(), 2 * this->nnpSteps));
            }
            else if (this->acceptedRate < this->property->getNnpStepDown() + 1.0e-8)
            {
                const int halved = std::max(this->property->getNnpSteps(), this->nnpSteps / 2);
                this->nnpSteps = std::min(this->nnpSteps, halved);
            }
        }
        double rmse[3];
        this->training(p, rmse);
        this->writePerTrainFile(p, nnpStepsOld * this->property->getTimeStep(), rmse[0], rmse[1], rmse[2]);
        // Stores the adjusted nnpSteps together with zeroed counters. A kill before this point
        // leaves the old length and the full counters on disk, so the resumed run works out the
        // same adjustment again.
        this->commit(p, -1, 0, 0.0);
    }
}

void HarnessLoop::run()
{
    this->start();
    // A resumed run that has reached period 1 or later skips period zero. The exited flag is
    // tested in between, so a stop there does not let the numbered periods begin.
    if (this->trainStep == 0)
    {
        this->periodZero();
    }
    if (!this->exited)
    {
        this->periods();
    }
    printf(this->exited ? "  Exited by user.\n\n" : "  All periods have been done.\n\n");
}

}

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "prepare")
    {
        Property property;
        property.readProperty("movra.prop");
    }
    else if (what == "run")
    {
        Property property;
        property.readProperty("movra.prop");
        ESPRESSO espresso("espresso.in");
        // atoi yields 0 for text that is not a number, which means a run without a limit.
        HarnessLoop loop(&property, &espresso, argc > 2 ? atoi(argv[2]) : 0);
        loop.run();
    }
    else if (what == "read")
    {
        ESPRESSO espresso("espresso.in");
        MonteCarloProbe probe;
        probe.setUpFrom(espresso);
        int counters[5];
        double errorEnergy = 0.0;
        bool lammpsRestart = false;
        if (probe.readRestartFile(&counters[0], &counters[1], &counters[2], &counters[3], &counters[4], &errorEnergy,
                                  &lammpsRestart))
        {
            printf("counters: %d %d %d %d %d %.16e %d\n", counters[0], counters[1], counters[2], counters[3],
                   counters[4], errorEnergy, lammpsRestart ? 1 : 0);
        }
        else
        {
            printf("false\n");
        }
    }
    else if (what == "variables" && argc > 3)
    {
        const int n = atoi(argv[2]);
        const int numFixed = atoi(argv[3]);
        // At least one row is allocated, so the array is not empty when N is 0, while the count
        // given on the command line is passed on unchanged.
        RowArray<bool> fixeds(std::max(n, 1), 3);
        for (int k = 0; k < numFixed && k < 3 * n; ++k)
        {
            // Components are counted atom by atom: F = 4 fixes all three of atom 0 and the first
            // of atom 1. The loop bound ignores any excess over 3 * N.
            fixeds[k / 3][k % 3] = true;
        }
        MonteCarlo loop;
        loop.initializeVariables(n, fixeds.data());
    }
    else if (what == "xyz-null")
    {
        MonteCarlo loop;
        loop.writeXYZFile(nullptr, true);
    }
    else if (what == "flat-cell")
    {
        ESPRESSO espresso("espresso.in");
        MonteCarloProbe probe;
        probe.setUpFrom(espresso);
        for (int j = 0; j < 3; ++j)
        {
            // The third cell vector becomes the sum of the first two, so all three lie in one
            // plane and the cell encloses no volume.
            probe.cellCurr[2][j] = probe.cellCurr[0][j] + probe.cellCurr[1][j];
        }
        double volume = 0.0;
        double density = 0.0;
        probe.evaluateVolumeDensity(&volume, &density);
    }
    else
    {
        fprintf(stderr, "usage: movra_records prepare|run [PIECES]|read|variables N F|xyz-null|flat-cell\n");
        // A distinct status, returned without printing "done", separates a mistyped call from a
        // finished mode.
        return 2;
    }
    printf("done\n");
    return 0;
}
