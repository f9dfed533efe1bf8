// Helpers of the descriptor tests: small configurations, calculators of every
// kind and option, and the per-atom sums of derivative rows.
#ifndef SYMMFUNCTESTUTIL_H_
#define SYMMFUNCTESTUTIL_H_

#include "Geometry.h"
#include "GeometrySet.h"
#include "MyMPI.h"
#include "SymmFunc.h"
#include "SymmFuncBehler.h"
#include "SymmFuncChebyshev.h"
#include "SymmFuncManyBody.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace sftest
{

#ifdef KIRUN_DOUBLE
const bool IS_DOUBLE = true;
#else
const bool IS_DOUBLE = false;
#endif

// The caller writes both limits and the build picks one: with KIRUN_DOUBLE defined, tol(1e-10,
// 1e-4) is 1e-10, otherwise 1e-4.
inline double tol(double forDouble, double forFloat)
{
    return IS_DOUBLE ? forDouble : forFloat;
}

struct Atom
{
    // Index into ATOM_NUMS, not an atomic number, so it must lie in 0..2.
    int elem;
    // Held in double whatever the build; makeGeometry narrows them to real.
    double x, y, z;
};

// Indexed by Atom::elem. Three entries limit a configuration to three elements; a fourth needs
// another number here.
const int ATOM_NUMS[3] = {31, 7, 6};

// A configuration with neighbour lists of the given radius.
inline std::unique_ptr<Geometry> makeGeometry(const double* lattice, const std::vector<Atom>& atoms, double cutoff)
{
    real l[9];
    for (int k = 0; k < 9; ++k)
    {
        // Geometry takes its lattice as real, which may be narrower than the double given, so the
        // nine numbers are converted one by one.
        l[k] = (real) lattice[k];
    }
    std::unique_ptr<Geometry> geometry(new Geometry(l, (int) atoms.size(), true));
    for (size_t i = 0; i < atoms.size(); ++i)
    {
        const Atom& a = atoms[i];
        geometry->setAtom((int) i, a.elem, ATOM_NUMS[a.elem], (real) a.x, (real) a.y, (real) a.z, 0, 0, 0, 0.0, 0);
    }
    // Neighbour lists depend on every position, so this call has to follow the loop that sets the
    // atoms.
    geometry->haveSetAtoms((real) cutoff, false);
    return geometry;
}

// Random atoms at least minDist apart (without images), elements cycling.
inline std::vector<Atom> randomAtoms(int numAtoms, int numElems, double box, double minDist, unsigned seed)
{
    // A seed reproduces its atoms with the same standard library only: the standard fixes the
    // numbers of mt19937, but not how the distribution turns them into doubles.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(0.0, box);
    std::vector<Atom> atoms;
    // Candidates that come too close are thrown away and drawn again. The loop ends only once
    // numAtoms have found room, so box must be large enough for minDist.
    while ((int) atoms.size() < numAtoms)
    {
        // The element follows from the number of atoms accepted so far, so a rejected candidate
        // does not disturb the cycle: with numElems = 2 it runs 0, 1, 0, 1. Braces evaluate left
        // to right, which fixes the draws as x, y, z.
        Atom a{(int) atoms.size() % numElems, dist(gen), dist(gen), dist(gen)};
        bool ok = true;
        for (const Atom& b : atoms)
        {
            const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
            // Squares are compared, which saves the root. Atoms near opposite faces can still be
            // closer than minDist through the periodic boundary; minImageDistance measures that.
            ok = ok && dx * dx + dy * dy + dz * dz > minDist * minDist;
        }
        if (ok)
        {
            atoms.push_back(a);
        }
    }
    return atoms;
}

// Distances of all images, in a cell that is small against the cutoff.
inline double minImageDistance(const double* l, const std::vector<Atom>& atoms)
{
    // Returned unchanged when there are no atoms. Otherwise 7 * 7 * 7 = 343 shifts are tried for
    // each ordered pair, and the result is the true minimum as long as the nearest image lies
    // within three cells along each lattice vector.
    double best = 1e30;
    for (size_t i = 0; i < atoms.size(); ++i)
        for (size_t j = 0; j < atoms.size(); ++j)
            for (int a = -3; a <= 3; ++a)
                for (int b = -3; b <= 3; ++b)
                    for (int c = -3; c <= 3; ++c)
                    {
                        // Only the atom itself in the unshifted cell is skipped, since it would
                        // give 0. Its images count, so a single atom yields the shortest lattice
                        // translation among the shifts.
                        if (i == j && a == 0 && b == 0 && c == 0) continue;
                        // Lattice vectors are rows: l[0..2] is the first, l[3..5] the second,
                        // l[6..8] the third.
                        const double dx = atoms[j].x + a * l[0] + b * l[3] + c * l[6] - atoms[i].x;
                        const double dy = atoms[j].y + a * l[1] + b * l[4] + c * l[7] - atoms[i].y;
                        const double dz = atoms[j].z + a * l[2] + b * l[5] + c * l[8] - atoms[i].z;
                        best = std::min(best, std::sqrt(dx * dx + dy * dy + dz * dz));
                    }
    return best;
}

// Parameters of the Behler-type test calculators.
const real BEHLER_ETA1[4] = {(real) 0.5, (real) 1.0, (real) 2.0, (real) 0.3};
// The array lengths must match the counts 4 and 3 given to the SymmFuncBehler constructors below.
// At namespace scope the arrays outlive calculators made during a test, so the pointers handed
// over stay valid.
const real BEHLER_RS1[4] = {(real) 0.0, (real) 1.5, (real) 2.5, (real) 0.0};
const real BEHLER_ETA2[3] = {(real) 0.1, (real) 0.5, (real) 0.2};
const real BEHLER_ZETA[3] = {(real) 1.0, (real) 2.0, (real) 4.5};
const real BEHLER_RS2[3] = {(real) 0.0, (real) 1.0, (real) 0.5};

// One kind with its options; the largest radius it needs.
struct KindCase
{
    std::string name;
    // The larger of the two radii where they differ: the case built with 3.6 and 4.0 has 4.0 here.
    // Change it together with the constructor arguments.
    double rcut;
    // Returns a new object that the caller owns and must delete. The number of elements is left
    // open, so one case serves configurations of different composition.
    std::function<SymmFunc*(int numElems)> make;
};

inline std::vector<KindCase> allKindCases()
{
    std::vector<KindCase> cases;
    cases.push_back({"chebyshev-cos", 4.0, [](int n) {
        return new SymmFuncChebyshev(n, false, false, 6, 5, (real) 4.0, (real) 3.5); }});
    cases.push_back({"chebyshev-tanh-weight", 4.0, [](int n) {
        return new SymmFuncChebyshev(n, true, true, 6, 5, (real) 4.0, (real) 4.0); }});
    cases.push_back({"chebyshev-radial", 4.0, [](int n) {
        return new SymmFuncChebyshev(n, true, false, 7, 0, (real) 4.0, (real) -1.0); }});
    cases.push_back({"behler-g3-cos", 4.0, [](int n) {
        SymmFuncBehler* s = new SymmFuncBehler(n, false, false, 4, 3, (real) 4.0, (real) 3.6);
        // A Behler calculator gets its parameters after construction, so both set calls have to
        // come before it is returned.
        s->setRadiusData(BEHLER_ETA1, BEHLER_RS1);
        s->setAngleData(false, BEHLER_ETA2, BEHLER_ZETA, BEHLER_RS2);
        return s; }});
    cases.push_back({"behler-g4-tanh-weight", 4.0, [](int n) {
        SymmFuncBehler* s = new SymmFuncBehler(n, true, true, 4, 3, (real) 3.6, (real) 4.0);
        s->setRadiusData(BEHLER_ETA1, BEHLER_RS1);
        // The first argument is true in the two g4 cases and false in the two g3 cases; the
        // parameter arrays are the same.
        s->setAngleData(true, BEHLER_ETA2, BEHLER_ZETA, BEHLER_RS2);
        return s; }});
    cases.push_back({"behler-g3-tanh-weight", 4.0, [](int n) {
        SymmFuncBehler* s = new SymmFuncBehler(n, true, true, 4, 3, (real) 4.0, (real) 4.0);
        s->setRadiusData(BEHLER_ETA1, BEHLER_RS1);
        s->setAngleData(false, BEHLER_ETA2, BEHLER_ZETA, BEHLER_RS2);
        return s; }});
    cases.push_back({"behler-g4-cos", 4.0, [](int n) {
        SymmFuncBehler* s = new SymmFuncBehler(n, false, false, 4, 3, (real) 4.0, (real) 4.0);
        s->setRadiusData(BEHLER_ETA1, BEHLER_RS1);
        s->setAngleData(true, BEHLER_ETA2, BEHLER_ZETA, BEHLER_RS2);
        return s; }});
    cases.push_back({"many-body", 4.0, [](int n) {
        return new SymmFuncManyBody(n, false, 8, 3, (real) 0.0, (real) 4.0); }});
    cases.push_back({"many-body-2body", 4.0, [](int n) {
        return new SymmFuncManyBody(n, false, 9, 0, (real) 0.0, (real) 4.0); }});
    return cases;
}

// Descriptors (and derivatives) of every atom.
struct AtomDescriptors
{
    // One entry per atom, each with getNumBasis() values.
    std::vector<std::vector<real>> data;
    // One entry per atom, laid out as rows of getNumBasis() values: three rows (x, y, z) for the
    // atom itself, then three for each neighbour in list order. The entries are empty when no
    // derivatives were asked for.
    std::vector<std::vector<real>> diff;
};

inline AtomDescriptors describe(SymmFunc* symmFunc, const Geometry* geometry, bool withDiff)
{
    AtomDescriptors out;
    const int nb = symmFunc->getNumBasis();
    for (int i = 0; i < geometry->getNumAtoms(); ++i)
    {
        // Filled with 7 instead of 0, so a value that calculate leaves unwritten, or adds to,
        // comes out wrong instead of passing by luck.
        std::vector<real> data(nb, (real) 7);
        std::vector<real> diff;
        if (withDiff)
        {
            // With 2 neighbours and 10 basis functions this is 3 * 3 * 10 = 90 values. The cast at
            // the front makes the whole product size_t.
            diff.assign((size_t) 3 * (geometry->getNumNeighbors(i) + 1) * nb, (real) 7);
        }
        symmFunc->calculate(geometry, i, data.data(), withDiff ? diff.data() : nullptr);
        out.data.push_back(data);
        // Pushed even when empty, so that diff keeps the same index as data.
        out.diff.push_back(diff);
    }
    return out;
}

// Derivative of descriptor b of atom i by coordinate c of atom a: the rows
// of every free position that names atom a, summed as the force assembly does.
inline double atomDerivative(const Geometry* geometry, const AtomDescriptors& d, int nb, int i, int a, int c, int b)
{
    const std::vector<real>& diff = d.diff[i];
    double sum = 0.0;
    if (i == a)
    {
        // The atom's own rows come first, row c being its coordinate c.
        sum += diff[(size_t) c * nb + b];
    }
    const NeighborEntry* list = geometry->getNeighbors(i);
    for (int n = 0; n < geometry->getNumNeighbors(i); ++n)
    {
        // No break after a match: several periodic images of atom a can stand in the list, each
        // with its own rows. When i equals a, images of the atom itself add to its own rows in the
        // same way.
        if (list[n][0] == a)
        {
            // Neighbour n starts at row 3 * (1 + n), behind the atom's own three. For n = 1, c =
            // 2, nb = 10 and b = 4 that is row 8, index 84.
            sum += diff[(size_t) (3 * (1 + n) + c) * nb + b];
        }
    }
    return sum;
}

// Centre and half-range of each element's descriptors over all ranks, as the
// network model normalises them.
inline void normalisation(SymmFunc* sf, const GeometrySet& set, std::vector<real>& ave, std::vector<real>& dev)
{
    const int ne = set.getNumElements();
    const int nb = sf->getNumBasis();
    // Start values that a first descriptor replaces, provided it lies within +-1e8. An element
    // without atoms on any rank keeps them and ends with ave 0 and dev -1e8.
    std::vector<real> maxs(ne, (real) -1e8), mins(ne, (real) 1e8);
    std::vector<real> data(nb);
    for (int g = 0; g < set.getNumGeometries(); ++g)
    {
        const Geometry* geometry = set.getGeometry(g);
        for (int i = 0; i < geometry->getNumAtoms(); ++i)
        {
            sf->calculate(geometry, i, data.data(), nullptr);
            const int e = geometry->getElement(i);
            for (real v : data)
            {
                maxs[e] = std::max(maxs[e], v);
                mins[e] = std::min(mins[e], v);
            }
        }
    }
    // Each rank has seen only its own geometries, so the extremes are merged before centre and
    // range are formed. All ranks must take part, with the same number of elements.
    mympi_max(maxs.data(), ne);
    mympi_min(mins.data(), ne);
    ave.resize(ne);
    dev.resize(ne);
    for (int e = 0; e < ne; ++e)
    {
        // Extremes 1 and 3 give centre 2 and half-range 1, which maps the values onto -1..1. One
        // pair serves all basis functions of an element.
        ave[e] = (maxs[e] + mins[e]) * (real) 0.5;
        dev[e] = (maxs[e] - mins[e]) * (real) 0.5;
    }
}

// The descriptors of a configuration as rows, normalised when ave is given.
struct DescriptorRows
{
    std::vector<std::vector<real>> rows;
    // These point into rows, so they hold only while rows is neither resized nor replaced. In a
    // copied DescriptorRows they still refer to the rows of the source.
    std::vector<const real*> pointers;
};

inline void describeRows(SymmFunc* sf, const Geometry* geometry, const real* ave, const real* dev,
                         DescriptorRows& out)
{
    const int nb = sf->getNumBasis();
    // All rows get their final size before the first pointer is taken; growing them inside the
    // loop could move them. Together with the clear below, this lets one object be used again for
    // another geometry.
    out.rows.assign(geometry->getNumAtoms(), std::vector<real>(nb));
    out.pointers.clear();
    for (int i = 0; i < geometry->getNumAtoms(); ++i)
    {
        sf->calculate(geometry, i, out.rows[i].data(), nullptr);
        // dev is read only when ave is given, so the two are passed together, indexed by element,
        // and dev must not be 0 for an element that occurs.
        if (ave != nullptr)
        {
            const int e = geometry->getElement(i);
            for (real& v : out.rows[i])
            {
                v = (v - ave[e]) / dev[e];
            }
        }
        out.pointers.push_back(out.rows[i].data());
    }
}

}

#endif
