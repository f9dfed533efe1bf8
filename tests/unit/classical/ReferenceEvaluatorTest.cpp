// Tests of the reference potentials as they are added back to a trained
// potential, read from the blocks of its potential file: the virial of the
// pair potential and of ReaxFF against central strain differences of the
// energy on a tilted cell, each atom's share of it (the pair potential's
// against a brute-force sum over pairs and images), the same numbers at any
// thread count, inside a parallel region as well (the potential evaluator's
// tests count the allocations of repeated calls).

#include <gtest/gtest.h>

#include "NNTestUtil.h"
#include "PairSum.h"
#include "PotentialFile.h"
#include "PotentialTestUtil.h"
#include "ReferenceEvaluator.h"
#include "TestUtil.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace potentialtest;

const int COMPONENTS[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};

// The two potentials trained with a reference potential.
const Potential& PAIR = POTENTIALS[1];
const Potential& REAXFF = POTENTIALS[2];
const Potential* const CASES[] = {&PAIR, &REAXFF};

// 2 x 1 x 1 tilted cells, 16 atoms: smaller than the cut-offs.
Config tiltedCrystal(const Potential& p, double amp, unsigned seed)
{
    return zincBlende(2, 1, 1, amp, seed, true, p.a);
}

// The reference of a test potential, and geometries for it with neighbour
// lists for the descriptors' cut-off.
struct Fixture
{
    PotentialFile potential;
    Property property;
    GeometrySet elements;
    std::unique_ptr<ReferenceEvaluator> reference;

    explicit Fixture(const Potential& p) : potential("ffield.kirun", p.text())
    {
        potential.peekProperty(&this->property);
        const int atomNums[2] = {potential.getElementAtomNum(0), potential.getElementAtomNum(1)};
        this->elements.setElements(2, p.labels, atomNums);
        this->reference = ReferenceEvaluator::read(this->potential, &this->property, &this->elements);
    }

    std::unique_ptr<Geometry> geometry(const Config& config) const
    {
        real cell[9];
        for (int k = 0; k < 9; ++k)
        {
            cell[k] = (real) config.lattice[k];
        }
        std::unique_ptr<Geometry> g(new Geometry(cell, config.size(), false));
        g->setLattice(cell);
        for (int i = 0; i < config.size(); ++i)
        {
            g->setElement(i, config.elements[i]);
            g->setAtomNum(i, this->elements.getElementANum(config.elements[i]));
            for (int k = 0; k < 3; ++k)
            {
                g->setCoord(i, k, (real) config.pos[3 * i + k]);
            }
        }
        g->updateAtoms(this->property.getRcutoff());
        return g;
    }

    ReferenceValues evaluate(const Config& config, bool withAtoms, bool withVirial) const
    {
        ReferenceValues values;
        this->reference->evaluate(this->geometry(config).get(), withAtoms, withVirial, &values);
        return values;
    }

    double energyOf(const Config& config) const { return this->evaluate(config, false, false).energy; }
};

}  // namespace

// W = -dE/de: the virial of each reference (the sum of its atoms' shares)
// equals central differences of its energy under strains of a tilted cell
// smaller than the cut-offs, and its forces those of the positions; the
// energy is the same with and without the atoms' values.
TEST(ReferenceEvaluator, VirialAndForcesAreMinusDerivativesOfTheEnergy)
{
    for (const Potential* p : CASES)
    {
        SCOPED_TRACE(p->name);
        Fixture fx(*p);
        ASSERT_NE(fx.reference, nullptr);
        EXPECT_EQ(fx.reference->isReaxFF(), p->reference == 2);

        const Config config = tiltedCrystal(*p, 0.15, 13);
        const ReferenceValues r = fx.evaluate(config, true, true);
        const double h = nntest::tol(1.0e-5, 1.0e-3);
        const double rel = nntest::tol(1.0e-7, 1.0e-2);

        EXPECT_NEAR(fx.energyOf(config), r.energy, nntest::tol(1e-14, 1e-6) * std::fabs(r.energy));
        ASSERT_GT(std::fabs(r.energy), 1.0);

        const std::vector<double> virial(r.virial, r.virial + 6);
        const double wmax = maxAbs(virial);
        ASSERT_GT(wmax, 0.5);
        for (int k = 0; k < 6; ++k)
        {
            const int a = COMPONENTS[k][0], b = COMPONENTS[k][1];
            const double fd = -(fx.energyOf(strained(config, a, b, h)) - fx.energyOf(strained(config, a, b, -h))) /
                              (2.0 * h);
            EXPECT_NEAR(r.virial[k], fd, rel * wmax) << "component " << k;
        }

        const double fmax = maxAbs(r.forces);
        ASSERT_GT(fmax, 0.1);
        for (int i = 0; i < 3 * config.size(); i += 5)
        {
            Config p = config, m = config;
            p.pos[i] += h;
            m.pos[i] -= h;
            const double fd = -(fx.energyOf(p) - fx.energyOf(m)) / (2.0 * h);
            EXPECT_NEAR(r.forces[i], fd, rel * fmax) << "coordinate " << i;
        }

        // the shares sum to the virial, the atoms' energies to the energy
        double energySum = 0.0;
        for (double e : r.energies)
        {
            energySum += e;
        }
        EXPECT_NEAR(energySum, r.energy, nntest::tol(1e-12, 1e-5) * std::fabs(r.energy));
        for (int k = 0; k < 6; ++k)
        {
            double sum = 0.0;
            for (int i = 0; i < config.size(); ++i)
            {
                sum += r.atomVirials[6 * i + k];
            }
            EXPECT_NEAR(sum, r.virial[k], 1e-12 * wmax) << "component " << k;
        }
    }
}

// Each atom of the pair potential takes half of the virial term of each of
// its pairs, as a sum over all pairs and images without neighbour lists
// gives it.
TEST(ReferenceEvaluator, PairPotentialSharesAreHalvesOfItsPairTerms)
{
    Fixture fx(PAIR);
    const Config config = tiltedCrystal(PAIR, 0.15, 21);
    const ReferenceValues r = fx.evaluate(config, true, true);

    // the coefficients of the pair lines
    std::vector<pairsum::Coefs> coefs;
    for (const std::string& line : fx.potential.getClassicalPairs())
    {
        const std::vector<std::string> w = testutil::splitWords(line);
        coefs.push_back({atof(w[2].c_str()), atof(w[3].c_str()), atof(w[4].c_str()), atof(w[5].c_str())});
    }
    ASSERT_EQ(coefs.size(), 3u);
    std::vector<double> x;
    for (int i = 0; i < config.size(); ++i)
    {
        for (int k = 0; k < 3; ++k)
        {
            x.push_back((double) (real) config.pos[3 * i + k]);
        }
    }
    double lattice[9];
    for (int k = 0; k < 9; ++k)
    {
        lattice[k] = (double) (real) config.lattice[k];
    }
    std::vector<double> energies, forces, virials;
    const double total = pairsum::bruteForce(
        lattice, x, config.elements, [&coefs](int a, int b) -> const pairsum::Coefs& { return coefs[a + b]; },
        (double) fx.property.getRcutoff(), &energies, &forces, &virials);

    EXPECT_NEAR(r.energy, total, nntest::tol(1e-12, 1e-5) * std::fabs(total));
    const double vmax = maxAbs(virials);
    ASSERT_GT(vmax, 0.1);
    for (size_t k = 0; k < virials.size(); ++k)
    {
        EXPECT_NEAR(r.atomVirials[k], virials[k], nntest::tol(1e-11, 1e-4) * vmax) << "entry " << k;
    }
    for (size_t i = 0; i < energies.size(); ++i)
    {
        EXPECT_NEAR(r.energies[i], energies[i], nntest::tol(1e-11, 1e-4) * maxAbs(energies)) << "atom " << i;
    }
}

// ReaxFF shares every pair term evenly: the two atoms of a lone pair take
// equal halves, an atom beyond every cut-off of the others none (though it
// has an energy of its own).
TEST(ReferenceEvaluator, ReaxFFSharesItsPairTermsEvenly)
{
    Fixture fx(REAXFF);
    Config config;
    const double cell[9] = {30.0, 0.0, 0.0, 2.0, 30.0, 0.0, -1.0, 1.5, 30.0};
    std::copy(cell, cell + 9, config.lattice);
    config.elements = {0, 1, 1};
    config.pos = {5.0, 5.0, 5.0, 6.2, 5.9, 5.4, 20.0, 20.0, 20.0};

    const ReferenceValues r = fx.evaluate(config, true, true);
    const std::vector<double> virial(r.virial, r.virial + 6);
    ASSERT_GT(maxAbs(virial), 0.1);
    for (int k = 0; k < 6; ++k)
    {
        EXPECT_NEAR(r.atomVirials[k], 0.5 * r.virial[k], 1e-12 * maxAbs(virial)) << "component " << k;
        EXPECT_NEAR(r.atomVirials[6 + k], 0.5 * r.virial[k], 1e-12 * maxAbs(virial)) << "component " << k;
        EXPECT_EQ(r.atomVirials[12 + k], 0.0) << "component " << k;
    }
    EXPECT_NE(r.energies[2], 0.0);
    for (int k = 6; k < 9; ++k)
    {
        EXPECT_EQ(r.forces[k], 0.0);
    }
}

// One configuration evaluated outside a parallel region spreads ReaxFF over
// the threads: the numbers are those of one thread, bit for bit, and those of
// evaluations inside a parallel region (one evaluator per thread).
TEST(ReferenceEvaluator, SameAtAnyThreadCountAndInsideParallelRegions)
{
    for (const Potential* p : CASES)
    {
        SCOPED_TRACE(p->name);
        Fixture fx(*p);
        const Config config = zincBlende(2, 2, 2, 0.1, 5, true, p->a);
        ASSERT_EQ(config.size(), 64);
        std::unique_ptr<Geometry> geometry = fx.geometry(config);

        auto same = [](const ReferenceValues& a, const ReferenceValues& b) {
            return a.energy == b.energy && a.energies == b.energies && a.forces == b.forces &&
                   a.atomVirials == b.atomVirials && std::equal(a.virial, a.virial + 6, b.virial);
        };

        const int saved = omp_get_max_threads();
        omp_set_num_threads(1);
        ReferenceValues one;
        fx.reference->evaluate(geometry.get(), true, true, &one);
        omp_set_num_threads(std::min(14, (int) std::max(2, omp_get_num_procs())));
        ReferenceValues many;
        fx.reference->evaluate(geometry.get(), true, true, &many);
        EXPECT_TRUE(same(one, many));

        // inside a parallel region, each thread with its own values
        std::vector<ReferenceValues> perThread((size_t) omp_get_max_threads());
#pragma omp parallel
        {
            fx.reference->evaluate(geometry.get(), true, true, &perThread[omp_get_thread_num()]);
        }
        for (const ReferenceValues& values : perThread)
        {
            EXPECT_TRUE(same(one, values));
        }
        omp_set_num_threads(saved);
    }
}
