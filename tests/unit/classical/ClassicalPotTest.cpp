// The pair potential's evaluator and its reference operations, against a
// brute-force sum over pairs and explicit periodic images (no neighbour
// lists), central differences of that sum, and the linearity of the model in
// its coefficients.
#include "ClassicalTestUtil.h"
#include "PairSum.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>

namespace
{

#ifdef KIRUN_DOUBLE
const double REL = 1.0e-12;   // evaluator against the brute-force sum
const double FREL = 1.0e-7;   // forces against central differences
#else
const double REL = 2.0e-5;
const double FREL = 2.0e-4;
#endif

using pairsum::Coefs;

// Coefficients of r^-12, r^-10, r^-8, r^-6 of every unordered pair of three
// kinds, each pair different, keyed by the sorted pair.
const std::map<std::pair<int, int>, Coefs> COEFS = {
    {{0, 0}, {2400.0, -300.0, 40.0, -18.0}},
    {{0, 1}, {1800.0, 0.0, -25.0, -12.0}},
    {{1, 1}, {900.0, 120.0, 0.0, -30.0}},
    {{0, 2}, {3100.0, -150.0, 60.0, -9.0}},
    {{1, 2}, {1500.0, 80.0, -10.0, -20.0}},
    {{2, 2}, {600.0, 0.0, 0.0, -6.0}},
};

const Coefs& coefsOf(int a, int b)
{
    return COEFS.at(std::make_pair(std::min(a, b), std::max(a, b)));
}

struct Atom
{
    int elem;
    double x, y, z;
};

struct Config
{
    const char* name;
    std::array<double, 9> lattice;  // rows a, b, c
    std::vector<Atom> atoms;
    double rc;
    double listCutoff;  // the neighbour lists' radius (at least rc)
};

// Total pair energy of the coordinates over all pairs and explicit images
// within rc, each atom's half of its pairs and the forces.
double bruteEnergy(const Config& c, const std::vector<double>& x, std::vector<double>* perAtom = nullptr,
                   std::vector<double>* forces = nullptr)
{
    std::vector<int> kinds;
    for (const Atom& a : c.atoms) kinds.push_back(a.elem);
    return pairsum::bruteForce(c.lattice.data(), x, kinds, coefsOf, c.rc, perAtom, forces);
}

// The configuration as a geometry with neighbour lists (positions wrapped
// into the cell); coords receives the positions the geometry holds.
Geometry* makeGeometry(const Config& c, std::vector<double>* coords)
{
    real lattice[9];
    for (int k = 0; k < 9; ++k)
    {
        lattice[k] = (real) c.lattice[k];
    }
    const int natom = (int) c.atoms.size();
    Geometry* geometry = new Geometry(lattice, natom, true);
    for (int i = 0; i < natom; ++i)
    {
        const Atom& a = c.atoms[i];
        geometry->setAtom(i, a.elem, 1, (real) a.x, (real) a.y, (real) a.z, 0, 0, 0, 0.0, 0);
    }
    geometry->haveSetAtoms((real) c.listCutoff, false);
    coords->assign(3 * natom, 0.0);
    for (int i = 0; i < natom; ++i)
    {
        for (int k = 0; k < 3; ++k)
        {
            (*coords)[3 * i + k] = (double) geometry->getCoord(i)[k];
        }
    }
    return geometry;
}

void setAllPairs(ClassicalPot& pot, int nelem)
{
    for (int a = 0; a < nelem; ++a)
    {
        for (int b = a; b < nelem; ++b)
        {
            ClassicalPotTestAccess::setPair(pot, a, b, coefsOf(a, b));
        }
    }
}

double maxAbs(const std::vector<double>& values)
{
    double m = 0.0;
    for (double v : values) m = std::max(m, std::fabs(v));
    return m;
}

// Size of the terms whose differences make up the energies, at least their
// size at the cut-off: rounding errors scale with it, even where the
// shifted terms nearly cancel.
double energyScale(const std::vector<double>& perAtom, double rc)
{
    double terms = 0.0;
    const int powers[4] = {12, 10, 8, 6};
    for (int n = 0; n < 4; ++n)
    {
        double largest = 0.0;
        for (const auto& item : COEFS) largest = std::max(largest, std::fabs(item.second[n]));
        terms += largest * std::pow(rc, -powers[n]);
    }
    return std::max(maxAbs(perAtom), terms);
}

std::vector<Config> configs()
{
    std::vector<Config> list;

    // cell edges below the cut-off: every atom also meets its own images;
    // the kind-2 atom comes before the kind-0 atom
    list.push_back({"small cell with self-images",
                    {3.1, 0.0, 0.0, 0.4, 2.9, 0.0, -0.3, 0.2, 3.3},
                    {{2, 0.2, 0.3, 0.1}, {0, 1.6, 1.5, 1.7}, {1, 0.9, 2.2, 2.6}},
                    4.0, 4.0});

    // partners just inside and just outside the cut-off, with lists built
    // wider than the cut-off
    list.push_back({"partners at the cut-off",
                    {20.0, 0.0, 0.0, 0.0, 20.0, 0.0, 0.0, 0.0, 20.0},
                    {{0, 5.0, 5.0, 5.0}, {2, 5.0 + 3.999, 5.0, 5.0}, {1, 5.0, 5.0 + 4.001, 5.0}},
                    4.0, 5.0});

    // eight atoms of two kinds in a tilted cell
    Config random{"two kinds in a tilted cell", {5.2, 0.0, 0.0, 0.3, 4.9, 0.0, 0.2, -0.4, 5.1}, {}, 4.5, 4.5};
    std::mt19937 gen(20240611);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    while (random.atoms.size() < 8)
    {
        const double u = unit(gen), v = unit(gen), w = unit(gen);
        Atom a{(int) random.atoms.size() % 2, 0, 0, 0};
        a.x = u * 5.2 + v * 0.3 + w * 0.2;
        a.y = v * 4.9 - w * 0.4;
        a.z = w * 5.1;
        bool clear = true;
        for (const Atom& b : random.atoms)
        {
            const double d2 = (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z);
            clear = clear && d2 > 1.3 * 1.3;
        }
        if (clear)
        {
            random.atoms.push_back(a);
        }
    }
    list.push_back(random);
    return list;
}

// Three element kinds: Ga, N, Al.
class PairPotential : public ::testing::Test
{
protected:
    PairPotential()
    {
        classtest::namedSet(names, {"Ga", "N", "Al"});
    }

    // The potential of the table's coefficients at the settings' cut-off.
    std::unique_ptr<ClassicalPot> potential(const Property& property)
    {
        std::unique_ptr<ClassicalPot> pot(new ClassicalPot(&names, &property));
        setAllPairs(*pot, 3);
        return pot;
    }

    GeometrySet names;
};

}

// Energies, per-atom shares and forces of the three reference operations
// against the brute-force sum and its central differences.
TEST_F(PairPotential, EnergiesAndForcesAgainstBruteForce)
{
    for (const Config& c : configs())
    {
        SCOPED_TRACE(c.name);
        const Property property = classtest::cutoffProperty((real) c.rc);
        std::unique_ptr<ClassicalPot> pot = potential(property);

        std::vector<double> x;
        std::unique_ptr<Geometry> geometry(makeGeometry(c, &x));
        const int natom = geometry->getNumAtoms();

        std::vector<double> expectedAtoms, bruteForces;
        const double expected = bruteEnergy(c, x, &expectedAtoms, &bruteForces);
        const double scale = energyScale(expectedAtoms, c.rc);
        ASSERT_GT(std::fabs(expected), 0.0);

        std::vector<real> energies(natom), forces(3 * natom);
        const real returned = pot->energyAndForceOfPotential(geometry.get(), energies.data(), forces.data());
        const real total = pot->totalEnergyOfPotential(geometry.get());
        EXPECT_NEAR(total, expected, REL * natom * scale);
        EXPECT_NEAR(returned, expected, REL * natom * scale);

        real single = -1;
        pot->calculatePotential(geometry.get(), false, false, false, false, &single, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(single, total);

        // forces: central differences of the brute-force total
        std::vector<double> numeric(3 * natom);
        const double h = 1.0e-5;
        for (int k = 0; k < 3 * natom; ++k)
        {
            std::vector<double> xp = x, xm = x;
            xp[k] += h;
            xm[k] -= h;
            numeric[k] = -(bruteEnergy(c, xp) - bruteEnergy(c, xm)) / (2.0 * h);
        }
        const double fscale = maxAbs(numeric);
        ASSERT_GT(fscale, 0.0);

        for (int i = 0; i < natom; ++i)
        {
            EXPECT_NEAR(energies[i], expectedAtoms[i], REL * scale) << "atom " << i;
            for (int k = 0; k < 3; ++k)
            {
                EXPECT_NEAR(forces[3 * i + k], numeric[3 * i + k], FREL * fscale) << "atom " << i << " axis " << k;
                // the reference's own forces, which other tests rely on
                EXPECT_NEAR(bruteForces[3 * i + k], numeric[3 * i + k], 1e-7 * fscale);
            }
        }

        // Newton's third law: the forces sum to zero
        for (int k = 0; k < 3; ++k)
        {
            double sum = 0.0;
            for (int i = 0; i < natom; ++i) sum += forces[3 * i + k];
            EXPECT_NEAR(sum, 0.0, 10 * REL * fscale * natom);
        }
    }
}

// At the cut-off edge: the partner exactly at rc and the one beyond add
// nothing at all; the one just inside adds energy and force near zero->
TEST_F(PairPotential, CutoffEdgeContributesNothingOrAlmostNothing)
{
    Config c = configs()[1];
    c.atoms.push_back({0, 5.0, 5.0, 9.0});  // exactly at rc from the first
    const Property property = classtest::cutoffProperty((real) c.rc);
    std::unique_ptr<ClassicalPot> pot = potential(property);

    std::vector<double> x;
    std::unique_ptr<Geometry> geometry(makeGeometry(c, &x));
    // the lists hold the partners at and beyond rc
    EXPECT_EQ(geometry->getNumNeighbors(0), 3);

    std::vector<real> energies(4), forces(12);
    pot->energyAndForceOfPotential(geometry.get(), energies.data(), forces.data());
    for (int i : {2, 3})
    {
        EXPECT_EQ(energies[i], ZERO) << i;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(forces[3 * i + k], ZERO) << i;
    }
    // V and its slope vanish at rc, so 1e-3 inside both are tiny against
    // the pair's values at 2 A (about 1 eV and 10 eV/A)
    EXPECT_NE(energies[0], ZERO);
    EXPECT_EQ(energies[0], energies[1]);
    EXPECT_LT(std::fabs(energies[0]), 1e-5);
    EXPECT_LT(std::fabs(forces[0]), 1e-3);
    EXPECT_EQ(forces[0], -forces[3]);
    EXPECT_EQ(forces[1], ZERO);
    EXPECT_EQ(forces[2], ZERO);
}

// The model is linear in its coefficients: the derivatives by A1..A4 and B
// are the energies and forces of unit coefficients, and the energy and the
// forces are the coefficients times their derivatives.
TEST_F(PairPotential, ParameterDerivativesOfTheLinearModel)
{
    const std::array<double, 3> selfB = {-3.25, 1.5, -0.75};

    for (const Config& c : configs())
    {
        SCOPED_TRACE(c.name);
        const Property property = classtest::cutoffProperty((real) c.rc);
        std::unique_ptr<ClassicalPot> pot = potential(property);
        for (int e = 0; e < 3; ++e) ClassicalPotTestAccess::setB(*pot, e, selfB[e]);

        std::vector<double> x;
        std::unique_ptr<Geometry> geometry(makeGeometry(c, &x));
        const int natom = geometry->getNumAtoms();
        const int npair = pot->getNumPairs();
        ASSERT_EQ(npair, 6);

        real energy = 0;
        std::vector<real> dE[4], dEdB(3), force(3 * natom), dF[4];
        for (int m = 0; m < 4; ++m)
        {
            dE[m].assign(npair, (real) 99);
            dF[m].assign(3 * natom * npair, (real) 99);
        }
        pot->calculatePotential(geometry.get(), true, false, true, true, &energy, dE[0].data(), dE[1].data(),
                               dE[2].data(), dE[3].data(), dEdB.data(), force.data(), dF[0].data(), dF[1].data(),
                               dF[2].data(), dF[3].data());

        // B counts the atoms of each kind
        std::array<int, 3> counts = {0, 0, 0};
        for (const Atom& a : c.atoms) counts[a.elem]++;
        double linear = 0.0;
        for (int e = 0; e < 3; ++e)
        {
            EXPECT_EQ(dEdB[e], (real) counts[e]);
            linear += selfB[e] * dEdB[e];
        }

        std::vector<double> linearForce(3 * natom, 0.0);
        for (int a = 0; a < 3; ++a)
        {
            for (int b = a; b < 3; ++b)
            {
                const int k = ClassicalPot::pairIndex(a, b);
                const Coefs& A = coefsOf(a, b);
                for (int m = 0; m < 4; ++m)
                {
                    linear += A[m] * dE[m][k];
                    for (int row = 0; row < 3 * natom; ++row)
                    {
                        linearForce[row] += A[m] * dF[m][row * npair + k];
                    }

                    // unit coefficient m of pair k alone
                    ClassicalPot unit(&names, &property);
                    Coefs one = {0, 0, 0, 0};
                    one[m] = 1.0;
                    ClassicalPotTestAccess::setPair(unit, a, b, one);
                    std::vector<real> ue(natom), uf(3 * natom);
                    const real ut = unit.energyAndForceOfPotential(geometry.get(), ue.data(), uf.data());
                    const double uscale = std::fabs((double) ut) + 1e-30;
                    EXPECT_NEAR(dE[m][k], ut, 10 * REL * uscale) << "pair " << k << " coefficient " << m;
                    for (int row = 0; row < 3 * natom; ++row)
                    {
                        EXPECT_EQ(dF[m][row * npair + k], uf[row]) << "pair " << k << " coefficient " << m;
                    }
                }
            }
        }

        std::vector<double> atoms;
        const double pairs = bruteEnergy(c, x, &atoms);
        const double scale = (energyScale(atoms, c.rc) + 10) * natom;
        EXPECT_NEAR(energy, linear, REL * scale);
        EXPECT_NEAR(energy, pairs + selfB[0] * counts[0] + selfB[1] * counts[1] + selfB[2] * counts[2],
                    REL * scale);
        const double fscale = maxAbs(linearForce);
        for (int row = 0; row < 3 * natom; ++row)
        {
            EXPECT_NEAR(force[row], linearForce[row], 10 * REL * fscale) << row;
        }

        // per-atom energies with B: each atom's pair share plus its B
        std::vector<real> perAtom(natom);
        pot->calculatePotential(geometry.get(), true, true, false, false, perAtom.data(), nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        for (int i = 0; i < natom; ++i)
        {
            EXPECT_NEAR(perAtom[i], atoms[i] + selfB[c.atoms[i].elem], REL * scale) << i;
        }
    }
}

// The reference operations never include B; removing the potential and
// adding back what energyAndForceOfPotential gives restores the data.
TEST_F(PairPotential, ReferenceOperationsIgnoreBAndRemovalIsUndone)
{
    for (const Config& c : configs())
    {
        SCOPED_TRACE(c.name);
        const Property property = classtest::cutoffProperty((real) c.rc);
        std::unique_ptr<ClassicalPot> plain = potential(property);
        std::unique_ptr<ClassicalPot> withB = potential(property);
        for (int e = 0; e < 3; ++e) ClassicalPotTestAccess::setB(*withB, e, 7.0 * (e + 1));

        std::vector<double> x;
        std::unique_ptr<Geometry> geometry(makeGeometry(c, &x));
        const int natom = geometry->getNumAtoms();
        for (int i = 0; i < natom; ++i)
        {
            geometry->setEnergy(i, -4.0 - 0.25 * i);
            geometry->setForce(i, (real) 0.5, (real) (-0.25 * i), (real) 1.0);
        }
        geometry->setTotEnergy(-50.0);

        std::vector<real> e1(natom), f1(3 * natom), e2(natom), f2(3 * natom);
        EXPECT_EQ(plain->energyAndForceOfPotential(geometry.get(), e1.data(), f1.data()),
                  withB->energyAndForceOfPotential(geometry.get(), e2.data(), f2.data()));
        EXPECT_EQ(e1, e2);
        EXPECT_EQ(f1, f2);
        EXPECT_EQ(plain->totalEnergyOfPotential(geometry.get()), withB->totalEnergyOfPotential(geometry.get()));

        withB->removePotentialFrom(geometry.get());
        double removed = 0.0;
        for (int i = 0; i < natom; ++i)
        {
            EXPECT_EQ(geometry->doubleEnergy(i), (-4.0 - 0.25 * i) - (double) e1[i]) << i;
            EXPECT_EQ(geometry->getFx(i), (real) 0.5 - f1[3 * i]);
            removed += (double) e1[i];
        }
        EXPECT_NEAR(geometry->doubleTotEnergy(), -50.0 - removed, 1e-12);

        // add back
        for (int i = 0; i < natom; ++i)
        {
            geometry->addEnergy(i, (double) e1[i]);
            geometry->addForce(i, f1[3 * i], f1[3 * i + 1], f1[3 * i + 2]);
        }
        geometry->addTotEnergy(removed);
        for (int i = 0; i < natom; ++i)
        {
            EXPECT_NEAR(geometry->doubleEnergy(i), -4.0 - 0.25 * i, 1e-12);
            const double eps = 4 * std::numeric_limits<real>::epsilon();
            EXPECT_NEAR(geometry->getFx(i), 0.5, eps * (std::fabs(f1[3 * i]) + 1));
            EXPECT_NEAR(geometry->getFy(i), -0.25 * i, eps * (std::fabs(f1[3 * i + 1]) + 1));
            EXPECT_NEAR(geometry->getFz(i), 1.0, eps * (std::fabs(f1[3 * i + 2]) + 1));
        }
        EXPECT_NEAR(geometry->doubleTotEnergy(), -50.0, 1e-12);
    }
}

// A null configuration is accepted; a cut-off of 0 (no radial and no angular
// functions) gives zero pair energies, forces and derivatives, never inf or
// NaN, while B is still counted.
TEST_F(PairPotential, NullConfigurationAndZeroCutoff)
{
    const Config c = configs()[0];

    const Property property = classtest::cutoffProperty((real) c.rc);
    std::unique_ptr<ClassicalPot> pot = potential(property);
    real untouched[2] = {7, 7};
    pot->removePotentialFrom(nullptr);
    EXPECT_EQ(pot->totalEnergyOfPotential(nullptr), ZERO);
    EXPECT_EQ(pot->energyAndForceOfPotential(nullptr, untouched, untouched), ZERO);
    EXPECT_EQ(untouched[0], (real) 7);

    const Property none = classtest::cutoffProperty(0);
    ASSERT_EQ(none.getRcutoff(), ZERO);
    std::unique_ptr<ClassicalPot> zero = potential(none);
    for (int e = 0; e < 3; ++e) ClassicalPotTestAccess::setB(*zero, e, 2.0);

    std::vector<double> x;
    std::unique_ptr<Geometry> geometry(makeGeometry(c, &x));  // lists at 4 A
    ASSERT_GT(geometry->getNumNeighbors(0), 0);
    const int natom = geometry->getNumAtoms();

    std::vector<real> e(natom, 5), f(3 * natom, 5);
    EXPECT_EQ(zero->energyAndForceOfPotential(geometry.get(), e.data(), f.data()), ZERO);
    EXPECT_EQ(zero->totalEnergyOfPotential(geometry.get()), ZERO);
    for (real v : e) EXPECT_EQ(v, ZERO);
    for (real v : f) EXPECT_EQ(v, ZERO);

    real energy = 0;
    std::vector<real> dE(6, 5), dEdB(3, 5), force(3 * natom, 5), dF(3 * natom * 6, 5);
    zero->calculatePotential(geometry.get(), true, false, true, true, &energy, dE.data(), dE.data(), dE.data(),
                            dE.data(), dEdB.data(), force.data(), dF.data(), dF.data(), dF.data(), dF.data());
    EXPECT_EQ(energy, (real) (2.0 * natom));
    for (real v : dE) EXPECT_EQ(v, ZERO);
    for (real v : dF) EXPECT_EQ(v, ZERO);
    for (real v : force) EXPECT_EQ(v, ZERO);
    EXPECT_EQ(dEdB[0] + dEdB[1] + dEdB[2], (real) natom);

    const double before = geometry->doubleTotEnergy();
    zero->removePotentialFrom(geometry.get());
    EXPECT_EQ(geometry->doubleTotEnergy(), before);
}

// A large configuration is shared among the threads when the caller is not
// in a parallel region; its results do not depend on the thread count and
// equal those of the serial evaluation inside a parallel region.
TEST_F(PairPotential, LargeConfigurationSameAtAnyThreadCount)
{
    Config c{"grid", {24.2, 0.0, 0.0, 0.0, 24.2, 0.0, 0.0, 0.0, 24.2}, {}, 4.5, 4.5};
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    for (int i = 0; i < 11; ++i)
        for (int j = 0; j < 11; ++j)
            for (int k = 0; k < 11; ++k)
            {
                c.atoms.push_back({(i + j + k) % 3, 2.2 * i + jitter(gen), 2.2 * j + jitter(gen), 2.2 * k + jitter(gen)});
            }
    const Property property = classtest::cutoffProperty((real) c.rc);
    std::unique_ptr<ClassicalPot> pot = potential(property);

    std::vector<double> x;
    std::unique_ptr<Geometry> geometry(makeGeometry(c, &x));
    const int natom = geometry->getNumAtoms();
    ASSERT_GE(natom, 1024);

    const int saved = omp_get_max_threads();
    std::vector<std::vector<real>> energies, forces;
    for (int threads : {1, 4})
    {
        omp_set_num_threads(threads);
        energies.emplace_back(natom);
        forces.emplace_back(3 * natom);
        pot->energyAndForceOfPotential(geometry.get(), energies.back().data(), forces.back().data());
    }
    omp_set_num_threads(2);
    energies.emplace_back(natom);
    forces.emplace_back(3 * natom);
#pragma omp parallel
    {
#pragma omp single
        pot->energyAndForceOfPotential(geometry.get(), energies.back().data(), forces.back().data());
    }
    omp_set_num_threads(saved);

    for (size_t k = 1; k < energies.size(); ++k)
    {
        EXPECT_EQ(energies[k], energies[0]) << k;
        EXPECT_EQ(forces[k], forces[0]) << k;
    }
    double sum = 0.0;
    for (real v : energies[0]) sum += std::fabs(v);
    EXPECT_GT(sum, 0.0);
}
