// The pair-potential fit: the gradient of its objective by every entry of
// the L-BFGS vector against central differences, the objective of exact
// parameters, and the sign rules of its retries.
#include "ClassicalFitData.h"
#include "ClassicalTestUtil.h"
#include "DataTestUtil.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{

const double RC = 3.0;

using fitdata::knownCoefs;
using fitdata::trialCoefs;
using fitdata::KNOWN_B;
using fitdata::TRIAL_B;

// A data set of random configurations of nkinds kinds whose reference
// energies and forces are those of the data's potential; the potential
// holds the given coefficients.
class FitSet
{
public:
    FitSet(int nkinds, const std::function<const pairsum::Coefs&(int, int)>& coefs, const std::vector<double>& B)
        : property(classtest::cutoffProperty((real) RC))
    {
        const std::vector<std::string> names = {"Ga", "N", "Al"};
        std::vector<std::string> labels(names.begin(), names.begin() + nkinds);
        std::vector<int> mults(nkinds, 0);
        std::vector<Geometry*> geometries;
        for (const fitdata::Config& c : fitdata::configurations(7, nkinds, 11u + nkinds, 0.8, 2.0, 5.0))
        {
            std::vector<double> forces;
            const double energy = fitdata::modelOf(c, knownCoefs, KNOWN_B, RC, &forces);
            real lattice[9];
            for (int k = 0; k < 9; ++k) lattice[k] = (real) c.lattice[k];
            const int natom = (int) c.kinds.size();
            Geometry* geometry = new Geometry(lattice, natom, true);
            for (int i = 0; i < natom; ++i)
            {
                geometry->setAtom(i, c.kinds[i], 1, (real) c.x[3 * i], (real) c.x[3 * i + 1], (real) c.x[3 * i + 2],
                                  (real) forces[3 * i], (real) forces[3 * i + 1], (real) forces[3 * i + 2], 0.0, 0);
                mults[c.kinds[i]]++;
            }
            geometry->setTotEnergy(energy);
            geometry->haveSetAtoms((real) RC, false);
            geometries.push_back(geometry);
        }
        GeometrySetTestAccess::adopt(set, geometries, labels, mults);

        pot.reset(new ClassicalPot(&set, &property));
        for (int a = 0; a < nkinds; ++a)
        {
            for (int b = a; b < nkinds; ++b) ClassicalPotTestAccess::setPair(*pot, a, b, coefs(a, b));
            ClassicalPotTestAccess::setB(*pot, a, B[a]);
        }
    }

    GeometrySet set;
    Property property;
    std::unique_ptr<ClassicalPot> pot;
};

}

// Every entry of the gradient that L-BFGS receives (by sqrt(A1), A2, A3,
// A4 and B) against central differences of the objective, with each term
// of the loss on its own and together, the square-root loss, and the
// penalty on and off.
TEST(ClassicalFitObjective, GradientAgainstCentralDifferences)
{
    const struct
    {
        const char* name;
        int nkinds;
        double coefEnergy, coefForce;
        int sqrtLoss;
        double lower;
        bool penalty;  // whether the trial pair energies fall below lower
    } cases[] = {
        {"energy only, one kind", 1, 1.0, 0.0, 0, -50.0, false},
        {"forces only, three kinds", 3, 0.0, 1.0, 0, -50.0, false},
        {"both, three kinds", 3, 1.0, 0.5, 0, -50.0, false},
        {"square-root loss, three kinds", 3, 1.0, 0.5, 1, -50.0, false},
        {"square-root loss, energy only, one kind", 1, 2.0, 0.0, 1, -50.0, false},
        {"penalty, one kind", 1, 1.0, 1.0, 0, -0.02, true},
        {"penalty and square-root loss, three kinds", 3, 1.0, 1.0, 1, -0.05, true},
    };

#ifdef KIRUN_DOUBLE
    const double step = 1.0e-6, tol = 1.0e-7;
#else
    const double step = 2.0e-3, tol = 2.0e-2;
#endif

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FitSet fit(c.nkinds, trialCoefs, TRIAL_B);
        PropertyTestAccess::setFitSettings(&fit.property, (real) c.coefEnergy, (real) c.coefForce, c.sqrtLoss,
                                           (real) c.lower, 32);
        ClassicalPot& pot = *fit.pot;
        pot.arrangeGeometries();

        const std::vector<double> x = ClassicalPotTestAccess::vector(pot);
        ASSERT_EQ(x.size(), (size_t) (2 * c.nkinds * (c.nkinds + 1) + c.nkinds));
        std::vector<double> grad, scratch;
        const double value = ClassicalPotTestAccess::objective(pot, x, &grad);

        EXPECT_NEAR(value, (double) pot.getLossFunc() + (double) pot.getPenalty(), 1e-12 * value);
        EXPECT_EQ(pot.getPenalty() > ZERO, c.penalty) << pot.getPenalty();
        EXPECT_GT(pot.getRmseEnergy(), (real) 1e-3);
        EXPECT_GT(pot.getRmseForce(), (real) 1e-3);

        // a term that is switched off adds nothing, its error is still there
        const double e = c.sqrtLoss ? pot.getRmseEnergy() : pot.getRmseEnergy() * pot.getRmseEnergy();
        const double f = c.sqrtLoss ? pot.getRmseForce() : pot.getRmseForce() * pot.getRmseForce();
        EXPECT_NEAR(pot.getLossFunc(), c.coefEnergy * e + c.coefForce * f, 1e-5 * pot.getLossFunc());
        if (c.coefEnergy == 0.0)
        {
            for (real g : ClassicalPotTestAccess::gradB(pot)) EXPECT_EQ(g, ZERO);
        }

        double largest = 0.0;
        for (double g : grad) largest = std::max(largest, std::fabs(g));
        ASSERT_GT(largest, 0.0);

        for (size_t i = 0; i < x.size(); ++i)
        {
            const double h = step * std::max(1.0, std::fabs(x[i]));
            std::vector<double> xp = x, xm = x;
            xp[i] += h;
            xm[i] -= h;
            const double numeric = (ClassicalPotTestAccess::objective(pot, xp, &scratch)
                                    - ClassicalPotTestAccess::objective(pot, xm, &scratch)) / (2.0 * h);
            EXPECT_NEAR(grad[i], numeric, tol * (std::fabs(numeric) + 1e-3 * largest)) << "entry " << i;
        }
    }
}

// At the data's own parameters the loss and both errors vanish and the
// targets are met; with the square-root loss the vanishing errors pass no
// gradient at all.
TEST(ClassicalFitObjective, ExactParametersGiveZeroLoss)
{
    for (int sqrtLoss : {0, 1})
    {
        FitSet fit(3, knownCoefs, KNOWN_B);
        PropertyTestAccess::setFitSettings(&fit.property, ONE, ONE, sqrtLoss, (real) -50, 32);
        ClassicalPot& pot = *fit.pot;
        pot.arrangeGeometries();

        std::vector<double> grad;
        const double value = ClassicalPotTestAccess::objective(pot, ClassicalPotTestAccess::vector(pot), &grad);
#ifdef KIRUN_DOUBLE
        const double tol = 1e-12;
#else
        const double tol = 1e-4;  // float rounding leaves errors above the floor
#endif
        EXPECT_LT(pot.getRmseEnergy(), tol);
        EXPECT_LT(pot.getRmseForce(), tol);
        EXPECT_EQ(pot.getPenalty(), ZERO);
        EXPECT_LT(value, sqrtLoss ? 2 * tol : tol * tol);
        EXPECT_EQ(ClassicalPotTestAccess::terminalMode(pot), CLASSICAL_CONVERGED);

        // the verdict is the last evaluation's: a point that misses the
        // targets after one that met them is not converged
        std::vector<double> x = ClassicalPotTestAccess::vector(pot), scratch;
        x[1] += 0.1;
        ClassicalPotTestAccess::objective(pot, x, &scratch);
        EXPECT_EQ(ClassicalPotTestAccess::terminalMode(pot), CLASSICAL_NOT_CONVERGED);
#ifdef KIRUN_DOUBLE
        if (sqrtLoss != 0)
        {
            for (double g : grad) EXPECT_EQ(g, 0.0);
        }
#endif
    }
}

// The sign patterns that a converged try accepts, the pairs without a core,
// and the repair of an unaccepted pair, which leaves it accepted.
TEST(ClassicalFitRetries, SignClassificationAndRepair)
{
    const struct
    {
        std::array<real, 4> before;
        bool accepted, noCore;
        std::array<real, 4> repaired;  // for unaccepted pairs
    } cases[] = {
        {{1, 1, 5, 2}, true, false, {}},
        {{1, 0, -5, 2}, true, false, {}},
        {{1, -1, -1, 2}, true, false, {}},
        {{1, -1, 0, 2}, true, false, {}},
        {{0, -1, -1, 2}, true, false, {}},
        {{0, 0, 0, -1}, true, true, {}},
        {{(real) 2e-6, 0, 0, -1}, true, false, {}},
        {{-1, -1, -1, -1}, true, false, {}},
        {{1, -1, 1, 2}, false, false, {1, 0, 1, 2}},                      // A4 > 0
        {{(real) 1e-3, -1, 1, 2}, false, false, {(real) 0.01, 0, 1, 2}},  // A4 > 0, A1 raised
        {{1, -1, 1, -2}, false, false, {1, 0, 1, -2}},                    // A3 > 0
        {{0, -1, 1, -2}, false, false, {(real) 0.01, 0, 1, -2}},          // A3 > 0, A1 raised
        {{-1, 1, -1, -2}, false, false, {(real) 0.01, 1, -1, -2}},        // A2 > 0
        {{-1, 1, 1, 0}, false, false, {(real) 0.01, 1, 1, 0}},            // A3 > 0 comes first
        {{(real) 1e-7, (real) -1e-7, (real) 5e-7, 1}, false, true, {(real) 0.01, 0, (real) 5e-7, 1}},
    };
    for (const auto& c : cases)
    {
        const std::array<real, 4>& a = c.before;
        SCOPED_TRACE(testing::Message() << a[0] << " " << a[1] << " " << a[2] << " " << a[3]);
        EXPECT_EQ(ClassicalPot::isAcceptedPair(a[0], a[1], a[2]), c.accepted);
        EXPECT_EQ(ClassicalPot::hasNoCore(a[0], a[1], a[2]), c.noCore);
        if (!c.accepted)
        {
            std::array<real, 4> r = a;
            ClassicalPot::repairPair(&r[0], &r[1], &r[2], &r[3]);
            EXPECT_EQ(r, c.repaired);
            EXPECT_TRUE(ClassicalPot::isAcceptedPair(r[0], r[1], r[2]));
        }
    }

    // the rule for a pair that no pattern of signs misses
    std::array<real, 4> r = {-1, -1, -1, -1};
    ClassicalPot::repairPair(&r[0], &r[1], &r[2], &r[3]);
    EXPECT_EQ(r, (std::array<real, 4>{(real) 0.01, -1, -1, -1}));
}

// Settings that liblbfgs refuses stop the fit with its reason, before any
// file is written, instead of ending converged at the start values.
TEST(ClassicalFitRetries, RefusedSettingsStopTheFit)
{
    testutil::ScopedTempDir tmp;
    const datatest::ChildResult r = datatest::runChild("class-fit", datatest::dataPath("gan-small.train"), "lineSteps=0");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(datatest::lastLine(r.out), "[STOP] L-BFGS cannot start: invalid max_linesearch (status -1007).") << r.out;
    EXPECT_EQ(r.out.find("Converged"), std::string::npos) << r.out;
    EXPECT_FALSE(testutil::fileExists("kirun.class"));
}
