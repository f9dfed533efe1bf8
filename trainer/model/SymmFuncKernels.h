#ifndef SYMMFUNCKERNELS_H_
#define SYMMFUNCKERNELS_H_

#include "SymmFunc.h"

// The vector kernels of the Behler-type and Chebyshev-type kinds (their
// radial and angular functions), built for
// 16-byte vectors, which every x86-64 processor has, and for the 32-byte
// vectors of processors with AVX2; the wider ones are used where the
// processor has them. Both give the same bits.

// What the kernels read of a calculator; filled by the kind for each call.
struct SymmFuncSetup
{
    const SymmFunc* kind;  // its cut-off function
    int numElems;
    int numBasis;
    int numRadBasis;
    int numAngBasis;
    int sizeRad;
    int sizeAng;
    real rcutRad;
    real rcutAng;
    bool elemWeight;
    bool tanhCutFunc;
    // Behler-type only
    bool angleMod;
    const real* radiusEta;
    const real* radiusShift;
    const real* angleEta;
    const real* angleZeta;
    const real* angleShift;
};

// Each adds the functions of atom iatom to symmData and, when symmDiff is not
// null, to the rows of its neighbour entries (not to the atom's own rows);
// rows are the neighbour rows of createPosNeighbor in POS_NEIGHBOR_MAX
// values per entry.
void symmfunc_behler_radial(const SymmFuncSetup& setup, const Geometry* geometry, int iatom, int numNeighbors,
                            const real* rows, real* symmData, real* symmDiff);
void symmfunc_behler_angular(const SymmFuncSetup& setup, const Geometry* geometry, int iatom, int numNeighbors,
                             const real* rows, real* symmData, real* symmDiff);
void symmfunc_chebyshev_radial(const SymmFuncSetup& setup, const Geometry* geometry, int iatom, int numNeighbors,
                               const real* rows, real* symmData, real* symmDiff);
void symmfunc_chebyshev_angular(const SymmFuncSetup& setup, const Geometry* geometry, int iatom, int numNeighbors,
                                const real* rows, real* symmData, real* symmDiff);

// One step of T_k+1 = 2x T_k - T_k-1 and U_k+1 = 2x U_k - U_k-1 (x2 = 2x): the
// pairs (t0, t1) and (u0, u1) move on by one order.
template <class R>
inline void symmfunc_chebyshev_step(R x2, R& t0, R& t1, R& u0, R& u1)
{
    const R t2 = x2 * t1 - t0;
    const R u2 = x2 * u1 - u0;
    t0 = t1;
    t1 = t2;
    u0 = u1;
    u1 = u2;
}

// Whether the kernels may use the wider vectors (true at start). The results
// are the same either way; the tests compare the two.
void symmfunc_allow_wide_vectors(bool allowed);
bool symmfunc_uses_wide_vectors();

#endif
