/*
 * Supplies what the descriptor calculators have in common: the cutoff function, the table of
 * neighbour displacements, the checks and zeroing of the outputs, scratch memory and the atom's
 * own derivative rows. In a calculation prepareCalculation comes first, then fillPosNeighbor, then
 * the derived kind's own terms in the neighbour rows, and ownRowsFromNeighbors last, since it sums
 * what the others wrote. Scratch buffers are held per thread, which lets threads share one
 * calculator.
 */
#include "SymmFunc.h"

#include <vector>

SymmFunc::SymmFunc(int numElems, bool tanhCutFunc, bool elemWeight)
{
    if (numElems <= 0)
    {
        stop_by_error("number of elements is not positive.");
    }

    this->numElems = numElems;
    // A derived kind has to set its count before calculating, because the zeroing and the layout
    // of the derivative rows are sized by it.
    this->numBasis = 0;
    this->tanhCutFunc = tanhCutFunc;
    this->elemWeight = elemWeight;
}

SymmFunc::~SymmFunc()
{
    // NOP
}

#ifdef KIRUN_GPU
// Goes through the atoms one by one with the single-atom calculate, for kinds that do not override
// the range version.
void SymmFunc::calculate(const Geometry* geometry, int iatomStart, int iatomEnd,
                         real** symmData, real** symmDiff)
{
    for (int iatom = iatomStart; iatom < iatomEnd; ++iatom)
    {
        const int i = iatom - iatomStart;
        this->calculate(geometry, iatom, symmData[i], symmDiff != nullptr ? symmDiff[i] : nullptr);
    }
}
#endif

void SymmFunc::cutoffFunction(real* fc, real* dfcdr, real r, real rc) const
{
    // Written as a negation so that a NaN distance also gives zeros, as r equal to rc does. For a
    // distance of zero or more, a radius that is not positive returns here too, before any
    // division by rc.
    if (!(r < rc))
    {
        *fc = ZERO;
        *dfcdr = ZERO;
        return;
    }

    if (this->tanhCutFunc)
    {
        // fc is the cube of t = tanh(1 - r/rc), and its slope is 3 t^2 (1 - t^2) times -1/rc. At r
        // = 0 fc is about 0.442, not 1; at rc both value and slope reach zero, so nothing jumps
        // there.
        const real t = std::tanh(ONE - r / rc);
        const real t2 = t * t;
        *fc = t2 * t;
        *dfcdr = -((real) 3) * t2 * (ONE - t2) / rc;
    }
    else
    {
        // Half a cosine wave from 1 at r = 0 to 0 at rc. With rc = 6 and r = 3, x is pi/2, fc is
        // 0.5 and the slope is -pi/12, about -0.262.
        const real fr = SYMM_FUNC_PI / rc;
        const real x = fr * r;
        *fc = ((real) 0.5) * (std::cos(x) + ONE);
        *dfcdr = -((real) 0.5) * fr * std::sin(x);
    }
}

// The value without the slope; its formulas have to stay in step with the overload above, or
// energies and forces would disagree.
void SymmFunc::cutoffFunction(real* fc, real r, real rc) const
{
    if (!(r < rc))
    {
        *fc = ZERO;
        return;
    }

    if (this->tanhCutFunc)
    {
        const real t = std::tanh(ONE - r / rc);
        *fc = t * t * t;
    }
    else
    {
        *fc = ((real) 0.5) * (std::cos(SYMM_FUNC_PI / rc * r) + ONE);
    }
}

// Radii (6, -1) give 6 values and (6, 4) give 8. If the first radius is not positive the second is
// ignored, so (0, 4) gives 4.
int SymmFunc::posNeighborWidth(real rcut1, real rcut2)
{
    if (rcut1 <= ZERO)
    {
        return 4;
    }
    return rcut2 <= ZERO ? 6 : 8;
}

void SymmFunc::fillPosNeighbor(const Geometry* geometry, int iatom, real rcut1, real rcut2, real* rows) const
{
    const int numNeighbors = geometry->getNumNeighbors(iatom);
    const NeighborEntry* neighbors = geometry->getNeighbors(iatom);
    if (numNeighbors <= 0 || neighbors == nullptr)
    {
        return;
    }

    const int width = posNeighborWidth(rcut1, rcut2);
    // Radii that count as one are evaluated once, and the second pair of cutoff columns is copied
    // from the first.
    const bool sameRadii = width == 8 && std::fabs(rcut1 - rcut2) <= SYMM_FUNC_RCUT_THR;

    const real* lattice = geometry->getLattice();
    const real* pos0 = geometry->getCoord(iatom);

    for (int ineigh = 0; ineigh < numNeighbors; ++ineigh)
    {
        const NeighborEntry& entry = neighbors[ineigh];
        const real* pos = geometry->getCoord(entry[0]);

        real x = pos[0];
        real y = pos[1];
        real z = pos[2];
        for (int k = 0; k < 3; ++k)
        {
            const int image = entry[1 + k];
            if (image != 0)
            {
                const real s = (real) image;
                // Image n along vector k adds n times row k of the lattice: the entry (j, 1, 0,
                // -1) lies at r_j + a - c.
                x += s * lattice[3 * k + 0];
                y += s * lattice[3 * k + 1];
                z += s * lattice[3 * k + 2];
            }
        }

        // Rows are always POS_NEIGHBOR_MAX apart, whatever the width. Columns beyond the width are
        // not written, so in a scratch buffer they may hold values of an earlier call.
        real* row = &rows[ineigh * POS_NEIGHBOR_MAX];
        // The displacement points from the atom to the neighbour's image; derivatives by the
        // neighbour's position take their sign from this.
        const real dx = x - pos0[0];
        const real dy = y - pos0[1];
        const real dz = z - pos0[2];
        const real r = std::sqrt(dx * dx + dy * dy + dz * dz);
        row[POS_NEIGHBOR_R] = r;
        row[POS_NEIGHBOR_DX] = dx;
        row[POS_NEIGHBOR_DY] = dy;
        row[POS_NEIGHBOR_DZ] = dz;

        if (width >= 6)
        {
            this->cutoffFunction(&row[POS_NEIGHBOR_FC1], &row[POS_NEIGHBOR_DFC1], r, rcut1);
        }

        if (width >= 8)
        {
            if (sameRadii)
            {
                row[POS_NEIGHBOR_FC2] = row[POS_NEIGHBOR_FC1];
                row[POS_NEIGHBOR_DFC2] = row[POS_NEIGHBOR_DFC1];
            }
            else
            {
                this->cutoffFunction(&row[POS_NEIGHBOR_FC2], &row[POS_NEIGHBOR_DFC2], r, rcut2);
            }
        }
    }
}

real** SymmFunc::createPosNeighbor(const Geometry* geometry, int iatom, real rcut1, real rcut2) const
{
    const int numNeighbors = geometry != nullptr && iatom >= 0 && iatom < geometry->getNumAtoms()
                           && geometry->getNeighbors(iatom) != nullptr ? geometry->getNumNeighbors(iatom) : 0;

    const int width = posNeighborWidth(rcut1, rcut2);
    // A null geometry, a bad index or an atom without neighbours gives an array of length zero,
    // which is not null and still has to be freed.
    real** posNeighbor = new real*[numNeighbors > 0 ? numNeighbors : 0];
    if (numNeighbors <= 0)
    {
        return posNeighbor;
    }

    std::vector<real> rows((size_t) numNeighbors * POS_NEIGHBOR_MAX);
    this->fillPosNeighbor(geometry, iatom, rcut1, rcut2, rows.data());

    for (int ineigh = 0; ineigh < numNeighbors; ++ineigh)
    {
        // Each row is cut to the width in use, so callers may read the cutoff columns only for the
        // radii they passed as positive.
        posNeighbor[ineigh] = new real[width];
        for (int k = 0; k < width; ++k)
        {
            posNeighbor[ineigh][k] = rows[(size_t) ineigh * POS_NEIGHBOR_MAX + k];
        }
    }

    return posNeighbor;
}

int SymmFunc::prepareCalculation(const Geometry* geometry, int iatom, real* symmData, real* symmDiff) const
{
    if (geometry == nullptr)
    {
        stop_by_error("geometry is null.");
    }

    if (iatom < 0 || iatom >= geometry->getNumAtoms())
    {
        stop_by_error("index of atom is out of range.");
    }

    if (symmData == nullptr)
    {
        stop_by_error("symmData is null.");
    }

    const int numBasis = this->numBasis;
    const int numNeighbors = geometry->getNumNeighbors(iatom);

    // The derivative rows are indexed in int.
    if (3LL * ((long long) numNeighbors + 1LL) * (long long) numBasis > (long long) INT_MAX)
    {
        // The count includes the atom's own rows and is tested even when no derivatives are
        // wanted. With 2000 descriptors the limit is 357912 neighbour entries.
        stop_by_error("too many neighbors for the symmetry functions.");
    }

    for (int ibase = 0; ibase < numBasis; ++ibase)
    {
        symmData[ibase] = ZERO;
    }

    if (symmDiff != nullptr)
    {
        // The atom's own three rows exist even without neighbours. Two entries and 5 descriptors
        // make 3 * 3 * 5 = 45 values.
        const size_t size = (size_t) 3 * (size_t) (numNeighbors > 0 ? numNeighbors + 1 : 1) * (size_t) numBasis;
        memset(symmDiff, 0, size * sizeof(real));
    }

    // The outputs are already zeroed here, so an isolated atom ends with zero descriptors and
    // derivatives when calculateRadialAngular returns on the 0.
    if (numNeighbors <= 0 || geometry->getNeighbors(iatom) == nullptr)
    {
        return 0;
    }

    return numNeighbors;
}

namespace
{

// Real and int buffers are separate, so the same slot number can be used for both at once.
struct ScratchSet
{
    std::vector<real> buffers[SYMM_SCRATCH_SLOTS];
    std::vector<int> intBuffers[SYMM_SCRATCH_SLOTS];
};

thread_local ScratchSet scratchSet;

}

real* symmfunc_scratch(int slot, size_t size)
{
    std::vector<real>& buffer = scratchSet.buffers[slot];
    if (buffer.size() < size)
    {
        // Grows by a quarter and 16 more, so that slowly rising sizes do not reallocate each time:
        // a request for 100 makes 141. Growing may move the buffer, so a pointer from an earlier
        // request for this slot must not be used afterwards. calculateRadialAngular holds slot 0
        // for the neighbour rows, so its radial and angular parts need other slots.
        buffer.resize(size + size / 4 + 16);
    }
    return buffer.data();
}

int* symmfunc_scratch_int(int slot, size_t size)
{
    std::vector<int>& buffer = scratchSet.intBuffers[slot];
    if (buffer.size() < size)
    {
        buffer.resize(size + size / 4 + 16);
    }
    return buffer.data();
}

// Moving the atom and all its neighbour images together changes no descriptor, so the derivatives
// over all positions sum to zero. If two entries have 0.2 and -0.5 for a descriptor and
// coordinate, the atom's own value is 0.3.
void SymmFunc::ownRowsFromNeighbors(real* symmDiff, int numNeighbors, int numBasis)
{
    for (int c = 0; c < 3; ++c)
    {
        real* own = &symmDiff[(size_t) c * numBasis];
        for (int ibase = 0; ibase < numBasis; ++ibase)
        {
            own[ibase] = ZERO;
        }
        for (int ineigh = 0; ineigh < numNeighbors; ++ineigh)
        {
            // Row 3 (1 + n) + c skips the atom's own three rows: entry n = 1 and coordinate c = 2
            // give row 8.
            const real* row = &symmDiff[(size_t) (3 * (1 + ineigh) + c) * numBasis];
            for (int ibase = 0; ibase < numBasis; ++ibase)
            {
                own[ibase] -= row[ibase];
            }
        }
    }
}

int SymmFunc::checkNumBasis(long long numBasis)
{
    // Compared in long long before narrowing, so a count too large for int cannot wrap into the
    // valid range. The limit itself is accepted.
    if (numBasis > SYMM_FUNC_MAX_BASIS)
    {
        stop_by_error("too many symmetry functions.");
    }
    return (int) numBasis;
}

void SymmFunc::checkRadialAngular(int sizeRad, int sizeAng, real rcutRad, real rcutAng)
{
    if (sizeRad <= 0)
    {
        stop_by_error("size of radius basis is not positive.");
    }

    if (sizeAng < 0)
    {
        stop_by_error("size of angle basis is negative.");
    }

    if (rcutRad <= ZERO)
    {
        stop_by_error("cutoff for radius is not positive.");
    }

    // An angular size of 0 means no angular block, and its cutoff is then not examined.
    if (sizeAng > 0 && rcutAng <= ZERO)
    {
        stop_by_error("cutoff for angle is not positive.");
    }
}
