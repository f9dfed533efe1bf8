// ReaxFF evaluator as a reference potential: the three operations and how
// they agree, atoms of unlisted elements, invariance under permutation,
// lattice translation and rotation, supercells, and evaluators that share
// one parsed parameter set across threads.
#include "ReaxPotTestUtil.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace reaxtest;

namespace
{

#ifdef KIRUN_DOUBLE
const double SAME = 1.0e-12;      // relative, for results that must agree
const double ROUNDING = 1.0e-12;  // relative, after rounding of positions
#else
const double SAME = 1.0e-6;
const double ROUNDING = 2.0e-4;
#endif

// A periodic triclinic cell of C, H and O.
Config mixedCell(unsigned seed)
{
    const double lattice[9] = {8.1, 0.0, 0.0, 1.3, 7.6, 0.0, -0.9, 1.1, 7.9};
    std::vector<int> atomNums;
    for (int i = 0; i < 30; ++i)
    {
        atomNums.push_back(i % 3 == 0 ? C : (i % 3 == 1 ? H : O));
    }
    return randomCell(lattice, atomNums, 1.0, seed);
}

void expectClose(const std::vector<real>& a, const std::vector<real>& b, double tolerance, const char* what)
{
    ASSERT_EQ(a.size(), b.size());
    const double scale = std::max(maxAbs(a), maxAbs(b));
    for (size_t k = 0; k < a.size(); ++k)
    {
        EXPECT_NEAR(a[k], b[k], tolerance * scale) << what << " " << k;
    }
}

// Reference data that the removal changes, for a geometry of the config.
void fillReference(Geometry& geometry, unsigned seed)
{
    Draw draw(seed);
    double total = 0.0;
    for (int i = 0; i < geometry.getNumAtoms(); ++i)
    {
        const double e = -3.0 + draw();
        geometry.setEnergy(i, e);
        geometry.setForce(i, (real) (draw() - 0.5), (real) (draw() - 0.5), (real) (draw() - 0.5));
        total += e;
    }
    geometry.setTotEnergy(total);
}

// Removal, then the per-atom energies and forces added back, restore the
// reference; the per-atom energies sum to the returned total, which equals
// the total energy and the amount the removal took from the total.
TEST(ReaxPotOperationTest, TheThreeOperationsAgree)
{
    ReaxPot pot(ZERO, (real) 0.5, CHO.c_str());
    Config config = mixedCell(4);
    config.add(SI, 1.0, 2.0, 3.0);  // not in the file

    std::unique_ptr<Geometry> geometry = makeGeometry(config);
    fillReference(*geometry, 9);
    const int n = config.size();
    std::vector<double> energies(n);
    std::vector<real> forces(3 * n);
    for (int i = 0; i < n; ++i)
    {
        energies[i] = geometry->doubleEnergy(i);
        std::copy(geometry->getForce(i), geometry->getForce(i) + 3, &forces[3 * i]);
    }
    const double totalBefore = geometry->doubleTotEnergy();

    pot.removePotentialFrom(geometry.get());
    const double removed = totalBefore - geometry->doubleTotEnergy();

    std::vector<real> energy(n), force(3 * n);
    const real total = pot.energyAndForceOfPotential(geometry.get(), energy.data(), force.data());
    EXPECT_NE(total, ZERO);
    EXPECT_NEAR(pot.totalEnergyOfPotential(geometry.get()), total, SAME * std::fabs(total));
    EXPECT_NEAR(removed, total, SAME * std::fabs(total));

    double sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        sum += energy[i];
        EXPECT_NEAR(geometry->doubleEnergy(i) + energy[i], energies[i], SAME * 10.0) << i;
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_NEAR(geometry->getForce(i)[k] + force[3 * i + k], forces[3 * i + k],
                        SAME * std::max(1.0, maxAbs(force)))
                << i << " " << k;
        }
    }
    EXPECT_NEAR(sum, total, SAME * std::fabs(total));

    // the silicon atom kept its reference data and got nothing
    EXPECT_EQ(geometry->doubleEnergy(n - 1), energies[n - 1]);
    EXPECT_EQ(energy[n - 1], ZERO);
    EXPECT_EQ(force[3 * n - 1], ZERO);
}

TEST(ReaxPotOperationTest, NoListedAtomsOrNoGeometry)
{
    ReaxPot pot(ZERO, ONE, CHO.c_str());
    Config config = cubicBox(10.0);
    config.add(SI, 0.0, 0.0, 0.0);
    config.add(FE, 1.5, 0.0, 0.0);
    std::unique_ptr<Geometry> geometry = makeGeometry(config);
    fillReference(*geometry, 3);
    const double total = geometry->doubleTotEnergy();
    const double e0 = geometry->doubleEnergy(0);
    const real f0 = geometry->getFx(0);

    pot.removePotentialFrom(geometry.get());
    EXPECT_EQ(geometry->doubleTotEnergy(), total);
    EXPECT_EQ(geometry->doubleEnergy(0), e0);
    EXPECT_EQ(geometry->getFx(0), f0);
    EXPECT_EQ(geometry->getX(1), (real) 1.5);

    EXPECT_EQ(pot.totalEnergyOfPotential(geometry.get()), ZERO);
    std::vector<real> energy(2, (real) 7), force(6, (real) 7);
    EXPECT_EQ(pot.energyAndForceOfPotential(geometry.get(), energy.data(), force.data()), ZERO);
    EXPECT_EQ(energy, std::vector<real>(2, ZERO));
    EXPECT_EQ(force, std::vector<real>(6, ZERO));

    // no configuration at all: nothing is written
    pot.removePotentialFrom(nullptr);
    EXPECT_EQ(pot.totalEnergyOfPotential(nullptr), ZERO);
    energy.assign(2, (real) 7);
    EXPECT_EQ(pot.energyAndForceOfPotential(nullptr, energy.data(), force.data()), ZERO);
    EXPECT_EQ(energy, std::vector<real>(2, (real) 7));
}

// Atoms of elements that the file does not list change nothing, wherever
// they are: the others are evaluated as if they were absent.
TEST(ReaxPotOperationTest, UnlistedAtomsChangeNothing)
{
    ReaxPot pot(ZERO, ONE, CHO.c_str());
    const Config plain = mixedCell(5);
    Config mixed = plain;
    mixed.atomNums.clear();
    mixed.coords.clear();
    std::vector<int> listed;
    for (int i = 0; i < plain.size(); ++i)
    {
        if (i % 4 == 1)
        {
            // on top of a listed atom and in between
            mixed.add(SI, plain.coords[3 * i] + 0.3, plain.coords[3 * i + 1], plain.coords[3 * i + 2]);
        }
        listed.push_back(mixed.size());
        mixed.add(plain.atomNums[i], plain.coords[3 * i], plain.coords[3 * i + 1], plain.coords[3 * i + 2]);
    }

    const Evaluation a = evaluate(pot, plain);
    const Evaluation b = evaluate(pot, mixed);
    EXPECT_EQ(a.total, b.total);
    for (int i = 0; i < mixed.size(); ++i)
    {
        const auto found = std::find(listed.begin(), listed.end(), i);
        if (found == listed.end())
        {
            EXPECT_EQ(b.energies[i], ZERO);
            EXPECT_EQ(b.forces[3 * i], ZERO);
            continue;
        }
        const int k = (int) (found - listed.begin());
        EXPECT_EQ(b.energies[i], a.energies[k]);
        for (int c = 0; c < 3; ++c)
        {
            EXPECT_EQ(b.forces[3 * i + c], a.forces[3 * k + c]);
        }
    }
}

// Permuted atoms, atoms moved by lattice vectors and a rigid rotation of
// cell and atoms: the same energies, and forces permuted or rotated.
TEST(ReaxPotOperationTest, Invariances)
{
    ReaxPot pot(ZERO, ONE, CHO.c_str());
    const Config config = mixedCell(6);
    const int n = config.size();
    const Evaluation base = evaluate(pot, config);

    // atom i of the permuted configuration is atom order[i]
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i)
    {
        order[i] = (7 * i + 3) % n;
    }
    Config permuted = config;
    permuted.atomNums.clear();
    permuted.coords.clear();
    for (int i = 0; i < n; ++i)
    {
        const double* x = &config.coords[3 * order[i]];
        permuted.add(config.atomNums[order[i]], x[0], x[1], x[2]);
    }
    const Evaluation p = evaluate(pot, permuted);
    std::vector<real> energies(n), forces(3 * n);
    for (int i = 0; i < n; ++i)
    {
        energies[order[i]] = p.energies[i];
        std::copy(&p.forces[3 * i], &p.forces[3 * i] + 3, &forces[3 * order[i]]);
    }
    EXPECT_NEAR(p.total, base.total, SAME * std::fabs(base.total));
    expectClose(energies, base.energies, SAME, "permuted energy");
    expectClose(forces, base.forces, SAME, "permuted force");

    Config moved = config;
    const double* l = config.lattice;
    for (int i = 0; i < n; ++i)
    {
        const int shift[3] = {i % 3 - 1, 2 - i % 5, (i % 2) * 3};
        for (int k = 0; k < 3; ++k)
        {
            moved.coords[3 * i + k] += shift[0] * l[k] + shift[1] * l[3 + k] + shift[2] * l[6 + k];
        }
    }
    const Evaluation m = evaluate(pot, moved);
    EXPECT_NEAR(m.total, base.total, ROUNDING * std::fabs(base.total));
    expectClose(m.energies, base.energies, ROUNDING, "moved energy");
    expectClose(m.forces, base.forces, ROUNDING, "moved force");

    // rotation by 0.7 rad about the axis (1, 2, 2) / 3
    const double u[3] = {1.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0};
    const double c = std::cos(0.7), s = std::sin(0.7);
    double R[3][3];
    for (int a = 0; a < 3; ++a)
    {
        for (int b = 0; b < 3; ++b)
        {
            R[a][b] = (a == b ? c : 0.0) + (1.0 - c) * u[a] * u[b];
        }
    }
    R[0][1] -= s * u[2], R[0][2] += s * u[1], R[1][0] += s * u[2];
    R[1][2] -= s * u[0], R[2][0] -= s * u[1], R[2][1] += s * u[0];
    auto rotate = [&](const double* x, double* y) {
        for (int a = 0; a < 3; ++a)
        {
            y[a] = R[a][0] * x[0] + R[a][1] * x[1] + R[a][2] * x[2];
        }
    };
    Config rotated = config;
    for (int v = 0; v < 3; ++v)
    {
        rotate(&config.lattice[3 * v], &rotated.lattice[3 * v]);
    }
    std::vector<real> turned(3 * n);
    for (int i = 0; i < n; ++i)
    {
        rotate(&config.coords[3 * i], &rotated.coords[3 * i]);
        const double f[3] = {base.forces[3 * i], base.forces[3 * i + 1], base.forces[3 * i + 2]};
        double g[3];
        rotate(f, g);
        for (int k = 0; k < 3; ++k)
        {
            turned[3 * i + k] = (real) g[k];
        }
    }
    const Evaluation r = evaluate(pot, rotated);
    EXPECT_NEAR(r.total, base.total, ROUNDING * std::fabs(base.total));
    expectClose(r.energies, base.energies, ROUNDING, "rotated energy");
    expectClose(r.forces, turned, ROUNDING, "rotated force");
}

// A 2 x 3 x 2 supercell of a small triclinic cell, whose edges are far
// shorter than the cut-offs: every copy of an atom gets the atom's energy.
TEST(ReaxPotOperationTest, Supercells)
{
    ReaxPot pot(ZERO, ONE, CHO.c_str());
    Config cell;
    const double lattice[9] = {2.9, 0.0, 0.0, 0.7, 2.6, 0.0, -0.4, 0.5, 3.3};
    std::copy(lattice, lattice + 9, cell.lattice);
    cell.add(C, 0.1, 0.2, 0.3);
    cell.add(O, 1.3, 0.4, 0.9);
    cell.add(H, 0.6, 1.5, 1.8);
    cell.add(H, 1.9, 1.9, 2.6);
    const Evaluation small = evaluate(pot, cell);

    const int reps[3] = {2, 3, 2};
    Config super;
    for (int v = 0; v < 3; ++v)
    {
        for (int k = 0; k < 3; ++k)
        {
            super.lattice[3 * v + k] = reps[v] * lattice[3 * v + k];
        }
    }
    std::vector<real> expected;
    for (int a = 0; a < reps[0]; ++a)
    {
        for (int b = 0; b < reps[1]; ++b)
        {
            for (int c = 0; c < reps[2]; ++c)
            {
                for (int i = 0; i < cell.size(); ++i)
                {
                    double x[3];
                    for (int k = 0; k < 3; ++k)
                    {
                        x[k] = cell.coords[3 * i + k] + a * lattice[k] + b * lattice[3 + k] + c * lattice[6 + k];
                    }
                    super.add(cell.atomNums[i], x[0], x[1], x[2]);
                    expected.push_back(small.energies[i]);
                }
            }
        }
    }
    const Evaluation big = evaluate(pot, super);
    expectClose(big.energies, expected, ROUNDING, "supercell energy");
    EXPECT_NEAR(big.total, 12.0 * small.total, ROUNDING * std::fabs(12.0 * small.total));
}

// Evaluators that share one parsed parameter set, one per thread, give the
// results of an evaluator that read the file itself.
TEST(ReaxPotOperationTest, SharedParametersAcrossThreads)
{
    ReaxPot own(ZERO, (real) 0.5, CHO.c_str());
    const std::shared_ptr<const ReaxParam> shared = std::make_shared<const ReaxParam>(0.0, CHO.c_str());

    const int numConfigs = 8;
    std::vector<Config> configs;
    std::vector<real> expected;
    for (int k = 0; k < numConfigs; ++k)
    {
        configs.push_back(mixedCell(20 + k));
        expected.push_back(evaluate(own, configs.back()).total);
    }

    std::vector<real> totals(numConfigs, ZERO);
#pragma omp parallel num_threads(4)
    {
        ReaxPot pot(shared, (real) 0.5);
#pragma omp for schedule(static)
        for (int k = 0; k < numConfigs; ++k)
        {
            totals[k] = evaluate(pot, configs[k]).total;
        }
    }
    EXPECT_EQ(totals, expected);
    EXPECT_EQ(shared.use_count(), 1);
}

}
