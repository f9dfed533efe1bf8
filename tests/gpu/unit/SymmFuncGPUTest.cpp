// The device descriptor classes on the CUDA stand-in against the CPU classes
// they replace (compiled into this program as the reference): the same
// values and derivative rows slot for slot, the same bits whatever the
// thread order, batch size and thread limit, every slot of the device
// buffers written, buffers reused, no device work for a batch without
// neighbours, and the stops.
#include "SymmFuncBehler.h"
#include "SymmFuncChebyshev.h"
#include "SymmFuncFactory.h"
#include "SymmFuncGPUBehler.h"
#include "SymmFuncGPUChebyshev.h"
#include "GeometrySet.h"
#include "Property.h"

#include "StandinUtil.h"
#include "TestUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

#ifdef KIRUN_DOUBLE
// A relative bound: compareSlots divides each deviation by the largest CPU magnitude of its slot,
// so one number serves large and small slots alike.
const double TOLERANCE = 1.0e-11;
#else
const double TOLERANCE = 1.0e-5;
#endif

// Indexed by the element after the modulus in makeGeometry, so numElems may be at most 5; the stop
// cases with five elements use the whole table.
const int ATOM_NUMS[5] = {14, 6, 31, 7, 8};

struct Atom
{
    // May exceed the number of elements; makeGeometry reduces it modulo numElems.
    int elem;
    double x, y, z;
};

typedef std::shared_ptr<Geometry> GeometryPtr;

// A configuration whose neighbour lists reach listRadius (beyond the
// descriptors' cut-offs, so that some listed neighbours lie outside them).
GeometryPtr makeGeometry(const double* lattice, const std::vector<Atom>& atoms, int numElems, double listRadius)
{
    real l[9];
    for (int k = 0; k < 9; ++k)
    {
        l[k] = (real) lattice[k];
    }
    GeometryPtr g(new Geometry(l, (int) atoms.size(), true));
    for (size_t i = 0; i < atoms.size(); ++i)
    {
        // Lets one atom list serve any element count from 1 to 5: elem 7 becomes element 1 (atomic
        // number 6) with three elements and element 0 (14) with one.
        const int e = atoms[i].elem % numElems;
        g->setAtom((int) i, e, ATOM_NUMS[e], (real) atoms[i].x, (real) atoms[i].y, (real) atoms[i].z, 0, 0, 0, 0.0, 0);
    }
    // Comes after the loop, when every atom has its position; the list radius enters the geometry
    // here.
    g->haveSetAtoms((real) listRadius, false);
    return g;
}

// Configuration index of the small SiC set of the tests (positions and cell
// in bohr), its silicon element 0 and carbon 1.
GeometryPtr dataGeometry(int index, int numElems, double listRadius)
{
    const std::vector<std::string> lines = testutil::splitLines(testutil::readFile(std::string(TEST_DATA_DIR) + "/sic-small.train"));
    // Line on which the current configuration starts, the one holding its atom count.
    size_t at = 0;
    // The loop has no bound of its own: it ends by the return at index, and lines.at throws once
    // at lies past the last line.
    for (int k = 0;; ++k)
    {
        const int numAtoms = std::stoi(testutil::splitWords(lines.at(at))[0]);
        if (k < index)
        {
            // One count line, three cell lines and one line per atom: a configuration of 8 atoms
            // puts the next count 12 lines further on.
            at += 4 + numAtoms;
            continue;
        }
        const double bohr = BOHR_TO_ANGSTROM_DOUBLE;
        double cell[9];
        for (int r = 0; r < 3; ++r)
        {
            const std::vector<std::string> w = testutil::splitWords(lines.at(at + 1 + r));
            for (int c = 0; c < 3; ++c)
            {
                // Cell vectors are stored as rows, vector r in cell[3 * r] to cell[3 * r + 2], the
                // order in which fixtureSet also writes and reads its cells.
                cell[3 * r + c] = std::stod(w[c]) * bohr;
            }
        }
        std::vector<Atom> atoms;
        for (int i = 0; i < numAtoms; ++i)
        {
            const std::vector<std::string> w = testutil::splitWords(lines.at(at + 4 + i));
            // Any label other than Si becomes 1. With numElems 1 makeGeometry folds both kinds
            // into element 0.
            atoms.push_back({w[0] == "Si" ? 0 : 1, std::stod(w[1]) * bohr, std::stod(w[2]) * bohr, std::stod(w[3]) * bohr});
        }
        return makeGeometry(cell, atoms, numElems, listRadius);
    }
}

// The configurations of the comparisons, their elements cycling over
// numElems: random atoms in a small skew cell (many images), a zinc-blende
// cell (straight triplets of images and opposite neighbours), a chain of
// images along one line (angles 0 and pi only), and a cluster beside an
// isolated atom, and a SiC cell of the reference data.
std::vector<GeometryPtr> fixtureSet(int numElems, double listRadius)
{
    // The order of the blocks below is relied on: tests pick set[0] (random), set[1] (zinc
    // blende), set[2] (chain) and set[3] (cluster) by index, so a new configuration belongs at the
    // end.
    std::vector<GeometryPtr> set;

    {
        const double cell[9] = {6.2, 0, 0, 0.7, 5.9, 0, -0.4, 0.5, 6.4};
        // The fixed seed makes repeated calls return the same atoms, which lets a test build the
        // set anew and still compare like with like.
        std::mt19937 gen(7);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<Atom> atoms;
        // Draws until nine atoms are accepted; a rejected draw is dropped and leaves no gap in the
        // element numbering, since elem is the count accepted so far.
        while (atoms.size() < 9)
        {
            const double f[3] = {u(gen), u(gen), u(gen)};
            Atom a{(int) atoms.size(), 0, 0, 0};
            // Fractional to Cartesian coordinates with the cell vectors as rows, so x gathers the
            // first component of each vector: cell[0], cell[3], cell[6].
            a.x = f[0] * cell[0] + f[1] * cell[3] + f[2] * cell[6];
            a.y = f[0] * cell[1] + f[1] * cell[4] + f[2] * cell[7];
            a.z = f[0] * cell[2] + f[1] * cell[5] + f[2] * cell[8];
            bool apart = true;
            for (const Atom& b : atoms)
            {
                const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
                // Compares squares, 2.56, to spare the root. The distance is taken between the
                // atoms as placed in the cell, without their images.
                apart = apart && dx * dx + dy * dy + dz * dz > 1.6 * 1.6;
            }
            if (apart)
            {
                atoms.push_back(a);
            }
        }
        set.push_back(makeGeometry(cell, atoms, numElems, listRadius));
    }

    {
        const double a = 4.36;
        const double cell[9] = {a, 0, 0, 0, a, 0, 0, 0, a};
        const double fcc[4][3] = {{0, 0, 0}, {0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}};
        std::vector<Atom> atoms;
        for (int k = 0; k < 4; ++k)
        {
            // Even numbers on one sublattice and odd ones on the other: with two elements each
            // sublattice is pure, while with three the eight atoms run 0, 1, 2, 0, 1, 2, 0, 1.
            atoms.push_back({2 * k, fcc[k][0] * a, fcc[k][1] * a, fcc[k][2] * a});
            atoms.push_back({2 * k + 1, (fcc[k][0] + 0.25) * a, (fcc[k][1] + 0.25) * a, (fcc[k][2] + 0.25) * a});
        }
        set.push_back(makeGeometry(cell, atoms, numElems, listRadius));
    }

    {
        // Along x the atoms alternate at 1.1 and 1.15, the second gap reaching into the next
        // image. The sides of 12 exceed the largest list radius in use, 6.6, so no neighbour lies
        // off the line.
        const double cell[9] = {2.25, 0, 0, 0, 12, 0, 0, 0, 12};
        set.push_back(makeGeometry(cell, {{0, 0.5, 6, 6}, {1, 1.6, 6, 6}}, numElems, listRadius));
    }

    {
        // With a side of 30 the images stay out of reach, and the atom at (20, 20, 20) has an
        // empty list; a later test asserts that for atom 3.
        const double cell[9] = {30, 0, 0, 0, 30, 0, 0, 0, 30};
        set.push_back(makeGeometry(cell, {{0, 5, 5, 5}, {1, 6.9, 5.3, 5}, {2, 5.4, 6.8, 5.6}, {3, 20, 20, 20}},
                                   numElems, listRadius));
    }

    // a strained and shaken SiC cell of the reference data
    set.push_back(dataGeometry(2, numElems, listRadius));

    return set;
}

// Length of the longest neighbour list in the set. A mode batch takes one thread per mode and
// neighbour, so this is the smallest thread limit with which each atom of the set can still run.
int maxNeighbors(const std::vector<GeometryPtr>& set)
{
    int most = 0;
    for (const GeometryPtr& g : set)
    {
        for (int i = 0; i < g->getNumAtoms(); ++i)
        {
            most = std::max(most, g->getNumNeighbors(i));
        }
    }
    return most;
}

// The Behler-type parameters (zeta 4.5 takes the general power).
const real ETA1[4] = {(real) 0.5, (real) 1.0, (real) 2.0, (real) 0.3};
// Paired by index with ETA1; the four entries match the radial size of 4 given to both Behler
// constructors.
const real RS1[4] = {(real) 0.0, (real) 1.5, (real) 2.5, (real) 0.0};
// This table and the two below hold one entry for each of the three angular functions, so numAngle
// in behler may not exceed 3.
const real ETA2[3] = {(real) 0.1, (real) 0.5, (real) 0.2};
const real ZETA[3] = {(real) 1.0, (real) 2.0, (real) 4.5};
const real RS2[3] = {(real) 0.0, (real) 1.0, (real) 0.5};

// A CPU calculator and its device twin with one set of options.
struct Kind
{
    std::string name;
    // Tests add a margin of 0.6 to it for the list radius. A kind without an angular part passes
    // -1.0 as that cut-off, and the maximum then yields the radial one.
    double rcut;  // the larger cut-off
    // Both functions return a new object that the caller owns; the tests put it into a unique_ptr
    // at once.
    std::function<SymmFunc*(int numElems)> cpu;
    std::function<SymmFuncGPU*(int numElems)> gpu;
};

// Both lambdas capture by value, so the Kind outlives this call, and they pass the same arguments
// in the same order: a difference in results then comes from the classes, not from their options.
Kind chebyshev(const std::string& name, bool tanhCut, bool weight, int sizeRad, int sizeAng, double rcutRad,
               double rcutAng)
{
    return {name, std::max(rcutRad, rcutAng),
            [=](int n) { return new SymmFuncChebyshev(n, tanhCut, weight, sizeRad, sizeAng, (real) rcutRad, (real) rcutAng); },
            [=](int n) {
                return new SymmFuncGPUChebyshev(n, tanhCut, weight, sizeRad, sizeAng, (real) rcutRad, (real) rcutAng);
            }};
}

Kind behler(const std::string& name, bool g4, bool tanhCut, bool weight, int numAngle, double rcutRad,
            double rcutAng)
{
    return {name, std::max(rcutRad, rcutAng),
            [=](int n) {
                SymmFuncBehler* s = new SymmFuncBehler(n, tanhCut, weight, 4, numAngle, (real) rcutRad, (real) rcutAng);
                s->setRadiusData(ETA1, RS1);
                // Without angular functions setAngleData is skipped, here and in the device twin
                // below.
                if (numAngle > 0)
                {
                    s->setAngleData(g4, ETA2, ZETA, RS2);
                }
                return s;
            },
            [=](int n) {
                // The device class counts angular slots, two for each parameter set, where the CPU
                // class counts the sets: numAngle 3 is passed as 6. The tests assert that
                // getNumBasis agrees, and an odd number here is one of the stop cases.
                SymmFuncGPUBehler* s = new SymmFuncGPUBehler(n, tanhCut, weight, 4, 2 * numAngle, (real) rcutRad,
                                                             (real) rcutAng);
                s->setRadiusData(ETA1, RS1);
                if (numAngle > 0)
                {
                    s->setAngleData(g4, ETA2, ZETA, RS2);
                }
                return s;
            }};
}

// Both cut-off functions, element weighting on and off, G3 and G4, an
// angular cut-off below, equal to and above the radial one, and no angular
// part.
std::vector<Kind> allKinds()
{
    // Tests select entries by position: 0 and 1 (Chebyshev without and with weighting), 5 and 6
    // (Behler likewise, G3 and G4). Append new kinds, or those picks change silently.
    return {
        chebyshev("chebyshev-cos-below", false, false, 6, 5, 4.0, 3.5),
        chebyshev("chebyshev-tanh-weight-equal", true, true, 6, 5, 4.0, 4.0),
        chebyshev("chebyshev-tanh-equal", true, false, 7, 4, 4.0, 4.0),
        chebyshev("chebyshev-cos-weight-above", false, true, 5, 6, 3.6, 4.0),
        chebyshev("chebyshev-radial", true, false, 7, 0, 4.0, -1.0),
        behler("behler-g3-cos-below", false, false, false, 3, 4.0, 3.6),
        behler("behler-g4-tanh-weight-above", true, true, true, 3, 3.6, 4.0),
        behler("behler-g3-tanh-weight-equal", false, true, true, 3, 4.0, 4.0),
        behler("behler-g4-cos-equal", true, false, false, 3, 4.0, 4.0),
        behler("behler-radial", false, false, true, 0, 4.0, -1.0),
    };
}

// Descriptors and derivative rows of every atom of a set.
struct Rows
{
    // One entry per atom, configuration after configuration, each with getNumBasis values.
    std::vector<std::vector<real>> data;
    // Per atom 3 * (neighbours + 1) rows of getNumBasis slots, the extra one being for the atom
    // itself; an empty vector when derivatives were not asked for.
    std::vector<std::vector<real>> diff;
};

// Calls the CPU class atom by atom. The results are stored in the same order and shape as those of
// onGpu, so that entry i of the two means the same atom.
Rows onCpu(SymmFunc* sf, const std::vector<GeometryPtr>& set, bool withDiff)
{
    Rows out;
    const int nb = sf->getNumBasis();
    for (const GeometryPtr& g : set)
    {
        for (int i = 0; i < g->getNumAtoms(); ++i)
        {
            std::vector<real> data(nb);
            // An atom with 2 neighbours and 10 slots gets 3 * 3 * 10 = 90 numbers.
            std::vector<real> diff(withDiff ? (size_t) 3 * (g->getNumNeighbors(i) + 1) * nb : 0);
            // A null derivative pointer asks for the values alone.
            sf->calculate(g.get(), i, data.data(), withDiff ? diff.data() : nullptr);
            out.data.push_back(data);
            out.diff.push_back(diff);
        }
    }
    return out;
}

// The batch operation in batches of block atoms (0: all atoms of a
// configuration at once), into outputs filled with NaN.
Rows onGpu(SymmFuncGPU* sf, const std::vector<GeometryPtr>& set, bool withDiff, int block)
{
    Rows out;
    const int nb = sf->getNumBasis();
    const real nan = std::numeric_limits<real>::quiet_NaN();
    for (const GeometryPtr& g : set)
    {
        const int natom = g->getNumAtoms();
        // The calculator must overwrite each slot: a NaN left here turns up as not finite in
        // compareSlots and makes sameBits false.
        std::vector<std::vector<real>> data(natom, std::vector<real>(nb, nan));
        std::vector<std::vector<real>> diff(natom);
        std::vector<real*> dataRows, diffRows;
        for (int i = 0; i < natom; ++i)
        {
            if (withDiff)
            {
                diff[i].assign((size_t) 3 * (g->getNumNeighbors(i) + 1) * nb, nan);
            }
            // Pointers are taken once the vectors have their final size; resizing one afterwards
            // would leave its pointer dangling.
            dataRows.push_back(data[i].data());
            diffRows.push_back(diff[i].data());
        }
        const int step = block > 0 ? block : natom;
        // Half-open batches: 9 atoms with block 7 run as [0, 7) and [7, 9), the last one shorter.
        for (int start = 0; start < natom; start += step)
        {
            const int end = std::min(natom, start + step);
            // The row arrays are passed from the batch's first atom on, so entry 0 belongs to atom
            // start and not to atom 0 of the configuration.
            sf->calculate(g.get(), start, end, &dataRows[start], withDiff ? &diffRows[start] : nullptr);
        }
        out.data.insert(out.data.end(), data.begin(), data.end());
        out.diff.insert(out.diff.end(), diff.begin(), diff.end());
    }
    return out;
}

// Largest deviation of the device rows from the CPU rows, each slot measured
// against its largest magnitude over the set (values and derivatives apart);
// a slot that is zero over the whole set must be zero on the device too.
struct Deviation
{
    // Carried over from one compareSlots call to the next, so a Deviation used for values and then
    // derivatives ends with the worst of both.
    double worst = 0.0;
    std::string where;
    // Kept apart from worst because a NaN there does not last: see the comparison in compareSlots.
    bool finite = true;
};

void compareSlots(const std::vector<std::vector<real>>& cpu, const std::vector<std::vector<real>>& gpu, int nb,
                  const std::string& what, Deviation* dev)
{
    // One scale per slot, shared by all rows: for derivatives that means all neighbours and all
    // three directions. A tiny component is thus judged against the largest of its slot and not
    // against itself.
    std::vector<double> scale(nb, 0.0);
    for (const std::vector<real>& rows : cpu)
    {
        for (size_t k = 0; k < rows.size(); ++k)
        {
            scale[k % nb] = std::max(scale[k % nb], std::fabs((double) rows[k]));
        }
    }
    for (size_t i = 0; i < cpu.size(); ++i)
    {
        // A fatal assertion needs a function returning void and leaves just this function, which
        // is why the result goes out through dev.
        ASSERT_EQ(cpu[i].size(), gpu[i].size());
        for (size_t k = 0; k < cpu[i].size(); ++k)
        {
            const double g = gpu[i][k];
            if (!std::isfinite(g))
            {
                dev->finite = false;
            }
            const double s = scale[k % nb];
            // With scale 2.0 a difference of 1.0e-6 counts as 5.0e-7. A scale of zero allows no
            // division, so there an exact zero counts as 0 and anything else as infinite.
            const double e = s > 0.0 ? std::fabs(g - (double) cpu[i][k]) / s : (g == 0.0 ? 0.0 : INFINITY);
            // Written as a negation so that a NaN e is taken as well. Once worst is NaN the next
            // slot replaces it, because no comparison with NaN holds; the finite flag keeps the
            // finding.
            if (!(e <= dev->worst))
            {
                dev->worst = e;
                dev->where = what + " atom " + std::to_string(i) + " row " + std::to_string(k / nb) + " slot " +
                             std::to_string(k % nb);
            }
        }
    }
}

bool sameBits(const Rows& a, const Rows& b)
{
    // Compares by value with ==: a NaN on either side gives false, and zeros of either sign count
    // as equal.
    return a.data == b.data && a.diff == b.diff;
}

class SymmFuncGPUTest : public testutil::StandinTest
{
};

TEST_F(SymmFuncGPUTest, EqualsTheCpuClassesSlotForSlot)
{
    for (const Kind& kind : allKinds())
    {
        for (int numElems = 1; numElems <= 4; ++numElems)
        {
            SCOPED_TRACE(kind.name + ", " + std::to_string(numElems) + " elements");
            // The same set serves both calculators, with lists reaching 0.6 beyond the larger
            // cut-off so that neighbours outside it must contribute nothing.
            const std::vector<GeometryPtr> set = fixtureSet(numElems, kind.rcut + 0.6);
            std::unique_ptr<SymmFunc> cpu(kind.cpu(numElems));
            std::unique_ptr<SymmFuncGPU> gpu(kind.gpu(numElems));
            // Checked first because the rows are cut with the CPU class's slot count; with unequal
            // counts the comparison would pair different slots.
            ASSERT_EQ(gpu->getNumBasis(), cpu->getNumBasis());
            gpu->setMaxThreadsPerBlock(1024);

            // The second pass takes the path without derivatives. Its diff vectors are empty on
            // both sides, so the derivative comparison then has nothing to check.
            for (bool withDiff : {true, false})
            {
                const Rows want = onCpu(cpu.get(), set, withDiff);
                const Rows got = onGpu(gpu.get(), set, withDiff, 0);
                Deviation dev;
                compareSlots(want.data, got.data, cpu->getNumBasis(), "value", &dev);
                compareSlots(want.diff, got.diff, cpu->getNumBasis(), "derivative", &dev);
                EXPECT_TRUE(dev.finite);
                EXPECT_LE(dev.worst, TOLERANCE) << dev.where << (withDiff ? "" : " (values only)");
            }
        }
    }
}

// The default sizes of the settings (50 radial, 30 angular orders) reach
// the orders where the polynomials are most sensitive.
TEST_F(SymmFuncGPUTest, EqualsTheCpuClassAtTheDefaultChebyshevOrders)
{
    // The two kinds differ in weighting and in the angular cut-off: equal to the radial one in the
    // first, 0.5 below it in the second.
    for (const Kind& kind : {chebyshev("chebyshev-default", true, true, 50, 30, 4.5, 4.5),
                             chebyshev("chebyshev-default-pairs", true, false, 50, 30, 4.5, 4.0)})
    {
        SCOPED_TRACE(kind.name);
        const std::vector<GeometryPtr> set = fixtureSet(2, kind.rcut + 0.6);
        std::unique_ptr<SymmFunc> cpu(kind.cpu(2));
        std::unique_ptr<SymmFuncGPU> gpu(kind.gpu(2));
        gpu->setMaxThreadsPerBlock(1024);
        const Rows want = onCpu(cpu.get(), set, true);
        const Rows got = onGpu(gpu.get(), set, true, 0);
        Deviation dev;
        compareSlots(want.data, got.data, cpu->getNumBasis(), "value", &dev);
        compareSlots(want.diff, got.diff, cpu->getNumBasis(), "derivative", &dev);
        EXPECT_TRUE(dev.finite);
        EXPECT_LE(dev.worst, TOLERANCE) << dev.where;
    }
}

// Each device thread owns its slots and the host sums run in list order, so
// neither the order of the threads, nor the batch size, nor the mode
// batches that the thread limit chooses change a bit.
TEST_F(SymmFuncGPUTest, BitIdenticalAcrossThreadOrdersBatchesAndThreadLimits)
{
    // Chebyshev and Behler, each once without weighting and with the cosine cut-off, once with
    // weighting and the tanh one.
    for (const Kind& kind : {allKinds()[0], allKinds()[1], allKinds()[5], allKinds()[6]})
    {
        SCOPED_TRACE(kind.name);
        const int numElems = 2;
        const std::vector<GeometryPtr> set = fixtureSet(numElems, kind.rcut + 0.6);
        const int most = maxNeighbors(set);
        std::unique_ptr<SymmFuncGPU> reference(kind.gpu(numElems));
        reference->setMaxThreadsPerBlock(1024);
        // Fixes the order for the reference run; the loop below then sets each order in turn, and
        // all results are held against this one.
        cuda_standin::setThreadOrder(cuda_standin::ThreadOrder::Forward);
        const Rows want = onGpu(reference.get(), set, true, 0);

        testutil::inEveryThreadOrder([&] {
            for (int block : {1, 7, 0})
            {
                // With the limit most, the longest list leaves room for one mode per batch, as two
                // would need twice the threads; 1024 lets more modes share a batch.
                for (int threads : {most, 1024})
                {
                    // A new calculator for each combination, so that no buffer contents pass from
                    // one run to the next.
                    std::unique_ptr<SymmFuncGPU> gpu(kind.gpu(numElems));
                    gpu->setMaxThreadsPerBlock(threads);
                    EXPECT_TRUE(sameBits(onGpu(gpu.get(), set, true, block), want))
                        << "block " << block << ", threads " << threads;
                }
            }
        });
    }
}

// A batch large enough for the host loops' OpenMP teams gives the bits of
// one thread.
TEST_F(SymmFuncGPUTest, BitIdenticalAtEveryHostThreadCount)
{
    const double a = 4.36;
    const double cell[9] = {2 * a, 0, 0, 0, 2 * a, 0, 0, 0, 2 * a};
    const double fcc[4][3] = {{0, 0, 0}, {0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}};
    std::vector<Atom> atoms;
    std::mt19937 gen(3);
    // Small random shifts break the symmetry of the crystal, so that the summed terms differ and a
    // changed order of summation could show in the last bits.
    std::normal_distribution<double> shake(0.0, 0.05);
    for (int cx = 0; cx < 2; ++cx)
        for (int cy = 0; cy < 2; ++cy)
            for (int cz = 0; cz < 2; ++cz)
                for (int k = 0; k < 4; ++k)
                    for (int s = 0; s < 2; ++s)
                    {
                        const double q = 0.25 * s;
                        // Elements of a braced list are evaluated left to right, so the three
                        // draws go to x, y and z in a fixed order. The loops give 8 cells * 4
                        // sites * 2 sublattices = 64 atoms.
                        atoms.push_back({s, (cx + fcc[k][0] + q) * a + shake(gen), (cy + fcc[k][1] + q) * a + shake(gen),
                                         (cz + fcc[k][2] + q) * a + shake(gen)});
                    }
    const Kind kind = allKinds()[0];
    const std::vector<GeometryPtr> set = {makeGeometry(cell, atoms, 2, kind.rcut + 0.6)};
    ASSERT_EQ(set[0]->getNumAtoms(), 64);

    // The thread count is a setting that outlasts this test, so it is saved here and put back
    // after the runs.
    const int threads = omp_get_max_threads();
    std::vector<Rows> results;
    for (int n : {1, 3})
    {
        omp_set_num_threads(n);
        std::unique_ptr<SymmFuncGPU> gpu(kind.gpu(2));
        gpu->setMaxThreadsPerBlock(1024);
        // Blocks of 40 split the 64 atoms into batches of 40 and 24.
        results.push_back(onGpu(gpu.get(), set, true, 40));
    }
    omp_set_num_threads(threads);
    EXPECT_TRUE(sameBits(results[0], results[1]));
}

// Access to the staging buffers of a calculator.
class ProbeChebyshev : public SymmFuncGPUChebyshev
{
public:
    using SymmFuncGPUChebyshev::SymmFuncGPUChebyshev;
    // The pointers belong to the calculator and show what the last batch left in its staging
    // buffers; they must not be used after it is destroyed.
    const real* dataAll() const { return this->symmDataAll; }
    const real* diffAll() const { return this->symmDiffAll; }
    // Counted in neighbours summed over a batch, not in atoms or in bytes.
    long neighborCapacity() const { return this->sizeTotNeighData; }
};

// Device blocks start as NaN: a slot that no thread writes comes back NaN.
TEST_F(SymmFuncGPUTest, EverySlotOfTheDeviceRowsIsWritten)
{
    for (bool weight : {true, false})
    {
        const std::vector<GeometryPtr> set = fixtureSet(3, 4.6);
        ProbeChebyshev gpu(3, true, weight, 6, 5, (real) 4.0, (real) 3.5);
        gpu.setMaxThreadsPerBlock(1024);
        // One configuration in a single batch: the buffers then hold exactly its rows, with no
        // older batch to hide a gap.
        const GeometryPtr& g = set[0];
        long total = 0;
        for (int i = 0; i < g->getNumAtoms(); ++i)
        {
            total += g->getNumNeighbors(i);
        }
        // The returned rows are dropped, since it is the staging buffers that are examined here.
        onGpu(&gpu, {g}, true, 0);
        // The capacity equals the need, so the loops below cover the buffers to their end without
        // meeting spare slots that no thread has to write.
        ASSERT_EQ(gpu.neighborCapacity(), total);
        const long nb = gpu.getNumBasis();
        for (long k = 0; k < total * nb; ++k)
        {
            ASSERT_TRUE(std::isfinite(gpu.dataAll()[k])) << "value " << k;
        }
        // Three directions for each neighbour and slot, hence three times the length of the
        // values.
        for (long k = 0; k < 3 * total * nb; ++k)
        {
            ASSERT_TRUE(std::isfinite(gpu.diffAll()[k])) << "derivative " << k;
        }
    }
}

// A batch, a larger one, a smaller one: the buffers grow once and are
// reused; stale rows of the larger batch never reach a result.
TEST_F(SymmFuncGPUTest, BuffersGrowAndAreReused)
{
    const Kind kind = allKinds()[1];
    const std::vector<GeometryPtr> set = fixtureSet(2, kind.rcut + 0.6);
    // The sum of the list lengths, by which the buffers are sized; the number of atoms would
    // mislead, as 8 atoms here need more room than 9.
    auto neighbours = [](const GeometryPtr& g) {
        long total = 0;
        for (int i = 0; i < g->getNumAtoms(); ++i)
        {
            total += g->getNumNeighbors(i);
        }
        return total;
    };
    const GeometryPtr small = set[2];   // the chain of 2 atoms
    const GeometryPtr large = set[1];   // zinc-blende, 8 atoms
    const GeometryPtr middle = set[0];  // 9 random atoms, in batches of 7
    // The premises of the test: if a changed fixture broke this order, the second run might not
    // grow the buffers or the third might.
    ASSERT_LT(neighbours(small), neighbours(middle));
    ASSERT_LT(neighbours(middle), neighbours(large));

    std::unique_ptr<SymmFuncGPU> gpu(kind.gpu(2));
    gpu->setMaxThreadsPerBlock(1024);
    // Taken after construction, so that the 12 below are those made by the first batch.
    const long base = cuda_standin::liveAllocations();

    const Rows first = onGpu(gpu.get(), {small}, true, 0);
    EXPECT_EQ(cuda_standin::liveAllocations(), base + 12);  // six page-locked, six device buffers

    const Rows second = onGpu(gpu.get(), {large}, true, 0);
    // Still 12 after the growth: each larger buffer replaced its predecessor, which was freed.
    EXPECT_EQ(cuda_standin::liveAllocations(), base + 12);

    // Counted after the largest batch. Live allocations alone would not reveal a buffer freed and
    // allocated again; the call counts do.
    const long hostAllocs = cuda_standin::callCount("cudaHostAlloc");
    const long deviceAllocs = cuda_standin::callCount("cudaMalloc");
    // Nine atoms in batches of 7 and 2, so both a change of batch size and stale rows of the
    // larger configuration are in play.
    const Rows third = onGpu(gpu.get(), {middle}, true, 7);
    const Rows fourth = onGpu(gpu.get(), {small}, false, 0);
    EXPECT_EQ(cuda_standin::callCount("cudaHostAlloc"), hostAllocs);
    EXPECT_EQ(cuda_standin::callCount("cudaMalloc"), deviceAllocs);
    EXPECT_EQ(cuda_standin::liveAllocations(), base + 12);

    // each as a fresh calculator computes it
    const std::vector<std::pair<GeometryPtr, const Rows*>> runs = {
        {small, &first}, {large, &second}, {middle, &third}};
    for (const auto& run : runs)
    {
        std::unique_ptr<SymmFuncGPU> fresh(kind.gpu(2));
        fresh->setMaxThreadsPerBlock(1024);
        // The middle configuration is run in the same batches of 7 as before, so that the reuse of
        // the buffers is the one difference.
        EXPECT_TRUE(sameBits(onGpu(fresh.get(), {run.first}, true, run.first == middle ? 7 : 0), *run.second));
    }
    // The fourth run had no derivatives, so its values alone are held against the first.
    EXPECT_EQ(fourth.data, first.data);

    // Destroying the calculator must release all 12 buffers.
    gpu.reset();
    EXPECT_EQ(cuda_standin::liveAllocations(), base);
}

// Atoms without neighbours: zeros, and no copy or launch; an isolated atom
// among others gets zero descriptors and zero own rows.
TEST_F(SymmFuncGPUTest, ABatchWithoutNeighboursMakesNoDeviceCall)
{
    const double cell[9] = {40, 0, 0, 0, 40, 0, 0, 0, 40};
    // The closest pair, the first and third atoms through the cell boundary, is about 14.2 apart,
    // far beyond the list radius of 4.6.
    const GeometryPtr lonely = makeGeometry(cell, {{0, 1, 1, 1}, {1, 20, 20, 20}, {0, 1, 30, 10}}, 2, 4.6);
    const char* calls[] = {"cudaMemcpy", "cudaMalloc", "cudaHostAlloc", "calculateChebyshevRad",
                           "calculateChebyshevAngNotEW", "calculateBehlerG2", "calculateBehlerG4EW"};
    for (const Kind& kind : {allKinds()[0], allKinds()[6]})
    {
        std::unique_ptr<SymmFuncGPU> gpu(kind.gpu(2));
        std::vector<long> before;
        for (const char* call : calls)
        {
            // Read after the calculator is built, so calls made by its constructor do not count.
            before.push_back(cuda_standin::callCount(call));
        }
        const Rows rows = onGpu(gpu.get(), {lonely}, true, 0);
        for (size_t i = 0; i < rows.data.size(); ++i)
        {
            // The output started as NaN, so these zeros must have been written by the calculator
            // although the device was left alone.
            EXPECT_EQ(rows.data[i], std::vector<real>(gpu->getNumBasis(), ZERO));
            // Without neighbours the atom's own three rows are all there is.
            EXPECT_EQ(rows.diff[i], std::vector<real>(3 * gpu->getNumBasis(), ZERO));
        }
        for (size_t k = 0; k < before.size(); ++k)
        {
            EXPECT_EQ(cuda_standin::callCount(calls[k]), before[k]) << kind.name << ": " << calls[k];
        }
    }

    // the isolated atom 3 of the cluster configuration
    const std::vector<GeometryPtr> set = fixtureSet(2, 4.6);
    // Guards the premise: with a neighbour the atom would rightly have values other than zero.
    ASSERT_EQ(set[3]->getNumNeighbors(3), 0);
    std::unique_ptr<SymmFuncGPU> gpu(allKinds()[0].gpu(2));
    gpu->setMaxThreadsPerBlock(1024);
    const Rows rows = onGpu(gpu.get(), {set[3]}, true, 0);
    EXPECT_EQ(rows.data[3], std::vector<real>(gpu->getNumBasis(), ZERO));
    EXPECT_EQ(rows.diff[3], std::vector<real>(3 * gpu->getNumBasis(), ZERO));
    // Makes sure the batch did real work, since a calculator returning zeros everywhere would pass
    // the two checks above.
    EXPECT_NE(rows.data[0], std::vector<real>(gpu->getNumBasis(), ZERO));
}

TEST_F(SymmFuncGPUTest, ModeBatchesFitTheThreadLimit)
{
    // The constructor's sizes play no part here; the modes and neighbours of each case are handed
    // to getSizeOfModeBatchs directly.
    SymmFuncGPUChebyshev gpu(1, true, true, 50, 0, (real) 4.0, (real) -1.0);
    struct Case
    {
        int threads, modes, neighbours, batchs, perBatch;
    };
    // Modes per batch are the whole part of threads / neighbours, capped at the number of modes,
    // and the batches are modes / perBatch rounded up. In the last row 100 / 30 gives 3 modes, and
    // 7 modes then need 3 batches.
    const Case cases[] = {
        {256, 50, 40, 9, 6},   // 8 batches of 7 would need 280 threads
        {1, 50, 1, 50, 1},
        {1024, 50, 20, 1, 50},
        {1024, 30, 1024, 30, 1},
        {100, 7, 30, 3, 3},
    };
    for (const Case& c : cases)
    {
        gpu.setMaxThreadsPerBlock(c.threads);
        int batchs = 0, perBatch = 0;
        gpu.getSizeOfModeBatchs(&batchs, &perBatch, c.modes, c.neighbours);
        EXPECT_EQ(batchs, c.batchs) << c.threads << " " << c.modes << " " << c.neighbours;
        EXPECT_EQ(perBatch, c.perBatch);
        // The rule behind the table: one thread for each mode and neighbour, never more than the
        // limit.
        EXPECT_LE(perBatch * c.neighbours, c.threads);
    }
    gpu.setMaxThreadsPerBlock(0);  // kept
    // A limit of 0 is ignored, so the value from the last row of the table, 100, remains; changing
    // that row means changing this number.
    EXPECT_EQ(gpu.getMaxThreadsPerBlock(), 100);
}

// The settings' gpuThreads beyond what a block may hold: the factory's
// calculator keeps to 1,024, the setting keeps its value.
TEST_F(SymmFuncGPUTest, TheFactoryCapsTheThreadsOfABlock)
{
    testutil::ScopedTempDir dir;
    for (const char* kind : {"chebyshev", "behler"})
    {
        testutil::writeFile("kirun.prop", std::string("symmFunc ") + kind + "\ngpuThreads 4096\n");
        Property property;
        // Text already buffered must leave before descriptor 1 is redirected, or it would vanish
        // into /dev/null.
        fflush(stdout);
        const int saved = dup(1);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        property.readProperty("kirun.prop", "kirun.behler", false);  // (with its report)
        // Flushed while stdout is still redirected; otherwise the buffered report would appear
        // after the restore.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(quiet);
        EXPECT_EQ(property.getGpuThreads(), 4096);
        SymmFuncFactory factory;
        std::unique_ptr<SymmFunc> sf(factory.get(2, &property));
        // A view of the object that sf owns. A null result would mean that the factory chose a
        // class that does not run on the device.
        SymmFuncGPU* gpu = dynamic_cast<SymmFuncGPU*>(sf.get());
        ASSERT_NE(gpu, nullptr) << kind;
        EXPECT_EQ(gpu->getMaxThreadsPerBlock(), 1024) << kind;

        const std::vector<GeometryPtr> set = fixtureSet(2, 6.6);
        onGpu(gpu, set, true, 0);
        // A full run under the capped limit must leave no error pending.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

// Each stop in a process of its own: the case named in the environment runs
// in a child of this program.
struct StopCase
{
    // Goes unquoted into the shell command and selects the case in the child, so it must be unique
    // and a plain word.
    std::string name;
    // Assignments for env, placed before the program name in the command; empty if the case needs
    // no induced failure.
    std::string controls;  // of the stand-in
    // The whole text after the [STOP] mark; the parent compares it exactly.
    std::string message;
    // Called in the child alone; the parent reads just the other three members.
    std::function<void()> run;
};

// Drives a calculator over the full fixture set, for stops that appear during the computation and
// not in the constructor or the argument checks.
void computeOn(SymmFuncGPU* gpu, int numElems, int block)
{
    onGpu(gpu, fixtureSet(numElems, 4.6), true, block);
}

// Called in the parent and again in each child, so building the list must not itself trigger a
// stop: objects are created inside the run functions.
std::vector<StopCase> stopCases()
{
    auto cheb = [](int n, bool weight) {
        SymmFuncGPU* s = new SymmFuncGPUChebyshev(n, true, weight, 4, 3, (real) 4.0, (real) 4.0);
        s->setMaxThreadsPerBlock(1024);
        return s;
    };
    auto behl = [](int n, bool weight) {
        // Six angular slots for the three parameter sets, as in behler.
        SymmFuncGPUBehler* s = new SymmFuncGPUBehler(n, true, weight, 4, 6, (real) 4.0, (real) 4.0);
        s->setRadiusData(ETA1, RS1);
        s->setAngleData(false, ETA2, ZETA, RS2);
        s->setMaxThreadsPerBlock(1024);
        return s;
    };
    // Two atoms 2 apart, so the valid atom indexes are 0 and 1 in the cases on index ranges.
    auto pair = [] {
        const double cell[9] = {30, 0, 0, 0, 30, 0, 0, 0, 30};
        return makeGeometry(cell, {{0, 5, 5, 5}, {1, 7, 5, 5}}, 2, 4.6);
    };
    // The functions capture by copy because cheb, behl and pair are locals that end with this
    // call, while the cases live on.
    std::vector<StopCase> cases = {
        {"threads", "", "too less #threads a block for GPU.", [=] {
             std::unique_ptr<SymmFuncGPU> s(cheb(2, true));
             // Overrides the 1024 set by cheb: a list of more than 4 neighbours then has no room
             // for even one mode.
             s->setMaxThreadsPerBlock(4);
             computeOn(s.get(), 2, 0);
         }},
        {"pairs-chebyshev", "", "too much elements for symmetry functions on GPU, set elemWeight = 1.",
         [=] { std::unique_ptr<SymmFuncGPU> s(cheb(5, false)); computeOn(s.get(), 5, 0); }},
        {"pairs-behler", "", "too much elements for symmetry functions on GPU, set elemWeight = 1.",
         [=] { std::unique_ptr<SymmFuncGPU> s(behl(5, false)); computeOn(s.get(), 5, 0); }},
        {"odd", "", "sizeAng of SymmFuncGPUBehler is not even.",
         [] { SymmFuncGPUBehler s(1, false, false, 4, 3, (real) 4.0, (real) 4.0); }},
        {"radial", "", "size of radius basis is not positive.",
         [] { SymmFuncGPUChebyshev s(1, false, false, 0, 2, (real) 4.0, (real) 4.0); }},
        {"angular", "", "size of angle basis is negative.",
         [] { SymmFuncGPUBehler s(1, false, false, 2, -2, (real) 4.0, (real) 4.0); }},
        {"rcut", "", "cutoff for radius is not positive.",
         [] { SymmFuncGPUChebyshev s(1, false, false, 2, 2, (real) 0.0, (real) 4.0); }},
        {"acut", "", "cutoff for angle is not positive.",
         [] { SymmFuncGPUChebyshev s(1, false, false, 2, 2, (real) 4.0, (real) 0.0); }},
        {"elements", "", "number of elements is not positive.",
         [] { SymmFuncGPUChebyshev s(0, false, false, 2, 2, (real) 4.0, (real) 4.0); }},
        {"geometry", "", "geometry is null.", [=] {
             std::unique_ptr<SymmFuncGPU> s(cheb(2, true));
             // A real array of rows, so that the geometry is the one null argument under test.
             real* rows[1] = {nullptr};
             s->calculate(nullptr, 0, 1, rows, nullptr);
         }},
        {"first", "", "first index of atom is out of range.", [=] {
             std::unique_ptr<SymmFuncGPU> s(cheb(2, true));
             std::vector<real> data(s->getNumBasis());
             real* rows[1] = {data.data()};
             // The temporary geometry lives until the end of the full statement, so its raw
             // pointer stays valid during calculate.
             s->calculate(pair().get(), 2, 3, rows, nullptr);
         }},
        {"last", "", "last index of atom is out of range.", [=] {
             std::unique_ptr<SymmFuncGPU> s(cheb(2, true));
             std::vector<real> data(s->getNumBasis());
             real* rows[1] = {data.data()};
             // The end is exclusive, so 1 to 1 is an empty range, and that counts as an end out of
             // range.
             s->calculate(pair().get(), 1, 1, rows, nullptr);
         }},
        {"beyond", "", "last index of atom is out of range.", [=] {
             std::unique_ptr<SymmFuncGPU> s(cheb(2, true));
             std::vector<real> data(s->getNumBasis());
             real* rows[3] = {data.data(), data.data(), data.data()};
             // One past the allowed end of 2 for two atoms.
             s->calculate(pair().get(), 0, 3, rows, nullptr);
         }},
        {"data", "", "symmData is null.", [=] {
             std::unique_ptr<SymmFuncGPU> s(cheb(2, true));
             s->calculate(pair().get(), 0, 2, nullptr, nullptr);
         }},
        {"launch", "CUDA_STANDIN_FAIL=calculateBehlerG3EW:2", "cudaError: unspecified launch failure",
         [=] { std::unique_ptr<SymmFuncGPU> s(behl(2, true)); computeOn(s.get(), 2, 0); }},
        {"memory", "CUDA_STANDIN_FAIL=cudaMalloc:5", "cudaError: out of memory",
         [=] { std::unique_ptr<SymmFuncGPU> s(cheb(2, false)); computeOn(s.get(), 2, 0); }},
        {"pinned", "CUDA_STANDIN_FAIL=cudaHostAlloc:2", "cudaError: out of memory",
         [=] { std::unique_ptr<SymmFuncGPU> s(cheb(2, false)); computeOn(s.get(), 2, 0); }},
        {"copy", "CUDA_STANDIN_FAIL=cudaMemcpy:3", "cudaError: unknown error",
         [=] { std::unique_ptr<SymmFuncGPU> s(cheb(2, true)); computeOn(s.get(), 2, 0); }},
    };
    return cases;
}

// The DISABLED_ prefix keeps this out of ordinary runs; the parent test enables it by flag and
// filter.
TEST(SymmFuncGPUChild, DISABLED_Run)
{
    const char* name = getenv("KIRUN_GPU_STOP_CASE");
    ASSERT_NE(name, nullptr);
    for (const StopCase& c : stopCases())
    {
        if (c.name == name)
        {
            c.run();
            // Reached when the expected stop did not happen. Status 99 tells this apart from the 1
            // of a stop, and _exit skips the stdio flush, hence the fflush before it.
            printf("returned without a stop\n");
            fflush(stdout);
            _exit(99);
        }
    }
    // An unknown name prints no [STOP] line, so the parent reports it as a failure.
    FAIL() << "unknown case " << name;
}

TEST(SymmFuncGPUStops, EveryCheckStopsWithItsMessage)
{
    const std::string self = testutil::selfPath();
    ASSERT_FALSE(self.empty());

    testutil::ScopedTempDir dir;
    std::vector<std::string> commands;
    const std::vector<StopCase> cases = stopCases();
    for (const StopCase& c : cases)
    {
        // timeout ends a hanging child after 60 seconds and kills it 5 seconds later if it is
        // still there; its status then differs from the expected 1.
        commands.push_back("timeout -k 5 60 env KIRUN_GPU_STOP_CASE=" + c.name + " " + c.controls + " " +
                           testutil::quote(self) +
                           " --gtest_also_run_disabled_tests --gtest_filter=SymmFuncGPUChild.DISABLED_Run");
    }
    // Results come back in the order of the commands, and results[i] is read below as the outcome
    // of cases[i].
    const std::vector<testutil::RunResult> results = testutil::runAll(commands);
    for (size_t i = 0; i < cases.size(); ++i)
    {
        std::string stops;
        for (const std::string& line : testutil::splitLines(results[i].out))
        {
            // The seven characters of the mark, bracket to blank; they separate the stop from the
            // test framework's own output in the same stream.
            if (line.compare(0, 7, "[STOP] ") == 0)
            {
                stops += line + "\n";
            }
        }
        // Status 1 alone would not prove a stop, as a failed test commonly ends with it too; the
        // message check below settles it.
        EXPECT_EQ(results[i].status, 1) << cases[i].name << "\n" << results[i].out << results[i].err;
        // All marked lines were gathered, so a second stop message fails the comparison just as a
        // missing one does.
        EXPECT_EQ(stops, "[STOP] " + cases[i].message + "\n") << cases[i].name << "\n" << results[i].out;
    }
}

}
