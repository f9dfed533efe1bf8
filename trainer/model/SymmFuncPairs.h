#ifndef SYMMFUNCPAIRS_H_
#define SYMMFUNCPAIRS_H_

#include "SymmFunc.h"
#include "SymmFuncVector.h"

// The pairs of neighbour entries of one atom, for the angular functions of
// the Behler-type and Chebyshev-type kinds.
//
// The entries within the angular cut-off are kept as columns (one array per
// quantity, one lane per entry), grouped by element unless the channels are
// element-weighted. Each unordered pair is taken once: for entry j, its
// partners are the entries of smaller elements and the earlier entries of
// its own element, one element at a time (the pair's channel block). The
// partners of one group are gathered into contiguous pair columns, padded to
// whole vectors by an entry that takes part in nothing.
//
// Per pair and angular function the kind works out the value V and three
// coefficients of the derivative rows,
//   row j += A1 d_j + B d_m,   row m += A2 d_m + B d_j,
// into the per-function arrays of one group (function-major, one lane per
// pair); addGroup adds them to the values and to per-entry coefficients
// (coefficient of the entry's own vector, and the other vectors' terms), and
// finish assembles the derivative rows of the entries from those.
//
// The arrays live in the calling thread's scratch memory: one object per
// call of calculate.
class SymmFuncPairs
{
public:
    // Collects the entries of atom iatom within rcut from the neighbour rows
    // (POS_NEIGHBOR_MAX values per entry, the cut-off values at FC2, DFC2),
    // with numExtra further columns for the kind to fill. Returns the number
    // of entries; fewer than two leave nothing to do.
    int collect(const Geometry* geometry, int iatom, int numNeighbors, const real* rows, real rcut,
                bool elemWeight, int numElems, int numExtra);

    // Prepares the function arrays for numFunc functions per pair and, with
    // derivatives, the per-entry coefficients of numAngBasis columns.
    void prepare(int numFunc, int numAngBasis, bool withDiff);

    // entry jn, and the gathered partners t .. t + SFV_LANES - 1 of a group
    // of numPairs with the lanes that hold one
    struct Entry
    {
        real x, y, z, invr, fc, dfc, atomNum;
    };
    struct Partners
    {
        sfv_real x, y, z, invr, fc, dfc, atomNum;
        sfv_int valid;
    };
    Entry entryOf(int jn) const
    {
        return Entry{x[jn], y[jn], z[jn], invr[jn], fc[jn], dfc[jn], atomNum[jn]};
    }
    Partners partnersAt(int t, int numPairs) const
    {
        return Partners{sfv_load(&qX[t]), sfv_load(&qY[t]), sfv_load(&qZ[t]), sfv_load(&qInv[t]),
                        sfv_load(&qFc[t]), sfv_load(&qDfc[t]), sfv_load(&qAtomNum[t]),
                        sfv_lane_index(t) < numPairs};
    }

    int getCount() const { return count; }
    int getStride() const { return stride; }

    // The element of entry jn (0 with element weighting).
    int elementOf(int jn) const;
    // The entries of element e: elemStart[e] .. elemStart[e + 1] - 1.
    int groupStart(int e) const { return elemStart[e]; }

    // Gathers the partners m0 .. m1 - 1 of entry jn; with withThird only those
    // closer than rcut to it. Returns their count (0: nothing to do).
    int gatherPartners(int jn, int m0, int m1, bool withThird, real rcut);

    // Adds the values and coefficients of the gathered pairs, whose function
    // arrays the kind has filled, for the functions at columns colFirst ..
    // colFirst + numFunc - 1 of the angular block.
    void addGroup(int jn, int numPairs, int colFirst, real* angularData);

    // Every group of partners of every entry: gathers them (as
    // gatherPartners), lets the kind fill the function arrays by
    // fill(jn, numPairs) and adds them (as addGroup) to the columns of the
    // group's channel block.
    template <class Fill>
    void forEachGroup(bool withThird, real rcut, real* angularData, Fill fill)
    {
        for (int jn = 0; jn < this->count; ++jn)
        {
            const int elemj = this->elementOf(jn);
            for (int elemm = 0; elemm <= elemj; ++elemm)
            {
                const int m0 = this->elemStart[elemm];
                const int m1 = elemm == elemj ? jn : this->elemStart[elemm + 1];
                const int numPairs = m1 > m0 ? this->gatherPartners(jn, m0, m1, withThird, rcut) : 0;
                if (numPairs == 0)
                {
                    continue;
                }
                fill(jn, numPairs);
                const int block = this->elemWeight ? 0 : elemj * (elemj + 1) / 2 + elemm;
                this->addGroup(jn, numPairs, block * this->numFunc, angularData);
            }
        }
    }

    // Adds the derivative rows of the entries at column numRadBasis of the
    // rows (numBasis values each).
    void finish(real* symmDiff, int numBasis, int numRadBasis) const;

    // entry columns, [stride] each; extra(i) the kind's own
    real* x;
    real* y;
    real* z;
    real* r;
    real* invr;
    real* fc;
    real* dfc;
    real* atomNum;
    real* extra(int i) const { return extraColumns + (size_t) i * stride; }

    // gathered partner columns of one group, [stride] each
    real* qX;
    real* qY;
    real* qZ;
    real* qInv;
    real* qFc;
    real* qDfc;
    real* qAtomNum;
    real* qExtra(int i) const { return qExtraColumns + (size_t) i * stride; }

    // per-function arrays of one group, [numFunc][stride]
    real* funcV;
    real* funcA1;
    real* funcA2;
    real* funcB;

private:
    int count;
    int stride;
    int numExtra;
    int numFunc;
    int funcPad;
    int colStride;
    bool elemWeight;
    bool withDiff;
    int* entry;      // index in the neighbour list
    int* elemStart;  // [numElems + 1]
    int* partner;    // [stride]: entries of the gathered pairs
    real* extraColumns;
    real* qExtraColumns;
    real* coefD;     // [count + 1][colStride]; row count takes the padding
    real* coefX;
    real* coefY;
    real* coefZ;
};

#endif
