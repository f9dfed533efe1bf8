// What a Monte Carlo run records in its working directory: the restart file
// as read back, movra.xyz, the tables movra.fpmd, movra.per_dft and
// movra.per_train with their console rows, the wall-time report, the file
// copies of training data and potentials, the stop file and the work tree.
// The commit of the restart file is in MonteCarloCommit.cpp.
#include "MonteCarlo.h"

#include "DriverCommon.h"
#include "ESPRESSO.h"
#include "Property.h"
#include "SyncedFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace
{

// The five table and training names are repeated in MonteCarlo::RECORD_FILES, so a rename has to
// be made in both places.
const char* const XYZ_FILE = "movra.xyz";
const char* const FPMD_FILE = "movra.fpmd";
const char* const PER_DFT_FILE = "movra.per_dft";
const char* const PER_TRAIN_FILE = "movra.per_train";
const char* const TRAIN_FILE = "kirun.train";
// Name of the record inside the directory given by dftPath, for example
// movra_dat/period.2/dft.5/pwscf.kirun.
const char* const DFT_RECORD = "pwscf.kirun";

const int RESTART_LINE_LENGTH = 512;
const int COPY_BUFFER = 2048;

// A line of n finite reals.
bool readReals(FILE* fp, int n, double* values)
{
    // Fields after the first n are ignored. On failure some of the values may already be
    // overwritten, so the caller must not use them after a false result.
    char line[RESTART_LINE_LENGTH];
    if (readTextLine(fp, line, sizeof(line)) != 1)
    {
        return false;
    }
    TextFields fields(line);
    for (int k = 0; k < n; ++k)
    {
        if (!fields.toDouble(k, &values[k]))
        {
            return false;
        }
    }
    return true;
}

// Copies the bytes of in to out through a buffer of COPY_BUFFER bytes.
bool copyStream(FILE* in, FILE* out)
{
    char buffer[COPY_BUFFER];
    size_t count;
    // fread returns 0 both at the end of the file and on an error, so the loop cannot tell them
    // apart; the ferror test after it does. Write errors that show up only when buffers are
    // flushed are left to the caller, which checks fclose or commit.
    while ((count = fread(buffer, 1, sizeof(buffer), in)) > 0)
    {
        if (fwrite(buffer, 1, count, out) != count)
        {
            return false;
        }
    }
    return ferror(in) == 0;
}

// A directory of the work tree, created with mode 0777 when missing.
bool makeDirectory(const std::string& path)
{
    struct stat st;
    // An existing directory is accepted, so a period can be entered again after a restart. If the
    // path exists but is something else, mkdir is not tried and the call ends in the message
    // below. The mode 0777 is reduced by the umask of the process.
    if (stat(path.c_str(), &st) == 0)
    {
        if (S_ISDIR(st.st_mode))
        {
            return true;
        }
    }
    else if (mkdir(path.c_str(), 0777) == 0)
    {
        return true;
    }
    printf("\ncannot mkdir: %s\n\n", path.c_str());
    return false;
}

}

// Reads the counters, energies, cell, atom count, coordinates and velocities in that fixed order.
// The counters, error and flag go through locals and reach the caller only when the whole file was
// read. The members are filled as the lines arrive, so after a false result they may hold a
// mixture of old and new state. The arrays and masses must have been set up beforehand.
bool MonteCarlo::readRestartFile(int* trainStep, int* dftStep, int* totalStep, int* nnpSteps, int* numAccepted,
                                 double* errorEnergy, bool* lammpsRestart)
{
    FILE* fp = driver_open_text(RESTART_FILE);
    if (fp == nullptr)
    {
        printf("\ncannot open the file: %s\n\n", RESTART_FILE);
        return false;
    }

    bool ok = false;
    int counters[5] = {0, 0, 0, 0, 0};
    double error = 0.0;
    bool restart = false;
    // The loop body runs once; each break leaves ok false and leads to the single fclose below.
    do
    {
        // Line 1: seven values, or the six of an older file.
        char line[RESTART_LINE_LENGTH];
        if (readTextLine(fp, line, sizeof(line)) != 1)
        {
            break;
        }
        TextFields fields(line);
        bool lineOk = fields.count() >= 6;
        for (int k = 0; k < 5 && lineOk; ++k)
        {
            lineOk = fields.toInt(k, &counters[k]);
        }
        if (!lineOk || !fields.toDouble(5, &error))
        {
            break;
        }
        int flag = 0;
        // A six-value line leaves the flag at 0, so restart stays false. A seventh field that
        // looks like a number but is not a valid integer rejects the file instead of being taken
        // for a missing one.
        if (fields.toInt(6, &flag))
        {
            restart = flag != 0;
        }
        else if (fields.count() >= 7 && fields.isNumberLike(6))
        {
            break;  // a damaged seventh value
        }

        double energies[2];
        if (!readReals(fp, 2, energies))
        {
            break;
        }
        this->energyCurr = energies[0];
        this->kineticCurr = energies[1];

        bool cellOk = true;
        for (int i = 0; i < 3 && cellOk; ++i)
        {
            cellOk = readReals(fp, 3, this->cellCurr[i]);
        }
        if (!cellOk)
        {
            break;
        }
        // Volume and density are not stored in the file but derived from the cell just read, so
        // this must follow the three cell lines. A cell with no volume ends in stop_by_error here,
        // not in a false result.
        this->evaluateVolumeDensity(&this->volume, &this->density);

        if (readTextLine(fp, line, sizeof(line)) != 1)
        {
            break;
        }
        TextFields count(line);
        int numAtoms = 0;
        // The coordinate and velocity arrays were sized for this->numAtoms, so a file with another
        // count is refused before any atom line is read.
        if (!count.toInt(0, &numAtoms) || numAtoms != this->numAtoms)
        {
            break;
        }

        bool atomsOk = true;
        for (int i = 0; i < this->numAtoms && atomsOk; ++i)
        {
            atomsOk = readReals(fp, 3, this->coordsCurr[i]);
        }
        for (int i = 0; i < this->numAtoms && atomsOk; ++i)
        {
            atomsOk = readReals(fp, 3, this->velocities[i]);
        }
        ok = atomsOk;
    } while (false);
    fclose(fp);

    if (ok)
    {
        *trainStep = counters[0];
        *dftStep = counters[1];
        *totalStep = counters[2];
        *nnpSteps = counters[3];
        *numAccepted = counters[4];
        *errorEnergy = error;
        *lammpsRestart = restart;
    }
    return ok;
}

// Moves the counters to the next step of the run; dftStep -1 marks the stage that closes a period.
// With initialTrain 2 the pairs (trainStep, dftStep) go (0,0), (0,1), (0,2), (0,-1), (1,0). With
// dftSteps 50 they go on (1,1) to (1,50), (1,-1), (2,0).
void MonteCarlo::updateRestartData(int* trainStep, int* dftStep, int* nnpSteps, int* numAccepted,
                                   double* errorEnergy, const Property* property)
{
    const int initialTrain = property->getInitialTrain();
    const int dftSteps = property->getDftSteps();
    const bool initialPeriod = *trainStep <= 0;

    if (initialPeriod)
    {
        // The closing stage of the initial period was reached, so the first regular period begins.
        // With initialTrain 0 the last branch gets there directly from (0,0), with no closing
        // stage.
        if (*dftStep < 0)
        {
            *trainStep = 1;
            *dftStep = 0;
        }
        else if (*dftStep + 1 <= initialTrain)
        {
            *dftStep += 1;
        }
        else if (initialTrain > 0)
        {
            *dftStep = -1;
        }
        else
        {
            *trainStep = 1;
            *dftStep = 0;
        }
        *numAccepted = 0;
        *errorEnergy = 0.0;
        *nnpSteps = property->getNnpSteps();
        return;
    }

    // The accepted count and the error sum are cleared only when a new regular period opens, so
    // they still hold the totals of the period while dftStep is -1.
    if (*dftStep < 0)
    {
        *trainStep += 1;
        *dftStep = 0;
        *numAccepted = 0;
        *errorEnergy = 0.0;
    }
    else if (*dftStep + 1 <= dftSteps)
    {
        *dftStep += 1;
    }
    else
    {
        *dftStep = -1;
    }

    // With nnpStepsAuto on, a positive trajectory length carries over from step to step, which
    // keeps an adapted value. With it off, or with a length below 1, the setting of the property
    // file is put back. The initial period uses the setting in every case.
    if (*nnpSteps < 1 || property->getNnpStepsAuto() == 0)
    {
        *nnpSteps = property->getNnpSteps();
    }
}

// Writes one frame: the atom count, a line with the nine cell components, then one line per atom.
// The frame is built in memory and handed to writeRecord in one piece. The element name is found
// through the species index of each atom, so the indices must be valid for getElems.
void MonteCarlo::writeXYZFile(const ESPRESSO* espresso, bool append)
{
    if (espresso == nullptr)
    {
        stop_by_error("espresso is null.");
    }

    const int numAtoms = espresso->getNumAtoms();
    const double* const* cell = espresso->getCell();
    const double* const* coords = espresso->getCoords();
    const int* ispecs = espresso->getISpecs();
    const std::vector<std::string>& elems = espresso->getElems();

    std::string text = driver_format("%d\n", numAtoms);
    text += "Lattice:";
    for (int i = 0; i < 3; ++i)
    {
        text += driver_format(" %12.8f %12.8f %12.8f", cell[i][0], cell[i][1], cell[i][2]);
    }
    text += "\n";
    for (int i = 0; i < numAtoms; ++i)
    {
        text += driver_format("  %-6s %10.6f %10.6f %10.6f\n", elems[ispecs[i]].c_str(), coords[i][0], coords[i][1],
                              coords[i][2]);
    }
    this->writeRecord(XYZ_FILE, text, append);
}

// Gives the time spent in the current period. record() brings the sum up to date without stopping
// a running timer. With no period timer a fresh one is printed, which gives "00.00s". The buffer
// needs MyTimer::TEXT_LENGTH characters.
void MonteCarlo::shortTime(char* text)
{
    if (this->prdTimer)
    {
        this->prdTimer->record();
        this->prdTimer->toShortString(text);
    }
    else
    {
        MyTimer().toShortString(text);
    }
}

void MonteCarlo::printMolecularDynamics(int dftStep, double kinetic, double dftEnergy)
{
    const double temperature = this->toTemperature(kinetic);
    char time[MyTimer::TEXT_LENGTH];
    this->shortTime(time);

    printf("  %5d %18.10e %18.10e %18.10e %8.2f  %s\n", dftStep, kinetic, dftEnergy, kinetic + dftEnergy, temperature,
           time);
    fflush(stdout);

    // Step 0 opens the table, so its row comes with the header and without append; later steps add
    // plain rows.
    const bool append = dftStep > 0;
    std::string text = append ? "" : "#Step Kinetic/eV DFT/eV Temp/K\n";
    text += driver_format("%5d %23.15e %23.15e %23.15e\n", dftStep, kinetic, dftEnergy, temperature);
    this->writeRecord(FPMD_FILE, text, append);
}

void MonteCarlo::printHybridMonteCarloHead(bool enthalpy)
{
    if (enthalpy)
    {
        printf("  %s\n", "#Step  Kinetic Energy/eV   DFT's Energy /eV   Barostat Ene./eV    Kin+DFT+Bar /eV   "
                         "NNP's Energy /eV  |DFT-NNP|/eV  Temp./K  D/(g/cm3)  Prob. Accept  Time");
        printf("  %s\n", "-----  -----------------  -----------------  -----------------  -----------------  "
                         "-----------------  ------------  -------  ---------  ----- ------ ------");
    }
    else
    {
        printf("  %s\n", "#Step  Kinetic Energy/eV   DFT's Energy /eV  Kinetic + DFT /eV   NNP's Energy /eV  "
                         "|DFT-NNP|/eV  Temp./K  Prob. Accept  Time");
        printf("  %s\n", "-----  -----------------  -----------------  -----------------  -----------------  "
                         "------------  -------  ----- ------ ------");
    }
}

// Two arguments carry a second meaning. A negative dftStep selects the enthalpy form with the
// barostat columns, so -3 is printed as step 3. A negative prob says that the DFT energy did not
// converge. The columns must match those of printHybridMonteCarloHead called with the same choice.
void MonteCarlo::printHybridMonteCarlo(int dftStep, double kinetic, double dftEnergy, double barostat,
                                       double nnpEnergy, double volume, double density, double prob, bool accepted)
{
    const bool enthalpy = dftStep < 0;
    const int step = enthalpy ? -dftStep : dftStep;
    const double temperature = this->toTemperature(kinetic);
    char time[MyTimer::TEXT_LENGTH];
    this->shortTime(time);
    const char* acceptance = accepted ? "yes" : " no";
    // The small margin keeps a probability of zero on the converged side; a marker such as -1.0
    // falls on the other.
    const bool converged = prob > -1.0e-8;
    const char* const NOT_CONVERGED = "scf-not-converged";

    if (enthalpy && converged)
    {
        printf("  %5d %18.10e %18.10e %18.10e %18.10e %18.10e %13.6e %8.2f %10.6f %6.3f  %s   %s\n", step, kinetic,
               dftEnergy, barostat, kinetic + dftEnergy + barostat, nnpEnergy, fabs(dftEnergy - nnpEnergy),
               temperature, density, prob, acceptance, time);
    }
    else if (enthalpy)
    {
        // Fixed texts take the place of each number that depends on the DFT energy, so the later
        // columns stay under their headings.
        printf("  %5d %18.10e  %s %18.10e  %s %18.10e  %s %8.2f %10.6f  %s  %s   %s\n", step, kinetic, NOT_CONVERGED,
               barostat, NOT_CONVERGED, nnpEnergy, "************", temperature, density, "*****", acceptance, time);
    }
    else if (converged)
    {
        printf("  %5d %18.10e %18.10e %18.10e %18.10e %13.6e %8.2f %6.3f  %s   %s\n", step, kinetic, dftEnergy,
               kinetic + dftEnergy, nnpEnergy, fabs(dftEnergy - nnpEnergy), temperature, prob, acceptance, time);
    }
    else
    {
        printf("  %5d %18.10e  %s  %s %18.10e  %s %8.2f  %s  %s   %s\n", step, kinetic, NOT_CONVERGED, NOT_CONVERGED,
               nnpEnergy, "************", temperature, "*****", acceptance, time);
    }
    fflush(stdout);

    // Step 1 opens the table, unlike the table of printMolecularDynamics, which begins at step 0.
    const bool append = step > 1;
    std::string text = append ? ""
                              : "#Step Kinetic/eV DFT/eV Barostat/eV NNP/eV Temp/K Volume/(Ang^3) Density/(g/cm^3) "
                                "min(1,Exp(-dE/kT)) Accepted\n";
    // The file keeps the same ten columns in both forms: the barostat column is 0 without
    // enthalpy. Unlike the console row, it holds dftEnergy and prob as passed even when the
    // calculation did not converge, so a reader must look for a negative prob.
    text += driver_format("%5d %23.15e %23.15e %23.15e %23.15e %23.15e %23.15e %23.15e %23.15e %3d\n", step, kinetic,
                          dftEnergy, enthalpy ? barostat : 0.0, nnpEnergy, temperature, volume, density, prob,
                          accepted ? 1 : 0);
    this->writeRecord(PER_DFT_FILE, text, append);
}

// Prints to the console only and writes no table. The cell comes from the caller as rows of three
// components, so it need not be the current cell of the run.
void MonteCarlo::printAprioriNpHDynamics(double kinetic, double dftEnergy, const double* const* cell, double volume,
                                         double density) const
{
    printf("  - %s%19.10e%s\n", "Kinetic Energy = ", kinetic, " eV");
    printf("  - %s%19.10e%s\n", "DFT's Energy   = ", dftEnergy, " eV");
    printf("  - %s%19.10e%s\n", "Kinetic + DFT  = ", kinetic + dftEnergy, " eV");
    printf("  - %s%10.2f%s\n", "Temperature    =", this->toTemperature(kinetic), " K");
    printf("  - %s%10.4f%s\n", "Volume         =", volume, " Angstrom^3");
    printf("  - %s%10.4f%s\n", "Density        =", density, " g/cm^3");
    printf("  - %s\n", "Lattice Vectors:");
    printf("    a  = %12.8f %12.8f %12.8f  Angstrom\n", cell[0][0], cell[0][1], cell[0][2]);
    printf("    b  = %12.8f %12.8f %12.8f  Angstrom\n", cell[1][0], cell[1][1], cell[1][2]);
    printf("    c  = %12.8f %12.8f %12.8f  Angstrom\n", cell[2][0], cell[2][1], cell[2][2]);
    printf("\n");
    fflush(stdout);
}

void MonteCarlo::writePerTrainFile(int trainStep, double trajectoryTime, double rmseEnergy, double rmseForce,
                                   double rmseCharge)
{
    // Period 1 opens the table with its header. The rates, volume and density are taken from the
    // members, so they must be up to date before the call.
    const bool append = trainStep > 1;
    std::string text;
    if (!append)
    {
        text += "#Period dt_DFT/fs Accepted MAE(E)/(eV/atom) ";
        text += "RMSE(E)/(eV/atom) RMSE(F)/(eV/Ang) RMSE(Q)/e ";
        text += "Volume/(Ang^3) Density/(g/cm^3)\n";
    }
    text += driver_format("%5d %23.15e %23.15e %23.15e %23.15e %23.15e %23.15e %23.15e %23.15e\n", trainStep,
                          trajectoryTime, this->acceptedRate, this->maeEnergy, rmseEnergy, rmseForce, rmseCharge,
                          this->volume, this->density);
    this->writeRecord(PER_TRAIN_FILE, text, append);
}

// Prints what the timers have accumulated; a running interval is not included until stop() or
// record() adds it. Timers that were not created are shown as zero through the local none. Entry 0
// of each array is the whole, entries 1 to 3 are its parts.
void MonteCarlo::showWallTimes(bool resetPeriod)
{
    MyTimer none;
    const MyTimer* period[4] = {this->prdTimer.get(), this->prdTimerESPRESSO.get(), this->prdTimerLAMMPS.get(),
                                this->prdTimerMarlovan.get()};
    const MyTimer* total[4] = {this->allTimer.get(), this->allTimerESPRESSO.get(), this->allTimerLAMMPS.get(),
                               this->allTimerMarlovan.get()};
    const char* const formats[4] = {
        "  * Wall time of this period:       %s.\n", "    - Quantum ESPRESSO:             %s.\n",
        "    - LAMMPS w/ NNP:                %s.\n", "    - Ostrela/Marlovan:             %s.\n"};
    char text[MyTimer::TEXT_LENGTH];

    for (int k = 0; k < 4; ++k)
    {
        (period[k] != nullptr ? period[k] : &none)->toLongString(text);
        printf(formats[k], text);
    }
    // The reset comes after the period has been printed. It also stops the timers, so start() has
    // to be called before they count again; the totals are untouched.
    if (resetPeriod)
    {
        for (std::unique_ptr<MyTimer>* timer :
             {&this->prdTimer, &this->prdTimerESPRESSO, &this->prdTimerLAMMPS, &this->prdTimerMarlovan})
        {
            if (*timer)
            {
                (*timer)->reset();
            }
        }
    }

    printf("\n");
    (total[0] != nullptr ? total[0] : &none)->toLongString(text);
    printf("  * Wall time of total calculation: %s.\n", text);
    for (int k = 1; k < 4; ++k)
    {
        (total[k] != nullptr ? total[k] : &none)->toLongString(text);
        printf(formats[k], text);
    }
    printf("\n");
    fflush(stdout);
}

// With append the bytes go to the end of dstFile, and a failed copy can leave a part of them
// there. Otherwise they go through a SyncedFile that is committed only after a complete copy. A
// source that cannot be opened counts as success when mustExist is false, and dstFile is then not
// touched.
bool MonteCarlo::copyFile(const char* srcFile, const char* dstFile, bool append, bool mustExist)
{
    FILE* in = driver_open_text(srcFile);
    if (in == nullptr)
    {
        if (mustExist)
        {
            printf("\ncannot open the file: %s\n\n", srcFile);
            return false;
        }
        return true;
    }

    bool opened = false;
    bool ok = false;
    if (append)
    {
        FILE* out = fopen(dstFile, "a");
        if (out != nullptr)
        {
            opened = true;
            ok = copyStream(in, out);
            // fclose stands first so that the file is closed even after a failed copy; its result
            // also reveals errors in flushing the last buffered bytes.
            ok = fclose(out) == 0 && ok;
        }
    }
    else
    {
        SyncedFile out(dstFile);
        if (out.get() != nullptr)
        {
            opened = true;
            ok = copyStream(in, out.get()) && out.commit();
        }
    }
    fclose(in);

    if (!opened)
    {
        printf("\ncannot open the file: %s\n\n", dstFile);
    }
    else if (!ok)
    {
        printf("\ncannot write the file: %s\n\n", dstFile);
    }
    return ok;
}

// Adds the record of one DFT step to kirun.train as a unit that can be undone. The record is
// opened once as a probe, so a missing one fails before the mark is set and before the training
// file is touched.
bool MonteCarlo::appendTrainingData(int trainStep, int dftStep)
{
    const std::string record = dftPath(trainStep, dftStep) + "/" + DFT_RECORD;
    FILE* probe = driver_open_text(record.c_str());
    if (probe == nullptr)
    {
        printf("\ncannot open the file: %s\n\n", record.c_str());
        this->rollBackPiece();
        return false;
    }
    fclose(probe);

    // The mark must be set before the first byte is appended, since a copy that breaks off half
    // way is undone by rollBackPiece.
    this->markPiece();
    if (!copyFile(record.c_str(), TRAIN_FILE, true, true))
    {
        this->rollBackPiece();
        return false;
    }
    return true;
}

// Finding the stop file also removes it, so one request is reported once and does not stop the
// next run. The caller has to remember a true result.
bool MonteCarlo::haveExitFile()
{
    FILE* fp = fopen(EXIT_FILE, "r");
    if (fp == nullptr)
    {
        return false;
    }
    fclose(fp);
    remove(EXIT_FILE);
    return true;
}

bool MonteCarlo::initializePeriod(int trainStep)
{
    // mkdir creates one level at a time, so the root must exist before the directory of the
    // period.
    if (!makeDirectory(WORK_ROOT) || !makeDirectory(periodPath(trainStep)))
    {
        return false;
    }
    if (trainStep <= 0)
    {
        return true;
    }
    // Regular periods keep the potential they start with, for example as
    // movra_dat/period.3/ffield.kirun. The initial period, trainStep 0 or below, returns earlier
    // and needs no potential file.
    const std::string potential = periodPath(trainStep) + "/ffield.kirun";
    return copyFile("ffield.kirun", potential.c_str(), false, true);
}
