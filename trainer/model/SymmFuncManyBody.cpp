#include "SymmFuncManyBody.h"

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

    const long long numSlots = size_mul(size3Body, numElems);
    const long long num2Body = size_mul(size2Body, numElems);
    const long long num3Body = size_mul(size3Body, size_mul(numSlots, size_add(numSlots, 1)) / 2);
    this->numBasis = checkNumBasis(size_add(num2Body, num3Body));
    this->num2BodyBasis = (int) num2Body;
    this->num3BodyBasis = (int) num3Body;

    this->radiusInner = radiusInner;
    this->radiusOuter = radiusOuter;
    this->step2Body = (radiusOuter - radiusInner) / ((real) size2Body);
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
inline int activeHats(real r, real radiusInner, real step, int count, int* index, real* phi, real* dphi)
{
    const real dr = r - radiusInner;
    const int i = (int) (dr / step);
    const int kmin = i > 0 ? i : 0;
    const int kmax = (i + 1) < (count - 1) ? (i + 1) : (count - 1);

    const real fr = SYMM_FUNC_PI / step;
    const real fd = -SYMM_FUNC_PI / (((real) 2) * step);
    int n = 0;
    for (int k = kmin; k <= kmax; ++k)
    {
        const real x = fr * (dr - ((real) k) * step);
        index[n] = k;
        phi[n] = ((real) 0.5) * std::cos(x) + ((real) 0.5);
        dphi[n] = fd * std::sin(x);
        ++n;
    }
    return n;
}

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

    int index1[2], index2[2], index3[2];
    real phi1[2], phi2[2], phi3[2];
    real dphi1[2], dphi2[2], dphi3[2];

    // 2-body
    for (int ineigh1 = 0; ineigh1 < numNeighbors; ++ineigh1)
    {
        const real* row1 = &rows[ineigh1 * POS_NEIGHBOR_MAX];
        const real r1 = row1[POS_NEIGHBOR_R];
        if (!(r1 < radiusOuter))
        {
            continue;
        }

        const int elem1 = geometry->getElement(neighbors[ineigh1][0]);
        const int n1 = activeHats(r1, radiusInner, this->step2Body, size2Body, index1, phi1, dphi1);

        const real u1[3] = {-row1[POS_NEIGHBOR_DX] / r1, -row1[POS_NEIGHBOR_DY] / r1, -row1[POS_NEIGHBOR_DZ] / r1};

        for (int i1 = 0; i1 < n1; ++i1)
        {
            const int ibase = size2Body * elem1 + index1[i1];
            symmData[ibase] += phi1[i1];

            if (withDiff)
            {
                for (int c = 0; c < 3; ++c)
                {
                    const real g = dphi1[i1] * u1[c];
                    symmDiff[c * numBasis + ibase] += g;
                    symmDiff[(3 * (1 + ineigh1) + c) * numBasis + ibase] -= g;
                }
            }
        }
    }

    // 3-body
    if (numNeighbors < 2 || size3Body < 1)
    {
        return;
    }

    const real step3Body = this->step3Body;
    const real radiusOuter2 = radiusOuter * radiusOuter;

    for (int ineigh1 = 0; ineigh1 < numNeighbors; ++ineigh1)
    {
        const real* row1 = &rows[ineigh1 * POS_NEIGHBOR_MAX];
        const real r1 = row1[POS_NEIGHBOR_R];
        if (!(r1 < radiusOuter))
        {
            continue;
        }

        const int elem1 = geometry->getElement(neighbors[ineigh1][0]);
        const int n1 = activeHats(r1, radiusInner, step3Body, size3Body, index1, phi1, dphi1);
        const real u1[3] = {-row1[POS_NEIGHBOR_DX] / r1, -row1[POS_NEIGHBOR_DY] / r1, -row1[POS_NEIGHBOR_DZ] / r1};

        for (int ineigh2 = 0; ineigh2 < numNeighbors; ++ineigh2)
        {
            const int elem2 = geometry->getElement(neighbors[ineigh2][0]);
            if (!(elem2 < elem1 || (elem2 == elem1 && ineigh2 < ineigh1)))
            {
                continue;
            }

            const real* row2 = &rows[ineigh2 * POS_NEIGHBOR_MAX];
            const real r2 = row2[POS_NEIGHBOR_R];
            if (!(r2 < radiusOuter))
            {
                continue;
            }

            const real d3[3] = {row1[POS_NEIGHBOR_DX] - row2[POS_NEIGHBOR_DX],
                                row1[POS_NEIGHBOR_DY] - row2[POS_NEIGHBOR_DY],
                                row1[POS_NEIGHBOR_DZ] - row2[POS_NEIGHBOR_DZ]};
            const real rr3 = d3[0] * d3[0] + d3[1] * d3[1] + d3[2] * d3[2];
            if (!(rr3 < radiusOuter2))
            {
                continue;
            }

            const real r3 = std::sqrt(rr3);
            const real u2[3] = {-row2[POS_NEIGHBOR_DX] / r2, -row2[POS_NEIGHBOR_DY] / r2, -row2[POS_NEIGHBOR_DZ] / r2};
            const real u3[3] = {-d3[0] / r3, -d3[1] / r3, -d3[2] / r3};

            const int n2 = activeHats(r2, radiusInner, step3Body, size3Body, index2, phi2, dphi2);
            const int n3 = activeHats(r3, radiusInner, step3Body, size3Body, index3, phi3, dphi3);

            for (int i3 = 0; i3 < n3; ++i3)
            {
                const int base3 = num2BodyBasis + subSize3Body * index3[i3];

                for (int i1 = 0; i1 < n1; ++i1)
                {
                    const int s1 = size3Body * elem1 + index1[i1];

                    for (int i2 = 0; i2 < n2; ++i2)
                    {
                        // Every pair of active hats counts, at the slot of the
                        // ordered pair of slots, so that the value does not
                        // depend on which of two equal elements comes first.
                        const int s2 = size3Body * elem2 + index2[i2];
                        const int sa = s1 >= s2 ? s1 : s2;
                        const int sb = s1 >= s2 ? s2 : s1;
                        const int ibase = base3 + sa * (sa + 1) / 2 + sb;

                        const real p1 = phi1[i1], p2 = phi2[i2], p3 = phi3[i3];
                        symmData[ibase] += p1 * p2 * p3;

                        if (!withDiff)
                        {
                            continue;
                        }

                        const real q1 = dphi1[i1], q2 = dphi2[i2], q3 = dphi3[i3];
                        for (int c = 0; c < 3; ++c)
                        {
                            const real t1 = q1 * u1[c] * p2 * p3;
                            const real t2 = p1 * q2 * u2[c] * p3;
                            const real t3 = p1 * p2 * q3 * u3[c];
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
