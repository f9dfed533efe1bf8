// Descriptors of every kind and option: derivatives against central finite
// differences, the atom's own rows against its entries' rows, and invariance
// under rotation, translation and renumbering of the atoms.
#include "GeometrySet.h"
#include "SymmFuncKernels.h"
#include "SymmFuncTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace sftest;

namespace
{

const double BIG_CELL[9] = {30, 0, 0, 0, 30, 0, 0, 0, 30};

// A small skewed cell: every atom sees many images of itself and the others.
const double SMALL_CELL[9] = {3.1, 0.0, 0.0, 0.4, 3.0, 0.0, 0.3, -0.2, 3.3};

// The lattice is nine numbers, one cell vector after the other. The pointer is borrowed and must
// refer to an array that outlives the configuration, as the constants above do.
struct Config
{
    std::string name;
    const double* lattice;
    std::vector<Atom> atoms;
};

// All seeds are fixed, so repeated calls with the same number of elements give the same atoms and
// a failure can be reproduced.
std::vector<Config> configsFor(int numElems)
{
    std::vector<Config> configs;

    std::vector<Atom> cluster = randomAtoms(6, numElems, 3.4, 1.1, 11u + numElems);
    for (Atom& a : cluster)
    {
        a.x += 1.0;
        a.y += 1.5;
        a.z += 2.0;
    }
    configs.push_back({"cluster", BIG_CELL, cluster});

    // Atoms placed apart from each other may still come close through a face of the cell, so seeds
    // are tried until the distance over images exceeds 1.2. The search has no upper bound: a
    // changed cell, atom count or threshold must leave arrangements that pass.
    for (unsigned seed = 100;; ++seed)
    {
        std::vector<Atom> atoms = randomAtoms(numElems == 1 ? 2 : 3, numElems, 3.0, 1.0, seed);
        if (minImageDistance(SMALL_CELL, atoms) > 1.2)
        {
            configs.push_back({"small-cell", SMALL_CELL, atoms});
            break;
        }
    }
    return configs;
}

// Largest magnitude of the values and derivatives of descriptor b of atom i.
double scaleOf(const Geometry* g, const AtomDescriptors& d, int nb, int i, int b)
{
    // Starting from 1 keeps the tolerance absolute for tiny descriptors and makes it relative for
    // large ones. A value of 2 with a largest derivative of 5 gives max(3, 5) = 5.
    double s = 1.0 + std::fabs((double) d.data[i][b]);
    for (int a = 0; a < g->getNumAtoms(); ++a)
        for (int c = 0; c < 3; ++c)
            s = std::max(s, std::fabs(atomDerivative(g, d, nb, i, a, c, b)));
    return s;
}

// Moving all atoms together leaves a descriptor unchanged, so the derivative by the atom's own
// coordinates must be minus the sum over its neighbour entries. The ASSERT macros here and in the
// other helpers return from the helper only; the calling test goes on.
void checkOwnRows(const Geometry* g, const AtomDescriptors& d, int nb, const std::string& what)
{
    for (int i = 0; i < g->getNumAtoms(); ++i)
    {
        const int nn = g->getNumNeighbors(i);
        for (int c = 0; c < 3; ++c)
            for (int b = 0; b < nb; ++b)
            {
                double sum = 0.0, mag = 0.0;
                for (int n = 0; n < nn; ++n)
                {
                    // Rows of nb values: 0 to 2 belong to the atom itself, then three follow for
                    // each entry. With nb = 15, entry 1 and c = 2 the row is 3 * 2 + 2 = 8, which
                    // starts at offset 120.
                    const double v = d.diff[i][(size_t) (3 * (1 + n) + c) * nb + b];
                    sum += v;
                    // The terms may cancel, so the rounding error follows the sum of their
                    // magnitudes rather than the small result.
                    mag += std::fabs(v);
                }
                const double own = d.diff[i][(size_t) c * nb + b];
                ASSERT_NEAR(own, -sum, tol(1e-12, 1e-5) * (1.0 + mag)) << what << " atom " << i << " c " << c << " b " << b;
            }
    }
}

// Central difference of every descriptor of every atom by coordinate c of atom a.
std::vector<std::vector<double>> centralDifference(SymmFunc* sf, Geometry* g, int a, int c, double h)
{
    // Kept as real so that the last setCoord puts back exactly the same number.
    const real x0 = g->getCoord(a)[c];
    g->setCoord(a, c, (real) (x0 + h));
    // The coordinate is read back because x0 + h gets rounded to real. In single precision near 5
    // the spacing is about 5e-7, which matters against a step of 2e-3; dividing by xp - xm uses
    // the displacement that really took place.
    const double xp = g->getCoord(a)[c];
    AtomDescriptors plus = describe(sf, g, false);
    g->setCoord(a, c, (real) (x0 - h));
    const double xm = g->getCoord(a)[c];
    AtomDescriptors minus = describe(sf, g, false);
    // The geometry is shared by all later differences, so the atom has to be back in place before
    // returning.
    g->setCoord(a, c, x0);

    std::vector<std::vector<double>> fd(plus.data.size());
    for (size_t i = 0; i < plus.data.size(); ++i)
        for (size_t b = 0; b < plus.data[i].size(); ++b)
            fd[i].push_back(((double) plus.data[i][b] - (double) minus.data[i][b]) / (xp - xm));
    return fd;
}

// A distance that crosses a point where a second derivative jumps (a hat's
// edge, the cosine cutoff) spoils a difference quotient by O(h); one that is
// right at half the step passes.
void checkFiniteDifferences(SymmFunc* sf, Geometry* g, const AtomDescriptors& d, const std::string& what)
{
    const int nb = sf->getNumBasis();
    const int na = g->getNumAtoms();
    // The step balances two errors: a large one adds truncation error, a small one loses digits in
    // the subtraction. Single precision therefore needs the larger step and the looser bound.
    const double h = tol(1e-5, 2e-3);
    const double rel = tol(1e-6, 4e-3);

    // Computed once up front, since the analytic derivatives in d stay fixed while the atoms are
    // moved.
    std::vector<std::vector<double>> scale(na, std::vector<double>(nb));
    for (int i = 0; i < na; ++i)
        for (int b = 0; b < nb; ++b)
            scale[i][b] = scaleOf(g, d, nb, i, b);

    // Counts nonzero analytic derivatives, so that a calculator returning only zeros for a flat
    // descriptor cannot pass unnoticed.
    int checked = 0;
    for (int a = 0; a < na; ++a)
        for (int c = 0; c < 3; ++c)
        {
            std::vector<std::vector<double>> fd = centralDifference(sf, g, a, c, h);
            std::vector<std::vector<double>> half;

            for (int i = 0; i < na; ++i)
                for (int b = 0; b < nb; ++b)
                {
                    const double an = atomDerivative(g, d, nb, i, a, c, b);
                    double err = std::fabs(an - fd[i][b]);
                    // Example: an error of 1.5 times the bound caused by such a jump shrinks to
                    // about 0.75 times at half the step and passes. A wrong derivative keeps its
                    // error at either step and fails.
                    if (err > rel * scale[i][b])
                    {
                        // One call yields the quotients of all atoms and descriptors, so the
                        // second difference is made at most once for each coordinate, and only if
                        // some entry needs it.
                        if (half.empty())
                        {
                            half = centralDifference(sf, g, a, c, 0.5 * h);
                        }
                        err = std::min(err, std::fabs(an - half[i][b]));
                    }
                    ASSERT_LE(err, rel * scale[i][b])
                        << what << ": d G[" << i << "][" << b << "] / d x[" << a << "][" << c << "] = " << an
                        << ", difference quotient " << fd[i][b];
                    checked += an != 0.0;
                }
        }
    EXPECT_GT(checked, 0) << what;
}

// Rotation about a skew axis.
void rotate(const double* in, double* out)
{
    // The rows are orthonormal and the third is the cross product of the first two, so this is a
    // proper rotation that keeps lengths and angles. The arrays in and out must not overlap,
    // because all of in is read again for each component.
    const double R[9] = {0.36, 0.48, -0.80, -0.80, 0.60, 0.00, 0.48, 0.64, 0.60};
    for (int k = 0; k < 3; ++k)
        out[k] = R[3 * k] * in[0] + R[3 * k + 1] * in[1] + R[3 * k + 2] * in[2];
}

// Entry i of map is the index in other of the atom that is number i in ref.
void expectSameValues(const AtomDescriptors& ref, const AtomDescriptors& other,
                      const std::vector<int>& map, int nb, const std::string& what)
{
    for (size_t i = 0; i < map.size(); ++i)
        for (int b = 0; b < nb; ++b)
        {
            const double x = ref.data[i][b];
            const double y = other.data[map[i]][b];
            ASSERT_NEAR(x, y, tol(1e-10, 2e-4) * (1.0 + std::fabs(x))) << what << " atom " << i << " b " << b;
        }
}

}

TEST(SymmFuncDerivatives, EveryKindAndOptionAgainstFiniteDifferences)
{
    for (const KindCase& kind : allKindCases())
        for (int numElems = 1; numElems <= 3; ++numElems)
            for (const Config& config : configsFor(numElems))
            {
                const std::string what = kind.name + " / " + std::to_string(numElems) + " elements / " + config.name;
                std::unique_ptr<SymmFunc> sf(kind.make(numElems));
                // The geometry's cutoff exceeds the kind's by 0.6, far more than the largest step
                // of 2e-3, so a pair that a displacement brings into range is already among the
                // neighbours. Entries beyond the kind's own cutoff are exercised as well.
                std::unique_ptr<Geometry> g = makeGeometry(config.lattice, config.atoms, kind.rcut + 0.6);
                const int nb = sf->getNumBasis();

                AtomDescriptors d = describe(sf.get(), g.get(), true);

                // values alone are the same as with derivatives
                AtomDescriptors values = describe(sf.get(), g.get(), false);
                // Exact equality: asking for derivatives must not alter a single value.
                for (int i = 0; i < g->getNumAtoms(); ++i)
                    for (int b = 0; b < nb; ++b)
                        ASSERT_EQ(values.data[i][b], d.data[i][b]) << what;

                double total = 0.0;
                for (int i = 0; i < g->getNumAtoms(); ++i)
                    for (int b = 0; b < nb; ++b)
                        total += std::fabs((double) d.data[i][b]);
                // If all descriptors were zero, the comparisons that follow would say little.
                EXPECT_GT(total, 0.0) << what;

                checkOwnRows(g.get(), d, nb, what);
                checkFiniteDifferences(sf.get(), g.get(), d, what);
            }
}

TEST(SymmFuncInvariance, RotationTranslationAndRenumbering)
{
    for (const KindCase& kind : allKindCases())
        for (int numElems = 1; numElems <= 3; ++numElems)
            for (const Config& config : configsFor(numElems))
            {
                const std::string what = kind.name + " / " + std::to_string(numElems) + " elements / " + config.name;
                std::unique_ptr<SymmFunc> sf(kind.make(numElems));
                const int nb = sf->getNumBasis();
                const double cutoff = kind.rcut + 0.1;
                const int na = (int) config.atoms.size();

                std::unique_ptr<Geometry> g = makeGeometry(config.lattice, config.atoms, cutoff);
                AtomDescriptors ref = describe(sf.get(), g.get(), false);

                std::vector<int> same(na);
                for (int i = 0; i < na; ++i) same[i] = i;

                // rotation of cell and atoms
                double lattice[9];
                // Cell vectors are turned along with the atoms; otherwise the periodic images
                // would end up elsewhere and the small cell would be a different crystal.
                for (int k = 0; k < 3; ++k) rotate(&config.lattice[3 * k], &lattice[3 * k]);
                std::vector<Atom> rotated = config.atoms;
                for (Atom& a : rotated)
                {
                    const double in[3] = {a.x, a.y, a.z};
                    double out[3];
                    rotate(in, out);
                    a.x = out[0]; a.y = out[1]; a.z = out[2];
                }
                std::unique_ptr<Geometry> gr = makeGeometry(lattice, rotated, cutoff);
                expectSameValues(ref, describe(sf.get(), gr.get(), false), same, nb, what + " rotated");

                // translation (atoms cross the cell's faces and are wrapped)
                std::vector<Atom> moved = config.atoms;
                for (Atom& a : moved)
                {
                    // The first vector of both cells lies along x, so adding lattice[0] shifts by
                    // one full period and the net move in x is 0.7.
                    a.x += 0.7 + config.lattice[0];
                    a.y -= 1.3;
                    a.z += 2.1;
                }
                std::unique_ptr<Geometry> gt = makeGeometry(config.lattice, moved, cutoff);
                expectSameValues(ref, describe(sf.get(), gt.get(), false), same, nb, what + " translated");

                // renumbering: reversed order
                std::vector<Atom> reversed(config.atoms.rbegin(), config.atoms.rend());
                std::vector<int> map(na);
                // With three atoms the map is 2, 1, 0: atom 0 of the reference is the last one in
                // the reversed list.
                for (int i = 0; i < na; ++i) map[i] = na - 1 - i;
                std::unique_ptr<Geometry> gn = makeGeometry(config.lattice, reversed, cutoff);
                expectSameValues(ref, describe(sf.get(), gn.get(), false), map, nb, what + " renumbered");
            }
}

TEST(SymmFuncThreads, OneCalculatorSharedByThreads)
{
    // every atom of a data set computed at once on several threads, against
    // the same atoms one after the other
    GeometrySet set;
    set.readGeometrySet((std::string(TEST_DATA_DIR) + "/gan-small.train").c_str(), false);
    for (int g = 0; g < set.getNumGeometries(); ++g)
    {
        // Neighbours are set up here, before any thread starts; the parallel loop below sees the
        // geometries through const pointers.
        set.getEditableGeometry(g)->haveSetAtoms((real) 4.6, false);
    }

    for (const KindCase& kind : allKindCases())
    {
        std::unique_ptr<SymmFunc> sf(kind.make(set.getNumElements()));
        const int nb = sf->getNumBasis();
        // One flat list of geometry and atom lets the parallel loop run across all geometries. The
        // pointers belong to set, which must stay alive.
        std::vector<std::pair<const Geometry*, int>> atoms;
        for (int g = 0; g < set.getNumGeometries(); ++g)
            for (int i = 0; i < set.getGeometry(g)->getNumAtoms(); ++i)
                atoms.emplace_back(set.getGeometry(g), i);

        const int n = (int) atoms.size();
        std::vector<std::vector<real>> data(n), diff(n);
        for (int k = 0; k < n; ++k)
        {
            // Filled with 7 so that calculate has to overwrite every element. The serial
            // derivative buffers start from 0, so an element left untouched or added to would
            // differ between the two runs.
            data[k].assign(nb, (real) 7);
            // Three rows for the atom itself and three for each neighbour: 4 neighbours and 15
            // descriptors take 3 * 5 * 15 = 225 numbers.
            diff[k].assign((size_t) 3 * (atoms[k].first->getNumNeighbors(atoms[k].second) + 1) * nb, (real) 7);
        }
#pragma omp parallel for schedule(static) num_threads(4)
        // Each iteration writes to its own two buffers and shares only the calculator, so a
        // mismatch later points to state kept inside it.
        for (int k = 0; k < n; ++k)
        {
            sf->calculate(atoms[k].first, atoms[k].second, data[k].data(), diff[k].data());
        }

        std::vector<real> one(nb), oneDiff;
        // Every third atom is recomputed on one thread. The comparison has no tolerance, as the
        // same inputs must give the same numbers whatever the thread.
        for (int k = 0; k < n; k += 3)
        {
            oneDiff.assign(diff[k].size(), (real) 0);
            sf->calculate(atoms[k].first, atoms[k].second, one.data(), oneDiff.data());
            ASSERT_TRUE(one == data[k]) << kind.name << " atom " << k;
            ASSERT_TRUE(oneDiff == diff[k]) << kind.name << " atom " << k;
        }
    }
}

// The kernels are built for 16-byte and for 32-byte vectors and take the
// wider ones where the processor has them: both give the same bits, for every
// kind and option, in a large cell and in a small one full of images.
TEST(SymmFuncVectors, SameBitsAtEitherVectorWidth)
{
    for (const KindCase& kind : allKindCases())
        for (int numElems = 1; numElems <= 3; ++numElems)
            for (const Config& config : configsFor(numElems))
            {
                const std::string what = kind.name + " / " + std::to_string(numElems) + " elements / " + config.name;
                std::unique_ptr<SymmFunc> sf(kind.make(numElems));
                std::unique_ptr<Geometry> g = makeGeometry(config.lattice, config.atoms, kind.rcut + 0.6);

                // The switch is not tied to sf but acts on the kernels as a whole, so the order
                // matters: narrow first, then wide, which leaves wide vectors allowed for later
                // tests. Without wide vectors in the processor both runs take the same path and
                // agree trivially.
                symmfunc_allow_wide_vectors(false);
                const AtomDescriptors narrow = describe(sf.get(), g.get(), true);
                symmfunc_allow_wide_vectors(true);
                const AtomDescriptors wide = describe(sf.get(), g.get(), true);

                for (int i = 0; i < g->getNumAtoms(); ++i)
                {
                    EXPECT_TRUE(narrow.data[i] == wide.data[i]) << what << " atom " << i;
                    EXPECT_TRUE(narrow.diff[i] == wide.diff[i]) << what << " atom " << i;
                }
            }
}
