/*
 * Computes the 2-body and 3-body hat descriptors of one atom and, on request, their derivatives.
 * The constructor fixes the column layout and the hat widths, and calculate relies on both. A
 * first pass over the neighbours adds the 2-body part and stores each neighbour's element, unit
 * vector and 3-body hats; a second pass over pairs of neighbours reuses these, so only the third
 * side of a triangle needs new hats. Working arrays belong to the calling thread, not to the
 * object.
 */
#include "SymmFuncManyBody.h"

#include <vector>

SymmFuncManyBody::SymmFuncManyBody(int numElems, bool elemWeight, int size2Body, int size3Body,
                                   real radiusInner, real radiusOuter)
    : SymmFunc(numElems, false, elemWeight)
{
    if (elemWeight)
    {
        stop_by_error("many-body does not support elemWeight.");
    }

    if (size2Body <= 0)
    {
        stop_by_error("size of 2-body is not positive.");
    }

    if (size3Body < 0)
    {
        stop_by_error("size of 3-body is negative.");
    }

    if (radiusInner < ZERO)
    {
        stop_by_error("inner radius is negative.");
    }

    if (radiusInner >= radiusOuter)
    {
        stop_by_error("outer radius is too small.");
    }

    this->size2Body = size2Body;
    this->size3Body = size3Body;

    // A slot is one 3-body hat of one element, and a triangle takes an unordered pair of slots for
    // its two sides at the atom and one hat for the third side. With 2 elements, size2Body 10 and
    // size3Body 3 there are 6 slots, 6 * 7 / 2 = 21 slot pairs, 3 * 21 = 63 3-body columns and 20
    // 2-body columns, 83 in all. The counts stay in long long until checkNumBasis has seen the
    // total.
    const long long numSlots = size_mul(size3Body, numElems);
    const long long num2Body = size_mul(size2Body, numElems);
    const long long num3Body = size_mul(size3Body, size_mul(numSlots, size_add(numSlots, 1)) / 2);
    this->numBasis = checkNumBasis(size_add(num2Body, num3Body));
    this->num2BodyBasis = (int) num2Body;
    this->num3BodyBasis = (int) num3Body;

    this->radiusInner = radiusInner;
    this->radiusOuter = radiusOuter;
    this->step2Body = (radiusOuter - radiusInner) / ((real) size2Body);
    // With no 3-body hats the width would be a division by zero; the zero stored instead is not
    // used by calculate.
    this->step3Body = size3Body > 0 ? (radiusOuter - radiusInner) / ((real) size3Body) : ZERO;
}

SymmFuncManyBody::~SymmFuncManyBody()
{
    // NOP
}

namespace
{

// Active hats of distance r on a grid of count hats of width step from
// radiusInner: up to two, their indexes, values and slopes. Returns how many.
// Two neighbouring hats are half a period apart, so the second is 1 minus the
// first and its slope minus the first's: one cosine and one sine per distance.
inline int activeHats(real r, real radiusInner, real step, int count, int* index, real* phi, real* dphi)
{
    const real dr = r - radiusInner;
    // The distance lies between the centres of hats i and i + 1, clamped to the grid. With inner
    // radius 1, step 1 and 5 hats, r = 3.25 gives dr = 2.25 and hats 2 and 3; x is a quarter of
    // pi, so the values are about 0.854 and 0.146.
    const int i = (int) (dr / step);
    const int kmin = i > 0 ? i : 0;
    const int kmax = (i + 1) < (count - 1) ? (i + 1) : (count - 1);
    // An index at or past count leaves no hat on the grid; the check keeps such an index from
    // reaching the caller's column arithmetic.
    if (kmax < kmin)
    {
        return 0;
    }

    const real fr = SYMM_FUNC_PI / step;
    const real fd = -SYMM_FUNC_PI / (((real) 2) * step);
    const real x = fr * (dr - ((real) kmin) * step);
    index[0] = kmin;
    phi[0] = ((real) 0.5) * std::cos(x) + ((real) 0.5);
    dphi[0] = fd * std::sin(x);
    // Past the last centre just one hat is left, because no hat is centred on the outer radius. In
    // the example above r = 5.5 gives hat 4 alone with value 0.5; value and slope both reach zero
    // at r = 6, so descriptors fade out smoothly.
    if (kmax == kmin)
    {
        return 1;
    }

    index[1] = kmax;
    phi[1] = ONE - phi[0];
    dphi[1] = -dphi[0];
    return 2;
}

// The active hats of one distance.
struct Hats
{
    int count;
    int index[2];
    real phi[2];
    real dphi[2];
};

}

void SymmFuncManyBody::calculate(const Geometry* geometry, int iatom, real* symmData, real* symmDiff)
{
    const int numNeighbors = this->prepareCalculation(geometry, iatom, symmData, symmDiff);
    if (numNeighbors <= 0)
    {
        return;
    }

    const int numBasis = this->numBasis;
    const int size2Body = this->size2Body;
    const int size3Body = this->size3Body;
    const int num2BodyBasis = this->num2BodyBasis;
    const int numSlots = size3Body * this->numElems;
    const int subSize3Body = numSlots * (numSlots + 1) / 2;
    const real radiusInner = this->radiusInner;
    const real radiusOuter = this->radiusOuter;
    const bool withDiff = symmDiff != nullptr;

    real* rows = symmfunc_scratch(0, (size_t) numNeighbors * POS_NEIGHBOR_MAX);
    this->fillPosNeighbor(geometry, iatom, -ONE, -ONE, rows);

    const NeighborEntry* neighbors = geometry->getNeighbors(iatom);

    // per entry: element, unit vector towards the atom, and the 3-body hats
    // of its distance (none beyond the outer radius)
    int* elems = symmfunc_scratch_int(0, (size_t) numNeighbors);
    real* units = symmfunc_scratch(1, (size_t) 3 * numNeighbors);
    thread_local std::vector<Hats> hatScratch;
    // The buffer only grows, with a quarter plus 16 to spare so that slowly rising counts do not
    // resize it each time: 100 neighbours ask for 141 places. Old contents may remain.
    if (hatScratch.size() < (size_t) numNeighbors)
    {
        hatScratch.resize((size_t) numNeighbors + numNeighbors / 4 + 16);
    }
    Hats* hats = hatScratch.data();

    // 2-body
    for (int ineigh1 = 0; ineigh1 < numNeighbors; ++ineigh1)
    {
        const real* row1 = &rows[ineigh1 * POS_NEIGHBOR_MAX];
        const real r1 = row1[POS_NEIGHBOR_R];
        elems[ineigh1] = geometry->getElement(neighbors[ineigh1][0]);
        real* u1 = &units[3 * ineigh1];
        u1[0] = -row1[POS_NEIGHBOR_DX] / r1;
        u1[1] = -row1[POS_NEIGHBOR_DY] / r1;
        u1[2] = -row1[POS_NEIGHBOR_DZ] / r1;
        // Set before the distance test, so that the 3-body pass finds a valid count for neighbours
        // out of range instead of a leftover from an earlier atom.
        hats[ineigh1].count = 0;
        if (!(r1 < radiusOuter))
        {
            continue;
        }

        if (size3Body > 0)
        {
            Hats& h = hats[ineigh1];
            h.count = activeHats(r1, radiusInner, this->step3Body, size3Body, h.index, h.phi, h.dphi);
        }

        Hats h2;
        h2.count = activeHats(r1, radiusInner, this->step2Body, size2Body, h2.index, h2.phi, h2.dphi);
        for (int i1 = 0; i1 < h2.count; ++i1)
        {
            // 2-body columns run by element, then by hat: with size2Body 10, hat 3 of element 1 is
            // column 13.
            const int ibase = size2Body * elems[ineigh1] + h2.index[i1];
            symmData[ibase] += h2.phi[i1];

            if (withDiff)
            {
                for (int c = 0; c < 3; ++c)
                {
                    // Moving the atom along its unit vector lengthens the distance, so the atom's
                    // row gains g and the neighbour's row loses it. Rows 0 to 2 are the atom's x,
                    // y and z; those of neighbour 2 start at 3 * (1 + 2) = 9.
                    const real g = h2.dphi[i1] * u1[c];
                    symmDiff[c * numBasis + ibase] += g;
                    symmDiff[(3 * (1 + ineigh1) + c) * numBasis + ibase] -= g;
                }
            }
        }
    }

    // 3-body
    if (numNeighbors >= 2 && size3Body >= 1)
    {
        const real step3Body = this->step3Body;
        const real radiusOuter2 = radiusOuter * radiusOuter;

        for (int ineigh1 = 0; ineigh1 < numNeighbors; ++ineigh1)
        {
            const Hats& h1 = hats[ineigh1];
            if (h1.count == 0)
            {
                continue;
            }

            const real* row1 = &rows[ineigh1 * POS_NEIGHBOR_MAX];
            const int elem1 = elems[ineigh1];
            const real* u1 = &units[3 * ineigh1];

            for (int ineigh2 = 0; ineigh2 < numNeighbors; ++ineigh2)
            {
                const int elem2 = elems[ineigh2];
                const Hats& h2 = hats[ineigh2];
                // Takes each unordered pair once: the second neighbour has the smaller element, or
                // the same element and an earlier place in the list. The other order is met and
                // dropped when the roles are swapped.
                if (!(elem2 < elem1 || (elem2 == elem1 && ineigh2 < ineigh1)) || h2.count == 0)
                {
                    continue;
                }

                const real* row2 = &rows[ineigh2 * POS_NEIGHBOR_MAX];
                const real d3[3] = {row1[POS_NEIGHBOR_DX] - row2[POS_NEIGHBOR_DX],
                                    row1[POS_NEIGHBOR_DY] - row2[POS_NEIGHBOR_DY],
                                    row1[POS_NEIGHBOR_DZ] - row2[POS_NEIGHBOR_DZ]};
                const real rr3 = d3[0] * d3[0] + d3[1] * d3[1] + d3[2] * d3[2];
                // Comparing squares spares the square root for pairs that are too far apart.
                if (!(rr3 < radiusOuter2))
                {
                    continue;
                }

                const real r3 = std::sqrt(rr3);
                const real* u2 = &units[3 * ineigh2];
                // Points from neighbour 1 to neighbour 2, so r3 grows when neighbour 2 moves along
                // it and shrinks when neighbour 1 does.
                const real u3[3] = {-d3[0] / r3, -d3[1] / r3, -d3[2] / r3};

                Hats h3;
                h3.count = activeHats(r3, radiusInner, step3Body, size3Body, h3.index, h3.phi, h3.dphi);

                for (int i3 = 0; i3 < h3.count; ++i3)
                {
                    // The 3-body columns follow the 2-body ones in one block of slot pairs per hat
                    // of the third side.
                    const int base3 = num2BodyBasis + subSize3Body * h3.index[i3];

                    for (int i1 = 0; i1 < h1.count; ++i1)
                    {
                        const int s1 = size3Body * elem1 + h1.index[i1];

                        for (int i2 = 0; i2 < h2.count; ++i2)
                        {
                            // Every pair of active hats counts, at the slot of the
                            // ordered pair of slots, so that the value does not
                            // depend on which of two equal elements comes first.
                            const int s2 = size3Body * elem2 + h2.index[i2];
                            // Puts the larger slot first for the triangular index. Slots 0 and 2
                            // of equal elements give 2 * 3 / 2 + 0 = 3 in either order. For
                            // different elements s1 is already the larger.
                            const int sa = s1 >= s2 ? s1 : s2;
                            const int sb = s1 >= s2 ? s2 : s1;
                            const int ibase = base3 + sa * (sa + 1) / 2 + sb;

                            const real p1 = h1.phi[i1], p2 = h2.phi[i2], p3 = h3.phi[i3];
                            symmData[ibase] += p1 * p2 * p3;

                            if (!withDiff)
                            {
                                continue;
                            }

                            const real q1 = h1.dphi[i1], q2 = h2.dphi[i2], q3 = h3.dphi[i3];
                            for (int c = 0; c < 3; ++c)
                            {
                                const real t1 = q1 * u1[c] * p2 * p3;
                                const real t2 = p1 * q2 * u2[c] * p3;
                                const real t3 = p1 * p2 * q3 * u3[c];
                                // Product rule over the three sides: t1 and t2 come from the sides
                                // at the atom, t3 from the side between the neighbours, which the
                                // atom's position does not affect. The three updates cancel in
                                // sum, as they must when the whole triangle is shifted; a sign
                                // changed in one row has to be matched in the others.
                                symmDiff[c * numBasis + ibase] += t1 + t2;
                                symmDiff[(3 * (1 + ineigh1) + c) * numBasis + ibase] -= t1 + t3;
                                symmDiff[(3 * (1 + ineigh2) + c) * numBasis + ibase] += t3 - t2;
                            }
                        }
                    }
                }
            }
        }
    }

}
