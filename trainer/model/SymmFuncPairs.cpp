/*
 * Carries out the pair sums behind the angular functions in four stages that must run in order.
 * collect sorts the near entries into columns and sets the stride that the later stages rely on;
 * prepare lays out and clears the result arrays. Then, group by group, gatherPartners packs the
 * partners, the caller fills the function arrays and addGroup sums them. With derivatives, finish
 * turns the summed coefficients into rows. The arrays are scratch memory of the thread, so two
 * objects in use on one thread at once would overwrite each other.
 */
#include "SymmFuncPairs.h"

#include <algorithm>

// Scratch slots of the thread (SymmFunc.h): the kinds keep 0 .. 2 and 7.
#define PAIRS_SLOT_ENTRIES 3
#define PAIRS_SLOT_COEF    4
#define PAIRS_SLOT_GROUP   5
#define PAIRS_SLOT_FUNC    6
// Int scratch is separate from the real-valued slots above; collect may also take the int slot
// after this one.
#define PAIRS_SLOT_INT     1

int SymmFuncPairs::collect(const Geometry* geometry, int iatom, int numNeighbors, const real* rows, real rcut,
                           bool elemWeight, int numElems, int numExtra)
{
    const int L = SFV_LANES;
    const NeighborEntry* neighbors = geometry->getNeighbors(iatom);

    this->elemWeight = elemWeight;
    this->numExtra = numExtra;
    this->withDiff = false;

    // One block holds four arrays: elemStart with numElems + 2 places, then entry, elemOf and
    // partner. The two spare vectors at the end belong to partner, which is filled up to whole
    // vectors.
    int* ints = symmfunc_scratch_int(PAIRS_SLOT_INT, (size_t) numElems + 2 + (size_t) 3 * numNeighbors + 2 * L);
    this->elemStart = ints;
    this->entry = this->elemStart + numElems + 2;
    int* elemOf = this->entry + numNeighbors;
    this->partner = elemOf + numNeighbors;

    // the entries within the cut-off and their elements
    for (int e = 0; e <= numElems; ++e)
    {
        this->elemStart[e] = 0;
    }
    int n = 0;
    for (int ineigh = 0; ineigh < numNeighbors; ++ineigh)
    {
        if (rows[ineigh * POS_NEIGHBOR_MAX + POS_NEIGHBOR_R] < rcut)
        {
            // With element weighting everything goes into group 0, so the later stages see a
            // single element and a single channel block.
            elemOf[ineigh] = elemWeight ? 0 : geometry->getElement(neighbors[ineigh][0]);
            // Counted one place up, so that the running sum below turns counts into starts: 2
            // entries of element 0 and 3 of element 1 give 0, 2, 3 and then 0, 2, 5.
            this->elemStart[elemOf[ineigh] + 1]++;
            n++;
        }
        else
        {
            elemOf[ineigh] = -1;
        }
    }
    this->count = n;
    // The column pointers are not set on this path, so the caller must stop here when fewer than
    // two entries are returned.
    if (n < 2)
    {
        return n;
    }
    for (int e = 0; e < numElems; ++e)
    {
        this->elemStart[e + 1] += this->elemStart[e];
    }

    // The extra vector guarantees a padding entry at index n even when n fills its vectors
    // exactly: with 4 lanes, n = 8 gives a stride of 12, not 8. It also leaves room for vector
    // loads that start at any entry.
    const int stride = sfv_round_up(n) + L;
    this->stride = stride;

    real* columns = symmfunc_scratch(PAIRS_SLOT_ENTRIES, (size_t) (8 + numExtra) * stride);
    this->x = columns;
    this->y = this->x + stride;
    this->z = this->y + stride;
    this->r = this->z + stride;
    this->invr = this->r + stride;
    this->fc = this->invr + stride;
    this->dfc = this->fc + stride;
    this->atomNum = this->dfc + stride;
    this->extraColumns = this->atomNum + stride;

    // One column fewer than above, as the plain distance is not gathered.
    real* gathered = symmfunc_scratch(PAIRS_SLOT_GROUP, (size_t) (7 + numExtra) * stride);
    this->qX = gathered;
    this->qY = this->qX + stride;
    this->qZ = this->qY + stride;
    this->qInv = this->qZ + stride;
    this->qFc = this->qInv + stride;
    this->qDfc = this->qFc + stride;
    this->qAtomNum = this->qDfc + stride;
    this->qExtraColumns = this->qAtomNum + stride;

    // counting sort by element, list order kept within an element
    int fill[64];
    // place holds the next free column of each element and is a copy, because elemStart must keep
    // the group starts. The stack array serves up to 63 elements.
    int* place = numElems + 1 <= 64 ? fill : symmfunc_scratch_int(PAIRS_SLOT_INT + 1, (size_t) numElems + 1);
    for (int e = 0; e < numElems; ++e)
    {
        place[e] = this->elemStart[e];
    }
    for (int ineigh = 0; ineigh < numNeighbors; ++ineigh)
    {
        if (elemOf[ineigh] < 0)
        {
            continue;
        }
        // List entries of elements 1, 0, 1 land in columns 1, 0, 2, and entry remembers where each
        // came from so that finish can find its rows.
        const int k = place[elemOf[ineigh]]++;
        const real* row = &rows[ineigh * POS_NEIGHBOR_MAX];
        this->entry[k] = ineigh;
        this->x[k] = row[POS_NEIGHBOR_DX];
        this->y[k] = row[POS_NEIGHBOR_DY];
        this->z[k] = row[POS_NEIGHBOR_DZ];
        this->r[k] = row[POS_NEIGHBOR_R];
        this->invr[k] = ONE / row[POS_NEIGHBOR_R];
        this->fc[k] = row[POS_NEIGHBOR_FC2];
        this->dfc[k] = row[POS_NEIGHBOR_DFC2];
        this->atomNum[k] = (real) geometry->getAtomNum(neighbors[ineigh][0]);
    }

    // padding: an entry at the atom's place with no cut-off value, which
    // takes part in nothing
    for (int k = n; k < stride; ++k)
    {
        this->x[k] = this->y[k] = this->z[k] = ZERO;
        // One rather than zero keeps the padding lanes finite in products and quotients; the zero
        // cut-off values are what cancels them.
        this->r[k] = this->invr[k] = ONE;
        this->fc[k] = this->dfc[k] = ZERO;
        this->atomNum[k] = ONE;
        // The extra columns of the real entries are still unset here; the caller fills those after
        // collect returns.
        for (int i = 0; i < numExtra; ++i)
        {
            this->extra(i)[k] = ZERO;
        }
    }

    return n;
}

void SymmFuncPairs::prepare(int numFunc, int numAngBasis, bool withDiff)
{
    const int L = SFV_LANES;
    const int stride = this->stride;

    this->numFunc = numFunc;
    this->funcPad = sfv_round_up(numFunc);
    this->withDiff = withDiff;

    // function arrays; the rows of the padding functions stay zero
    const int narray = withDiff ? 4 : 1;
    const size_t size = (size_t) this->funcPad * stride;
    real* func = symmfunc_scratch(PAIRS_SLOT_FUNC, narray * size);
    this->funcV = func;
    this->funcA1 = withDiff ? func + size : nullptr;
    this->funcA2 = withDiff ? func + 2 * size : nullptr;
    this->funcB = withDiff ? func + 3 * size : nullptr;
    for (int a = 0; a < narray; ++a)
    {
        // addGroup loads whole vectors of functions and adds them to whole vectors of columns.
        // With 4 lanes and 3 functions per block, the fourth lane falls on the first column of the
        // next block, so anything but zero there would spoil its coefficients.
        std::memset(func + a * size + (size_t) numFunc * stride, 0,
                    (size_t) (this->funcPad - numFunc) * stride * sizeof(real));
    }

    this->coefD = this->coefX = this->coefY = this->coefZ = nullptr;
    if (withDiff)
    {
        // Blocks may start at any column, so the last vector of a row can reach past numAngBasis;
        // the added vector of columns takes that overhang.
        this->colStride = sfv_round_up(numAngBasis) + L;
        const size_t csize = (size_t) (this->count + 1) * this->colStride;
        this->coefD = symmfunc_scratch(PAIRS_SLOT_COEF, 4 * csize);
        this->coefX = this->coefD + csize;
        this->coefY = this->coefX + csize;
        this->coefZ = this->coefY + csize;
        // Coefficients are summed over all groups of the atom and so start from zero. The function
        // arrays are not cleared, since they are filled anew for each group.
        std::memset(this->coefD, 0, 4 * csize * sizeof(real));
    }
}

int SymmFuncPairs::elementOf(int jn) const
{
    int e = 0;
    // Steps over elements without entries: starts 0, 2, 2, 5 put entry 2 in element 2. The walk
    // ends for any jn below count, because the last start equals count.
    while (this->elemStart[e + 1] <= jn)
    {
        ++e;
    }
    return e;
}

int SymmFuncPairs::gatherPartners(int jn, int m0, int m1, bool withThird, real rcut)
{
    const int L = SFV_LANES;
    const real xj = this->x[jn], yj = this->y[jn], zj = this->z[jn];
    const real rcut2 = rcut * rcut;
    int* partner = this->partner;

    int numPairs = 0;
    if (withThird)
    {
        // the distance between the two, L candidates at a time
        for (int m = m0; m < m1; m += L)
        {
            const sfv_real dx = sfv_load(&this->x[m]) - xj;
            const sfv_real dy = sfv_load(&this->y[m]) - yj;
            const sfv_real dz = sfv_load(&this->z[m]) - zj;
            // The lane test drops candidates at or past m1, which the last load may bring in from
            // the next group or the padding.
            const sfv_int near = (dx * dx + dy * dy + dz * dz < rcut2) & (sfv_lane_index(m) < m1);
            for (int l = 0; l < L; ++l)
            {
                // Writes each candidate and moves on only if it is near: a true lane is -1, so
                // subtracting it adds one, and a rejected candidate is overwritten by the next.
                // Candidates 0 to 3 with only 0 and 2 near leave 0, 2 and a count of 2, without a
                // branch per lane.
                partner[numPairs] = m + l;
                numPairs -= (int) near[l];
            }
        }
    }
    else
    {
        for (int m = m0; m < m1; ++m)
        {
            partner[numPairs++] = m;
        }
    }
    if (numPairs == 0)
    {
        return 0;
    }

    const int pairPad = sfv_round_up(numPairs);
    for (int t = numPairs; t < pairPad; ++t)
    {
        // Index count is the first padding entry, so the surplus lanes of the last vector read its
        // zero cut-off values.
        partner[t] = this->count;
    }

    const int stride = this->stride;
    for (int t = 0; t < pairPad; ++t)
    {
        const int m = partner[t];
        this->qX[t] = this->x[m];
        this->qY[t] = this->y[m];
        this->qZ[t] = this->z[m];
        this->qInv[t] = this->invr[m];
        this->qFc[t] = this->fc[m];
        this->qDfc[t] = this->dfc[m];
        this->qAtomNum[t] = this->atomNum[m];
    }
    for (int i = 0; i < this->numExtra; ++i)
    {
        const real* from = this->extraColumns + (size_t) i * stride;
        real* to = this->qExtraColumns + (size_t) i * stride;
        for (int t = 0; t < pairPad; ++t)
        {
            to[t] = from[partner[t]];
        }
    }

    return numPairs;
}

// A few functions at a time, the per-pair results turned around so that
// they run along the columns, pair by pair in order: each value and each
// coefficient is a sum over the pairs in the same order, with or without
// derivatives.
void SymmFuncPairs::addGroup(int jn, int numPairs, int colFirst, real* angularData)
{
    const int L = SFV_LANES;
    const int stride = this->stride;
    const int pairPad = sfv_round_up(numPairs);
    const sfv_real zero = sfv_set(ZERO);

    for (int f0 = 0; f0 < this->numFunc; f0 += L)
    {
        const int col = colFirst + f0;
        sfv_real sumV = zero, sumA = zero, sumX = zero, sumY = zero, sumZ = zero;

        for (int t0 = 0; t0 < pairPad; t0 += L)
        {
            sfv_real v[L];
            for (int i = 0; i < L; ++i)
            {
                v[i] = sfv_load(&this->funcV[(size_t) (f0 + i) * stride + t0]);
            }
            // Before the turn v[i] is one function over L pairs; after it v[i] is one pair over L
            // functions. Adding pair by pair makes the order of the sum independent of the vector
            // width. Padding lanes are added as well, so their function values have to be zero.
            sfv_transpose(v);

            if (!this->withDiff)
            {
                for (int i = 0; i < L; ++i)
                {
                    sumV += v[i];
                }
                continue;
            }

            sfv_real a1[L], a2[L], b[L];
            for (int i = 0; i < L; ++i)
            {
                const size_t at = (size_t) (f0 + i) * stride + t0;
                a1[i] = sfv_load(&this->funcA1[at]);
                a2[i] = sfv_load(&this->funcA2[at]);
                b[i] = sfv_load(&this->funcB[at]);
            }
            sfv_transpose(a1);
            sfv_transpose(a2);
            sfv_transpose(b);

            const real xj = this->x[jn], yj = this->y[jn], zj = this->z[jn];
            for (int i = 0; i < L; ++i)
            {
                const int t = t0 + i;
                sumV += v[i];
                sumA += a1[i];
                // For entry j the other vector is the partner's, which differs from pair to pair,
                // so it is multiplied in here and not in finish.
                sumX += b[i] * this->qX[t];
                sumY += b[i] * this->qY[t];
                sumZ += b[i] * this->qZ[t];

                // Each partner has its own coefficient row, updated at once; padding pairs all go
                // to the spare row at index count.
                const size_t at = (size_t) this->partner[t] * this->colStride + col;
                sfv_store(&this->coefD[at], sfv_load(&this->coefD[at]) + a2[i]);
                sfv_store(&this->coefX[at], sfv_load(&this->coefX[at]) + b[i] * xj);
                sfv_store(&this->coefY[at], sfv_load(&this->coefY[at]) + b[i] * yj);
                sfv_store(&this->coefZ[at], sfv_load(&this->coefZ[at]) + b[i] * zj);
            }
        }

        // angularData has no padding to rely on, so only real functions are added: 6 functions
        // with 4 lanes leave 2 in the second round.
        const int n = std::min(L, this->numFunc - f0);
        for (int l = 0; l < n; ++l)
        {
            angularData[col + l] += sumV[l];
        }

        if (this->withDiff)
        {
            // Row jn is written once per group. This loses nothing, because partners come before
            // jn and so no pair above touches that row.
            const size_t at = (size_t) jn * this->colStride + col;
            sfv_store(&this->coefD[at], sfv_load(&this->coefD[at]) + sumA);
            sfv_store(&this->coefX[at], sfv_load(&this->coefX[at]) + sumX);
            sfv_store(&this->coefY[at], sfv_load(&this->coefY[at]) + sumY);
            sfv_store(&this->coefZ[at], sfv_load(&this->coefZ[at]) + sumZ);
        }
    }
}

void SymmFuncPairs::finish(real* symmDiff, int numBasis, int numRadBasis) const
{
    const int numAngBasis = numBasis - numRadBasis;
    // Needs the coefficients that prepare sets up only with derivatives. Stopping at count leaves
    // out the padding row.
    for (int n = 0; n < this->count; ++n)
    {
        const real d[3] = {this->x[n], this->y[n], this->z[n]};
        const real* other[3] = {this->coefX, this->coefY, this->coefZ};
        const real* cD = &this->coefD[(size_t) n * this->colStride];
        for (int c = 0; c < 3; ++c)
        {
            // The 1 skips the three rows of the atom itself, and numRadBasis skips the radial
            // columns: list entry 4 has its x row at 15 * numBasis.
            real* row = &symmDiff[(size_t) (3 * (1 + this->entry[n]) + c) * numBasis + numRadBasis];
            const real* cO = &other[c][(size_t) n * this->colStride];
            for (int col = 0; col < numAngBasis; ++col)
            {
                // The entry's own vector is multiplied in only here, once per column instead of
                // once per pair.
                row[col] += cD[col] * d[c] + cO[col];
            }
        }
    }
}
