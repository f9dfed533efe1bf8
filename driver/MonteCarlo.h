#ifndef MONTECARLO_H_
#define MONTECARLO_H_

#include "MyTimer.h"
#include "RowArray.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class ESPRESSO;
class LAMMPS;
class Marlovan;
class Property;

// The driver's whole calculation: period 0 (DFT of the start, first-
// principles MD, training), then the hybrid Monte Carlo periods. This file
// declares the state of a run and the operations on its records, its restart
// file and its work tree (MonteCarloFiles.cpp, MonteCarloCommit.cpp) and the
// small formulas of the loop (MonteCarloHelpers.cpp).
//
// Crash safety. A run's records are kirun.train, movra.xyz, movra.fpmd,
// movra.per_dft and movra.per_train; movra.restart is the single commit
// point of every piece of work (the initial DFT calculation, an MD step, an
// a-priori trajectory, a hybrid Monte Carlo step, a training run). A run
// killed at any instant resumes right after the last committed piece, with
// no record lost and none written twice. The loop keeps this order:
//
//   at the start  recoverRecords(resuming), before movra.restart is read;
//                 for a fresh run then startNewRecords().
//   in a piece    run the outside programs first; then write the records
//                 (appendTrainingData, writeXYZFile, printMolecularDynamics,
//                 printHybridMonteCarlo, writePerTrainFile) in the piece's
//                 order. The first append of a piece marks it as in
//                 progress (movra.journal, written atomically, holds the
//                 lengths of the five records just before it); writes of a
//                 file anew are redone by a resumed piece and need no mark.
//                 Files that the piece makes current in the working
//                 directory are registered for the commit:
//                 restartFileOfLAMMPS(p, s, false) for an accepted
//                 trajectory's lammps.restart, stageFile for the networks
//                 and the potential copied back from a training run.
//   the commit    writeRestartFile(...): the records are synced, then
//                 movra.restart is replaced atomically (temporary, sync,
//                 rename); after the velocities it holds the commit's serial
//                 number, the byte lengths of the five records and the
//                 registered renames. Then the mark is dropped and the
//                 renames are carried out.
//
// recoverRecords, on a piece found in progress (a mark that follows the
// last commit), cuts every record back to its length before the piece and
// deletes what did not exist; the resumed piece then writes it again.
// Records appended by others while no piece was in progress (dft_run.sh
// appending to kirun.train between runs) are kept. On a resume it also
// carries out the renames of the last commit that had not been done (the
// lammps.restart of an accepted step still in its step directory) and stops
// when a record is shorter than its committed length. A movra.restart
// without the lines after the velocities is read as it stands, with nothing
// cut or checked. A fatal failure of a record write (a file that cannot be
// opened or written) cuts the piece's writes back before the program stops.
class MonteCarlo
{
public:
    // The records, in the order of their lengths in movra.restart.
    static const int NUM_RECORDS = 5;
    static const char* const RECORD_FILES[NUM_RECORDS];

    static const char* const RESTART_FILE;  // "movra.restart"
    static const char* const JOURNAL_FILE;  // "movra.journal", the in-progress mark
    static const char* const EXIT_FILE;     // "movra.EXIT"
    static const char* const WORK_ROOT;     // "movra_dat"

    // Masses in eV ps^2 / angstrom^2 are amu times MASS_UNIT; beta (1/eV)
    // is BETA_PER_KELVIN / temperature.
    static constexpr double MASS_UNIT = 0.00010364269;
    static constexpr double BETA_PER_KELVIN = 11604.518124438882;

    MonteCarlo();
    virtual ~MonteCarlo();

    MonteCarlo(const MonteCarlo&) = delete;
    MonteCarlo& operator=(const MonteCarlo&) = delete;

    // --- the loop (MonteCarlo.cpp) ---

    // The whole run: period 0 (the DFT calculation of the start, the
    // first-principles MD, a training run), then the hybrid Monte Carlo
    // periods, each ended by a training run; resumed after the last committed
    // piece of work when the settings ask for a restart. Returns when every
    // period is done or after a stop request; fatal errors stop the program.
    void calculate(Property* property);

    // Steps dftStep_start .. dftSteps of period trainStep; the counters are
    // updated in place.
    void hybridMonteCarlo(int trainStep, int dftStep_start, int* totalStep, int nnpSteps, int* numAccepted,
                          double* errorEnergy, bool* lammpsRestart, const Property* property, ESPRESSO* espresso,
                          LAMMPS* lammps);

    // A DFT calculation of cellCurr and coordsCurr in
    // movra_dat/period.{p}/dft.{s}; energyCurr takes its energy.
    bool runESPRESSO(ESPRESSO* espresso, int trainStep, int dftStep, bool omittingError);

    // A trajectory from cellCurr, coordsCurr and velocities in
    // movra_dat/period.{p}/nnp.{s}; its end state, kinetic energy and
    // barostat energies replace the current ones.
    bool runLAMMPS(LAMMPS* lammps, int trainStep, int dftStep);

    // The training run of a period in movra_dat/period.{p}/train; the new
    // networks and ffield.kirun are staged for the period's commit.
    bool runMarlovan(Marlovan* marlovan, int trainStep);

    // MD steps dftStep_start .. initialTrain of period 0 (velocity Verlet
    // with DFT forces).
    void molecularDynamics(int dftStep_start, const Property* property, ESPRESSO* espresso);

    // The constant-enthalpy trajectory at the start of a period, taken
    // without a test; sets *lammpsRestart.
    void aprioriNphDynamics(int trainStep, int totalStep, int nnpSteps, bool* lammpsRestart, const Property* property,
                            ESPRESSO* espresso, LAMMPS* lammps);

    // The trajectory length of the next period after one with the given
    // acceptance rate: doubled (at most to nnpStepsMax) from a rate of
    // nnpStepUp on, halved (at least to the setting nnpSteps) up to a rate of
    // nnpStepDown; a value already beyond a bound is not pulled back.
    static int adjustNnpSteps(int nnpSteps, double acceptedRate, const Property* property);

    // The eight stopwatches of a run, created anew (calculate does so at its
    // start; they are freed with the object).
    void createTimers();

    // The loop's arrays for numAtoms atoms with the DFT adapter's fixed
    // flags: stops with "#atoms is not positive." or "too less mobile
    // atoms.". Masses are set by the caller.
    void initializeVariables(int numAtoms, const bool* const* fixeds);
    void deallocateVariables();

    // --- the commit protocol (MonteCarloCommit.cpp) ---

    // Finishes what an interrupted run left behind; see the class comment.
    // Call once at the start, before movra.restart is read (resuming) or the
    // records are deleted (a fresh run).
    void recoverRecords(bool resuming);

    // A fresh run: deletes movra.restart first, then movra.xyz, movra.fpmd,
    // movra.per_dft and movra.per_train.
    void startNewRecords();

    // With toRemove deletes movra_dat/period.{p}/nnp.{s}/lammps.restart at
    // once; without it registers that file to replace lammps.restart in the
    // working directory right after the next commit (when the step left no
    // such file, lammps.restart is deleted then instead).
    void restartFileOfLAMMPS(int trainStep, int dftStep, bool toRemove);

    // Copies srcFile beside dstFile (as dstFile.staged, synced) and registers
    // it to replace dstFile right after the next commit. A missing srcFile
    // returns true with nothing staged unless mustExist; failures print
    // "\ncannot open the file: %s\n\n" and return false.
    bool stageFile(const char* srcFile, const char* dstFile, bool mustExist);

    // The commit of a piece of work: movra.restart with the current energies,
    // cell, positions and velocities. A file that cannot be written stops
    // with "cannot open the file: movra.restart".
    void writeRestartFile(int trainStep, int dftStep, int totalStep, int nnpSteps, int numAccepted,
                          double errorEnergy, bool lammpsRestart);

    // --- records, restart file and work tree (MonteCarloFiles.cpp) ---

    // Reads movra.restart (its first 6 + 2 numAtoms lines); masses must be
    // set. False, with a message when it cannot be opened, on a missing or
    // damaged line or a wrong atom count; a cell of no volume stops with
    // "volume is not positive.".
    bool readRestartFile(int* trainStep, int* dftStep, int* totalStep, int* nnpSteps, int* numAccepted,
                         double* errorEnergy, bool* lammpsRestart);

    // Moves the counters just read on to the first piece of work still to be
    // done, and sets nnpSteps as a resumed run uses it.
    static void updateRestartData(int* trainStep, int* dftStep, int* nnpSteps, int* numAccepted,
                                  double* errorEnergy, const Property* property);

    // One frame of movra.xyz from the DFT adapter's cell and positions.
    void writeXYZFile(const ESPRESSO* espresso, bool append);

    // Console row of an MD step and its row of movra.fpmd (anew for step 0).
    void printMolecularDynamics(int dftStep, double kinetic, double dftEnergy);

    // The table head above the rows of hybrid Monte Carlo steps.
    static void printHybridMonteCarloHead(bool enthalpy);

    // Console row of a hybrid Monte Carlo step and its row of movra.per_dft
    // (anew for the step numbered 1 or less). A negative dftStep selects the
    // constant-enthalpy layout; its absolute value is the step number. prob
    // is -1 for a DFT calculation that did not converge.
    void printHybridMonteCarlo(int dftStep, double kinetic, double dftEnergy, double barostat, double nnpEnergy,
                               double volume, double density, double prob, bool accepted);

    // The state block before and after an a-priori trajectory.
    void printAprioriNpHDynamics(double kinetic, double dftEnergy, const double* const* cell, double volume,
                                 double density) const;

    // The row of movra.per_train of a period (anew for period 1 or less):
    // trajectoryTime (fs) and the trainer's errors as they stand, with
    // acceptedRate, maeEnergy, volume and density.
    void writePerTrainFile(int trainStep, double trajectoryTime, double rmseEnergy, double rmseForce,
                           double rmseCharge);

    // The wall-time report; allTimer recorded and prdTimer stopped before.
    void showWallTimes(bool resetPeriod);

    // Copies srcFile to dstFile byte for byte, appended or anew (anew through
    // a synced temporary renamed over dstFile). A missing srcFile returns
    // false when mustExist, else true with nothing copied; failures print
    // "\ncannot open the file: %s\n\n".
    static bool copyFile(const char* srcFile, const char* dstFile, bool append, bool mustExist);

    // Appends movra_dat/period.{p}/dft.{s}/pwscf.kirun to kirun.train;
    // false when the record is missing or cannot be appended (the caller
    // stops), after cutting the piece's writes back.
    bool appendTrainingData(int trainStep, int dftStep);

    // Whether movra.EXIT exists; a found one is deleted.
    static bool haveExitFile();

    // movra_dat and movra_dat/period.{p}, and for p >= 1 its copy of
    // ffield.kirun; false with a message on failure.
    static bool initializePeriod(int trainStep);

    // --- the loop's formulas (MonteCarloHelpers.cpp) ---

    // Maxwell-Boltzmann velocities for beta (1/eV), scaled to a kinetic
    // energy of numFrees / (2 beta); fixed components are 0.
    void createVelocities(double beta, const bool* const* fixeds);
    double getKineticEnergy() const;         // eV
    double toTemperature(double kinetic) const;  // K
    // Of cellCurr and masses; stops with "volume is not positive.".
    void evaluateVolumeDensity(double* volume, double* density) const;

    // Paths of the work tree.
    static std::string periodPath(int trainStep);
    static std::string dftPath(int trainStep, int dftStep);
    static std::string nnpPath(int trainStep, int dftStep);
    static std::string trainPath(int trainStep);

protected:
    int numAtoms;
    int numFrees;

    double energyCurr;
    double energyPrev;
    double kineticCurr;
    double kineticPrev;
    double barostatCurr;
    double barostatPrev;

    double acceptedRate;
    double maeEnergy;

    RowArray<double> cellCurr;
    RowArray<double> cellPrev;
    double volume;
    double density;

    std::vector<double> masses;  // eV ps^2 / angstrom^2
    RowArray<double> coordsCurr;
    RowArray<double> coordsPrev;
    RowArray<double> velocities;  // angstrom / ps

    bool exited;

    std::unique_ptr<MyTimer> allTimer;
    std::unique_ptr<MyTimer> allTimerESPRESSO;
    std::unique_ptr<MyTimer> allTimerLAMMPS;
    std::unique_ptr<MyTimer> allTimerMarlovan;
    std::unique_ptr<MyTimer> prdTimer;
    std::unique_ptr<MyTimer> prdTimerESPRESSO;
    std::unique_ptr<MyTimer> prdTimerLAMMPS;
    std::unique_ptr<MyTimer> prdTimerMarlovan;

private:
    // --- the loop's own steps (MonteCarlo.cpp) ---

    // v += dt/2 F/m for every component that is not fixed.
    void halfKick(const double* const* forces, const bool* const* fixeds, double dt);

    // The forces at the committed state of a resumed MD, from the
    // espresso.out of its last completed step (dftStep), or from that DFT
    // calculation run again when its output is gone.
    void restoreForces(ESPRESSO* espresso, int dftStep);

    // A DFT run of a Monte Carlo step that gave no energy: a failed run (a
    // CRASH file, no SCF iteration) gets its crash report and stops the
    // program; an SCF that did not converge returns.
    void checkFailedDFT(ESPRESSO* espresso, int trainStep, int dftStep) const;

    // A file made current right after a commit: first renamed over second,
    // or, with an empty first, second removed.
    typedef std::pair<std::string, std::string> Replacement;

    long long commitSerial;                 // commits so far (0: none in this record)
    bool pieceMarked;                       // the running piece has written its mark
    long long markedLengths[NUM_RECORDS];   // the records' lengths at the mark (-1: absent)
    std::vector<Replacement> replacements;  // registered for the next commit

    // The mark before the first append of a piece; stops when it cannot be
    // written.
    void markPiece();
    // Cuts the records back to the marked lengths and drops the mark.
    void rollBackPiece();
    // A record that cannot be opened or written: the piece is cut back and
    // the program stops with "cannot open the file: %s".
    [[noreturn]] void failRecord(const char* fileName);
    void carryOutReplacements(const std::vector<Replacement>& list) const;

    // One write of a record: text appended (the first append of a piece
    // marks it) or the file replaced by text through a synced temporary.
    // Stops on a failure.
    void writeRecord(const char* fileName, const std::string& text, bool append);

    void shortTime(char* text);
};

#endif
