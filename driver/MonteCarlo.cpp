// The hybrid Monte Carlo loop: the start of a run (fresh or resumed),
// period 0 with its first-principles MD, the Monte Carlo periods with their
// steps, the a-priori constant-enthalpy trajectory and the training runs.
// Every piece of work runs its outside programs first, then writes its
// records and ends with the commit in movra.restart (MonteCarloCommit.cpp),
// after which the stop file is looked for.
#include "MonteCarlo.h"

#include "DriverCommon.h"
#include "DriverRandom.h"
#include "ESPRESSO.h"
#include "LAMMPS.h"
#include "Marlovan.h"
#include "Property.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace
{

const char* const TRAIN_FILE = "kirun.train";
// Travels one way: runMarlovan clears it from the training directory before a run and stages it
// out afterwards, but does not copy it in as it does the networks.
const char* const POTENTIAL_FILE = "ffield.kirun";

// What a training run takes from the working directory when it is there and
// gives back when it made it: the stored networks and the classical
// parameters.
const char* const NETWORK_FILES[] = {"kirun.class", "kirun.data", "kirun.data_e", "kirun.data_q"};

// The loop's operations stop when an object they need is missing.
void require(const void* object, const char* message)
{
    if (object == nullptr)
    {
        stop_by_error(message);
    }
}

// Succeeds when the directory is already there, so a period that is resumed can use its directory
// again. Only the last component of the path is made; its parent has to exist. A plain file of the
// same name makes mkdir fail and gives false.
bool makeDirectory(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    {
        return true;
    }
    if (mkdir(path.c_str(), 0777) == 0)
    {
        return true;
    }
    printf("\ncannot mkdir: %s\n\n", path.c_str());
    return false;
}

// Whether an espresso.out shows that the SCF ran: an iteration line, or the
// note of pw.x that it did not converge.
bool showsScfIterations(const std::string& path)
{
    FILE* fp = driver_open_text(path.c_str());
    if (fp == nullptr)
    {
        // An output that cannot be opened counts as an SCF that never ran, so checkFailedDFT stops
        // the driver in that case too.
        return false;
    }
    std::string line;
    bool found = false;
    while (!found && driver_read_line(fp, &line))
    {
        found = line.find("iteration #") != std::string::npos ||
                line.find("convergence NOT achieved") != std::string::npos;
    }
    fclose(fp);
    return found;
}

}

// Gives the trajectory length of the next period from the acceptance rate of the last one. The
// margins of 1.0e-8 make a rate equal to a threshold count as having reached it, whatever the
// rounding. Between the thresholds the length stays; if both tests hold, lengthening wins because
// it is tested first.
int MonteCarlo::adjustNnpSteps(int nnpSteps, double acceptedRate, const Property* property)
{
    const long long current = nnpSteps;
    if (acceptedRate > property->getNnpStepUp() - 1.0e-8)
    {
        // Doubling is capped by the maximum: 100 steps with a maximum of 150 become 150. The later
        // std::max keeps a length that is already above the cap, so 200 steps stay 200 instead of
        // shrinking on a good rate. The long long arithmetic keeps 2 * current from overflowing an
        // int.
        const long long doubled = std::min((long long) property->getNnpStepsMax(), 2 * current);
        return (int) std::max(current, doubled);
    }
    if (acceptedRate < property->getNnpStepDown() + 1.0e-8)
    {
        // Halving stops at the length given in the settings: 100 steps with a setting of 80 become
        // 80, not 50. A length already below the setting, say 60, stays 60, since this branch must
        // not lengthen the trajectory.
        const long long halved = std::max((long long) property->getNnpSteps(), current / 2);
        return (int) std::min(current, halved);
    }
    return nnpSteps;
}

// Runs the whole calculation, and trainStep and dftStep say where to enter it: trainStep is the
// period, dftStep the step to begin with, 0 a period from its start, and a negative value goes
// past the steps straight to the training. A stop request only sets exited; the remaining blocks
// are then skipped one after the other, so the timers and variables are still closed at the end.
void MonteCarlo::calculate(Property* property)
{
    require(property, "property is null.");
    // Written as a negated comparison so that a temperature that is not a number is refused as
    // well; beta below divides by it.
    if (!(property->getTemperature() > 0.0))
    {
        stop_by_error("temperature is not positive.");
    }

    this->createTimers();
    this->allTimer->start();
    this->exited = false;
    haveExitFile();  // a request left from before

    std::unique_ptr<ESPRESSO> espresso(new ESPRESSO("espresso.in"));
    std::unique_ptr<Marlovan> marlovan(new Marlovan("kirun.prop"));
    std::unique_ptr<LAMMPS> lammps;

    const int numAtoms = espresso->getNumAtoms();
    const bool* const* fixeds = espresso->getFixeds();
    this->initializeVariables(numAtoms, fixeds);
    for (int i = 0; i < numAtoms; ++i)
    {
        this->masses[i] = espresso->getMasses()[espresso->getISpecs()[i]] * MASS_UNIT;
    }
    const double beta = BETA_PER_KELVIN / property->getTemperature();

    int trainStep = 0;
    int dftStep = 0;
    int totalStep = 0;
    int nnpSteps = 0;
    int numAccepted = 0;
    double errorEnergy = 0.0;
    bool lammpsRestart = false;

    const bool resuming = property->getRestart() != 0;
    if (resuming)
    {
        printf("  %s\n\n", ">>> Restart from the Previous Calculation");
        fflush(stdout);
    }
    this->recoverRecords(resuming);

    if (resuming)
    {
        if (!this->readRestartFile(&trainStep, &dftStep, &totalStep, &nnpSteps, &numAccepted, &errorEnergy,
                                   &lammpsRestart))
        {
            stop_by_error("error in reading restart file.");
        }
        // The negated comparison also refuses an errorEnergy that is not a number. dftStep is not
        // tested, because -1 is a regular value there: it is committed after a training.
        if (trainStep < 0 || totalStep < 0 || numAccepted < 0 || !(errorEnergy >= -1.0e-8))
        {
            stop_by_error("reading restart is broken.");
        }
        updateRestartData(&trainStep, &dftStep, &nnpSteps, &numAccepted, &errorEnergy, property);
    }
    else
    {
        this->startNewRecords();
        if (property->getRefreshTrain() != 0)
        {
            printf("  %s\n\n", ">>> Remove Old Training Data");
            fflush(stdout);
            // Without this, runMarlovan would copy the old networks into the first training
            // directory and the training would go on from them. A file that is not there just
            // makes remove fail, which does not matter here.
            remove(TRAIN_FILE);
            for (const char* name : NETWORK_FILES)
            {
                remove(name);
            }
        }
        // The order counts: the geometry is set before volume and density are evaluated, and the
        // velocities are drawn before their kinetic energy is taken. The potential energy is still
        // open at this point; energyCurr comes from the first DFT run of period 0.
        this->cellCurr.copyFrom(espresso->getCell());
        this->coordsCurr.copyFrom(espresso->getCoords());
        this->evaluateVolumeDensity(&this->volume, &this->density);
        this->createVelocities(beta, fixeds);
        this->kineticCurr = this->getKineticEnergy();
        nnpSteps = property->getNnpSteps();
    }

    // Period 0.
    if (trainStep == 0)
    {
        this->prdTimer->start();
        if (!initializePeriod(0))
        {
            stop_by_error("error in initializing period.");
        }

        if (dftStep == 0)
        {
            printf("  %s\n\n", ">>> Initial DFT's Calculation");
            fflush(stdout);
            // There is no earlier geometry to fall back on, so a first calculation without a
            // converged energy ends the run instead of being passed over.
            if (!this->runESPRESSO(espresso.get(), 0, 0, false) || !espresso->isConverged())
            {
                stop_by_error("error in Quantum ESPRESSO.");
            }
            if (property->getInitialTrain() > 0 || property->getAcceptedOnly() == 0)
            {
                if (!this->appendTrainingData(0, 0))
                {
                    stop_by_error("error in appending training data.");
                }
            }
            this->writeXYZFile(espresso.get(), false);
            this->writeRestartFile(0, 0, 0, 0, 0, 0.0, false);
            this->exited = haveExitFile();
        }

        if (!this->exited && property->getInitialTrain() > 0)
        {
            if (dftStep >= 0)
            {
                // Step 0 is the initial DFT calculation, so the MD counts from 1. For a resumed
                // run dftStep is the next step to do: with 5, step 5 starts from the forces of
                // step 4.
                this->molecularDynamics(std::max(dftStep, 1), property, espresso.get());
            }
            if (!this->exited)
            {
                if (!this->runMarlovan(marlovan.get(), 0))
                {
                    stop_by_error("error in Marlovan.");
                }
                // The -1 in place of a step number records that the training of this period is
                // done. The Monte Carlo periods end with the same mark.
                this->writeRestartFile(0, -1, 0, 0, 0, 0.0, false);
                this->exited = haveExitFile();
            }
        }

        this->allTimer->record();
        this->prdTimer->stop();
        this->showWallTimes(true);
    }

    // The Monte Carlo periods.
    if (trainStep < 1)
    {
        // After period 0 the first Monte Carlo period is entered at its very start. The dftStep of
        // 0 also lets its a-priori trajectory run when that method is chosen.
        trainStep = 1;
        dftStep = 0;
    }
    const int trainSteps = property->getTrainSteps();
    const int dftSteps = property->getDftSteps();
    const int nphMethod = property->getNphMethod();
    if (!this->exited && trainStep <= trainSteps)
    {
        printf("  %s\n\n", "[ HYBRID MONTE CARLO ]");
        fflush(stdout);
        // Created only when there are Monte Carlo periods to run. The one object then serves all
        // of them, so settings made for one trajectory last until they are set again.
        lammps.reset(new LAMMPS(espresso.get()));
        lammps->setDumpAll(property->getNnpDumpAll() != 0);
        lammps->setTimeSteps(property->getTimeStep());
        lammps->setCoulomb(!marlovan->isWithCharge() ? 0 : (property->getNnpCoulPPPM() != 0 ? 2 : 1));

        const int trainStepStart = trainStep;
        for (int p = trainStepStart; p <= trainSteps && !this->exited; ++p)
        {
            this->prdTimer->start();
            printf("  %s%d\n\n", ">>> Period-", p);
            fflush(stdout);
            if (!initializePeriod(p))
            {
                stop_by_error("error in initializing period.");
            }
            // Kept because adjustNnpSteps may change nnpSteps before the record is written, and
            // the record has to show the length this period really ran with.
            const int nnpStepsOld = nnpSteps;

            // Only the first period of this process can be a resumed one, so the later ones clear
            // the counters while the first keeps those of the restart file. Resumed at step 4 of
            // 10 with 2 acceptances, it runs steps 4 to 10 and adds to the 2, and the rate is
            // still taken over all 10 steps.
            if (p > trainStepStart)
            {
                if (nphMethod == Property::NPH_APRIORI)
                {
                    this->aprioriNphDynamics(p, totalStep, nnpSteps, &lammpsRestart, property, espresso.get(),
                                             lammps.get());
                }
                if (!this->exited)
                {
                    numAccepted = 0;
                    errorEnergy = 0.0;
                    this->hybridMonteCarlo(p, 1, &totalStep, nnpSteps, &numAccepted, &errorEnergy, &lammpsRestart,
                                           property, espresso.get(), lammps.get());
                }
            }
            else if (dftStep >= 0)
            {
                // A dftStep above 0 means that the period is entered behind its a-priori
                // trajectory, which must not move the geometry a second time.
                if (dftStep == 0 && nphMethod == Property::NPH_APRIORI)
                {
                    this->aprioriNphDynamics(p, totalStep, nnpSteps, &lammpsRestart, property, espresso.get(),
                                             lammps.get());
                }
                if (!this->exited)
                {
                    this->hybridMonteCarlo(p, std::max(dftStep, 1), &totalStep, nnpSteps, &numAccepted,
                                           &errorEnergy, &lammpsRestart, property, espresso.get(), lammps.get());
                }
            }

            if (!this->exited)
            {
                this->maeEnergy = errorEnergy / (double) dftSteps;
                this->acceptedRate = (double) numAccepted / (double) dftSteps;
                printf("  %s%d\n", "Accepted Geometries -> ", numAccepted);
                // Steps whose SCF did not converge are among the rejected ones, since they are not
                // added to numAccepted.
                printf("  %s%d\n", "Rejected Geometries -> ", dftSteps - numAccepted);
                printf("\n  %s%.2f %%.\n", "Rate of Acception is ", 100.0 * this->acceptedRate);
                printf("\n  %s%.3e eV/atom.\n\n", "Average of |E(DFT) - E(NNP)| is ", this->maeEnergy);
                fflush(stdout);

                if (property->getNnpStepsAuto() != 0)
                {
                    // Done before the commit below, so that the restart file already carries the
                    // length for the next period.
                    nnpSteps = adjustNnpSteps(nnpSteps, this->acceptedRate, property);
                }
                if (!this->runMarlovan(marlovan.get(), p))
                {
                    stop_by_error("error in Marlovan.");
                }
                this->writePerTrainFile(p, (double) nnpStepsOld * property->getTimeStep(),
                                        marlovan->getRmseEnergy(), marlovan->getRmseForce(),
                                        marlovan->getRmseCharge());
                // The two zeros are the acceptance count and the error sum, which the next period
                // begins anew. totalStep, the new nnpSteps and the LAMMPS restart state carry
                // over.
                this->writeRestartFile(p, -1, totalStep, nnpSteps, 0, 0.0, lammpsRestart);
                // After the last period nothing is left to stop, so the run ends with the message
                // that all periods are done even if a stop file is there.
                if (p < trainSteps)
                {
                    this->exited = haveExitFile();
                }
            }

            this->allTimer->record();
            this->prdTimer->stop();
            this->showWallTimes(true);
        }
    }

    printf("%s\n", this->exited ? "  Exited by user." : "  All periods have been done.");
    printf("\n");
    fflush(stdout);
    this->allTimer->stop();
    this->deallocateVariables();
}

// Each step proposes a geometry by a short trajectory with the neural network potential, computes
// its DFT energy and accepts or rejects it on the change of the total energy. The counters come in
// and go out through pointers, so that a resumed period adds to its earlier steps and the caller
// can evaluate the whole period.
void MonteCarlo::hybridMonteCarlo(int trainStep, int dftStep_start, int* totalStep, int nnpSteps, int* numAccepted,
                                  double* errorEnergy, bool* lammpsRestart, const Property* property,
                                  ESPRESSO* espresso, LAMMPS* lammps)
{
    require(property, "property is null.");
    require(espresso, "espresso is null.");
    require(lammps, "lammps is null.");

    const double beta = BETA_PER_KELVIN / property->getTemperature();
    const int dftSteps = property->getDftSteps();
    // A period resumed after its last step has nothing left here and goes on to its training with
    // the counters it came with.
    if (dftSteps < dftStep_start)
    {
        return;
    }
    const bool enthalpy = property->getNphMethod() == Property::NPH_AS_NPT_MC;

    printf("  %s%.3f%s\n\n", ">>> Monte Carlo Calculation, where dt(DFT) = ",
           (double) nnpSteps * property->getTimeStep(), " fs");
    printHybridMonteCarloHead(enthalpy);
    fflush(stdout);

    for (int s = dftStep_start; s <= dftSteps; ++s)
    {
        *totalStep += 1;

        // runLAMMPS overwrites the current state in place, so it has to be saved first. The
        // velocities are not saved: a rejected step draws new ones rather than going back to the
        // old.
        this->cellPrev = this->cellCurr;
        this->coordsPrev = this->coordsCurr;
        this->energyPrev = this->energyCurr;
        this->kineticPrev = this->kineticCurr;

        // True when the current state is the end of the previous trajectory, that is after an
        // accepted step or an a-priori run. After a rejection it is false, as geometry and
        // velocities no longer belong to that trajectory.
        lammps->setRestart(*lammpsRestart);
        lammps->setNumSteps(nnpSteps);
        if (enthalpy)
        {
            lammps->setNphBoxType(property->getNphBoxType());
            lammps->setNphPressure(property->getNphPressure());
            lammps->setNphPresDamp(property->getNphPresDamp());
            lammps->setNphPresTemp(property->getTemperature());
        }
        else
        {
            // Must be set explicitly: aprioriNphDynamics uses the same LAMMPS object and leaves
            // its own box type in it.
            lammps->setNphBoxType(0);
        }

        if (!this->runLAMMPS(lammps, trainStep, s))
        {
            stop_by_error("error in LAMMPS.");
        }
        // The only call that passes true for omittingError. An SCF that does not converge costs
        // just this step here, while the MD and the a-priori run cannot go on without an energy.
        // It has to follow runLAMMPS, whose final geometry it calculates.
        if (!this->runESPRESSO(espresso, trainStep, s, true))
        {
            stop_by_error("error in Quantum ESPRESSO.");
        }
        const bool converged = espresso->isConverged();
        if (!converged)
        {
            this->checkFailedDFT(espresso, trainStep, s);
        }

        // The test of the step. A dH that is not a number (or infinite) is
        // no finite energy change: the step is rejected.
        double prob = -1.0;
        // prob keeps its -1 when the SCF did not converge, which sets such a step apart from a
        // tested one, whose value lies between 0 and 1.
        bool accepted = false;
        if (converged)
        {
            // The potential part is the DFT energy, not the energy of the network that drove the
            // trajectory. The test thereby corrects the errors of the network: a poor potential
            // lowers the acceptance rate.
            double dH = (this->energyCurr - this->energyPrev) + (this->kineticCurr - this->kineticPrev);
            if (enthalpy)
            {
                dH += this->barostatCurr - this->barostatPrev;
            }
            if (std::isfinite(dH))
            {
                // With dH = 0.05 eV at 300 K, beta is about 38.7 per eV and prob about 0.14, so
                // roughly one such step in seven is accepted. A large drop in energy can make exp
                // infinite; std::min turns that into 1.
                prob = std::min(1.0, exp(-beta * dH));
                const double u = random_uniform();
                accepted = prob > u;
            }
            else
            {
                prob = 0.0;
            }
            if (accepted)
            {
                *numAccepted += 1;
            }
            // Taken before a rejected geometry is put back, so rejected steps count in the average
            // as well. A value that is not finite is left out, because it would spoil the sum for
            // the rest of the period.
            const double error = fabs(this->energyCurr - lammps->getLastPotential()) / (double) this->numAtoms;
            if (std::isfinite(error))
            {
                *errorEnergy += error;
            }
        }
        *lammpsRestart = accepted;

        // The minus sign marks rows of the enthalpy method in the output only; totalStep itself
        // stays positive. The row is printed before the state is put back and so shows the
        // proposed geometry, also for a rejected step.
        const int numbered = enthalpy ? -*totalStep : *totalStep;
        this->printHybridMonteCarlo(numbered, this->kineticCurr, this->energyCurr,
                                    enthalpy ? this->barostatCurr : 0.0, lammps->getLastPotential(), this->volume,
                                    this->density, prob, accepted);

        if (!accepted)
        {
            // Volume and density are evaluated again from the restored cell. New velocities are
            // drawn because the current ones belong to the end of the rejected trajectory, and
            // kineticCurr has to match them, as it is the starting value of the next dH.
            this->cellCurr = this->cellPrev;
            this->coordsCurr = this->coordsPrev;
            this->energyCurr = this->energyPrev;
            this->evaluateVolumeDensity(&this->volume, &this->density);
            this->createVelocities(beta, espresso->getFixeds());
            this->kineticCurr = this->getKineticEnergy();
        }

        // A calculation that did not converge leaves no record: pw.x writes
        // one for a converged SCF only.
        if (accepted || property->getAcceptedOnly() == 0)
        {
            if (!converged)
            {
                printf("  * SCF is not converged: no training data from this step.\n");
                fflush(stdout);
            }
            else if (!this->appendTrainingData(trainStep, s))
            {
                stop_by_error("error in appending training data.");
            }
        }

        this->restartFileOfLAMMPS(trainStep, s, !*lammpsRestart);
        if (accepted)
        {
            this->writeXYZFile(espresso, true);
        }
        this->writeRestartFile(trainStep, s, *totalStep, nnpSteps, *numAccepted, *errorEnergy, *lammpsRestart);

        if (haveExitFile())
        {
            this->exited = true;
            printf("\n");
            fflush(stdout);
            // exited stays set for the caller, which then skips the training and leaves the period
            // open for a restart.
            return;
        }
    }
    printf("\n");
    fflush(stdout);
}

void MonteCarlo::checkFailedDFT(ESPRESSO* espresso, int trainStep, int dftStep) const
{
    // Without an energy a run that crashed (pw.x leaves CRASH) or never
    // reached the SCF (a broken set-up, a missing pseudopotential) is no
    // unconverged calculation: every later step would fail the same way.
    const std::string directory = dftPath(trainStep, dftStep);
    const bool crashed = driver_path_exists((directory + "/CRASH").c_str());
    // An SCF that used up its iterations shows iteration lines and no CRASH file: the method
    // returns and the step is simply rejected. Either sign of a real breakdown stops the driver.
    if (crashed || !showsScfIterations(directory + "/espresso.out"))
    {
        printf("\nerror on calculated: %s\n\n", directory.c_str());
        espresso->writeCrashReport(directory.c_str());
        stop_by_error("error in Quantum ESPRESSO.");
    }
}

bool MonteCarlo::runESPRESSO(ESPRESSO* espresso, int trainStep, int dftStep, bool omittingError)
{
    require(espresso, "espresso is null.");
    this->allTimerESPRESSO->start();
    this->prdTimerESPRESSO->start();

    espresso->setCell(this->cellCurr.data());
    espresso->setCoords(this->coordsCurr.data());
    const bool ok = espresso->calculate(dftPath(trainStep, dftStep).c_str(), omittingError);
    if (ok)
    {
        // With omittingError the call can succeed without convergence, so callers look at
        // isConverged before they rely on energyCurr. A rejected Monte Carlo step puts the earlier
        // energy back.
        this->energyCurr = espresso->getEnergy();
    }

    this->allTimerESPRESSO->stop();
    this->prdTimerESPRESSO->stop();
    return ok;
}

// Runs one trajectory from the current cell, coordinates and velocities and replaces them with its
// final state. On failure they stay as they were, and the timers are stopped in both cases.
bool MonteCarlo::runLAMMPS(LAMMPS* lammps, int trainStep, int dftStep)
{
    require(lammps, "lammps is null.");
    this->allTimerLAMMPS->start();
    this->prdTimerLAMMPS->start();

    lammps->setCell(this->cellCurr.data());
    lammps->setCoords(this->coordsCurr.data());
    lammps->setVelocs(this->velocities.data());
    const bool ok = lammps->calculate(nnpPath(trainStep, dftStep).c_str(), false);
    if (ok)
    {
        lammps->getCell(this->cellCurr.data());
        lammps->getCoords(this->coordsCurr.data());
        lammps->getVelocs(this->velocities.data());
        this->evaluateVolumeDensity(&this->volume, &this->density);
        this->kineticCurr = this->getKineticEnergy();
        this->barostatCurr = lammps->getLastBarostat();
        // Both barostat energies come from this one trajectory, its first and its last value. That
        // is why hybridMonteCarlo does not save barostatPrev together with the other previous
        // values.
        this->barostatPrev = lammps->getFirstBarostat();
    }

    this->allTimerLAMMPS->stop();
    this->prdTimerLAMMPS->stop();
    return ok;
}

// Trains in a directory of its own: clears old files there, copies in the networks and the
// training data, runs the trainer and stages the results. A failure at one point skips the steps
// that depend on it through ok, and the caller stops before its commit.
bool MonteCarlo::runMarlovan(Marlovan* marlovan, int trainStep)
{
    require(marlovan, "marlovan is null.");
    printf("  %s\n\n", ">>> Training Neural Network Potential");
    fflush(stdout);

    const std::string directory = trainPath(trainStep);
    if (!makeDirectory(directory))
    {
        return false;
    }
    this->allTimerMarlovan->start();
    this->prdTimerMarlovan->start();

    // The directory of a killed attempt may hold its networks: the trainer
    // would go on from them rather than from the working directory's.
    const auto inDirectory = [&](const char* name) { return directory + "/" + name; };
    remove(inDirectory(TRAIN_FILE).c_str());
    remove(inDirectory(POTENTIAL_FILE).c_str());
    for (const char* name : NETWORK_FILES)
    {
        remove(inDirectory(name).c_str());
    }

    bool ok = true;
    for (const char* name : NETWORK_FILES)
    {
        ok = ok && copyFile(name, inDirectory(name).c_str(), false, false);
    }
    ok = ok && copyFile(TRAIN_FILE, inDirectory(TRAIN_FILE).c_str(), false, true);

    if (ok)
    {
        ok = marlovan->calculate(directory.c_str(), false);
        // Removed whether or not the training succeeded: the data grow with the run, and a copy
        // would otherwise stay in the directory of every period.
        remove(inDirectory(TRAIN_FILE).c_str());
    }

    // The new networks and potential become current with the period's
    // commit, never before: a kill in between resumes the period with the
    // networks it started from.
    for (const char* name : NETWORK_FILES)
    {
        ok = ok && this->stageFile(inDirectory(name).c_str(), name, false);
    }
    ok = ok && this->stageFile(inDirectory(POTENTIAL_FILE).c_str(), POTENTIAL_FILE, true);

    this->allTimerMarlovan->stop();
    this->prdTimerMarlovan->stop();
    if (!ok)
    {
        return false;
    }

    const double rmse[3] = {marlovan->getRmseEnergy(), marlovan->getRmseForce(), marlovan->getRmseCharge()};
    const char* const labels[3] = {"RMSE of Energy = ", "RMSE of Force  = ", "RMSE of Charge = "};
    const char* const units[3] = {" eV/atom", " eV/Angstrom", " e"};
    for (int k = 0; k < 3; ++k)
    {
        // A charge error of -1, left when there was no charge report, is not printed.
        if (rmse[k] >= 0.0)
        {
            printf("  %s%.3e%s\n", labels[k], rmse[k], units[k]);
        }
    }
    printf("\n");
    fflush(stdout);
    return true;
}

// One half of the velocity-Verlet update, with dt in picoseconds. Each direction is tested by
// itself, so an atom may be held along one axis and move along the others.
void MonteCarlo::halfKick(const double* const* forces, const bool* const* fixeds, double dt)
{
    for (int i = 0; i < this->numAtoms; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            if (!fixeds[i][j])
            {
                this->velocities[i][j] += 0.5 * dt * forces[i][j] / this->masses[i];
            }
        }
    }
}

void MonteCarlo::restoreForces(ESPRESSO* espresso, int dftStep)
{
    // The output of the committed step holds the forces at the committed
    // positions; only when it is gone is that calculation run again (its
    // record is not appended a second time, and the committed energy stays).
    const std::string directory = dftPath(0, dftStep);
    // Reading the existing output again brings back the forces without another pw.x run. If it
    // cannot be read, the calculation below takes over.
    if (driver_path_exists((directory + "/espresso.out").c_str()) && espresso->onCalculated(directory.c_str()))
    {
        return;
    }
    const double energy = this->energyCurr;
    if (!this->runESPRESSO(espresso, 0, dftStep, false) || !espresso->isConverged())
    {
        stop_by_error("error in Quantum ESPRESSO.");
    }
    this->energyCurr = energy;
}

// Expects dftStep_start to be at least 1, because the forces to begin with are those of step
// dftStep_start - 1. Unlike a Monte Carlo step, every MD step is kept and goes into the training
// data.
void MonteCarlo::molecularDynamics(int dftStep_start, const Property* property, ESPRESSO* espresso)
{
    require(property, "property is null.");
    require(espresso, "espresso is null.");
    // From femtoseconds to picoseconds: a time step of 0.5 fs gives 0.0005.
    const double dt = 0.001 * property->getTimeStep();
    const int initialTrain = property->getInitialTrain();
    if (initialTrain < dftStep_start)
    {
        return;
    }

    printf("  %s\n\n", "[ FIRST PRINCIPLES MOLECULAR DYNAMICS ]");
    printf("  %s%.3f%s\n\n", ">>> Molecular Dynamics by Velocity-Verlet Method, where dt = ", property->getTimeStep(),
           " fs");
    printf("  %s\n", "#Step  Kinetic Energy/eV   DFT's Energy /eV  Kinetic + DFT /eV  Temp./K   Time");
    printf("  %s\n", "-----  -----------------  -----------------  -----------------  -------  ------");
    fflush(stdout);

    // A resumed MD (this process has run no DFT calculation yet) goes on
    // with the forces of its last completed step, not with none.
    if (!espresso->isConverged())
    {
        this->restoreForces(espresso, dftStep_start - 1);
    }
    if (dftStep_start == 1)
    {
        this->printMolecularDynamics(0, this->kineticCurr, this->energyCurr);
    }

    const bool* const* fixeds = espresso->getFixeds();
    for (int s = dftStep_start; s <= initialTrain; ++s)
    {
        // The order makes the scheme: half a kick with the forces at the old positions, the move,
        // a DFT run at the new positions, then half a kick with the new forces. Only after the
        // second kick do kinetic and potential energy belong to the same moment.
        this->halfKick(espresso->getForces(), fixeds, dt);
        for (int i = 0; i < this->numAtoms; ++i)
        {
            for (int j = 0; j < 3; ++j)
            {
                if (!fixeds[i][j])
                {
                    this->coordsCurr[i][j] += dt * this->velocities[i][j];
                }
            }
        }

        // An unconverged SCF cannot be skipped here, since the second half kick and the next step
        // need its forces.
        if (!this->runESPRESSO(espresso, 0, s, false) || !espresso->isConverged())
        {
            stop_by_error("error in Quantum ESPRESSO.");
        }
        this->halfKick(espresso->getForces(), fixeds, dt);
        this->kineticCurr = this->getKineticEnergy();
        this->printMolecularDynamics(s, this->kineticCurr, this->energyCurr);

        if (!this->appendTrainingData(0, s))
        {
            stop_by_error("error in appending training data.");
        }
        this->writeXYZFile(espresso, true);
        this->writeRestartFile(0, s, 0, 0, 0, 0.0, false);

        if (haveExitFile())
        {
            this->exited = true;
            printf("\n");
            fflush(stdout);
            return;
        }
    }
    printf("\n");
    fflush(stdout);
}

// Moves the cell and the atoms by one constant-enthalpy trajectory ahead of the Monte Carlo steps.
// The new geometry is taken without an acceptance test, and its DFT energy becomes the reference
// for the first step that follows.
void MonteCarlo::aprioriNphDynamics(int trainStep, int totalStep, int nnpSteps, bool* lammpsRestart,
                                    const Property* property, ESPRESSO* espresso, LAMMPS* lammps)
{
    require(property, "property is null.");
    require(espresso, "espresso is null.");
    require(lammps, "lammps is null.");

    printf("  %s%.3f%s\n\n", ">>> NPH Molecular Dynamics w/ NNP, where dt(DFT) = ",
           (double) nnpSteps * property->getTimeStep(), " fs");
    printf("  %s\n", "At OLD Geometry");
    // Has to be printed before runLAMMPS, which overwrites the old geometry and kinetic energy.
    this->printAprioriNpHDynamics(this->kineticCurr, this->energyCurr, this->cellCurr.data(), this->volume,
                                  this->density);

    lammps->setRestart(*lammpsRestart);
    lammps->setNumSteps(nnpSteps);
    lammps->setNphBoxType(property->getNphBoxType());
    lammps->setNphPressure(property->getNphPressure());
    lammps->setNphPresDamp(property->getNphPresDamp());
    lammps->setNphPresTemp(property->getTemperature());
    if (!this->runLAMMPS(lammps, trainStep, 0))
    {
        stop_by_error("error in LAMMPS.");
    }
    if (!this->runESPRESSO(espresso, trainStep, 0, false) || !espresso->isConverged())
    {
        stop_by_error("error in Quantum ESPRESSO.");
    }
    *lammpsRestart = true;

    printf("  %s\n", "At NEW Geometry");
    this->printAprioriNpHDynamics(this->kineticCurr, this->energyCurr, this->cellCurr.data(), this->volume,
                                  this->density);

    if (!this->appendTrainingData(trainStep, 0))
    {
        stop_by_error("error in appending training data.");
    }
    this->restartFileOfLAMMPS(trainStep, 0, false);
    this->writeXYZFile(espresso, true);
    // Committed as step 0 of the period with an empty acceptance count and error sum, since the
    // Monte Carlo steps are still to come.
    this->writeRestartFile(trainStep, 0, totalStep, nnpSteps, 0, 0.0, true);
    this->exited = haveExitFile();
}
