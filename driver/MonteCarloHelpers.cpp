// The state of a Monte Carlo run and the small formulas of the loop:
// velocities, kinetic energy, temperature, volume and density.
#include "MonteCarlo.h"

#include "DriverCommon.h"
#include "DriverRandom.h"

#include <cmath>

namespace
{

const double BOLTZMANN = 8.61733326e-5;  // eV / K
// Particles per mole, used to turn grams per mole into grams.
const double AVOGADRO = 6.022142e23;

}

const char* const MonteCarlo::RECORD_FILES[MonteCarlo::NUM_RECORDS] = {
    "kirun.train", "movra.xyz", "movra.fpmd", "movra.per_dft", "movra.per_train"};
const char* const MonteCarlo::RESTART_FILE = "movra.restart";
const char* const MonteCarlo::JOURNAL_FILE = "movra.journal";
const char* const MonteCarlo::EXIT_FILE = "movra.EXIT";
const char* const MonteCarlo::WORK_ROOT = "movra_dat";

// The timers stay null until createTimers and the arrays stay empty until initializeVariables.
// Code that uses a timer must therefore allow for a null pointer, as shortTime does.
MonteCarlo::MonteCarlo()
    : numAtoms(0), numFrees(0), energyCurr(0.0), energyPrev(0.0), kineticCurr(0.0), kineticPrev(0.0),
      barostatCurr(0.0), barostatPrev(0.0), acceptedRate(0.0), maeEnergy(0.0), volume(0.0), density(0.0),
      exited(false), commitSerial(0), pieceMarked(false), markedLengths()
{
}

MonteCarlo::~MonteCarlo()
{
    this->deallocateVariables();
}

// Replaces all eight timers by new ones that are stopped at zero; each still has to be started.
void MonteCarlo::createTimers()
{
    std::unique_ptr<MyTimer>* const timers[] = {
        &this->allTimer, &this->allTimerESPRESSO, &this->allTimerLAMMPS, &this->allTimerMarlovan,
        &this->prdTimer, &this->prdTimerESPRESSO, &this->prdTimerLAMMPS, &this->prdTimerMarlovan};
    for (std::unique_ptr<MyTimer>* timer : timers)
    {
        timer->reset(new MyTimer());
    }
}

// Sizes the arrays and clears the energies. The masses are set to zero here, so they must be
// filled in before createVelocities divides by their roots and before a density is evaluated.
void MonteCarlo::initializeVariables(int numAtoms, const bool* const* fixeds)
{
    if (numAtoms <= 0)
    {
        stop_by_error("#atoms is not positive.");
    }

    this->numAtoms = numAtoms;
    this->numFrees = 3 * numAtoms;
    this->energyCurr = 0.0;
    this->energyPrev = 0.0;
    this->kineticCurr = 0.0;
    this->kineticPrev = 0.0;
    this->barostatCurr = 0.0;
    this->barostatPrev = 0.0;
    this->acceptedRate = 0.0;
    this->maeEnergy = 0.0;

    this->cellCurr.resize(3, 3);
    this->cellPrev.resize(3, 3);
    this->masses.assign((size_t) numAtoms, 0.0);
    this->coordsCurr.resize(numAtoms, 3);
    this->coordsPrev.resize(numAtoms, 3);
    this->velocities.resize(numAtoms, 3);
    this->volume = 0.0;
    this->density = 0.0;

    // Each fixed component removes one degree of freedom: 10 atoms with one of them fixed in x, y
    // and z leave 30 - 3 = 27. At least one must remain, since toTemperature divides by this
    // number.
    for (int i = 0; i < numAtoms; ++i)
    {
        for (int j = 0; j < 3; ++j)
        {
            if (fixeds[i][j])
            {
                this->numFrees--;
            }
        }
    }
    if (this->numFrees < 1)
    {
        stop_by_error("too less mobile atoms.");
    }
}

void MonteCarlo::deallocateVariables()
{
    this->cellCurr.clear();
    this->cellPrev.clear();
    this->masses.clear();
    this->coordsCurr.clear();
    this->coordsPrev.clear();
    this->velocities.clear();
    this->numAtoms = 0;
}

// Draws random velocities and, for a positive beta, scales them so that the kinetic energy is
// exactly numFrees / (2 beta). The masses must be positive. With beta zero or negative the
// unscaled draws are kept.
void MonteCarlo::createVelocities(double beta, const bool* const* fixeds)
{
    double kinetic = 0.0;  // of the drawn values, which stand for sqrt(m) v
    for (int i = 0; i < this->numAtoms; ++i)
    {
        double z[4];
        // Numbers come in pairs, so the fourth is dropped. They are drawn for fixed components
        // too, which keeps the use of the random sequence independent of the constraints.
        random_gaussian(&z[0], &z[1]);
        random_gaussian(&z[2], &z[3]);
        const double root = sqrt(this->masses[i]);
        for (int j = 0; j < 3; ++j)
        {
            const double value = fixeds[i][j] ? 0.0 : z[j];
            kinetic += 0.5 * value * value;
            this->velocities[i][j] = value / root;
        }
    }

    if (beta > 0.0 && kinetic > 0.0)
    {
        // Kinetic energy grows with the square of the velocity, hence the root. With 30 degrees of
        // freedom, beta 1 and a drawn energy of 20, the factor is sqrt(15 / 20) = 0.866 and the
        // energy becomes 15.
        const double factor = sqrt(((double) this->numFrees) * 0.5 / beta / kinetic);
        for (int i = 0; i < this->numAtoms; ++i)
        {
            for (int j = 0; j < 3; ++j)
            {
                this->velocities[i][j] *= factor;
            }
        }
    }
}

double MonteCarlo::getKineticEnergy() const
{
    double kinetic = 0.0;
    for (int i = 0; i < this->numAtoms; ++i)
    {
        const double* v = this->velocities[i];
        kinetic += 0.5 * this->masses[i] * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    }
    return kinetic;
}

// Inverts E = numFrees k T / 2 for an energy in eV: 1 eV over 30 degrees of freedom gives about
// 773.6 K.
double MonteCarlo::toTemperature(double kinetic) const
{
    return 2.0 * kinetic / ((double) this->numFrees) / BOLTZMANN;
}

// The volume is the absolute triple product of the cell rows, so a left-handed cell is accepted.
// The density divides the molar mass by Avogadro's number and converts from cubic Angstrom to
// cubic centimetres: 18 g/mol in 30 cubic Angstrom gives about 0.996 g/cm3.
void MonteCarlo::evaluateVolumeDensity(double* volume, double* density) const
{
    const double* a = this->cellCurr[0];
    const double* b = this->cellCurr[1];
    const double* c = this->cellCurr[2];
    const double triple = a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
                          a[2] * (b[0] * c[1] - b[1] * c[0]);
    const double value = fabs(triple);
    // The negated comparison also catches a volume that is not a number.
    if (!(value >= 1.0e-8))
    {
        stop_by_error("volume is not positive.");
    }

    double mass = 0.0;
    for (int i = 0; i < this->numAtoms; ++i)
    {
        mass += this->masses[i];
    }
    *volume = value;
    *density = (mass / MonteCarlo::MASS_UNIT) / AVOGADRO / value * 1.0e24;
}

// The paths built here and below are relative to the working directory; none of these functions
// creates a directory.
std::string MonteCarlo::periodPath(int trainStep)
{
    return driver_format("%s/period.%d", WORK_ROOT, trainStep);
}

std::string MonteCarlo::dftPath(int trainStep, int dftStep)
{
    return driver_format("%s/period.%d/dft.%d", WORK_ROOT, trainStep, dftStep);
}

std::string MonteCarlo::nnpPath(int trainStep, int dftStep)
{
    return driver_format("%s/period.%d/nnp.%d", WORK_ROOT, trainStep, dftStep);
}

std::string MonteCarlo::trainPath(int trainStep)
{
    return driver_format("%s/period.%d/train", WORK_ROOT, trainStep);
}
