// The objective of the pair-potential fit over the ranks: loss, errors,
// penalty and gradient against an independent sum over every pair and image
// of every configuration, at one and four threads. Since the sum does not
// depend on how the configurations are dealt, the objective is the same at
// every rank count.
#include "ClassicalTestUtil.h"
#include "DataTestUtil.h"
#include "ClassicalFitData.h"
#include "MyMPI.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <memory>

namespace
{

// The same cut-off goes into the written data, the property and the direct sum; the three must
// agree for the comparison to mean anything.
const double RC = 3.0;
const int NUM_CONFIGS = 40;
const std::vector<std::string> LABELS = {"Ga", "N", "Al"};

using fitdata::trialCoefs;
using fitdata::TRIAL_B;

// The weights of the two losses, and the pair energy below which the penalty acts. They are given
// both to the fit and to the direct sum.
const double COEF_ENERGY = 1.0, COEF_FORCE = 0.5, LOWER = -0.05;

// The objective summed directly: per configuration of this rank its
// squared errors and their gradient by every coefficient (energies and
// forces of unit coefficients), summed over the ranks.
struct Oracle
{
    // The losses are kept without their weights, so that the test can take the RMSE from them as
    // well.
    double lossEnergy = 0.0, lossForce = 0.0, penalty = 0.0;
    // Coefficient m of pair k is at m * npair + k. It holds the gradient of the weighted losses
    // plus that of the penalty.
    std::vector<double> gradA;  // 4 per pair, coefficient-major
    std::vector<double> gradB;
    int numGeoms = 0, numAtoms = 0;
};

// Collective: it reduces over the ranks twice, so every rank must call it, even one with no
// configurations. The result is the same on each rank.
Oracle oracle(const GeometrySet& set)
{
    const int nelem = set.getNumElements();
    const int npair = nelem * (nelem + 1) / 2;
    Oracle o;
    // The global counts are needed before the main loop, since the scale of each configuration's
    // error depends on them.
    int counts[2] = {set.getNumGeometries(), 0};
    for (int g = 0; g < set.getNumGeometries(); ++g) counts[1] += set.getGeometry(g)->getNumAtoms();
    MPI_Allreduce(MPI_IN_PLACE, counts, 2, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    o.numGeoms = counts[0];
    o.numAtoms = counts[1];

    // One buffer, so that a single reduction serves all: two losses, 4 * npair pair gradients,
    // then one gradient per element. Three elements have 6 pairs, which makes 2 + 24 + 3 = 29
    // numbers.
    std::vector<double> sums(2 + 4 * npair + nelem, 0.0);
    for (int g = 0; g < set.getNumGeometries(); ++g)
    {
        const Geometry* geometry = set.getGeometry(g);
        const int natom = geometry->getNumAtoms();
        double lattice[9];
        for (int k = 0; k < 9; ++k) lattice[k] = geometry->getLattice()[k];
        std::vector<double> x;
        std::vector<int> kinds;
        for (int i = 0; i < natom; ++i)
        {
            kinds.push_back(geometry->getElement(i));
            for (int k = 0; k < 3; ++k) x.push_back(geometry->getCoord(i)[k]);
        }

        std::vector<double> forces;
        double energy = pairsum::bruteForce(lattice, x, kinds, trialCoefs, RC, nullptr, &forces);
        std::vector<int> count(nelem, 0);
        for (int kind : kinds)
        {
            // Each atom adds a constant of its element to the energy. The counts kept here are the
            // derivatives of the energy by these constants.
            energy += TRIAL_B[kind];
            count[kind]++;
        }

        // The energy error is taken per atom, squared and averaged over all configurations. For 5
        // atoms and 40 configurations the scale is 1 / (25 * 40) = 0.001.
        const double escale = 1.0 / ((double) natom * natom) / o.numGeoms;
        const double fscale = 1.0 / (3.0 * o.numAtoms);
        const double delta = energy - (double) geometry->getTotEnergy();
        sums[0] += escale * delta * delta;
        std::vector<double> residual(3 * natom);
        for (int i = 0; i < natom; ++i)
        {
            for (int k = 0; k < 3; ++k)
            {
                const double diff = forces[3 * i + k] - (double) geometry->getForce(i)[k];
                sums[1] += fscale * diff * diff;
                // The derivative of the force loss by this force component, still without
                // COEF_FORCE, which is applied in the sum below.
                residual[3 * i + k] = 2.0 * fscale * diff;
            }
        }

        for (int k = 0; k < npair; ++k)
        {
            for (int m = 0; m < 4; ++m)
            {
                // Energy and forces are linear in the coefficients. Their derivative by one of
                // them is therefore the same sum with that coefficient at 1 and all others at 0.
                pairsum::Coefs unit = {0, 0, 0, 0};
                unit[m] = 1.0;
                auto only = [&](int a, int b) -> const pairsum::Coefs& {
                    // The lambda returns a reference, so the zero set must outlive the call; a
                    // plain local would leave it dangling.
                    static const pairsum::Coefs zero = {0, 0, 0, 0};
                    return ClassicalPot::pairIndex(a, b) == k ? unit : zero;
                };
                std::vector<double> dF;
                const double dE = pairsum::bruteForce(lattice, x, kinds, only, RC, nullptr, &dF);
                double sum = COEF_ENERGY * 2.0 * escale * delta * dE;
                for (int row = 0; row < 3 * natom; ++row) sum += COEF_FORCE * residual[row] * dF[row];
                sums[2 + m * npair + k] += sum;
            }
        }
        for (int e = 0; e < nelem; ++e)
        {
            // The constants do not act on the forces, so only the energy error contributes.
            sums[2 + 4 * npair + e] += COEF_ENERGY * 2.0 * escale * delta * count[e];
        }
    }
    MPI_Allreduce(MPI_IN_PLACE, sums.data(), (int) sums.size(), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    o.lossEnergy = sums[0];
    o.lossForce = sums[1];
    o.gradA.assign(sums.begin() + 2, sums.begin() + 2 + 4 * npair);
    o.gradB.assign(sums.begin() + 2 + 4 * npair, sums.end());

    // the penalty on the grid of 1000 distances
    for (int i = 1; i <= 1000; ++i)
    {
        // The penalty depends on the coefficients alone, and every rank computes it in full. Added
        // before the reduction above, it would be counted once per rank. The grid runs from 0.01
        // to 10, but only points below the cut-off count, up to 2.99; the divisor stays 1000.
        const double r = 0.01 * i;
        for (int a = 0; a < nelem; ++a)
        {
            for (int b = a; b < nelem; ++b)
            {
                const double d = pairsum::pairEnergy(trialCoefs(a, b), r, RC) - LOWER;
                if (r < RC && d < 0.0)
                {
                    o.penalty += d * d / 1000.0;
                    const int k = ClassicalPot::pairIndex(a, b);
                    for (int m = 0; m < 4; ++m)
                    {
                        const double N = pairsum::POWERS[m];
                        // The power r^-N shifted so that both its value and its slope vanish at
                        // the cut-off. It is the derivative of the pair energy by coefficient m.
                        const double phi = std::pow(r, -N) - std::pow(RC, -N) + N * std::pow(RC, -N - 1.0) * (r - RC);
                        o.gradA[m * npair + k] += 2.0 * d * phi / 1000.0;
                    }
                }
            }
        }
    }
    return o;
}

}

#ifdef KIRUN_DOUBLE
// Relative tolerances. The fit returns its results as real, so the bound depends on the precision
// chosen for the build.
const double REL = 1.0e-12;
#else
const double REL = 1.0e-4;
#endif

TEST(ClassicalFitMPI, ObjectiveIsTheDirectSumAtAnyRanksAndThreads)
{
    // rank 0 writes the data where every rank finds it
    int id = (int) getpid();
    // Each rank has its own process id; sharing that of rank 0 gives all of them one file name.
    MPI_Bcast(&id, 1, MPI_INT, 0, MPI_COMM_WORLD);
    const std::string file = "/tmp/kirun-classical-fit-" + std::to_string(id) + ".train";
    if (mympi_is_root())
    {
        // The data come from knownCoefs while the fit below is set to trialCoefs, so the errors
        // and gradients are not trivially zero.
        testutil::writeFile(file, fitdata::dataFile(fitdata::configurations(NUM_CONFIGS, 3, 5u, 1.0, 2.0, 7.0),
                                                    LABELS, fitdata::knownCoefs, fitdata::KNOWN_B, RC));
    }
    // No rank goes on to read before the file is written. The barrier after reading likewise keeps
    // rank 0 from removing it too early.
    MPI_Barrier(MPI_COMM_WORLD);

    Property property = classtest::cutoffProperty((real) RC);
    PropertyTestAccess::setFitSettings(&property, (real) COEF_ENERGY, (real) COEF_FORCE, 0, (real) LOWER, 32);
    GeometrySet set;
    set.setAsHDNNP(true);
    set.setMaxForce((real) 1000);
    set.readGeometrySet(file.c_str(), false);
    set.haveReadGeometrySet(&property, false, nullptr, 0);
    MPI_Barrier(MPI_COMM_WORLD);
    if (mympi_is_root())
    {
        unlink(file.c_str());
    }

    const int nelem = set.getNumElements();
    // The comparison of gradA below uses 6 pairs as a fixed number, which is right only for three
    // elements.
    ASSERT_EQ(nelem, 3);
    ClassicalPot pot(&set, &property);
    for (int a = 0; a < nelem; ++a)
    {
        for (int b = a; b < nelem; ++b) ClassicalPotTestAccess::setPair(pot, a, b, trialCoefs(a, b));
        ClassicalPotTestAccess::setB(pot, a, TRIAL_B[a]);
    }
    pot.arrangeGeometries();

    const Oracle o = oracle(set);
    // Shows that no configuration was dropped on the way in; otherwise a loss could agree over
    // fewer data than intended.
    EXPECT_EQ(o.numGeoms, NUM_CONFIGS);
    // Without a penalty its branch would go untested, and its relative tolerance below would be
    // zero.
    ASSERT_GT(o.penalty, 0.0);

    // Single components can be small through cancellation, so each is measured against the largest
    // one and not against itself.
    double largest = 0.0;
    for (double g : o.gradA) largest = std::max(largest, std::fabs(g));
    for (double g : o.gradB) largest = std::max(largest, std::fabs(g));

    const int saved = omp_get_max_threads();
    // The second pass repeats both calls on the same object, so it also shows that their results
    // do not pile up from one evaluation to the next.
    for (int threads : {1, 4})
    {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        // Both calls come before any comparison, because the gradient in the direct sum includes
        // the penalty's part.
        pot.deriveParametersForLossFunc();
        pot.deriveParametersForPenalty();

        const double loss = COEF_ENERGY * o.lossEnergy + COEF_FORCE * o.lossForce;
        EXPECT_NEAR(pot.getLossFunc(), loss, REL * loss);
        EXPECT_NEAR(pot.getRmseEnergy(), std::sqrt(o.lossEnergy), REL * std::sqrt(o.lossEnergy));
        EXPECT_NEAR(pot.getRmseForce(), std::sqrt(o.lossForce), REL * std::sqrt(o.lossForce));
        EXPECT_NEAR(pot.getPenalty(), o.penalty, REL * o.penalty);

        for (int a = 0; a < nelem; ++a)
        {
            for (int b = a; b < nelem; ++b)
            {
                const int k = ClassicalPot::pairIndex(a, b);
                const std::array<real, 4> grad = ClassicalPotTestAccess::gradA(pot, a, b);
                for (int m = 0; m < 4; ++m)
                {
                    EXPECT_NEAR(grad[m], o.gradA[m * 6 + k], REL * largest) << "pair " << k << " coefficient " << m;
                }
            }
        }
        const std::vector<real> gradB = ClassicalPotTestAccess::gradB(pot);
        for (int e = 0; e < nelem; ++e) EXPECT_NEAR(gradB[e], o.gradB[e], REL * largest) << "element " << e;
    }
    // Puts the thread count back for tests that run later in this process.
    omp_set_num_threads(saved);
}
