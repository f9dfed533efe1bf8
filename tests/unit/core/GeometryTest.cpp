// Configuration record: wrapping, neighbour lists against a search over all
// images, their order, and the short-range Coulomb term.
#include "Geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <tuple>

namespace
{

// Checks the Geometry record by building small configurations, letting haveSetAtoms wrap the
// atoms, build neighbour lists and, on request, add the Coulomb term, and comparing the outcome
// with independent calculations. The lists are held against a search over images that forms
// positions with the same arithmetic in real, so that a pair near the cutoff falls on the same
// side in both. A separate key rebuilds the bins to check the order of the entries. The Coulomb
// tests use closed formulas and central differences of the total energy. Image numbers refer to
// the wrapped positions, so distances must be taken after haveSetAtoms.
typedef std::tuple<int, int, int, int> Entry;  // j, ja, jb, jc

// Takes three coordinates per atom and either no charges or one for each atom. Energies and forces
// start at zero, so whatever a test finds in them after haveSetAtoms comes from the Coulomb term.
std::unique_ptr<Geometry> makeGeometry(const real* lattice, const std::vector<real>& xyz,
                                       const std::vector<real>& charges = {})
{
    const int natom = (int) xyz.size() / 3;
    std::unique_ptr<Geometry> geometry(new Geometry(lattice, natom, true));
    for (int i = 0; i < natom; ++i)
    {
        const real q = charges.empty() ? ZERO : charges[i];
        geometry->setAtom(i, 0, 14, xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], 0, 0, 0, 0.0, q);
    }
    return geometry;
}

// Copies the entries in their stored order, which the order checks depend on. For an atom without
// neighbours the pointer may be null; the count of 0 keeps the loop from touching it.
std::vector<Entry> listOf(const Geometry& geometry, int i)
{
    std::vector<Entry> list;
    const NeighborEntry* neighbors = geometry.getNeighbors(i);
    for (int k = 0; k < geometry.getNumNeighbors(i); ++k)
    {
        list.emplace_back(neighbors[k][0], neighbors[k][1], neighbors[k][2], neighbors[k][3]);
    }
    return list;
}

// Image position, formed as the neighbour search forms it.
void imageOf(const Geometry& geometry, int j, int ja, int jb, int jc, real* q)
{
    const real* l = geometry.getLattice();
    const real ra = (real) ja, rb = (real) jb, rc = (real) jc;
    // Keep the order of these additions. In real arithmetic another grouping can round differently
    // and move an image across the cutoff or into another bin.
    q[0] = geometry.getX(j) + ra * l[0] + rb * l[3] + rc * l[6];
    q[1] = geometry.getY(j) + ra * l[1] + rb * l[4] + rc * l[7];
    q[2] = geometry.getZ(j) + ra * l[2] + rb * l[5] + rc * l[8];
}

// Squared distance from atom i in the home cell to the image named by the entry. It stays squared
// so that it can be compared with the squared cutoff without the rounding of a root.
real distance2(const Geometry& geometry, int i, const Entry& e)
{
    real q[3];
    imageOf(geometry, std::get<0>(e), std::get<1>(e), std::get<2>(e), std::get<3>(e), q);
    const real dx = q[0] - geometry.getX(i);
    const real dy = q[1] - geometry.getY(i);
    const real dz = q[2] - geometry.getZ(i);
    return dx * dx + dy * dy + dz * dz;
}

// Every image within the cutoff, over a range of images wider than needed.
std::vector<Entry> bruteForce(const Geometry& geometry, int i, real cutoff)
{
    const real* m = geometry.getInvLattice();
    int n[3];
    for (int k = 0; k < 3; ++k)
    {
        // Column k of the inverse lattice has a length of one over the spacing of the cell planes
        // along that axis, so cutoff times this length is the number of planes within reach. For a
        // cube of side 2 and cutoff 3 that is 1.5, rounded up to 2; the extra 2 covers atoms at
        // different places in the cell.
        const double s = (double) m[k] * m[k] + (double) m[k + 3] * m[k + 3] + (double) m[k + 6] * m[k + 6];
        n[k] = (int) ceil(cutoff * sqrt(s)) + 2;
    }

    std::vector<Entry> found;
    for (int j = 0; j < geometry.getNumAtoms(); ++j)
        for (int ia = -n[0]; ia <= n[0]; ++ia)
            for (int ib = -n[1]; ib <= n[1]; ++ib)
                for (int ic = -n[2]; ic <= n[2]; ++ic)
                {
                    const Entry e(j, ia, ib, ic);
                    const real rr = distance2(geometry, i, e);
                    // The upper limit is strict. The lower one, 0.01 squared, drops the atom
                    // itself and anything up to 0.1 away from it.
                    if (rr < cutoff * cutoff && rr > (real) 0.01)
                    {
                        found.push_back(e);
                    }
                }
    std::sort(found.begin(), found.end());
    return found;
}

// The position of an entry in the defined order: bin (x, y, z), then atom
// index and image numbers.
struct OrderKey
{
    real xMin, yMin, zMin, xLen, yLen, zLen;
    int xNum, yNum, zNum;

    OrderKey(const Geometry& geometry, real cutoff)
    {
        const real* l = geometry.getLattice();
        real lo[3], hi[3];
        for (int k = 0; k < 3; ++k)
        {
            // Builds the box around the cell, widened by the cutoff on each side. Negative vector
            // components extend the lower edge and positive ones the upper: a cube of side 2 with
            // cutoff 3 gives -3 to 5.
            lo[k] = -cutoff;
            hi[k] = cutoff;
            for (int v = 0; v < 3; ++v)
            {
                if (l[3 * v + k] <= ZERO) lo[k] += l[3 * v + k];
                else hi[k] += l[3 * v + k];
            }
        }
        xMin = lo[0]; yMin = lo[1]; zMin = lo[2];
        // Rounding the count down keeps a bin at least about one cutoff wide. The box of length 8
        // with cutoff 3 gets 2 bins of length 4. As the box is longer than two cutoffs, the count
        // does not reach zero.
        xNum = (int) ((hi[0] - lo[0]) / cutoff);
        yNum = (int) ((hi[1] - lo[1]) / cutoff);
        zNum = (int) ((hi[2] - lo[2]) / cutoff);
        xLen = (hi[0] - lo[0]) / (real) xNum;
        yLen = (hi[1] - lo[1]) / (real) yNum;
        zLen = (hi[2] - lo[2]) / (real) zNum;
    }

    static int bin(real v, real lo, real len, int num)
    {
        int i = (int) ((v - lo) / len);
        // The upper edge itself would fall one past the last bin: in the box from -3 to 5, v = 5
        // gives 8 / 4 = 2, which is brought back to 1. Positions just below the lower edge go to
        // bin 0.
        return std::max(0, std::min(i, num - 1));
    }

    // Tuples compare from the left, so the x bin decides first, then y and z, and atom index and
    // image numbers order the entries within one bin.
    std::tuple<int, int, int, int, int, int, int> of(const Geometry& geometry, const Entry& e) const
    {
        real q[3];
        imageOf(geometry, std::get<0>(e), std::get<1>(e), std::get<2>(e), std::get<3>(e), q);
        return std::make_tuple(bin(q[0], xMin, xLen, xNum), bin(q[1], yMin, yLen, yNum), bin(q[2], zMin, zLen, zNum),
                               std::get<0>(e), std::get<1>(e), std::get<2>(e), std::get<3>(e));
    }
};

// The cutoff must be the one the lists were built with, since it sets the bins. Comparing
// neighbours with a strict less-than also rules out duplicates. A failed ASSERT leaves just this
// helper, not the calling test.
void expectDefinedOrder(const Geometry& geometry, real cutoff)
{
    const OrderKey key(geometry, cutoff);
    for (int i = 0; i < geometry.getNumAtoms(); ++i)
    {
        const std::vector<Entry> list = listOf(geometry, i);
        for (size_t k = 1; k < list.size(); ++k)
        {
            ASSERT_LT(key.of(geometry, list[k - 1]), key.of(geometry, list[k])) << "atom " << i << " entry " << k;
        }
    }
}

}

TEST(GeometryNeighbors, OneAtomInSmallCubeSeesItsOwnImages)
{
    const real lattice[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    std::unique_ptr<Geometry> geometry = makeGeometry(lattice, {(real) 0.3, (real) 0.4, (real) 0.5});
    geometry->haveSetAtoms(3, false);

    // A cube of side 2 has 6 images at distance 2 and 12 at 2.83. The next 8, at 3.46, lie beyond
    // the cutoff of 3, which leaves 18.
    ASSERT_EQ(geometry->getNumNeighbors(0), 18);
    int at2 = 0, at283 = 0;
    for (const Entry& e : listOf(*geometry, 0))
    {
        EXPECT_EQ(std::get<0>(e), 0);
        const real r = sqrt(distance2(*geometry, 0, e));
        if (fabs(r - 2) < 1e-4) ++at2;
        if (fabs(r - 2 * sqrt(2.0)) < 1e-4) ++at283;
    }
    EXPECT_EQ(at2, 6);
    EXPECT_EQ(at283, 12);
    expectDefinedOrder(*geometry, 3);
}

TEST(GeometryNeighbors, CloseAtomsAndEmptyLists)
{
    const real lattice[9] = {20, 0, 0, 0, 20, 0, 0, 0, 20};
    // Atoms 0 and 1 are 0.05 apart, below the lower limit of 0.1, so neither lists the other. Both
    // see atom 2, at 0.2 and about 0.206.
    std::unique_ptr<Geometry> close = makeGeometry(lattice, {5, 5, 5, (real) 5.05, 5, 5, 5, (real) 5.2, 5});
    close->haveSetAtoms(3, false);
    EXPECT_EQ(listOf(*close, 0), std::vector<Entry>({Entry(2, 0, 0, 0)}));
    EXPECT_EQ(listOf(*close, 1), std::vector<Entry>({Entry(2, 0, 0, 0)}));

    // The atoms differ by 10 along each axis, half the cell, so even the nearest image is about
    // 17.3 away. An empty list is then given as a null pointer.
    std::unique_ptr<Geometry> lone = makeGeometry(lattice, {5, 5, 5, 15, 15, 15});
    lone->haveSetAtoms(3, false);
    EXPECT_EQ(lone->getNumNeighbors(0), 0);
    EXPECT_EQ(lone->getNeighbors(0), nullptr);

    // no lists at all without a positive cutoff
    std::unique_ptr<Geometry> none = makeGeometry(lattice, {5, 5, 5, (real) 5.5, 5, 5});
    // The atoms are 0.5 apart and would be neighbours under any ordinary cutoff, so the zero
    // counts come from the cutoff not being positive.
    none->haveSetAtoms(-1, false);
    EXPECT_EQ(none->getNumNeighbors(0), 0);
    EXPECT_EQ(none->getNumNeighbors(1), 0);
}

TEST(GeometryNeighbors, InverseLatticeAndWrapping)
{
    const real lattice[9] = {5, 0, 0, (real) -1.5, 4, 0, (real) 0.7, (real) -0.9, 6};
    const std::vector<real> xyz = {
        5, 0, 0,                          // fractional (1, 0, 0): moves to the origin
        (real) 1.2, (real) 1.3, (real) 1.4,  // inside: kept bit for bit
        (real) -2.0, (real) 9.0, (real) -3.0,  // far outside
    };
    std::unique_ptr<Geometry> geometry = makeGeometry(lattice, xyz);
    // A negative cutoff skips the lists but still wraps the atoms, so this test sees wrapping
    // alone.
    geometry->haveSetAtoms(-1, false);

    const real* m = geometry->getInvLattice();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
        {
            real sum = 0;
            // Rows of the lattice times columns of the inverse give the unit matrix. Fractional
            // coordinates are therefore a position, taken as a row, times the inverse, as used for
            // u, v and w below.
            for (int k = 0; k < 3; ++k) sum += lattice[3 * r + k] * m[3 * k + c];
            EXPECT_NEAR(sum, r == c ? 1 : 0, 1e-6);
        }

    EXPECT_NEAR(geometry->getX(0), 0, 1e-5);
    EXPECT_NEAR(geometry->getY(0), 0, 1e-5);
    EXPECT_NEAR(geometry->getZ(0), 0, 1e-5);
    // An inside atom is compared for equality on purpose: a round trip through fractional
    // coordinates would change its last bits, and wrapping the same geometry again could then
    // alter distances near the cutoff.
    EXPECT_EQ(geometry->getX(1), (real) 1.2);
    EXPECT_EQ(geometry->getY(1), (real) 1.3);
    EXPECT_EQ(geometry->getZ(1), (real) 1.4);

    // the far atom lands inside, shifted by whole cell vectors
    const real* p = geometry->getCoord(2);
    const real u = p[0] * m[0] + p[1] * m[3] + p[2] * m[6];
    const real v = p[0] * m[1] + p[1] * m[4] + p[2] * m[7];
    const real w = p[0] * m[2] + p[1] * m[5] + p[2] * m[8];
    for (real f : {u, v, w})
    {
        EXPECT_GE(f, -1e-6);
        EXPECT_LT(f, 1 + 1e-6);
    }
    const real du = (xyz[6] - p[0]) * m[0] + (xyz[7] - p[1]) * m[3] + (xyz[8] - p[2]) * m[6];
    EXPECT_NEAR(du, std::round(du), 1e-4);
}

// Random triclinic cells, some smaller than the cutoff, with atoms anywhere.
TEST(GeometryNeighbors, EqualSearchOverAllImagesOnRandomCells)
{
    // The fixed seed makes each run draw the same cells, so a cell number reported in a failure
    // can be found again.
    std::mt19937 rng(20261217);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    int cells = 0;
    int smallCells = 0;
    while (cells < 24)
    {
        const real cutoff = (real) (cells % 2 == 0 ? 4.0 : 6.0);
        // Scales run from 1.5 to 10.5 against cutoffs of 4 and 6. In the smaller cells an atom
        // sees its own images and several images of the same neighbour.
        const double scale = 1.5 + 9.0 * unit(rng);
        real lattice[9];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
            {
                const double len = scale * (0.7 + 0.6 * unit(rng));
                lattice[3 * r + c] = (real) (r == c ? len : 0.45 * scale * (2.0 * unit(rng) - 1.0));
            }
        const int natom = 1 + (int) (12 * unit(rng));
        std::vector<real> xyz;
        for (int i = 0; i < natom; ++i)
        {
            // Fractions run from -1 to 2, so many atoms start outside the cell and have to be
            // wrapped before the search.
            const double f[3] = {3.0 * unit(rng) - 1.0, 3.0 * unit(rng) - 1.0, 3.0 * unit(rng) - 1.0};
            for (int c = 0; c < 3; ++c)
            {
                xyz.push_back((real) (f[0] * lattice[c] + f[1] * lattice[3 + c] + f[2] * lattice[6 + c]));
            }
        }

        const double det = lattice[0] * (lattice[4] * lattice[8] - lattice[5] * lattice[7])
                         - lattice[1] * (lattice[3] * lattice[8] - lattice[5] * lattice[6])
                         + lattice[2] * (lattice[3] * lattice[7] - lattice[4] * lattice[6]);
        // Skipped cells do not count, so the loop draws until 24 usable ones have been tested. The
        // cutoff follows that count and alternates between 4 and 6 over the tested cells.
        if (fabs(det) < 0.2 * scale * scale * scale)
        {
            continue;  // too flat to be a cell of interest
        }
        ++cells;
        if (scale < cutoff)
        {
            ++smallCells;
        }

        SCOPED_TRACE("cell " + std::to_string(cells));
        std::unique_ptr<Geometry> geometry = makeGeometry(lattice, xyz);
        geometry->haveSetAtoms(cutoff, false);

        std::set<std::tuple<int, int, int, int, int>> pairs;
        for (int i = 0; i < natom; ++i)
        {
            std::vector<Entry> list = listOf(*geometry, i);
            std::vector<Entry> sorted = list;
            std::sort(sorted.begin(), sorted.end());
            // Looked for separately so that a doubled entry is reported as such, and not just as a
            // difference from the full search.
            ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicate entry";
            ASSERT_EQ(sorted, bruteForce(*geometry, i, cutoff)) << "atom " << i;
            for (const Entry& e : list)
            {
                pairs.insert(std::make_tuple(i, std::get<0>(e), std::get<1>(e), std::get<2>(e), std::get<3>(e)));
            }
        }

        // full lists: every pair seen from both atoms
        for (const auto& p : pairs)
        {
            // Seen from the other atom, the image numbers change sign: entry (0, 2, 1, 0, 0) needs
            // its partner (2, 0, -1, 0, 0).
            EXPECT_EQ(pairs.count(std::make_tuple(std::get<1>(p), std::get<0>(p), -std::get<2>(p), -std::get<3>(p),
                                                  -std::get<4>(p))), 1u);
        }

        expectDefinedOrder(*geometry, cutoff);

        // the order is stable: a rebuild and a copy give the same lists
        std::vector<std::vector<Entry>> before;
        for (int i = 0; i < natom; ++i) before.push_back(listOf(*geometry, i));
        geometry->updateNeighbors(cutoff);
        std::unique_ptr<Geometry> copy(Geometry::transfer(geometry.get(), 0, 0));
        // The copy arrives without lists, so it has to build them. Its atoms are already wrapped
        // and stay as they are, and so the lists must match entry by entry, order included.
        copy->haveSetAtoms(cutoff, false);
        for (int i = 0; i < natom; ++i)
        {
            EXPECT_EQ(listOf(*geometry, i), before[i]);
            EXPECT_EQ(listOf(*copy, i), before[i]);
        }

        // a smaller radius keeps exactly the entries within it
        const real smaller = cutoff * (real) 0.6;
        geometry->updateNeighbors(smaller);
        for (int i = 0; i < natom; ++i)
        {
            std::vector<Entry> expected;
            for (const Entry& e : before[i])
            {
                if (distance2(*geometry, i, e) < smaller * smaller) expected.push_back(e);
            }
            std::vector<Entry> now = listOf(*geometry, i);
            // The bins depend on the radius, so the order of the remaining entries may change. The
            // contents are compared sorted, and the new order is checked separately with the
            // smaller radius.
            std::sort(expected.begin(), expected.end());
            std::sort(now.begin(), now.end());
            EXPECT_EQ(now, expected);
        }
        expectDefinedOrder(*geometry, smaller);
    }
    // Guards the random draw: without enough cells smaller than the cutoff, the case of repeated
    // images would hardly be tested.
    EXPECT_GE(smallCells, 6);
}

TEST(GeometryRecord, TransferToRankZeroIsDeepCopyWithoutLists)
{
    const real lattice[9] = {4, 0, 0, 0, 4, 0, 1, 0, 4};
    Geometry source(lattice, 2, false);
    source.setAtom(0, 1, 31, 1, 2, 3, (real) 0.1, (real) 0.2, (real) 0.3, -1.25, (real) 0.5);
    source.setAtom(1, 0, 7, 2, 2, 2, (real) -0.1, (real) -0.2, (real) -0.3, -2.5, (real) -0.5);
    source.setTotEnergy(-3.75);
    source.haveSetAtoms(5, false);
    // Makes sure the source has lists, so that their absence in the copy below means something.
    ASSERT_GT(source.getNumNeighbors(0), 0);

    std::unique_ptr<Geometry> copy(Geometry::transfer(&source, 0, 3));
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->isWithKIRUN());
    EXPECT_EQ(copy->doubleTotEnergy(), -3.75);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(copy->getLattice()[k], lattice[k]);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(copy->getElement(i), source.getElement(i));
        EXPECT_EQ(copy->getAtomNum(i), source.getAtomNum(i));
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_EQ(copy->getCoord(i)[k], source.getCoord(i)[k]);
            EXPECT_EQ(copy->getForce(i)[k], source.getForce(i)[k]);
        }
        EXPECT_EQ(copy->doubleEnergy(i), source.doubleEnergy(i));
        EXPECT_EQ(copy->getCharge(i), source.getCharge(i));
        EXPECT_EQ(copy->getNumNeighbors(i), 0);
        EXPECT_EQ(copy->getNeighbors(i), nullptr);
    }
}

TEST(GeometryRecord, EnergiesAreKeptInDouble)
{
    const real lattice[9] = {4, 0, 0, 0, 4, 0, 0, 0, 4};
    Geometry geometry(lattice, 1, true);
    // In single precision this energy would be off by a few millionths, so the exact comparisons
    // below fail if the record stores it narrowed. The getters without "double" in their names
    // return the value rounded to real.
    const double energy = -107.123456789012345;
    geometry.setAtom(0, 0, 1, 0, 0, 0, 0, 0, 0, energy, 0);
    geometry.setTotEnergy(energy);
    EXPECT_EQ(geometry.doubleEnergy(0), energy);
    EXPECT_EQ(geometry.getEnergy(0), (real) energy);
    EXPECT_EQ(geometry.doubleTotEnergy(), energy);
    EXPECT_EQ(geometry.getTotEnergy(), (real) energy);
    // Atom and total are separate values: adding 1.0 to the atom must not reach the total, which
    // ends exactly 2.0 higher.
    geometry.addEnergy(0, 1.0);
    geometry.addTotEnergy(2.0);
    EXPECT_EQ(geometry.doubleEnergy(0), energy + 1.0);
    EXPECT_EQ(geometry.doubleTotEnergy(), energy + 2.0);
}

TEST(GeometryCoulomb, PairOfOppositeCharges)
{
    const real lattice[9] = {20, 0, 0, 0, 20, 0, 0, 0, 20};
    std::unique_ptr<Geometry> geometry = makeGeometry(lattice, {5, 5, 5, 7, 5, 5}, {1, -1});
    geometry->haveSetAtoms(6, true);

    // The term is 14.39964 * q1 * q2 / r * 0.5 * (cos(pi * r / cutoff) + 1). For r = 2 and cutoff
    // 6 the damping is 0.75, so the energy is -7.19982 * 0.75 = -5.39987, and each atom takes
    // half.
    EXPECT_NEAR(geometry->doubleTotEnergy(), -5.39987, 2e-5);
    EXPECT_NEAR(geometry->doubleEnergy(0), -2.69993, 1e-5);
    EXPECT_NEAR(geometry->doubleEnergy(1), -2.69993, 1e-5);

    // the atoms are pulled together, equally and oppositely
    const double dEdr = -7.19982207658 * (-(M_PI / 12.0) * sin(M_PI / 3.0)) + 3.59991103829 * 0.75;
    EXPECT_NEAR(geometry->getFx(0), dEdr, 1e-4);
    EXPECT_NEAR(geometry->getFx(1), -dEdr, 1e-4);
    EXPECT_GT(geometry->getFx(0), 0);
    EXPECT_EQ(geometry->getFy(0), 0);
    EXPECT_EQ(geometry->getFz(1), 0);

    // nothing beyond the cutoff, nothing without charge
    std::unique_ptr<Geometry> far = makeGeometry(lattice, {5, 5, 5, 11, 5, 5}, {1, -1});
    far->haveSetAtoms(6, true);
    EXPECT_EQ(far->doubleTotEnergy(), 0.0);
    // One charge is 0, so the product vanishes, and the images of the atom with charge 2 are 20
    // away, beyond the cutoff.
    std::unique_ptr<Geometry> neutral = makeGeometry(lattice, {5, 5, 5, 7, 5, 5}, {0, 2});
    neutral->haveSetAtoms(6, true);
    EXPECT_EQ(neutral->doubleTotEnergy(), 0.0);
    EXPECT_EQ(neutral->getFx(0), 0);

    // a lone atom in a small cell meets its own images
    const real small[9] = {3, 0, 0, 0, 3, 0, 0, 0, 3};
    std::unique_ptr<Geometry> lone = makeGeometry(small, {1, 1, 1}, {(real) 0.5});
    lone->haveSetAtoms(4, true);
    double expected = 0;
    for (const Entry& e : listOf(*lone, 0))
    {
        const double r = sqrt((double) distance2(*lone, 0, e));
        // Each image counts half, because a pair's energy is shared between its two ends; 0.25 is
        // the squared charge. Six images at distance 3 give about 0.527 in total.
        expected += 0.5 * 0.25 * 14.39964415316231 / r * 0.5 * (cos(M_PI * r / 4) + 1);
    }
    EXPECT_GT(lone->getNumNeighbors(0), 0);
    EXPECT_NEAR(lone->doubleTotEnergy(), expected, 1e-5);
    // The images lie symmetrically around the atom, so their forces cancel.
    EXPECT_NEAR(lone->getFx(0), 0, 1e-5);
}

// Energies and forces of the damped term against central differences.
TEST(GeometryCoulomb, ForcesAreNegativeEnergyGradient)
{
#ifdef KIRUN_DOUBLE
    const double h = 1.0e-5;
    const double absTol = 1.0e-7;
    const double relTol = 1.0e-7;
#else
    // Single coordinates near 5 are about 5e-7 apart, so a step of 1e-5 would be mostly rounding.
    // The larger step needs the wider tolerances.
    const double h = 1.0e-2;
    const double absTol = 3.0e-3;
    const double relTol = 2.0e-3;
#endif
    const real lattice[9] = {(real) 6.5, 0, 0, (real) 1.1, (real) 6.0, 0, (real) -0.8, (real) 0.6, (real) 7.0};
    const std::vector<real> xyz = {
        (real) 0.4, (real) 0.3, (real) 0.2,   (real) 2.1, (real) 1.4, (real) 0.9,
        (real) 3.9, (real) 2.2, (real) 3.1,   (real) 1.0, (real) 4.3, (real) 5.2,
        (real) 5.1, (real) 4.6, (real) 1.8,   (real) 2.9, (real) 0.2, (real) 4.4,
    };
    const std::vector<real> charges = {(real) 1.2, (real) -0.7, (real) 0.4, (real) -1.1, (real) 0.9, (real) -0.3};
    const real cutoff = (real) 5.0;

    std::unique_ptr<Geometry> base = makeGeometry(lattice, xyz, charges);
    base->haveSetAtoms(cutoff, true);

    double sum = 0;
    real fsum[3] = {0, 0, 0};
    for (int i = 0; i < base->getNumAtoms(); ++i)
    {
        sum += base->doubleEnergy(i);
        for (int k = 0; k < 3; ++k) fsum[k] += base->getForce(i)[k];
    }
    EXPECT_NEAR(sum, base->doubleTotEnergy(), 1e-9);
    // Pair forces are equal and opposite, so they must add up to zero over the cell; the tolerance
    // allows for rounding of the sum.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(fsum[k], 0, 20 * absTol);

    for (int i = 0; i < base->getNumAtoms(); ++i)
    {
        for (int k = 0; k < 3; ++k)
        {
            std::vector<real> plus = xyz, minus = xyz;
            plus[3 * i + k] += (real) h;
            minus[3 * i + k] -= (real) h;
            std::unique_ptr<Geometry> gp = makeGeometry(lattice, plus, charges);
            std::unique_ptr<Geometry> gm = makeGeometry(lattice, minus, charges);
            gp->haveSetAtoms(cutoff, true);
            gm->haveSetAtoms(cutoff, true);
            // The step is taken from the stored coordinates, because adding h to a real rounds and
            // the true distance is not exactly 2 * h.
            const double step = (double) plus[3 * i + k] - (double) minus[3 * i + k];
            // A pair may cross the cutoff between the two displaced cells. That does not spoil the
            // difference, since both the damping and its slope vanish there.
            const double numeric = -(gp->doubleTotEnergy() - gm->doubleTotEnergy()) / step;
            const double analytic = base->getForce(i)[k];
            EXPECT_NEAR(analytic, numeric, absTol + relTol * fabs(numeric)) << "atom " << i << " axis " << k;
        }
    }
}

// A cell far larger than the cutoff (more bins than the table holds) still
// finds exactly the neighbours, also across the cell faces.
TEST(GeometryNeighbors, HugeCellAcrossFaces)
{
    const real lattice[9] = {1500, 0, 0, 0, 1400, 0, 0, 0, 1300};
    // The first three atoms meet across the cell faces: atom 1 appears at x = -1.5, 2 away from
    // atom 0, and atom 2 at z = -1, about 3.9 away. The fourth sits alone in the middle.
    std::unique_ptr<Geometry> geometry = makeGeometry(lattice, {
        (real) 0.5, (real) 0.5, (real) 0.5,
        (real) 1498.5, (real) 0.5, (real) 0.5,
        (real) 3.5, (real) 2.5, (real) 1299.0,
        700, 700, 650,
    });
    geometry->haveSetAtoms(6, false);

    for (int i = 0; i < geometry->getNumAtoms(); ++i)
    {
        std::vector<Entry> list = listOf(*geometry, i);
        std::sort(list.begin(), list.end());
        std::vector<Entry> expected;
        for (int j = 0; j < geometry->getNumAtoms(); ++j)
            for (int ia = -1; ia <= 1; ++ia)
                for (int ib = -1; ib <= 1; ++ib)
                    for (int ic = -1; ic <= 1; ++ic)
                    {
                        const Entry e(j, ia, ib, ic);
                        const real rr = distance2(*geometry, i, e);
                        if (rr < 36 && rr > (real) 0.01) expected.push_back(e);
                    }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(list, expected) << "atom " << i;
    }
    // Fixed counts, so that two equally empty lists cannot pass as agreement: atom 0 has atoms 1
    // and 2 as neighbours, and atom 3 has none.
    EXPECT_EQ(geometry->getNumNeighbors(0), 2);
    EXPECT_EQ(geometry->getNumNeighbors(3), 0);
}
