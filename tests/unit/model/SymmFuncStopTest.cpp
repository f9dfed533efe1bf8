// Every check of the descriptor calculators, the factory and the histograms
// stops with its message; each case runs in a process of its own.
#include "DataTestUtil.h"
#include "SymmFuncDistribution.h"
#include "SymmFuncFactory.h"
#include "SymmFuncTestUtil.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

using namespace sftest;

namespace
{

// One expected stop. The name selects the case in the child process and labels failures; it goes
// into a shell command unquoted, so it must have no spaces or shell characters. The message is the
// text after the "[STOP] " prefix, without the final newline.
struct StopCase
{
    std::string name;
    std::string message;
    std::function<void()> run;
};

// A calculator without descriptors.
class NoBasis : public SymmFunc
{
public:
    // Nothing here sets the number of descriptors, which is what dist-basis relies on. The other
    // dist cases built on this class expect a message about a different argument, so those checks
    // have to come before the one on the basis.
    NoBasis() : SymmFunc(1, false, false) {}
    void calculate(const Geometry*, int, real*, real*) override {}
};

// Three entries match the three radial and three angular functions that the Behler setter cases
// ask for. The values are irrelevant there, because only the null pointer beside them matters.
const real ETA[3] = {1, 1, 1};

// Two atoms of different elements, 2 apart along x. That is inside the cutoff of 4.5, while the
// nearest periodic copies are 28 or more away, so each atom sees just the other one. Valid atom
// indices are therefore 0 and 1.
std::unique_ptr<Geometry> pairGeometry()
{
    const double cell[9] = {30, 0, 0, 0, 30, 0, 0, 0, 30};
    return makeGeometry(cell, {{0, 5, 5, 5}, {1, 7, 5, 5}}, 4.5);
}

// The histograms of a calculator of 15 values over the elements Si and C,
// with bins of width 1 from -500.
void readCase(const std::string& text, const std::vector<std::string>& labels = {"Si", "C"})
{
    // The relative name is resolved in the temporary directory that the parent changes into before
    // it starts the child.
    testutil::writeFile("kirun.gdist", text);
    GeometrySet set;
    GeometrySetTestAccess::adopt(set, {pairGeometry().release()}, labels, std::vector<int>(labels.size(), 1));
    // The 15 values fit 2 elements times 3 radial functions plus 3 unordered element pairs times 3
    // angular ones: 6 + 9. File headers in the cases must say 2 and 15 to get past the first
    // checks.
    SymmFuncChebyshev sf(2, false, false, 3, 3, (real) 4.5, (real) 4.0);
    real ave[2] = {0, 0}, dev[2] = {(real) 499.5, (real) 499.5};
    SymmFuncDistribution dist(2, ave, dev, &sf);
    dist.readDistribution("kirun.gdist", &set);
}

// Each line holds the counts of one bin for all nb descriptors. Two elements with two bins each
// need 2 * 2 = 4 lines, hence countLines(4, 15) for a complete file.
std::string countLines(int bins, int nb)
{
    std::string text;
    for (int d = 0; d < bins; ++d)
    {
        for (int k = 0; k < nb; ++k) text += " 1";
        text += "\n";
    }
    return text;
}

// Called in the parent and again in every child, so the list must come out the same each time: a
// name that the parent sends has to exist in the child's list. Building the list runs none of the
// bodies.
std::vector<StopCase> stopCases()
{
    // Each body gets valid arguments except for the one under test, so that no other check stops
    // first. Limits are probed at the edge where possible: mb-outer passes an outer radius equal
    // to the inner one, 6 and 6, which must already be refused.
    std::vector<StopCase> cases = {
        {"base-elems", "number of elements is not positive.",
         [] { SymmFuncChebyshev s(0, false, false, 1, 1, 1, 1); }},
        {"mb-weight", "many-body does not support elemWeight.", [] { SymmFuncManyBody s(1, true, 10, 2, 0, 6); }},
        {"mb-2body", "size of 2-body is not positive.", [] { SymmFuncManyBody s(1, false, 0, 2, 0, 6); }},
        {"mb-3body", "size of 3-body is negative.", [] { SymmFuncManyBody s(1, false, 10, -1, 0, 6); }},
        {"mb-inner", "inner radius is negative.", [] { SymmFuncManyBody s(1, false, 10, 2, -1, 6); }},
        {"mb-outer", "outer radius is too small.", [] { SymmFuncManyBody s(1, false, 10, 2, 6, 6); }},
        {"behler-eta1", "radiusEta is null.",
         [] { SymmFuncBehler s(1, false, false, 3, 3, 6, 6); s.setRadiusData(nullptr, ETA); }},
        {"behler-rs1", "radiusShift is null.",
         [] { SymmFuncBehler s(1, false, false, 3, 3, 6, 6); s.setRadiusData(ETA, nullptr); }},
        {"behler-eta2", "angleEta is null.",
         [] { SymmFuncBehler s(1, false, false, 3, 3, 6, 6); s.setAngleData(true, nullptr, ETA, ETA); }},
        {"behler-zeta", "angleZeta is null.",
         [] { SymmFuncBehler s(1, false, false, 3, 3, 6, 6); s.setAngleData(true, ETA, nullptr, ETA); }},
        {"behler-rs2", "angleShift is null.",
         [] { SymmFuncBehler s(1, false, false, 3, 3, 6, 6); s.setAngleData(false, ETA, ETA, nullptr); }},
        {"factory-elems", "#elements is not positive.",
         [] { Property p; SymmFuncFactory f; f.get(0, &p); }},
        {"factory-null", "property is null.", [] { SymmFuncFactory f; f.get(1, nullptr); }},
        {"dist-elems", "#elements is not positive.",
         [] { NoBasis s; real a[1] = {0}; SymmFuncDistribution d(0, a, a, &s); }},
        {"dist-ave", "symmAve is null.",
         [] { NoBasis s; real a[1] = {0}; SymmFuncDistribution d(1, nullptr, a, &s); }},
        {"dist-dev", "symmDev is null.",
         [] { NoBasis s; real a[1] = {0}; SymmFuncDistribution d(1, a, nullptr, &s); }},
        {"dist-func", "symmFunc is null.", [] { real a[1] = {0}; SymmFuncDistribution d(1, a, a, nullptr); }},
        {"dist-basis", "#basis is not positive.",
         [] { NoBasis s; real a[1] = {0}; SymmFuncDistribution d(1, a, a, &s); }},
    };

    // the two kinds with radial and angular blocks share their constructor checks
    for (int kind = 0; kind < 2; ++kind)
    {
        // Captures kind by value because the closure outlives this loop iteration. The constructor
        // is expected to stop, so the delete matters only if a check fails to fire.
        auto make = [kind](int sizeRad, int sizeAng, real rcutRad, real rcutAng) {
            if (kind == 0)
                delete new SymmFuncChebyshev(1, false, false, sizeRad, sizeAng, rcutRad, rcutAng);
            else
                delete new SymmFuncBehler(1, false, false, sizeRad, sizeAng, rcutRad, rcutAng);
        };
        const std::string prefix = kind == 0 ? "cheb-" : "behler-";
        // The closure make is copied into each case. A radial size of 0 is refused, whereas the
        // angular case below needs -1, as its message rejects negative sizes only.
        cases.push_back({prefix + "rad", "size of radius basis is not positive.", [make] { make(0, 1, 6, 6); }});
        cases.push_back({prefix + "ang", "size of angle basis is negative.", [make] { make(5, -1, 6, 6); }});
        cases.push_back({prefix + "rcut", "cutoff for radius is not positive.", [make] { make(5, 1, 0, 6); }});
        cases.push_back({prefix + "acut", "cutoff for angle is not positive.", [make] { make(5, 1, 6, 0); }});
    }

    // the checks of calculate, for every kind
    for (const KindCase& kind : allKindCases())
    {
        // A copy of the maker lets the closures below be run after the loop and its reference kind
        // are gone.
        auto make = kind.make;
        cases.push_back({"calc-geometry-" + kind.name, "geometry is null.", [make] {
            std::unique_ptr<SymmFunc> s(make(2));
            // The buffer has its proper size, which leaves the null geometry as the only wrong
            // argument.
            std::vector<real> data(s->getNumBasis());
            s->calculate(nullptr, 0, data.data(), nullptr);
        }});
        // The two values just outside the valid range 0 to 1 of the two-atom geometry.
        for (int index : {-1, 2})
        {
            cases.push_back({"calc-index" + std::to_string(index) + "-" + kind.name, "index of atom is out of range.",
                             [make, index] {
                std::unique_ptr<SymmFunc> s(make(2));
                std::vector<real> data(s->getNumBasis());
                // The temporary geometry lives until the end of the full expression, so the raw
                // pointer stays valid throughout calculate.
                s->calculate(pairGeometry().get(), index, data.data(), nullptr);
            }});
        }
        cases.push_back({"calc-data-" + kind.name, "symmData is null.", [make] {
            std::unique_ptr<SymmFunc> s(make(2));
            s->calculate(pairGeometry().get(), 0, nullptr, nullptr);
        }});
    }

    // the histograms
    auto withDist = [](std::function<void(SymmFuncDistribution&, SymmFunc&)> body) {
        // The calculator and the histograms are created when the case runs, not when the list is
        // built. The histograms receive a pointer to sf, so sf is declared first and destroyed
        // last.
        return [body] {
            SymmFuncChebyshev sf(2, false, false, 3, 3, (real) 4.5, (real) 4.0);
            real ave[2] = {0, 0}, dev[2] = {(real) 499.5, (real) 499.5};
            SymmFuncDistribution dist(2, ave, dev, &sf);
            body(dist, sf);
        };
    };
    // First line: elements, descriptors, bins. Then comes one line for each element with its
    // label, bin width and start. The counts follow these lines.
    const std::string head = "2 15 2\nSi 1.0 -500.0\nC 1.0 -500.0\n";
    // The read cases break the file ever further in: dimensions, element lines, agreement with the
    // object, counts. A first line of two numbers is reported like a wrong element count. In
    // dist-read-unknown the message names C, the element the file lacks, not the extra N. The two
    // "diff" cases are off by 0.0011, just past the tolerance of 0.001, and dist-read-counts ends
    // after 2 of the 15 counts of its fourth line.
    const std::vector<StopCase> histogram = {
        {"dist-maxdist", "maxDist is not positive.", withDist([](SymmFuncDistribution& d, SymmFunc&) {
            std::unique_ptr<Geometry> g = pairGeometry();
            d.isUnknownSymmFunc(g.get(), nullptr, 0);
        })},
        {"dist-calc-null", "geometrySet is null.", withDist([](SymmFuncDistribution& d, SymmFunc&) {
            d.calcDistribution(nullptr, 0, nullptr, nullptr);
        })},
        {"dist-calc-empty", "total number of geometries is not positive.",
         withDist([](SymmFuncDistribution& d, SymmFunc&) {
            GeometrySet set;
            d.calcDistribution(&set, 0, nullptr, nullptr);
        })},
        {"dist-write-null", "geometrySet is null.", withDist([](SymmFuncDistribution& d, SymmFunc&) {
            d.writeDistribution("kirun.gdist", nullptr);
        })},
        {"dist-write-open", "cannot open file: nodir/kirun.gdist", withDist([](SymmFuncDistribution& d, SymmFunc&) {
            // The set is valid; opening fails because the fresh temporary directory has no
            // subdirectory nodir.
            GeometrySet set;
            GeometrySetTestAccess::adopt(set, {pairGeometry().release()}, {"Si", "C"}, {1, 1});
            d.writeDistribution("nodir/kirun.gdist", &set);
        })},
        {"dist-write-elems", "index of element is out of range.", withDist([](SymmFuncDistribution& d, SymmFunc&) {
            GeometrySet set;
            // The histograms cover two elements but the set has one label, so element 1 has no
            // name to write.
            GeometrySetTestAccess::adopt(set, {pairGeometry().release()}, {"Si"}, {2});
            d.writeDistribution("kirun.gdist", &set);
        })},
        {"dist-read-null", "geometrySet is null.", withDist([](SymmFuncDistribution& d, SymmFunc&) {
            d.readDistribution("kirun.gdist", nullptr);
        })},
        {"dist-read-open", "cannot open file: missing.gdist", withDist([](SymmFuncDistribution& d, SymmFunc&) {
            GeometrySet set;
            d.readDistribution("missing.gdist", &set);
        })},
        {"dist-read-empty", "cannot read dimensions of symm-func-distributions.", [] { readCase(""); }},
        {"dist-read-dims", "incorrect #elements: kirun.gdist", [] { readCase("2 15\n"); }},
        {"dist-read-elems", "incorrect #elements: kirun.gdist", [] { readCase("0 15 2\n"); }},
        {"dist-read-basis", "incorrect #basis: kirun.gdist", [] { readCase("2 14 2\n"); }},
        {"dist-read-bins", "incorrect size of distributions: kirun.gdist", [] { readCase("2 15 0\n"); }},
        {"dist-read-lines", "cannot read element's data of symm-func-distributions.",
         [] { readCase("2 15 2\nSi 1.0 -500.0\n"); }},
        {"dist-read-element", "cannot read an element: kirun.gdist", [] { readCase("2 15 2\nSi 1.0\n"); }},
        {"dist-read-long", "too long name of element: kirun.gdist",
         [] { readCase("2 15 2\n" + std::string(40, 'X') + " 1.0 -500.0\n"); }},
        {"dist-read-step", "step of distribution is not positive: kirun.gdist",
         [] { readCase("2 15 2\nSi 0.0 -500.0\n"); }},
        {"dist-read-unknown", "there is unknown element: C: kirun.gdist",
         [head] { readCase("2 15 2\nSi 1.0 -500.0\nN 1.0 -500.0\n" + countLines(4, 15)); }},
        {"dist-read-step-diff", "step of distribution is not consistent: kirun.gdist",
         [] { readCase("2 15 2\nSi 1.0 -500.0\nC 1.0011 -500.0\n" + countLines(4, 15)); }},
        {"dist-read-init-diff", "initial value of distribution is not consistent: kirun.gdist",
         [] { readCase("2 15 2\nSi 1.0 -500.0011\nC 1.0 -500.0\n" + countLines(4, 15)); }},
        {"dist-read-counts", "cannot scan distribution: kirun.gdist",
         [head] { readCase(head + countLines(3, 15) + " 1 1\n"); }},
    };
    cases.insert(cases.end(), histogram.begin(), histogram.end());
    return cases;
}

// Initialised before main, so a child started with the variable set runs its case instead of the
// tests. In a normal run it must come out as 0.
const int stopCaseRun = testutil::runStopCaseIfAsked("KIRUN_SF_STOP_CASE", stopCases());

}

TEST(SymmFuncStops, EveryCheckStopsWithItsMessage)
{
    // Anything but 0 would mean that this process was itself asked to run a case.
    ASSERT_EQ(stopCaseRun, 0);
    const std::string self = testutil::selfPath();
    ASSERT_FALSE(self.empty());

    testutil::ScopedTempDir dir;
    for (const StopCase& c : stopCases())
    {
        // The assignment stands before the command and so reaches that child alone. For mb-weight
        // the shell gets: cd DIR && KIRUN_SF_STOP_CASE=mb-weight SELF, with both paths quoted.
        testutil::RunResult r = testutil::run("cd " + testutil::quote(dir.path()) + " && KIRUN_SF_STOP_CASE=" + c.name +
                                              " " + testutil::quote(self));
        // Status 1 tells a deliberate stop from a normal return and from death by a signal.
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
        // The whole standard output is compared, so any extra line before or after the message
        // also fails the case.
        EXPECT_EQ(r.out, "[STOP] " + c.message + "\n") << c.name;
    }

    // steps and starts within 0.001 of the object's are accepted
    const std::string ok = "2 15 2\nSi 1.0009 -500.0009\nC 0.9991 -499.9991\n" + countLines(4, 15);
    // The widths differ from 1 and the starts from -500 by 0.0009, once upwards and once
    // downwards, to cover both signs of the comparison.
    testutil::writeFile(dir.path() + "/ok.gdist", ok);
    GeometrySet set;
    GeometrySetTestAccess::adopt(set, {pairGeometry().release()}, {"Si", "C"}, {1, 1});
    SymmFuncChebyshev sf(2, false, false, 3, 3, (real) 4.5, (real) 4.0);
    real ave[2] = {0, 0}, dev[2] = {(real) 499.5, (real) 499.5};
    SymmFuncDistribution dist(2, ave, dev, &sf);
    // This read runs in the test process itself: a stop here would end the whole program, not just
    // fail an expectation.
    dist.readDistribution((dir.path() + "/ok.gdist").c_str(), &set);
    EXPECT_EQ(dist.getNumDists(), 2);
    // Row 1, column 14 of element 1 is the last count in the file, so the reader got through all
    // four lines.
    EXPECT_EQ(dist.getDistData(1)[15 + 14], 1);
}
