#ifndef SYMMFUNC_H_
#define SYMMFUNC_H_

#include "Common.h"
#include "Geometry.h"

#define SYMM_FUNC_PI ((real) 3.14159265358979323846)

// Largest number of descriptors of an atom: the descriptor histograms hold
// 1000 bins of every descriptor in one int-counted table.
#define SYMM_FUNC_MAX_BASIS 2000000

// Two cutoff radii closer than this count as one.
#define SYMM_FUNC_RCUT_THR ((real) 1.0e-4)

// Values of one neighbour row of createPosNeighbor.
#define POS_NEIGHBOR_R     0
#define POS_NEIGHBOR_DX    1
#define POS_NEIGHBOR_DY    2
#define POS_NEIGHBOR_DZ    3
#define POS_NEIGHBOR_FC1   4
#define POS_NEIGHBOR_DFC1  5
#define POS_NEIGHBOR_FC2   6
#define POS_NEIGHBOR_DFC2  7
#define POS_NEIGHBOR_MAX   8

// Scratch memory of the calling thread, reused across calls: buffer slot
// (0 .. SYMM_SCRATCH_SLOTS - 1) with room for at least size values. It only
// grows, so the hot path allocates nothing once the largest environment has
// been seen. The contents are left as they are.
#define SYMM_SCRATCH_SLOTS 8
real* symmfunc_scratch(int slot, size_t size);
int* symmfunc_scratch_int(int slot, size_t size);

// Calculator of the descriptors (symmetry functions) of one atom.
//
// Descriptor vector of an atom: numBasis values. Derivatives of an atom with
// N neighbour entries: 3 (N + 1) rows of numBasis values; the derivative of
// descriptor b by coordinate c of free position f is at (3 f + c) numBasis + b,
// where f = 0 is the atom itself and f = 1 + n the image of neighbour entry n.
// The atom's own rows equal minus the sum of the entries' rows.
//
// One calculator is shared by all threads: calculate keeps its scratch per
// thread and writes only its outputs.
class SymmFunc
{
public:
    SymmFunc(int numElems, bool tanhCutFunc, bool elemWeight);
    virtual ~SymmFunc();

    SymmFunc(const SymmFunc&) = delete;
    SymmFunc& operator=(const SymmFunc&) = delete;

    int getNumElems() const { return this->numElems; }
    int getNumBasis() const { return this->numBasis; }
    bool isTanhCutFunc() const { return this->tanhCutFunc; }
    bool isElemWeight() const { return this->elemWeight; }

    // Descriptors of atom iatom into symmData (numBasis values) and, when
    // symmDiff is not null, their derivatives (3 (N + 1) numBasis values).
    // Both outputs are overwritten.
    virtual void calculate(const Geometry* geometry, int iatom, real* symmData, real* symmDiff) = 0;

#ifdef KIRUN_GPU
    // Atoms iatomStart .. iatomEnd - 1; symmData[i] and symmDiff[i] (or a
    // null symmDiff) belong to atom iatomStart + i.
    virtual void calculate(const Geometry* geometry, int iatomStart, int iatomEnd,
                           real** symmData, real** symmDiff);
#endif

    // One new row per neighbour entry of iatom, in list order: r, dx, dy, dz
    // and, by the radii, fc and dfc/dr of rcut1 and of rcut2 (rows of 4, 6
    // or 8 values). The caller frees every row and then the array.
    real** createPosNeighbor(const Geometry* geometry, int iatom, real rcut1, real rcut2) const;

    void cutoffFunction(real* fc, real* dfcdr, real r, real rc) const;
    void cutoffFunction(real* fc, real r, real rc) const;

protected:
    // Checks of the radial and angular sizes and cut-offs shared by the
    // Behler-type and Chebyshev-type kinds.
    static void checkRadialAngular(int sizeRad, int sizeAng, real rcutRad, real rcutAng);

    // A descriptor count formed from the sizes (in wide, saturating
    // arithmetic, see size_mul); stops when it exceeds SYMM_FUNC_MAX_BASIS.
    static int checkNumBasis(long long numBasis);

    int numElems;
    int numBasis;
    bool tanhCutFunc;
    bool elemWeight;

    // Row length that createPosNeighbor uses for the two radii.
    static int posNeighborWidth(real rcut1, real rcut2);

    // The neighbour rows of createPosNeighbor, each of POS_NEIGHBOR_MAX
    // values, into the flat array rows (numNeighbors * POS_NEIGHBOR_MAX).
    void fillPosNeighbor(const Geometry* geometry, int iatom, real rcut1, real rcut2, real* rows) const;

    // The checks shared by every kind, and the zeroing of both outputs.
    // Returns the neighbour count, or 0 when there are no neighbour entries.
    int prepareCalculation(const Geometry* geometry, int iatom, real* symmData, real* symmDiff) const;

    // The atom's own three derivative rows: minus the sum of the rows of its
    // neighbour entries (the kinds fill only those).
    static void ownRowsFromNeighbors(real* symmDiff, int numNeighbors, int numBasis);

    // The course of a calculation of the kinds with a radial and an angular
    // block: checks and zeroing, the neighbour rows for the two radii, then
    // radial(setup, geometry, iatom, numNeighbors, rows, symmData, symmDiff),
    // angular(...) alike when there are angular functions and at least two
    // entries, and the own rows.
    template <class Setup, class Part>
    void calculateRadialAngular(const Geometry* geometry, int iatom, real* symmData, real* symmDiff,
                                real rcutRad, real rcutAng, bool withAngular, const Setup& setup,
                                Part radial, Part angular)
    {
        const int numNeighbors = this->prepareCalculation(geometry, iatom, symmData, symmDiff);
        if (numNeighbors <= 0)
        {
            return;
        }

        real* rows = symmfunc_scratch(0, (size_t) numNeighbors * POS_NEIGHBOR_MAX);
        this->fillPosNeighbor(geometry, iatom, rcutRad, withAngular ? rcutAng : -ONE, rows);

        radial(setup, geometry, iatom, numNeighbors, rows, symmData, symmDiff);
        if (numNeighbors >= 2 && withAngular)
        {
            angular(setup, geometry, iatom, numNeighbors, rows, symmData, symmDiff);
        }

        if (symmDiff != nullptr)
        {
            ownRowsFromNeighbors(symmDiff, numNeighbors, this->numBasis);
        }
    }
};


#endif
