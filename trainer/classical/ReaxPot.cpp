/*
 * Evaluates a ReaxFF force field for one configuration at a time and hands out its energies,
 * forces and atomic virials, or subtracts them from the configuration. The constructor flattens
 * the shared parameter set into per-pair tables once. Each public evaluation then runs
 * setGeometry, which keeps the atoms the force field lists, and calculatePotential, which fills
 * per-atom arrays in that compact numbering. Results are scaled and mapped back to the caller's
 * numbering through geometryMap. Because these working arrays are members, threads may share a
 * ReaxParam but each needs its own ReaxPot.
 */
#include "ReaxPot.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

namespace
{

// Pair switches at or above this are on.
const double REAX_SWITCH_ON = 0.001;

}

// A configuration with at least this many listed atoms is evaluated by all
// threads when the caller is not already inside a parallel region (the
// data-set preparation runs its own loop over configurations).
#ifndef REAX_PARALLEL_ATOMS
#define REAX_PARALLEL_ATOMS 16
#endif

// Builds a parameter set owned by this object alone; callers with several instances can avoid
// rereading the file by using the constructor that takes a shared set.
ReaxPot::ReaxPot(real rcut, real mixingRate, const char* fileName)
    : ReaxPot(std::make_shared<const ReaxParam>((double) rcut, fileName), mixingRate)
{
}

ReaxPot::ReaxPot(std::shared_ptr<const ReaxParam> param, real mixingRate)
    : param(std::move(param))
{
    // The member must be tested through this->, since the plain name means the argument, which is
    // empty after the move. The test has to precede the first dereference below.
    if (this->param == nullptr)
    {
        stop_by_error("parameters of ReaxFF are null.");
    }

    this->mixingRate = (double) mixingRate;
    this->terms = REAX_TERM_ALL;
    this->numElems = this->param->numElems;
    this->numAtoms = 0;
    this->numPairs = 0;
    this->numBondPairs = 0;
    this->numBonds = 0;
    this->withVirial = false;
    this->threaded = false;
    for (int k = 0; k < 9; ++k)
    {
        this->lattice[k] = 0.0;
        this->invLattice[k] = 0.0;
    }
    this->volume = 0.0;

    this->deriveTypes();
}

ReaxPot::~ReaxPot()
{
}

// Precomputes what the pair loops need, so that logarithms, powers and divisions by parameters are
// done once per element pair. Entry I * n + J holds the pair (I, J); both orders are stored, so
// lookups need no sorting of the elements.
void ReaxPot::deriveTypes()
{
    const ReaxParam& p = *this->param;
    const int n = this->numElems;

    this->bondTypes.resize((size_t) n * (size_t) n);
    this->vdwTypes.resize((size_t) n * (size_t) n);

    for (int I = 0; I < n; ++I)
    {
        for (int J = 0; J < n; ++J)
        {
            BondType& b = this->bondTypes[(size_t) I * n + J];
            // a pair without a bond entry forms no bond
            b.listed = p.bond_listed[I][J] > 0.5;
            // A bond component exists only when both elements have a positive radius for it. The
            // flag also guards the logarithm further down, which would not be finite for a zero
            // radius.
            b.withSigma = b.listed && p.r_atom_sigma[I] > 0.0 && p.r_atom_sigma[J] > 0.0;
            b.withPi = b.listed && p.r_atom_pi[I] > 0.0 && p.r_atom_pi[J] > 0.0;
            b.withPipi = b.listed && p.r_atom_pipi[I] > 0.0 && p.r_atom_pipi[J] > 0.0;
            // The file's switches are stored as doubles, so they are compared with a small
            // threshold: 1.0 turns the correction on, 0.0 leaves it off.
            b.overCorr = p.ovc_corr[I][J] >= REAX_SWITCH_ON;
            b.v13Corr = p.v13_corr[I][J] >= REAX_SWITCH_ON;
            b.p_bo1 = p.p_bo1[I][J];
            b.p_bo2 = p.p_bo2[I][J];
            b.p_bo3 = p.p_bo3[I][J];
            b.p_bo4 = p.p_bo4[I][J];
            b.p_bo5 = p.p_bo5[I][J];
            b.p_bo6 = p.p_bo6[I][J];
            // mixed pair radii of two positive element radii are positive
            b.logR_sigma = b.withSigma ? std::log(p.r_pair_sigma[I][J]) : 0.0;
            b.logR_pi = b.withPi ? std::log(p.r_pair_pi[I][J]) : 0.0;
            b.logR_pipi = b.withPipi ? std::log(p.r_pair_pipi[I][J]) : 0.0;
            b.De_sigma = p.De_sigma[I][J];
            b.De_pi = p.De_pi[I][J];
            b.De_pipi = p.De_pipi[I][J];
            b.p_be1 = p.p_be1[I][J];
            b.p_be2 = p.p_be2[I][J];
            b.p_boc3 = p.p_boc3[I][J];
            b.p_boc4 = p.p_boc4[I][J];
            b.p_boc5 = p.p_boc5[I][J];
            b.overDe = p.p_over1[I][J] * p.De_sigma[I][J];

            VdwType& v = this->vdwTypes[(size_t) I * n + J];
            v.D = p.D_vdw[I][J];
            v.alpha = p.alpha_vdw[I][J];
            v.invR = 1.0 / p.r_vdw[I][J];
            // Only the shielded form uses gammaw, so the power is skipped otherwise. With gammaw =
            // 2 and p_vdw = 2 the stored value is 0.25.
            v.gShield = p.shielding ? std::pow(1.0 / p.gammaw[I][J], p.p_vdw) : 0.0;
            v.core2 = p.p_core2[I][J];
            v.core3 = p.p_core3[I][J];
            // The quotient is formed only with the inner wall on, so a zero p_core1 is never
            // divided by when the wall is off.
            v.core31 = p.innerWall ? p.p_core3[I][J] / p.p_core1[I][J] : 0.0;
        }
    }
}

// Loads the listed atoms, the lattice and the wrapped positions. Returns false when no atom is of
// a listed element, in which case the lattice is neither read nor checked.
bool ReaxPot::setGeometry(const Geometry* geometry)
{
    // Cleared first, so that after an early return calculatePotential sees an empty configuration
    // instead of the previous one.
    this->numAtoms = 0;

    const int numAll = geometry->getNumAtoms();
    // Sized for the worst case; only the first count entries are valid. If atoms 0 and 2 of three
    // are listed, geometryMap starts with 0, 2 and count is 2.
    this->geometryMap.resize((size_t) numAll);
    this->elements.resize((size_t) numAll);

    int count = 0;
    for (int iatom = 0; iatom < numAll; ++iatom)
    {
        const int elem = this->param->atomNumToElement(geometry->getAtomNum(iatom));
        if (elem >= 0 && elem < this->numElems)
        {
            this->geometryMap[count] = iatom;
            this->elements[count] = elem;
            ++count;
        }
    }

    if (count < 1)
    {
        return false;
    }

    const real* lat = geometry->getLattice();
    double* l = this->lattice;
    for (int k = 0; k < 9; ++k)
    {
        l[k] = (double) lat[k];
    }

    const double det = l[0] * (l[4] * l[8] - l[5] * l[7])
                     + l[1] * (l[5] * l[6] - l[3] * l[8])
                     + l[2] * (l[3] * l[7] - l[4] * l[6]);
    // Written as a negated comparison so that a NaN determinant is also rejected, which a plain
    // "less than 0.1" would let through.
    if (!(std::fabs(det) >= 0.1))
    {
        stop_by_error("volume of lattice is zero.");
    }
    // A left-handed lattice has a negative determinant. The volume takes the magnitude, but the
    // inverse below must divide by the signed value.
    this->volume = std::fabs(det);

    // Inverse of the matrix whose rows are the lattice vectors. A Cartesian row vector times this
    // matrix gives fractional coordinates, hence the column-wise indices 0, 3, 6 in the wrapping
    // below.
    double* m = this->invLattice;
    m[0] = (l[4] * l[8] - l[5] * l[7]) / det;
    m[1] = (l[2] * l[7] - l[1] * l[8]) / det;
    m[2] = (l[1] * l[5] - l[2] * l[4]) / det;
    m[3] = (l[5] * l[6] - l[3] * l[8]) / det;
    m[4] = (l[0] * l[8] - l[2] * l[6]) / det;
    m[5] = (l[2] * l[3] - l[0] * l[5]) / det;
    m[6] = (l[3] * l[7] - l[4] * l[6]) / det;
    m[7] = (l[1] * l[6] - l[0] * l[7]) / det;
    m[8] = (l[0] * l[4] - l[1] * l[3]) / det;

    // positions wrapped into the cell
    this->numAtoms = count;
    this->positions.resize(3 * (size_t) count);
    for (int i = 0; i < count; ++i)
    {
        const real* c = geometry->getCoord(this->geometryMap[i]);
        const double x = (double) c[0];
        const double y = (double) c[1];
        const double z = (double) c[2];
        double u = x * m[0] + y * m[3] + z * m[6];
        double v = x * m[1] + y * m[4] + z * m[7];
        double w = x * m[2] + y * m[5] + z * m[8];
        // Subtracting the floor also handles negative fractions: -0.25 becomes 0.75 and 1.25
        // becomes 0.25. A tiny negative fraction can round to exactly 1.
        u -= std::floor(u);
        v -= std::floor(v);
        w -= std::floor(w);
        this->positions[3 * i + 0] = u * l[0] + v * l[3] + w * l[6];
        this->positions[3 * i + 1] = u * l[1] + v * l[4] + w * l[7];
        this->positions[3 * i + 2] = u * l[2] + v * l[5] + w * l[8];
    }

    return true;
}

// Runs the enabled terms on the atoms of the last setGeometry and returns the unscaled sum of the
// atomic energies. Without withForce the forces array keeps its old content and must not be read.
double ReaxPot::calculatePotential(bool withForce)
{
    const int n = this->numAtoms;
    if (n < 1)
    {
        return 0.0;
    }

    // Small configurations stay on one thread, and a caller that already runs in a parallel region
    // keeps its own distribution of work.
    this->threaded = n >= REAX_PARALLEL_ATOMS && omp_get_max_threads() > 1 && !omp_in_parallel();

    this->energies.assign((size_t) n, 0.0);
    if (withForce)
    {
        this->forces.assign(3 * (size_t) n, 0.0);
    }
    if (withForce && this->withVirial)
    {
        this->virials.assign(6 * (size_t) n, 0.0);
    }

    // True when any term other than van der Waals is enabled, since those share the bond-order
    // steps.
    const bool withBonds = (this->terms & (REAX_TERM_ALL & ~REAX_TERM_VDW)) != 0;
    const bool withVdw = (this->terms & REAX_TERM_VDW) != 0;

    // one neighbour search serves both cut-offs
    const double cutoffBond = withBonds ? this->param->rcut_bond : 0.0;
    const double cutoffVdw = withVdw ? this->param->rcut_vdw : 0.0;
    // The search uses the larger active cut-off: 5 for bonds and 10 for van der Waals gives 10. A
    // disabled group contributes 0 and cannot widen it.
    this->createNeighbors(cutoffBond > cutoffVdw ? cutoffBond : cutoffVdw, cutoffBond);

    if (withBonds)
    {
        this->calculateBondOrder();
        this->calculateLonePairNumber();
        this->calculateBondEnergy();
        this->calculateLonePairEnergy();
        this->calculateOverCoordEnergy();
        if (withForce)
        {
            this->calculateBondOrderForce();
        }
    }

    if (withVdw)
    {
        this->calculateVanDerWaalsEnergy(withForce);
    }

    double total = 0.0;
    for (int i = 0; i < n; ++i)
    {
        total += this->energies[i];
    }
    return total;
}

// Returns the name of the first quantity that is not finite, energy before force, or null when all
// are. Values are tested after scaling and conversion to real, because a finite double can
// overflow in a narrower type.
const char* ReaxPot::nonFiniteResult(double total, double scale, bool withForce) const
{
    const long long n = this->numAtoms;
    bool finite = std::isfinite(total) && std::isfinite((real) (total * scale));
    for (long long i = 0; finite && i < n; ++i)
    {
        finite = std::isfinite((real) (scale * this->energies[i]));
    }
    if (!finite)
    {
        return ENERGY_NAME;
    }
    for (long long k = 0; withForce && k < 3 * n; ++k)
    {
        if (!std::isfinite((real) (scale * this->forces[k])))
        {
            return FORCE_NAME;
        }
    }
    return nullptr;
}

// Adds half of -q times the outer product of the pair vector to each atom, in the order xx, yy,
// zz, xy, xz, yz. With q = 2 and a vector (3, 0, 0), each atom receives xx = -9 and the pair -18.
// The virials must have been sized by calculatePotential, and concurrent calls must not share an
// atom.
void ReaxPot::addPairVirial(const Pair& pair, double q)
{
    const double h = -0.5 * q;
    const double w[6] = {h * pair.dx * pair.dx, h * pair.dy * pair.dy, h * pair.dz * pair.dz,
                         h * pair.dx * pair.dy, h * pair.dx * pair.dz, h * pair.dy * pair.dz};
    double* wi = &this->virials[6 * (size_t) pair.i];
    double* wj = &this->virials[6 * (size_t) pair.j];
    for (int k = 0; k < 6; ++k)
    {
        wi[k] += w[k];
        wj[k] += w[k];
    }
}

// Subtracts the scaled potential from the energies and forces stored in the geometry. Returns null
// on success or when there is nothing to subtract, else the name of the non-finite quantity.
const char* ReaxPot::removePotentialFrom(Geometry* geometry)
{
    if (geometry == nullptr || !this->setGeometry(geometry))
    {
        return nullptr;
    }

    const double total = this->calculatePotential(true);
    const double scale = this->outputScale();
    const char* nonFinite = this->nonFiniteResult(total, scale, true);
    // Tested before the first write, so a rejected geometry is left entirely unchanged.
    if (nonFinite != nullptr)
    {
        return nonFinite;
    }

    for (int i = 0; i < this->numAtoms; ++i)
    {
        const int m = this->geometryMap[i];
        const double* f = &this->forces[3 * i];
        geometry->addEnergy(m, -scale * this->energies[i]);
        geometry->addForce(m, (real) (-scale * f[0]), (real) (-scale * f[1]), (real) (-scale * f[2]));
    }

    geometry->addTotEnergy(-scale * total);
    return nullptr;
}

real ReaxPot::totalEnergyOfPotential(const Geometry* geometry)
{
    if (geometry == nullptr || !this->setGeometry(geometry))
    {
        return ZERO;
    }

    const double total = this->calculatePotential(false);
    return (real) (total * this->outputScale());
}

// Writes one energy and three force components per atom of the geometry, so the arrays must cover
// unlisted atoms too. A null geometry leaves them untouched.
real ReaxPot::energyAndForceOfPotential(const Geometry* geometry, real* energy, real* force)
{
    if (geometry == nullptr)
    {
        return ZERO;
    }

    const int numAll = geometry->getNumAtoms();
    // Zeroed before setGeometry, so that unlisted atoms, and all atoms on the early return, report
    // zero.
    for (int iatom = 0; iatom < numAll; ++iatom)
    {
        energy[iatom] = ZERO;
        force[3 * iatom + 0] = ZERO;
        force[3 * iatom + 1] = ZERO;
        force[3 * iatom + 2] = ZERO;
    }

    if (!this->setGeometry(geometry))
    {
        return ZERO;
    }

    const double total = this->calculatePotential(true);
    const double scale = this->outputScale();
    const char* nonFinite = this->nonFiniteResult(total, scale, true);
    if (nonFinite != nullptr)
    {
        stop_by_format("%s is NaN or infinite.", nonFinite);
    }

    for (int i = 0; i < this->numAtoms; ++i)
    {
        const int m = this->geometryMap[i];
        energy[m] = (real) (scale * this->energies[i]);
        force[3 * m + 0] = (real) (scale * this->forces[3 * i + 0]);
        force[3 * m + 1] = (real) (scale * this->forces[3 * i + 1]);
        force[3 * m + 2] = (real) (scale * this->forces[3 * i + 2]);
    }

    return (real) (total * scale);
}

// Double-precision variant that can also give six virial components per atom, in the order of
// addPairVirial; atomVirial may be null when they are not wanted.
double ReaxPot::energyForceAndVirialOfPotential(const Geometry* geometry, double* energy, double* force,
                                                double* atomVirial)
{
    if (geometry == nullptr)
    {
        return 0.0;
    }

    const int numAll = geometry->getNumAtoms();
    std::fill(energy, energy + numAll, 0.0);
    std::fill(force, force + 3 * (size_t) numAll, 0.0);
    if (atomVirial != nullptr)
    {
        std::fill(atomVirial, atomVirial + 6 * (size_t) numAll, 0.0);
    }

    if (!this->setGeometry(geometry))
    {
        return 0.0;
    }

    // Raised for this one evaluation and lowered right after, so that later calls on the same
    // object do not spend time on virials.
    this->withVirial = atomVirial != nullptr;
    const double total = this->calculatePotential(true);
    this->withVirial = false;
    const double scale = this->outputScale();

    for (int i = 0; i < this->numAtoms; ++i)
    {
        const int m = this->geometryMap[i];
        energy[m] = scale * this->energies[i];
        for (int k = 0; k < 3; ++k)
        {
            force[3 * m + k] = scale * this->forces[3 * i + k];
        }
        if (atomVirial != nullptr)
        {
            for (int k = 0; k < 6; ++k)
            {
                atomVirial[6 * m + k] = scale * this->virials[6 * i + k];
            }
        }
    }

    return total * scale;
}
