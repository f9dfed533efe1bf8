// Tests of the stored-network files and of the potential file for LAMMPS:
// round trips, element maps, the header text, damaged files, the
// concatenation of the exported file and the networks read back from it.

#include <gtest/gtest.h>

#include "ArchTestUtil.h"
#include "ExportPotential.h"
#include "NNIO.h"
#include "NNTestUtil.h"
#include "PotentialFile.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>

using namespace archtest;

namespace
{

// Layer count, nodes per hidden layer and number of models are also spelled out in the expected
// texts below: a stored network line reads "2 5 3 2", that is layers, nodes, activation, models.
// Changing one of these constants means changing those strings and the damaged variants of them,
// such as "3 5 3 2" for a wrong layer count.
const int MODELS = 2;
const int LAYERS = 2;
const int NODES = 5;

// Sum over the geometry's atoms of the atomic energy plus the element's
// mean atomic energy, per geometry of the set.
std::vector<double> totalEnergies(NNArch* arch, const GeometrySet* set)
{
    // The totals stay comparable between models whose element tables differ, because each atom's
    // element mean is added back from the set that the model was built with. A mean that restoring
    // mishandled would therefore show up as a shifted total.
    std::vector<double> totals;
    for (int ig = 0; ig < set->getNumGeometries(); ++ig)
    {
        const Geometry* g = set->getGeometry(ig);
        // Each geometry goes through the model alone, as a batch of one, so the pointer arrays
        // have one entry. The calls depend on each other: the functions are calculated, normalised
        // with the model's averages and deviations, and then fed forward. Wrong restored
        // normalisation thus changes the result just as wrong weights do.
        const Geometry* geoms[1] = {g};
        arch->setGeometries(1, geoms);
        arch->calculateSymmFuncs(false);
        arch->renormalizeSymmFuncs();
        arch->goForwardOnEnergy();
        // The buffer has one entry per atom and belongs to this loop pass; the model writes the
        // energies through the pointer in ep. They are added up as doubles below, even where real
        // is a narrower type.
        std::vector<real> e(g->getNumAtoms());
        real* ep[1] = {e.data()};
        arch->obtainEnergies(ep);
        arch->clearGeometries();
        double sum = 0.0;
        for (int a = 0; a < g->getNumAtoms(); ++a)
        {
            sum += (double) e[a] + set->doubleElementEAve(g->getElement(a));
        }
        totals.push_back(sum);
    }
    return totals;
}

// Ends every line with a line break, the last one too, and turns an empty list into an empty
// string. Splitting a stored file and joining it again therefore gives a file that still ends in a
// line break, which the cases built by concatenation rely on.
std::string joinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
    {
        text += line + "\n";
    }
    return text;
}

// Formats with the REAL_OUT macro rather than a fixed pattern, so that expected texts follow the
// precision that real is built with.
std::string realText(real value)
{
    char buffer[64];
    snprintf(buffer, sizeof(buffer), REAL_OUT, value);
    return buffer;
}

// Members are destroyed in reverse order: the model goes first, then the set and the settings it
// was built from, and the directory last. Keep the directory as the first member too, since the
// constructor body writes its files by relative names.
struct StoredFixture
{
    testutil::ScopedTempDir dir;
    Property property;
    std::unique_ptr<GeometrySet> set;
    std::unique_ptr<NNArch> arch;

    // Standard output is captured while the model is built and stored, and the text is dropped.
    // GoogleTest allows one stdout capture at a time, so a fixture has to be constructed before a
    // test starts a capture of its own.
    explicit StoredFixture(int mode = NNARCH_MODE_ENERGY, bool factory = false)
    {
        setupProperty(&property, MODELS, LAYERS, NODES, ACTIVATION_TANH, 0, 0);
        testutil::writeFile("arch.train", dataText(fixtureGeometries(3)));
        // Holds the same configurations in another order, so that reading it gives an element
        // table that starts with C instead of Si. The round-trip test uses it to check that
        // elements are matched by name and not by position.
        testutil::writeFile("arch2.train", dataText(reordered(fixtureGeometries(3))));
        testing::internal::CaptureStdout();
        set.reset(readSet("arch.train", &property));
        arch.reset(makeArch(mode, set.get(), &property, false, factory));
        // The averages and deviations have to be computed before storing, because they go into the
        // element lines of the header. A new model still has a negative deviation, as the test of
        // the missing file checks.
        arch->statisticsSymmFuncs(set.get());
        arch->store("kirun.data", set.get());
        testing::internal::GetCapturedStdout();
    }
};

TEST(NNIOStore, HeaderTextAndWeightFiles)
{
    StoredFixture fx;
    const std::vector<std::string> header = testutil::splitLines(testutil::readFile("kirun.data"));
    real* ave = NNArchTestAccess::symmAve(fx.arch.get());
    real* dev = NNArchTestAccess::symmDev(fx.arch.get());
    // Line by line: the kinds of descriptor and potential, the descriptor sizes with their
    // cutoffs, the flag for charge networks, the energy network, the number of elements, and per
    // element its name, average, deviation and atomic number. The whole list is compared, so a
    // missing or additional line fails as well.
    const std::vector<std::string> expected = {
        "3 0 1 0",
        "3 2 " + realText(RCUT) + " " + realText(RCUT),
        "0",
        "2 5 3 2",
        "2",
        "Si " + realText(ave[0]) + " " + realText(dev[0]) + " 14",
        "C " + realText(ave[1]) + " " + realText(dev[1]) + " 6",
    };
    EXPECT_EQ(header, expected);

    // weights: per element and model the hidden layers with biases, the
    // output weights, then the output bias plus the mean atomic energy
    const std::vector<std::string> lines = testutil::splitLines(testutil::readFile("kirun.data_e"));
    const int nb = NUM_RADIUS * 2 + NUM_ANGLE * 3;
    // Values are written eight to a line and each block of weights or biases starts a new line, so
    // this is a division rounded up. With 12 inputs and 5 nodes, the 60 weights take (60 + 7) / 8
    // = 8 lines, while 5 biases take one.
    auto blockLines = [](int n) { return (n + 7) / 8; };
    // The terms follow the order in the file: first hidden weights and biases, second hidden
    // weights and biases, output weights, and one line for the single output bias. With 12 inputs
    // that is 8 + 1 + 4 + 1 + 1 + 1 = 16 lines per model, and 64 for two elements with two models
    // each.
    const int perModel = blockLines(nb * NODES) + blockLines(NODES) + blockLines(NODES * NODES) + blockLines(NODES)
                       + blockLines(NODES) + 1;
    // A fatal assertion, because the loop below indexes into these lines and would run past the
    // end of a shorter file.
    ASSERT_EQ((int) lines.size(), 2 * MODELS * perModel);
    for (int e = 0; e < 2; ++e)
    {
        for (int m = 0; m < MODELS; ++m)
        {
            const NNLayer* last = NNArchTestAccess::lastEnergy(fx.arch.get(), e, m);
            char bias[64];
            // The file holds the bias with the mean atomic energy already added, printed as a
            // double with 17 significant digits whatever real is. Restoring has to subtract the
            // mean of its own data set again.
            snprintf(bias, sizeof(bias), "%.16e", (double) last->peekBias()[0] + fx.set->doubleElementEAve(e));
            // Picks the last line of the block of element e and model m. With 16 lines per block,
            // element 1 and model 0 give (1 * 2 + 0 + 1) * 16 - 1 = 47, the zero-based index of
            // the last line of the third block.
            EXPECT_EQ(lines[(e * MODELS + m + 1) * perModel - 1], bias);
        }
    }
    // The compared prefix includes the space after the number. Without it, a stored value with
    // more digits than expected would still match.
    EXPECT_EQ(lines[0].substr(0, realText(NNArchTestAccess::interEnergy(fx.arch.get(), 0, 0, 0)->peekWeight()[0]).size() + 1),
              realText(NNArchTestAccess::interEnergy(fx.arch.get(), 0, 0, 0)->peekWeight()[0]) + " ");
    EXPECT_FALSE(testutil::fileExists("kirun.data_q"));

    // the exported potential of stored files is their plain concatenation
    testing::internal::CaptureStdout();
    // No kirun.class exists in this directory. With the classical flag off the export has to
    // succeed without opening it.
    exportToLAMMPS("kirun.data", "kirun.class", "ffield.kirun", false, false, false, checkReaxFFFile);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testutil::readFile("ffield.kirun"), testutil::readFile("kirun.data") + testutil::readFile("kirun.data_e"));

    // no temporary files remain beside the stored files
    testutil::RunResult ls = testutil::run("ls -a");
    EXPECT_EQ(ls.out.find(".tmp"), std::string::npos) << ls.out;
}

TEST(NNIORestore, RoundTripAndReorderedElements)
{
  // Runs everything once per kind of symmetry function calculator; the failure message at the end
  // names the one in use.
  for (bool factory : {false, true})
  {
    StoredFixture fx(NNARCH_MODE_ENERGY, factory);
    testing::internal::CaptureStdout();
    const std::vector<double> expected = totalEnergies(fx.arch.get(), fx.set.get());

    // a fresh model with other initial weights
    std::unique_ptr<NNArch> other(makeArch(NNARCH_MODE_ENERGY, fx.set.get(), &fx.property, false, factory));
    // No statistics are computed for this model, so its averages and deviations can come only from
    // the header. Equal energies below thus cover the normalisation along with the weights.
    other->restore("kirun.data", fx.set.get());
    const std::vector<double> restored = totalEnergies(other.get(), fx.set.get());

    // the same configurations with the element table in the other order
    std::unique_ptr<GeometrySet> set2(readSet("arch2.train", &fx.property));
    std::unique_ptr<NNArch> swapped(makeArch(NNARCH_MODE_ENERGY, set2.get(), &fx.property, false, factory));
    swapped->restore("kirun.data", set2.get());
    std::vector<double> reorderedTotals = totalEnergies(swapped.get(), set2.get());
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("  * Restore the neural network from the file.\n\n"), std::string::npos);
    // Confirms that the second set really lists C first. With both tables in the same order, the
    // restore into the swapped model would not exercise the mapping of elements.
    ASSERT_STREQ(set2->getElementName(0), "C");

    for (int e = 0; e < 2; ++e)
    {
        for (int m = 0; m < MODELS; ++m)
        {
            for (int l = 0; l < LAYERS; ++l)
            {
                const NNLayer* a = NNArchTestAccess::interEnergy(fx.arch.get(), e, m, l);
                const NNLayer* b = NNArchTestAccess::interEnergy(other.get(), e, m, l);
                const long n = (long) a->getNumInpNodes() * a->getNumOutNodes();
                // Weights and hidden biases are compared exactly, so the number format has to
                // carry enough digits to give back the same real value.
                EXPECT_TRUE(std::equal(a->peekWeight(), a->peekWeight() + n, b->peekWeight()));
                EXPECT_TRUE(std::equal(a->peekBias(), a->peekBias() + a->getNumOutNodes(), b->peekBias()));
            }
            // The output bias gets a tolerance because the mean atomic energy is added on storing
            // and subtracted on restoring, and these two roundings can change the last digits.
            EXPECT_NEAR(NNArchTestAccess::lastEnergy(fx.arch.get(), e, m)->peekBias()[0],
                        NNArchTestAccess::lastEnergy(other.get(), e, m)->peekBias()[0], nntest::tol(1e-14, 1e-6));
        }
        EXPECT_EQ(NNArchTestAccess::symmAve(other.get())[e], NNArchTestAccess::symmAve(fx.arch.get())[e]);
        // The swapped model holds Si at index 1 and C at index 0, so element e of the original is
        // found at 1 - e.
        EXPECT_EQ(NNArchTestAccess::symmDev(swapped.get())[1 - e], NNArchTestAccess::symmDev(fx.arch.get())[e]);
    }

    ASSERT_EQ(restored.size(), expected.size());
    ASSERT_EQ(reorderedTotals.size(), expected.size());
    // the two sets may hold their geometries in different orders
    std::vector<double> sortedExpected = expected;
    // Only the totals from the second set need sorting on both sides. The restored model ran over
    // the same set as the original, so its totals are compared index by index, which is the
    // stricter check.
    std::sort(sortedExpected.begin(), sortedExpected.end());
    std::sort(reorderedTotals.begin(), reorderedTotals.end());
    for (size_t ig = 0; ig < expected.size(); ++ig)
    {
        // The bound grows with the size of the total but does not vanish for a total near zero.
        // With a factor of 1e-10, an expected total of -99 allows a difference of 1e-8.
        EXPECT_NEAR(restored[ig], expected[ig], nntest::tol(1e-10, 1e-4) * (1.0 + std::fabs(expected[ig])));
        EXPECT_NEAR(reorderedTotals[ig], sortedExpected[ig], nntest::tol(1e-10, 1e-4) * (1.0 + std::fabs(expected[ig])))
            << (factory ? "Chebyshev-type" : "test") << " calculator, geometry " << ig;
    }
  }
}

TEST(NNIORestore, IfPossibleKeepsTheModelWhenAFileIsMissing)
{
    StoredFixture fx;
    // The header stays in place and readable while its weight file is gone. This is the case in
    // which a restore could take over half of the stored state.
    remove("kirun.data_e");
    std::unique_ptr<NNArch> other(makeArch(NNARCH_MODE_ENERGY, fx.set.get(), &fx.property, false));
    // Taken before the restore, to show afterwards that the initial weights were not touched.
    const real w = NNArchTestAccess::interEnergy(other.get(), 0, 0, 0)->peekWeight()[0];
    testing::internal::CaptureStdout();
    // The last argument makes an unreadable network a reported condition instead of a stop, so
    // this can run in the test process without a child.
    other->restore("kirun.data", fx.set.get(), true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  * CANNOT restore the neural network from the file.\n\n");
    EXPECT_EQ(NNArchTestAccess::interEnergy(other.get(), 0, 0, 0)->peekWeight()[0], w);
    // A deviation that is still negative shows that the averages and deviations of the readable
    // header were not applied either: the model is left as a whole in its state before the call.
    EXPECT_LT(NNArchTestAccess::symmDev(other.get())[0], ZERO);
}

TEST(NNIOStore, ChargeNetworksLeaveTheEnergyFileAlone)
{
    testutil::ScopedTempDir dir;
    Property property;
    setupProperty(&property, MODELS, LAYERS, NODES, ACTIVATION_TANH, 0, 0);
    // The last value of 1 switches the charge networks on in the settings, which matches the
    // charge mode used for both models below.
    PropertyTestAccess::setLossForm(&property, 0, 0, 1);
    testutil::writeFile("arch.train", dataText(fixtureGeometries(3)));
    // Text that is no valid weight file. Storing must not overwrite it, and restoring in charge
    // mode must not read it, or the restore below would stop.
    testutil::writeFile("kirun.data_e", "kept\n");
    testing::internal::CaptureStdout();
    std::unique_ptr<GeometrySet> set(readSet("arch.train", &property));
    std::unique_ptr<NNArch> arch(makeArch(NNARCH_MODE_CHARGE, set.get(), &property, false));
    arch->statisticsSymmFuncs(set.get());
    arch->store("kirun.data", set.get());

    std::unique_ptr<NNArch> other(makeArch(NNARCH_MODE_CHARGE, set.get(), &property, false));
    other->restore("kirun.data", set.get());
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(testutil::readFile("kirun.data_e"), "kept\n");
    EXPECT_EQ(testutil::splitLines(testutil::readFile("kirun.data"))[2], "1");
    // The line of the charge network comes after that of the energy network, hence index 4 and not
    // 3.
    EXPECT_EQ(testutil::splitLines(testutil::readFile("kirun.data"))[4], "2 5 3 2");
    for (int e = 0; e < 2; ++e)
    {
        // Looks at the second model, whose values come out right only if those of the first were
        // read in full. The bias may be compared exactly, because charges have no mean value added
        // to them in the file.
        const NNLayer* a = NNArchTestAccess::lastCharge(arch.get(), e, 1);
        const NNLayer* b = NNArchTestAccess::lastCharge(other.get(), e, 1);
        EXPECT_EQ(a->peekBias()[0], b->peekBias()[0]);
        EXPECT_EQ(a->peekWeight()[3], b->peekWeight()[3]);
    }
}

// ---- damaged stored files and export inputs (child processes) ---------

void childRestore()
{
    // Runs in a child process, because a damaged file ends the process from within restore. The
    // files are looked up by relative name, so the parent has to put arch.train and the stored
    // files in place first. The objects live until the process ends.
    Property property;
    setupProperty(&property, MODELS, LAYERS, NODES, ACTIVATION_TANH, 0, 0);
    GeometrySet* set = readSet("arch.train", &property);
    NNArch* arch = makeArch(NNARCH_MODE_ENERGY, set, &property, false);
    arch->restore("kirun.data", set);
}

// A model of the settings of the potential file, restored from it.
void childPotential()
{
    // The order is fixed by what each step needs: the settings come out of the potential file, the
    // data set is read with these settings, the model is built from both, and only then are the
    // networks restored. The charge flag of the file decides whether the model has charge
    // networks.
    PotentialFile potential("ffield.kirun");
    Property property;
    potential.peekProperty(&property);
    GeometrySet* set = readSet("arch.train", &property);
    NNArch* arch = makeArch(property.getWithCharge() != 0 ? NNARCH_MODE_BOTH : NNARCH_MODE_ENERGY, set, &property, false);
    arch->restore(&potential, set);
}

// A model whose weight, bias or normalisation is not finite is stored.
void childStoreNonFinite(const std::string& what)
{
    Property property;
    setupProperty(&property, MODELS, LAYERS, NODES, ACTIVATION_TANH, 0, 0);
    GeometrySet* set = readSet("arch.train", &property);
    NNArch* arch = makeArch(NNARCH_MODE_ENERGY, set, &property, false);
    // The statistics come before the damage, since computing them later would overwrite a bad
    // deviation set here.
    arch->statisticsSymmFuncs(set);
    // The argument chooses both the value and the place: "weight" and "bias" put a NaN there,
    // while "inf" puts an infinity into a deviation, through the last branch below.
    const real bad = what == "inf" ? (real) INFINITY : (real) NAN;
    if (what == "weight")
    {
        // Element 1, model 1, layer 1 and the fourth weight lie deep inside the networks, so a
        // check that looked only at the first values would not find it.
        NNArchTestAccess::interEnergy(arch, 1, 1, 1)->getWeight()[3] = bad;
    }
    else if (what == "bias")
    {
        NNArchTestAccess::lastEnergy(arch, 0, 0)->getBias()[0] = bad;
    }
    else
    {
        NNArchTestAccess::symmDev(arch)[1] = bad;
    }
    arch->store("kirun.data", set);
}

// Each letter in the flags switches one option on: c the classical pairs, r the ReaxFF parameters,
// q the charge networks. The letter r also selects ffield.reax as the parameter file. An empty
// string exports the networks alone.
void childExport(const std::string& flags)
{
    exportToLAMMPS("kirun.data", flags.find('r') != std::string::npos ? "ffield.reax" : "kirun.class", "ffield.kirun",
                   flags.find('c') != std::string::npos, flags.find('r') != std::string::npos,
                   flags.find('q') != std::string::npos, checkReaxFFFile);
}

// Starts this test program again with the named test and passes the action in an environment
// variable. The first part of the result is compared with an exit code and the second with the
// printed message, without its line break.
std::pair<int, std::string> runChild(const std::string& action)
{
    return runSelf("NNIOChild.DISABLED_Run", "KIRUN_IO_CASE", action);
}

}  // namespace

// Not a test of its own: the failure-path tests run it in a child process.
TEST(NNIOChild, DISABLED_Run)
{
    // GoogleTest skips names that start with DISABLED_ in a normal run. If the test is started by
    // hand without the variable, the assertion below ends it at once.
    const char* action = getenv("KIRUN_IO_CASE");
    ASSERT_NE(action, nullptr);
    const std::string name = action;
    if (name == "restore")
    {
        childRestore();
    }
    else if (name == "potential")
    {
        childPotential();
    }
    else if (name.rfind("export:", 0) == 0)
    {
        // The prefix has 7 characters, so "export:" alone passes empty flags, and "export:c"
        // passes "c". The call to rfind with position 0 matches at the start of the name only.
        childExport(name.substr(7));
    }
    else if (name.rfind("store:", 0) == 0)
    {
        childStoreNonFinite(name.substr(6));
    }
    // This line and exit code 0 tell the parent that the action came back normally. The flush is
    // needed because _exit does not write out buffered output, and _exit keeps the test
    // framework's own summary out of it.
    printf("returned without a stop\n");
    fflush(stdout);
    _exit(0);
}

TEST(NNIORestore, DamagedFilesEndInTheirMessages)
{
    // The intact files are kept in memory and the files on disk are rewritten for each case, so
    // that every case differs from a valid pair by one change.
    StoredFixture fx;
    const std::string header = testutil::readFile("kirun.data");
    const std::string energy = testutil::readFile("kirun.data_e");
    const std::vector<std::string> h = testutil::splitLines(header);

    // weights of larger networks under a header of the current sizes
    {
        Property big;
        // One more node per hidden layer gives a longer weight file. Read under the header of the
        // smaller networks it has enough numbers to fill them, so the mistake shows only in the
        // values left over at the end.
        setupProperty(&big, MODELS, LAYERS, NODES + 1, ACTIVATION_TANH, 0, 0);
        testing::internal::CaptureStdout();
        std::unique_ptr<NNArch> arch(makeArch(NNARCH_MODE_ENERGY, fx.set.get(), &big, false));
        arch->statisticsSymmFuncs(fx.set.get());
        arch->store("big.data", fx.set.get());
        testing::internal::GetCapturedStdout();
    }
    const std::string bigEnergy = testutil::readFile("big.data_e");

    // Changes a copy of the header lines, so that the cases do not affect each other.
    auto withLine = [&](int k, const std::string& text) {
        std::vector<std::string> lines = h;
        lines[k] = text;
        return joinLines(lines);
    };
    auto firstLines = [&](int k) { return joinLines(std::vector<std::string>(h.begin(), h.begin() + k)); };
    // Keeps the header up to the Si line and lowers the element count to 1. The header stays valid
    // by itself, but the training data still contain C, which then has no entry.
    std::vector<std::string> oneElement(h.begin(), h.begin() + 6);
    oneElement[4] = "1";
    const std::vector<std::string> e = testutil::splitLines(energy);

    struct DamageCase
    {
        const char* name;
        std::string headerText;  // "-" for no file
        std::string energyText;  // "-" for no file
        const char* message;
    };
    // The cases follow the order in which the header is read, then go on to the weights. The long
    // line keeps valid values and adds 300 spaces, so only its length is wrong; substr(8) drops
    // the original first line with its line break. Half of the weight lines is exactly the two
    // models of the first element, so reading next fails on a weight. Without the last line only
    // the final output bias is missing.
    const DamageCase cases[] = {
        {"missing header", "-", energy, "cannot open file: kirun.data"},
        {"empty header", "", energy, "cannot read symmetry function."},
        {"long first line", "3 0 1 0" + std::string(300, ' ') + "\n" + firstLines(7).substr(8), energy,
         "cannot read symmetry function."},
        {"other kind", withLine(0, "2 0 1 0"), energy, "incorrect symmFunc: kirun.data"},
        {"kind zero", withLine(0, "0 0 1 0"), energy, "incorrect symmFunc: kirun.data"},
        {"two values", withLine(0, "3 0"), energy, "incorrect symmFunc: kirun.data"},
        {"weighting", withLine(0, "3 1 1 0"), energy, "incorrect elemWeight: kirun.data"},
        {"classical negative", withLine(0, "3 0 1 -1"), energy, "incorrect withClassical: kirun.data"},
        {"classical", withLine(0, "3 0 1 1"), energy, "incorrect withClassical: kirun.data"},
        {"reaxff", withLine(0, "3 0 1 2"), energy, "incorrect withReaxFF: kirun.data"},
        {"no descriptor line", firstLines(1), energy, "cannot read Chebyshev-type symmetry function."},
        {"radial count", withLine(1, "4 2 4.0 4.0"), energy, "incorrect #C2-functions of Chebyshev: kirun.data"},
        {"descriptor text", withLine(1, "x"), energy, "incorrect #C2-functions of Chebyshev: kirun.data"},
        {"angular count", withLine(1, "3 3 4.0 4.0"), energy, "incorrect #C3-functions of Chebyshev: kirun.data"},
        {"no type", firstLines(2), energy, "cannot read type of neural network."},
        {"type text", withLine(2, "x"), energy, "error in reading type of neural network: kirun.data"},
        {"type charge", withLine(2, "1"), energy, "incorrect type of neural network: kirun.data"},
        {"no network line", firstLines(3), energy, "cannot read properties of energy's neural network."},
        {"models", withLine(3, "2 5 3 3"), energy, "incorrect #models of energy's neural network: kirun.data"},
        {"old network line", withLine(3, "2 5 3"), energy, "incorrect #models of energy's neural network: kirun.data"},
        {"network text", withLine(3, "x"), energy, "incorrect #models of energy's neural network: kirun.data"},
        {"layers", withLine(3, "3 5 3 2"), energy, "incorrect #layers of energy's neural network: kirun.data"},
        {"nodes", withLine(3, "2 6 3 2"), energy, "incorrect #nodes of energy's neural network: kirun.data"},
        {"activation", withLine(3, "2 5 2 2"), energy, "incorrect activation of energy's neural network: kirun.data"},
        {"no element count", firstLines(4), energy, "cannot read #elements."},
        {"no elements", withLine(4, "0"), energy, "incorrect #elements: kirun.data"},
        {"no element line", firstLines(6), energy, "cannot read element's data."},
        {"short element line", withLine(5, "Si 0.1"), energy, "cannot read an element: kirun.data"},
        {"zero deviation", withLine(5, "Si 0.1 0.0 14"), energy,
         "deviation of symmetry functions is not positive: kirun.data"},
        {"element missing from the potential", joinLines(oneElement), energy, "there is unknown element: C: kirun.data"},
        {"missing weights", header, "-", "cannot open file: kirun.data_e"},
        {"short weights", header, joinLines(std::vector<std::string>(e.begin(), e.begin() + e.size() / 2)),
         "cannot scan neural network @weight"},
        {"no bias line", header, joinLines(std::vector<std::string>(e.begin(), e.end() - 1)),
         "cannot scan neural network @bias1"},
        {"extra value", header, energy + "1.0\n", "too many data in neural network: kirun.data_e"},
        {"weights of larger networks", header, bigEnergy, "too many data in neural network: kirun.data_e"},
    };

    for (const DamageCase& c : cases)
    {
        // Both files are removed first, so that a case which leaves one out does not find the file
        // of the case before it.
        remove("kirun.data");
        remove("kirun.data_e");
        if (c.headerText != "-")
        {
            testutil::writeFile("kirun.data", c.headerText);
        }
        if (c.energyText != "-")
        {
            testutil::writeFile("kirun.data_e", c.energyText);
        }
        auto r = runChild("restore");
        // Non-fatal checks that carry the name of the case, so that one failure does not hide the
        // others.
        EXPECT_EQ(r.first, 1) << c.name;
        EXPECT_EQ(r.second, "[STOP] " + std::string(c.message)) << c.name;
    }

    // the intact files restore without a stop
    testutil::writeFile("kirun.data", header);
    testutil::writeFile("kirun.data_e", energy);
    auto r = runChild("restore");
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.second, "returned without a stop");
}

TEST(NNIOStore, NonFiniteValuesNeverReplaceTheStoredPotential)
{
    StoredFixture fx;
    const std::string header = testutil::readFile("kirun.data");
    const std::string energy = testutil::readFile("kirun.data_e");
    // Each child builds its own model from arch.train, spoils one value and stores it over the
    // files of the fixture. Both files must keep every byte, also for "inf", where the bad value
    // belongs to the header and the weights themselves are finite.
    for (const char* what : {"weight", "bias", "inf"})
    {
        auto r = runChild(std::string("store:") + what);
        EXPECT_EQ(r.first, 1) << what;
        EXPECT_EQ(r.second, "[STOP] weights of neural network are NaN or infinite.") << what;
        EXPECT_EQ(testutil::readFile("kirun.data"), header) << what;
        EXPECT_EQ(testutil::readFile("kirun.data_e"), energy) << what;
    }
}

TEST(NNIOExport, ConcatenationByteForByte)
{
    testutil::ScopedTempDir dir;
    // one element, one descriptor, networks of one node: every value counts
    const std::string header = "3 0 1 0\n1 0 4.0 0.0\n1\n1 1 3 1\n1 1 3 1\n1\nSi 0.5 1.5 14\n";
    // The numbers are written in mixed styles, with spaces before the line breaks. The export has
    // to copy the text as it stands; parsing and printing it again would change these bytes.
    const std::string energy = "1.0 2.0 \n3.0 \n-7.5000000000000000e+00\n";
    const std::string charge = "0.5 0.1 \n0.25 \n0.3 \n";
    const std::string pairs = "Si Si 1.0e+00 2.0e+00 3.0e+00 4.0e+00\nSi C 1.5e+00 2.5e+00 3.5e+00 4.5e+00\n"
                              "C C 5.0e-01 6.0e-01 7.0e-01 8.0e-01\n";
    // A parameter file has the element count, one line per element and one line per unordered
    // pair. Two elements have 2 * 3 / 2 = 3 pairs, so the export writes "3" followed by the pair
    // lines and leaves the element lines out.
    const std::string classText = "2\nSi 1.0e+00\nC 2.0e+00\n" + pairs;
    // a ReaxFF file as read, and the same without the line break at its end
    const std::string reax = testutil::readFile(std::string(TEST_DATA_DIR) + "/ffield.reax.SiC");
    // Differs from the complete file only by the missing last line break, which the assertion
    // below makes sure was there. The export has to add one, or the closing marker would be
    // appended to the last parameter line.
    const std::string reaxOpen = reax.substr(0, reax.size() - 1);
    ASSERT_EQ(reax.back(), '\n');
    testutil::writeFile("kirun.data", header);
    testutil::writeFile("kirun.data_e", energy);
    testutil::writeFile("kirun.data_q", charge);
    testutil::writeFile("kirun.class", classText);
    testutil::writeFile("ffield.reax", reax);
    testutil::writeFile("open.reax", reaxOpen);
    testutil::writeFile("odd.class", "Si C\n");

    struct ExportCase
    {
        const char* name;
        const char* classFile;
        bool classical, reaxff, withCharge;
        std::string expected;
    };
    // The expected texts fix the order of the blocks: header, then pairs or ReaxFF parameters,
    // then energy weights, then charge weights. An open ReaxFF file gets one additional line break
    // before the closing marker, and a complete one gets none.
    const ExportCase cases[] = {
        {"plain", "kirun.class", false, false, false, header + energy},
        {"classical", "kirun.class", true, false, false, header + "3\n" + pairs + energy},
        {"reaxff", "ffield.reax", false, true, false, header + ">>> ReaxFF\n" + reax + "<<< ReaxFF\n" + energy},
        {"reaxff without a final line break", "open.reax", false, true, true,
         header + ">>> ReaxFF\n" + reaxOpen + "\n<<< ReaxFF\n" + energy + charge},
        {"charge", "kirun.class", false, false, true, header + energy + charge},
        {"classical and charge", "kirun.class", true, false, true, header + "3\n" + pairs + energy + charge},
    };

    for (const ExportCase& c : cases)
    {
        testing::internal::CaptureStdout();
        // All cases write to the same name, so an exact match also shows that nothing of the
        // longer file from an earlier case is left.
        exportToLAMMPS("kirun.data", c.classFile, "ffield.kirun", c.classical, c.reaxff, c.withCharge, checkReaxFFFile);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "\n  * Export the data of neural networks to the file \"ffield.kirun\"\n\n");
        EXPECT_EQ(testutil::readFile("ffield.kirun"), c.expected) << c.name;
    }
}

TEST(NNIOExport, CheckedInputsLeaveTheOldFile)
{
    testutil::ScopedTempDir dir;
    const std::string header = "3 0 1 0\n1 0 4.0 0.0\n1\n1 1 3 1\n1 1 3 1\n1\nSi 0.5 1.5 14\n";
    const std::string energy = "1.0 2.0 \n3.0 \n-7.5000000000000000e+00\n";
    const std::string charge = "0.5 0.1 \n0.25 \n0.3 \n";
    const std::string pairs = "Si Si 1 2 3 4\nSi C 1 2 3 4\nC C 1 2 3 4\n";
    const std::string none = "-";

    // The flags use the letters of childExport. In the texts "-" stands for a missing file and an
    // empty string for a file without content, which lead to different messages.
    struct ExportStop
    {
        const char* name;
        std::string flags;
        std::string classText;   // "-": no file
        std::string energyText;  // "-": no file
        std::string chargeText;  // "-": no file
        bool withHeader;
        const char* message;
    };
    // Optional inputs are checked when their flag is on. The weights cut by 5 characters lose
    // "e+00" and the line break; the rest still looks like a number, so the incomplete end has to
    // be noticed by other means than a failed conversion. Likewise "1.0.0" must not pass as 1.0. A
    // NaN in second place is reported as a bias, because these networks have a single hidden
    // weight.
    const ExportStop cases[] = {
        {"missing header", "", none, energy, charge, false, "cannot open file: kirun.data"},
        {"missing class file", "c", none, energy, charge, true, "cannot open file: kirun.class"},
        {"missing reaxff file", "r", none, energy, charge, true, "cannot open file: ffield.reax"},
        {"missing weights", "", none, none, charge, true, "cannot open file: kirun.data_e"},
        {"missing charges", "q", none, energy, none, true, "cannot open file: kirun.data_q"},
        {"empty class file", "c", "", energy, charge, true, "cannot read #elements."},
        {"class count text", "c", "Si C\n", energy, charge, true, "incorrect #elements: kirun.class"},
        {"class count zero", "c", "0\n", energy, charge, true, "incorrect #elements: kirun.class"},
        {"class count beyond any data set", "c", "1000000000\n", energy, charge, true,
         "incorrect #elements: kirun.class"},
        {"class without element lines", "c", "2\nSi 1.0\n", energy, charge, true, "cannot read element's data."},
        {"class element line", "c", "2\nSi\nC 1.0\n" + pairs, energy, charge, true,
         "cannot read an element: kirun.class"},
        {"class truncated pairs", "c", "2\nSi 1.0\nC 2.0\nSi Si 1 2 3 4\n", energy, charge, true,
         "cannot read a pair of elements: kirun.class"},
        {"class pair line", "c", "2\nSi 1.0\nC 2.0\nSi Si 1 2 3 4\nSi C 1 2 x 4\nC C 1 2 3 4\n", energy, charge,
         true, "cannot read a pair of elements: kirun.class"},
        {"class pair value nan", "c", "2\nSi 1.0\nC 2.0\nSi Si 1 2 3 4\nSi C 1 2 nan 4\nC C 1 2 3 4\n", energy,
         charge, true, "cannot read a pair of elements: kirun.class"},
        // the stored networks are read as restoring reads them
        {"empty weights", "", none, "", charge, true, "cannot scan neural network @weight"},
        {"garbage weights", "", none, "not a potential\n", charge, true, "cannot scan neural network @weight"},
        {"weights cut inside the last number", "", none, energy.substr(0, energy.size() - 5), charge, true,
         "cannot scan neural network @bias"},
        {"NaN weight", "", none, "1.0 nan \n3.0 \n-7.5\n", charge, true, "cannot scan neural network @bias"},
        {"weight 1.0.0", "", none, "1.0.0 2.0 \n3.0 \n-7.5\n", charge, true, "cannot scan neural network @weight"},
        {"extra weights", "", none, energy + "1.0\n", charge, true, "too many data in neural network: kirun.data_e"},
        {"short charges", "q", none, energy, "0.5 0.1 \n0.25 \n", true, "cannot scan neural network @bias"},
        {"class NaN coefficient", "c", "2\nSi 1.0\nC 2.0\nSi Si 1 2 3 4\nSi C 1 nan 3 4\nC C 1 2 3 4\n", energy, charge,
         true, "cannot read a pair of elements: kirun.class"},
        {"class infinite constant", "c", "2\nSi inf\nC 2.0\n" + pairs, energy, charge, true,
         "cannot read an element: kirun.class"},
        {"empty reaxff file", "r", "", energy, charge, true, "cannot read the first comment line."},
        {"truncated reaxff file", "r", "Reactive MD-force field\n 39       ! Number of general parameters\n  50.0\n",
         energy, charge, true, "cannot read a general parameter."},
    };

    for (const ExportStop& c : cases)
    {
        // Clears the inputs of the case before, including the parameter file of the other kind, so
        // that a missing file is really missing.
        for (const char* f : {"kirun.data", "kirun.data_e", "kirun.data_q", "kirun.class", "ffield.reax"})
        {
            remove(f);
        }
        if (c.withHeader)
        {
            testutil::writeFile("kirun.data", header);
        }
        if (c.energyText != none)
        {
            testutil::writeFile("kirun.data_e", c.energyText);
        }
        if (c.chargeText != none)
        {
            testutil::writeFile("kirun.data_q", c.chargeText);
        }
        if (c.classText != "-")
        {
            // The name has to agree with the one that childExport selects for the same flags, or
            // the child would report a missing file instead of the intended error.
            testutil::writeFile(c.flags == "r" ? "ffield.reax" : "kirun.class", c.classText);
        }
        // Serves as the potential of an earlier export. Written again for each case, it shows that
        // inputs are checked before the target is replaced, even when the fault is in the last
        // file to be read.
        testutil::writeFile("ffield.kirun", "old potential\n");

        auto r = runChild("export:" + c.flags);
        EXPECT_EQ(r.first, 1) << c.name;
        EXPECT_EQ(r.second, "[STOP] " + std::string(c.message)) << c.name;
        EXPECT_EQ(testutil::readFile("ffield.kirun"), "old potential\n") << c.name;
    }
}

// ---- the potential file read back ---------------------------------------

namespace
{

// Every line ends in a line break, because the text is compared with the joined pair lines of a
// potential. The three lines are the pairs of two elements.
const char* const PAIRS_TEXT = "Si Si 1.0e+00 2.0e+00 3.0e+00 4.0e+00\nSi C 1.5e+00 2.5e+00 3.5e+00 4.5e+00\n"
                               "C C 5.0e-01 6.0e-01 7.0e-01 8.0e-01\n";
// a ReaxFF parameter file that the export accepts
std::string reaxffText()
{
    return testutil::readFile(std::string(TEST_DATA_DIR) + "/ffield.reax.SiC");
}

// The kinds of potential files: networks alone, with charge networks, with
// the classical pair lines, with the ReaxFF parameters.
enum PotentialKind
{
    // The values 0 to 3 are used as indices into the array of texts in the test of damaged
    // potentials. A new kind needs a larger array there and an entry in the loops over the kinds.
    PLAIN,
    CHARGES,
    CLASSICAL,
    REAXFF
};

// A stored model of the fixture, exported as ffield.kirun with the blocks of
// its kind (the header marks the reference potential).
struct PotentialFixture
{
    testutil::ScopedTempDir dir;
    Property property;
    std::unique_ptr<GeometrySet> set;
    std::unique_ptr<NNArch> arch;
    int mode;

    explicit PotentialFixture(PotentialKind kind)
    {
        setupProperty(&property, MODELS, LAYERS, NODES, ACTIVATION_TANH, 0, 0);
        // Both the settings and the mode must ask for charges: the flag alone would not fit a
        // model built for energy only, and the mode takes its charge networks from the settings.
        PropertyTestAccess::setLossForm(&property, 0, 0, kind == CHARGES ? 1 : 0);
        mode = kind == CHARGES ? NNARCH_MODE_BOTH : NNARCH_MODE_ENERGY;
        testutil::writeFile("arch.train", dataText(fixtureGeometries(3)));
        testing::internal::CaptureStdout();
        set.reset(readSet("arch.train", &property));
        arch.reset(makeArch(mode, set.get(), &property, false));
        arch->statisticsSymmFuncs(set.get());
        arch->store("kirun.data", set.get());

        // The store writes a header without reference potential, so the header is edited
        // afterwards. The fourth value of the first line becomes 1 for classical pairs and 2 for
        // ReaxFF.
        std::vector<std::string> header = testutil::splitLines(testutil::readFile("kirun.data"));
        if (kind == CLASSICAL)
        {
            header[0] = "3 0 1 1";
            testutil::writeFile("kirun.class", std::string("2\nSi 1.0e+00\nC 2.0e+00\n") + PAIRS_TEXT);
        }
        if (kind == REAXFF)
        {
            header[0] = "3 0 1 2";
            // A ReaxFF header has one more line directly after the first. All later header lines
            // move down by one, which the line numbers in the damage cases have to take into
            // account.
            header.insert(header.begin() + 1, "5.0e+00 1.0e+00");
            testutil::writeFile("ffield.reax", reaxffText());
        }
        // Has to happen before the export, which reads the header from this file and copies it
        // into the potential.
        testutil::writeFile("kirun.data", joinLines(header));
        exportToLAMMPS("kirun.data", kind == REAXFF ? "ffield.reax" : "kirun.class", "ffield.kirun",
                       kind == CLASSICAL, kind == REAXFF, kind == CHARGES, checkReaxFFFile);
        testing::internal::GetCapturedStdout();
    }
};

// Every weight and bias of one kind of networks, element by element.
std::vector<real> networkValues(NNArch* arch, bool energy)
{
    std::vector<real> values;
    for (int e = 0; e < 2; ++e)
    {
        for (int m = 0; m < MODELS; ++m)
        {
            // The loop runs one step beyond the hidden layers; at l == LAYERS the output layer is
            // taken. The values are lined up by element, model and layer, so two models can be
            // compared with a single ==.
            for (int l = 0; l <= LAYERS; ++l)
            {
                const NNLayer* layer = energy ? (l < LAYERS ? NNArchTestAccess::interEnergy(arch, e, m, l)
                                                            : NNArchTestAccess::lastEnergy(arch, e, m))
                                              : (l < LAYERS ? NNArchTestAccess::interCharge(arch, e, m, l)
                                                            : NNArchTestAccess::lastCharge(arch, e, m));
                const long n = (long) layer->getNumInpNodes() * layer->getNumOutNodes();
                values.insert(values.end(), layer->peekWeight(), layer->peekWeight() + n);
                // the energy output bias comes back as stored minus the mean
                if (energy && l == LAYERS)
                {
                    // The subtraction can change the last digits, so this bias would break the
                    // exact comparison. The caller compares it separately with a tolerance. Charge
                    // networks have no mean and keep their output bias in the list.
                    continue;
                }
                values.insert(values.end(), layer->peekBias(), layer->peekBias() + layer->getNumOutNodes());
            }
        }
    }
    return values;
}

}  // namespace

TEST(NNIOPotential, RestoresTheStoredNetworksAndKeepsTheReferenceBlocks)
{
    for (PotentialKind kind : {PLAIN, CHARGES, CLASSICAL, REAXFF})
    {
        PotentialFixture fx(kind);
        const std::string text = testutil::readFile("ffield.kirun");

        // the file, and its text held in memory
        for (bool fromText : {false, true})
        {
            // The same content is read by file name and from memory, and both ways have to give
            // the same networks and blocks. The name "memory" belongs to no file here.
            std::unique_ptr<PotentialFile> potential(fromText ? new PotentialFile("memory", text)
                                                              : new PotentialFile("ffield.kirun"));
            const std::string what = std::to_string((int) kind) + (fromText ? " from the text" : " from the file");

            EXPECT_EQ(potential->hasCharge(), kind == CHARGES) << what;
            EXPECT_EQ(potential->hasClassical(), kind == CLASSICAL) << what;
            EXPECT_EQ(potential->hasReaxFF(), kind == REAXFF) << what;
            // For the other kinds the accessors have to return nothing, so a block that leaks into
            // a plain potential fails here as well.
            EXPECT_EQ(joinLines(potential->getClassicalPairs()), kind == CLASSICAL ? PAIRS_TEXT : "") << what;
            EXPECT_EQ(potential->getReaxFFText(), kind == REAXFF ? reaxffText() : "") << what;
            ASSERT_EQ(potential->getNumElements(), 2);
            EXPECT_STREQ(potential->getElementName(1), "C");
            EXPECT_EQ(potential->getElementAtomNum(1), 6);

            Property property;
            // The new model is built with the settings found in the potential, not with those of
            // the fixture. Wrong sizes read here would give networks that do not match in the
            // comparisons below.
            potential->peekProperty(&property);
            EXPECT_EQ(property.getWithClassical(), kind == CLASSICAL ? 1 : 0) << what;
            EXPECT_EQ(property.getModelsEnergy(), MODELS);

            std::unique_ptr<NNArch> other(makeArch(fx.mode, fx.set.get(), &property, false));
            other->restore(potential.get(), fx.set.get());

            // Exact equality, since the numbers pass through text twice, on storing and on
            // exporting, and must not lose digits.
            EXPECT_EQ(networkValues(other.get(), true), networkValues(fx.arch.get(), true)) << what;
            if (kind == CHARGES)
            {
                EXPECT_EQ(networkValues(other.get(), false), networkValues(fx.arch.get(), false)) << what;
            }
            for (int e = 0; e < 2; ++e)
            {
                EXPECT_EQ(NNArchTestAccess::symmAve(other.get())[e], NNArchTestAccess::symmAve(fx.arch.get())[e]);
                EXPECT_EQ(NNArchTestAccess::symmDev(other.get())[e], NNArchTestAccess::symmDev(fx.arch.get())[e]);
                for (int m = 0; m < MODELS; ++m)
                {
                    EXPECT_NEAR(NNArchTestAccess::lastEnergy(other.get(), e, m)->peekBias()[0],
                                NNArchTestAccess::lastEnergy(fx.arch.get(), e, m)->peekBias()[0],
                                nntest::tol(1e-14, 1e-6));
                }
            }
        }
    }
}

TEST(NNIOPotential, DamagedFilesEndInTheirMessages)
{
    std::string texts[4];
    for (PotentialKind kind : {PLAIN, CHARGES, CLASSICAL, REAXFF})
    {
        PotentialFixture fx(kind);
        // Only the text is kept. Each fixture and its directory are gone at the end of the loop
        // pass, so the test then makes its own directory and writes arch.train again for the
        // children.
        texts[kind] = testutil::readFile("ffield.kirun");
    }
    testutil::ScopedTempDir dir;
    testutil::writeFile("arch.train", dataText(fixtureGeometries(3)));

    // header: 0 kinds, 1 descriptors, 2 charges, 3 energy networks, 4 element
    // count, 5 and 6 elements; the weights follow
    const std::vector<std::string> plain = testutil::splitLines(texts[PLAIN]);
    // Holds for the plain and the classical potential. The headers with charges and with ReaxFF
    // have one more line, which is why their cases use headerLines + 1.
    const int headerLines = 7;
    auto firstLines = [](const std::vector<std::string>& lines, size_t k) {
        return joinLines(std::vector<std::string>(lines.begin(), lines.begin() + k));
    };
    auto withLine = [](std::vector<std::string> lines, int k, const std::string& line) {
        lines[k] = line;
        return joinLines(lines);
    };
    const std::string header = firstLines(plain, headerLines);
    const std::string weights = joinLines(std::vector<std::string>(plain.begin() + headerLines, plain.end()));
    const std::vector<std::string> w = testutil::splitLines(weights);
    const std::vector<std::string> charges = testutil::splitLines(texts[CHARGES]);
    const std::vector<std::string> classical = testutil::splitLines(texts[CLASSICAL]);
    const std::vector<std::string> reaxff = testutil::splitLines(texts[REAXFF]);
    std::vector<std::string> oneElement(plain.begin(), plain.begin() + 6);
    oneElement[4] = "1";
    // The words of the Si line as it was written. Joining the first three again leaves a line with
    // valid values that lacks only the atomic number.
    const std::vector<std::string> e5 = testutil::splitWords(plain[5]);

    struct DamageCase
    {
        const char* name;
        std::string text;  // "-" for no file
        const char* message;
    };
    // The weights, pairs and parameters share one file here, so a wrong count is noticed in the
    // next block. A pair count of 4 with three pairs makes the first weight line be read as a
    // pair. Taking two lines off the charge potential removes the last output weights and bias, so
    // a weight is missing first. In the ReaxFF text the opening marker is at index headerLines +
    // 1, and the cut after headerLines + 3 lines keeps one parameter line.
    const DamageCase cases[] = {
        {"missing file", "-", "cannot open file: ffield.kirun"},
        {"empty file", "", "cannot peek file: ffield.kirun"},
        {"cut in the settings", firstLines(plain, 3), "cannot peek file: ffield.kirun"},
        {"other kind", withLine(plain, 0, "9 0 1 0"), "cannot peek file: ffield.kirun"},
        {"no element count", firstLines(plain, 4), "cannot read #elements."},
        {"no elements", withLine(plain, 4, "0"), "incorrect #elements: ffield.kirun"},
        {"cut in the elements", firstLines(plain, 6), "cannot read element's data."},
        {"short element line", withLine(plain, 5, "Si 0.1"), "cannot read an element: ffield.kirun"},
        {"no atomic number", withLine(plain, 5, e5[0] + " " + e5[1] + " " + e5[2]),
         "cannot read an element: ffield.kirun"},
        {"zero deviation", withLine(plain, 5, "Si 0.1 0.0 14"),
         "deviation of symmetry functions is not positive: ffield.kirun"},
        {"element missing from the potential", joinLines(oneElement) + weights,
         "there is unknown element: C: ffield.kirun"},
        {"no weights", header, "cannot scan neural network @weight"},
        {"short weights", header + firstLines(w, w.size() / 2), "cannot scan neural network @weight"},
        {"no bias line", header + firstLines(w, w.size() - 1), "cannot scan neural network @bias1"},
        {"extra value", texts[PLAIN] + "1.0\n", "too many data in neural network: ffield.kirun"},
        {"charge weights missing", firstLines(charges, headerLines + 1) + weights,
         "cannot scan neural network @weight"},
        {"charge weights short", firstLines(charges, charges.size() - 2), "cannot scan neural network @weight"},
        {"no pair count", firstLines(classical, headerLines), "cannot read pairs of the classical potential: ffield.kirun"},
        {"pair count text", withLine(classical, headerLines, "three"),
         "cannot read pairs of the classical potential: ffield.kirun"},
        {"pair line", withLine(classical, headerLines + 2, "Si C 1.5e+00 x 3.5e+00 4.5e+00"),
         "cannot read a pair of elements: ffield.kirun"},
        {"pairs cut before the weights", withLine(classical, headerLines, "4"),
         "cannot read a pair of elements: ffield.kirun"},
        {"no ReaxFF marker", withLine(reaxff, headerLines + 1, "Reactive MD-force field"),
         "cannot read parameters of ReaxFF: ffield.kirun"},
        {"ReaxFF without its end", firstLines(reaxff, headerLines + 3), "cannot read parameters of ReaxFF: ffield.kirun"},
    };

    for (const DamageCase& c : cases)
    {
        // Removed first, so that the case without a file does not read the text of the case before
        // it.
        remove("ffield.kirun");
        if (c.text != "-")
        {
            testutil::writeFile("ffield.kirun", c.text);
        }
        auto r = runChild("potential");
        EXPECT_EQ(r.first, 1) << c.name;
        EXPECT_EQ(r.second, "[STOP] " + std::string(c.message)) << c.name;
    }

    // the intact files restore without a stop
    for (const std::string& text : texts)
    {
        testutil::writeFile("ffield.kirun", text);
        auto r = runChild("potential");
        EXPECT_EQ(r.first, 0);
        EXPECT_EQ(r.second, "returned without a stop");
    }
}
