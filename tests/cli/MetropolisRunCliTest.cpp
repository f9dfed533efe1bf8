// Sampling runs as a user starts them, on a potential trained here on a small
// GaN set: the numbering of the structure files across 1, 2 and 3 ranks with
// each rank's trajectory, swap moves with vacancies and pair temperatures,
// the energy window, and the refusals, including a failure on one rank only.
#include <gtest/gtest.h>

#include "CliUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace testutil;

namespace
{

// The stored potential (kirun.data, kirun.data_e) and its histograms
// (kirun.gdist), trained once for all tests.
std::map<std::string, std::string> potential;

const char* const POTENTIAL_FILES[] = {"kirun.data", "kirun.data_e", "kirun.gdist"};

class MetropolisRun : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ScopedTempDir tmp;
        writeFile("kirun.train", readFile(std::string(TEST_DATA_DIR) + "/gan-small.train"));
        writeFile("kirun.prop", "symmFunc chebyshev\nnumRadius 8\nnumAngle 4\nrcutRadius 5.0\nrcutAngle 4.0\n"
                                "models 2\nlayers 2\nnodes 6\nepochs 3\nrmseEnergy 1e-9\nrmseForce 1e-9\n");
        const RunResult r = runPlain(KIRUN_BIN, "--train");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        for (const char* name : POTENTIAL_FILES)
        {
            potential[name] = readFile(name);
        }
    }
};

// A cubic GaN cell of 8 atoms, edge 4.5 A, every position inside the cell,
// and optional vacancy sites.
const char* const GAN_SITES[8] = {
    "Ga 0.0 0.0 0.0",       "Ga 0.0 2.25 2.25",     "Ga 2.25 0.0 2.25",     "Ga 2.25 2.25 0.0",
    "N 1.125 1.125 1.125",  "N 1.125 3.375 3.375",  "N 3.375 1.125 3.375",  "N 3.375 3.375 1.125",
};

std::string ganCard(const std::vector<std::string>& extra = {}, const char* fifth = "")
{
    std::string card = "GEOMETRY\n " + std::to_string(8 + extra.size()) + "\n 4.5 0 0\n 0 4.5 0\n 0 0 4.5\n";
    for (const char* site : GAN_SITES)
    {
        card += std::string(" ") + site + " " + fifth + "\n";
    }
    for (const std::string& site : extra)
    {
        card += " " + site + "\n";
    }
    return card;
}

// Every move accepted and every state collected.
const std::string COLLECT_ALL = "unknownGeoms 0\ntemperature 1e30\nupperEnergy 1e6\nlowerEnergy 1e6\n";

// Arguments of runs of several ranks: one thread each, since the chains move
// in lockstep and on a busy machine every extra thread makes a step wait.
const std::string MPI_ARGS = "--metro --omp 1";

// A working directory with the potential and a settings file.
std::string prepareDirectory(const std::string& dir, const std::string& metro)
{
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const auto& file : potential)
    {
        writeFile(dir + "/" + file.first, file.second);
    }
    writeFile(dir + "/kirun.metro", metro);
    return "cd " + quote(dir) + " && ";
}

// The frames of a trajectory file, each as its atom lines.
std::vector<std::vector<std::string>> framesOf(const std::string& path)
{
    std::vector<std::vector<std::string>> frames;
    const std::vector<std::string> lines = splitLines(readFile(path));
    for (size_t i = 0; i < lines.size();)
    {
        const int natom = std::stoi(lines[i]);
        EXPECT_EQ(lines[i + 1].compare(0, 8, "Lattice:"), 0) << path;
        frames.emplace_back(lines.begin() + i + 2, lines.begin() + i + 2 + natom);
        i += 2 + natom;
    }
    return frames;
}

// The atom lines of a structure file.
std::vector<std::string> atomsOf(const std::string& path)
{
    const std::vector<std::string> lines = splitLines(readFile(path));
    EXPECT_EQ(lines.size(), 15u) << path;
    if (lines.size() != 15u)
    {
        return lines;
    }
    EXPECT_EQ(lines[0], "CELL_PARAMETERS {angstrom}") << path;
    EXPECT_EQ(lines[4], "") << path;
    EXPECT_EQ(lines[5], "ATOMIC_POSITIONS {angstrom}") << path;
    EXPECT_EQ(lines[14], "") << path;
    return std::vector<std::string>(lines.begin() + 6, lines.begin() + 14);
}

std::string listing(const std::string& dir)
{
    return run("ls " + quote(dir)).out;
}

const std::regex PROGRESS_FORMAT(
    "  #\\.[ 0-9]{7}[0-9]  Energy:[ 0-9.e+-]{7}eV  deltaE:[ 0-9.e+-]{7}eV  Prob:[ 0-9]{2}\\.[0-9]{3}  "
    "Swap:[ 0-9][0-9]  Accept: (Yes| No)  Unknown: (Yes| No)  #GEOM:[ 0-9]{6} /[ 0-9]{6}");

}

// With every state collected, numGeoms 7 gives exactly geom.1 .. geom.7:
// in each step the collecting ranks take the next numbers in rank order, the
// run ends at the step that reaches the count, and every rank keeps its own
// frames.
TEST_F(MetropolisRun, NumberingAcrossRanks)
{
    ScopedTempDir tmp;
    const struct
    {
        const Program& program;
        int nprocs;
    } cases[] = {{PROGRAMS[0], 1}, {PROGRAMS[0], 2}, {PROGRAMS[0], 3}, {PROGRAMS[1], 3}};

    std::vector<std::string> commands;
    for (const auto& c : cases)
    {
        const std::string dir = std::string(c.program.name) + "_" + std::to_string(c.nprocs);
        const std::string cd = prepareDirectory(dir, "maxSteps 100\nnumGeoms 7\n" + COLLECT_ALL + ganCard());
        // Structure files of an earlier run are gone, other files stay.
        ASSERT_EQ(mkdir((dir + "/dft_geom").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/movie").c_str(), 0755), 0);
        for (const char* old : {"geom.1", "geom.8", "geom.9", "geom.12", "notes"})
        {
            writeFile(dir + "/dft_geom/" + old, "old\n");
        }
        writeFile(dir + "/movie/metro_7.xyz", "old\n");
        commands.push_back(cd + mpiCommand(c.program.path, c.nprocs, MPI_ARGS));
    }
    const std::vector<RunResult> results = runAll(commands, 4);

    for (size_t k = 0; k < results.size(); ++k)
    {
        const RunResult& r = results[k];
        const int nprocs = cases[k].nprocs;
        const std::string dir = std::string(cases[k].program.name) + "_" + std::to_string(nprocs);
        ASSERT_EQ(r.status, 0) << dir << r.out << r.err;

        EXPECT_EQ(listing(dir + "/dft_geom"), "geom.1\ngeom.2\ngeom.3\ngeom.4\ngeom.5\ngeom.6\ngeom.7\nnotes\n") << dir;
        EXPECT_EQ(readFile(dir + "/dft_geom/notes"), "old\n");
        EXPECT_EQ(readFile(dir + "/movie/metro_7.xyz"), "old\n");
        EXPECT_FALSE(fileExists(dir + "/.metropolis.geom")) << dir;

        // Steps until seven are collected, each rank collecting every step.
        const int steps = (7 + nprocs - 1) / nprocs;
        for (int irank = 0; irank < nprocs; ++irank)
        {
            const auto frames = framesOf(dir + "/movie/metro_" + std::to_string(irank + 1) + ".xyz");
            ASSERT_EQ((int) frames.size(), steps) << dir << " rank " << irank;
            for (int istep = 0; istep < steps; ++istep)
            {
                const int number = istep * nprocs + irank + 1;
                if (number <= 7)
                {
                    EXPECT_EQ(atomsOf(dir + "/dft_geom/geom." + std::to_string(number)), frames[istep])
                        << dir << " geom." << number;
                }
            }
        }
        EXPECT_FALSE(fileExists(dir + "/movie/metro_" + std::to_string(nprocs + 1) + ".xyz"));

        // Progress lines at moves 1, 11, ... and at the last one.
        const std::vector<std::string> progress = linesStartingWith(r.out, "  #.");
        ASSERT_EQ(progress.size(), steps > 1 ? 2u : 1u) << dir << r.out;
        for (const std::string& line : progress)
        {
            EXPECT_TRUE(std::regex_match(line, PROGRESS_FORMAT)) << line;
            EXPECT_NE(line.find("Prob: 1.000  Swap: 0  Accept: Yes"), std::string::npos) << line;
        }
        char last[64];
        snprintf(last, sizeof(last), "  #.%8d", steps);
        EXPECT_EQ(progress.back().compare(0, 12, last), 0) << progress.back();
        EXPECT_NE(progress.back().find("#GEOM:     7 /     7"), std::string::npos) << progress.back();

        const std::string header = nprocs == 1 ? "  Monte Carlo:\n\n"
                                               : "  Monte Carlo (with " + std::to_string(nprocs) + " Replicas):\n\n";
        EXPECT_NE(r.out.find(header + "  #.       1  Energy:"), std::string::npos) << r.out;
        char summary[128];
        snprintf(summary, sizeof(summary), "\n\n  Accepted / Total Geometries:\n    Atomic Shift         =>%6d /%6d\n\n",
                 steps * nprocs, steps * nprocs);
        EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  \\* Wall time: [^\n]+\\.\n\n$"))) << r.out;
    }
}

// A stored potential with either reference potential samples at 1 and 3
// ranks: every rank reads the reference file (ReaxFF: a GaN variant of the
// project's Si-C file) and the run numbers its structures as without one.
TEST_F(MetropolisRun, ReferencePotentialsAtOneAndThreeRanks)
{
    ScopedTempDir tmp;
    const std::string header = potential["kirun.data"];
    const std::string firstLine = header.substr(0, header.find('\n'));
    const std::string base = firstLine.substr(0, firstLine.size() - 2);
    const std::string rest = header.substr(header.find('\n'));

    std::string reaxGaN = readFile(std::string(TEST_DATA_DIR) + "/ffield.reax.SiC");
    reaxGaN.replace(reaxGaN.find(" C     1.5807"), 13, " N     1.5807");
    reaxGaN.replace(reaxGaN.find(" Si    2.2130"), 13, " Ga    2.2130");

    const struct
    {
        const char* name;
        std::string mode;  // the end of the header's first line, and its ReaxFF line
        const char* fileName;
        std::string text;
        const char* restored;
    } cases[] = {
        {"classical", " 1", "kirun.class",
         "2\nGa 0.0\nN 0.0\nGa Ga 2400.0 0.0 0.0 -30.0\nGa N 1800.0 0.0 -25.0 -12.0\nN N 900.0 0.0 0.0 -20.0\n",
         "  * Restore the Lennard-Jones-like parameters from the file.\n\n"},
        {"ReaxFF", " 2\n4.5 0.3", "ffield.reax", reaxGaN, ""},
    };

    std::vector<std::string> commands;
    std::vector<std::string> dirs;
    for (const auto& c : cases)
    {
        for (int nprocs : {1, 3})
        {
            const std::string dir = std::string(c.name) + "_" + std::to_string(nprocs);
            const std::string cd = prepareDirectory(dir, "maxSteps 30\nnumGeoms 6\n" + COLLECT_ALL + ganCard());
            writeFile(dir + "/kirun.data", base + c.mode + rest);
            writeFile(dir + "/" + c.fileName, c.text);
            commands.push_back(cd + mpiCommand(KIRUN_BIN, nprocs, MPI_ARGS));
            dirs.push_back(dir);
        }
    }
    const std::vector<RunResult> results = runAll(commands, 4);

    for (size_t k = 0; k < results.size(); ++k)
    {
        const RunResult& r = results[k];
        ASSERT_EQ(r.status, 0) << dirs[k] << r.out << r.err;
        EXPECT_EQ(r.out.find("[STOP]"), std::string::npos) << dirs[k] << r.out;
        EXPECT_NE(r.out.find(std::string("  * Restore the neural network from the file.\n\n") + cases[k / 2].restored),
                  std::string::npos) << dirs[k] << r.out;
        EXPECT_EQ(listing(dirs[k] + "/dft_geom"), "geom.1\ngeom.2\ngeom.3\ngeom.4\ngeom.5\ngeom.6\n") << dirs[k];
    }
}

// The structure files of a run are what the DFT mode takes: one input per
// file, the template's head followed by the file as it stands.
TEST_F(MetropolisRun, StructureFilesBecomeDftInputs)
{
    ScopedTempDir tmp;
    const std::string cd = prepareDirectory("run", "maxSteps 100\nnumGeoms 3\n" + COLLECT_ALL + ganCard());
    const std::string head = "&CONTROL\n  calculation = 'scf'\n  tprnfor = .true.\n  tkirun = .true.\n/\n"
                             "&SYSTEM\n  ibrav = 0\n  nat = 8\n  ntyp = 2\n  ecutwfc = 20.0\n  nosym = .true.\n/\n&ELECTRONS\n/\n"
                             "ATOMIC_SPECIES\n  Ga 69.723 Ga.UPF\n  N 14.007 N.UPF\n";
    std::string positions;
    for (const char* site : GAN_SITES)
    {
        positions += std::string("  ") + site + "\n";
    }
    writeFile("run/gan.in", head + "CELL_PARAMETERS {angstrom}\n  4.5 0 0\n  0 4.5 0\n  0 0 4.5\n"
                                   "ATOMIC_POSITIONS {angstrom}\n" + positions + "K_POINTS {gamma}\n");

    const RunResult metro = run(cd + plainCommand(KIRUN_BIN, "--metro"));
    ASSERT_EQ(metro.status, 0) << metro.out << metro.err;
    const RunResult dft = run(cd + plainCommand(KIRUN_BIN, "--dft gan.in"), "\n\n\n\n\n\n");
    ASSERT_EQ(dft.status, 0) << dft.out << dft.err;
    EXPECT_EQ(dft.out.find("\n  * The geometries of Metropolis is used.\n"), dft.out.find("\n  * The geometries"))
        << dft.out;
    for (int n = 1; n <= 3; ++n)
    {
        EXPECT_EQ(readFile("run/dft_inp/inp." + std::to_string(n)),
                  head + "K_POINTS {gamma}\n" + readFile("run/dft_geom/geom." + std::to_string(n)));
    }
    EXPECT_FALSE(fileExists("run/dft_inp/inp.4"));
}

// Swap moves alone: atoms and vacancy sites only exchange places, the pair
// temperature holds for its pair, the summary counts every move, and the
// frames, the structure files and the accepted moves agree.
TEST_F(MetropolisRun, SwapsWithVacanciesAndPairTemperatures)
{
    ScopedTempDir tmp;
    const std::vector<std::string> vacancies = {"X 1.0 3.0 3.5", "X 3.5 1.0 0.5"};
    const std::string metro = "withShift 0\nmaxSteps 40\nnumGeoms 1000\n" + COLLECT_ALL + ganCard(vacancies) +
                              "SWAPPING\n 2\n Ga N 300\n N X\n";

    // Every site of the card: atoms and vacancies.
    std::vector<std::array<double, 3>> sites;
    for (const char* site : GAN_SITES)
    {
        std::istringstream in(site);
        std::string label;
        std::array<double, 3> p;
        in >> label >> p[0] >> p[1] >> p[2];
        sites.push_back(p);
    }
    sites.push_back({1.0, 3.0, 3.5});
    sites.push_back({3.5, 1.0, 0.5});

    const int nprocsList[2] = {1, 3};
    std::vector<std::string> commands;
    for (int nprocs : nprocsList)
    {
        const std::string cd = prepareDirectory("np" + std::to_string(nprocs), metro);
        commands.push_back(cd + mpiCommand(KIRUN_BIN, nprocs, MPI_ARGS));
    }
    const std::vector<RunResult> results = runAll(commands, 2);

    for (int k = 0; k < 2; ++k)
    {
        const RunResult& r = results[k];
        const int nprocs = nprocsList[k];
        const std::string dir = "np" + std::to_string(nprocs);
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        int accepted[2] = {0, 0};
        int tried[2] = {0, 0};
        ASSERT_NE(r.out.find("    Atomic Shift         =>     0 /     0\n"), std::string::npos) << r.out;
        const size_t pos1 = r.out.find("    Ga    <-->    N      =>");
        const size_t pos2 = r.out.find("    N     <-->    X      =>");
        ASSERT_NE(pos1, std::string::npos) << r.out;
        ASSERT_NE(pos2, std::string::npos) << r.out;
        ASSERT_EQ(sscanf(r.out.c_str() + pos1 + 27, "%d / %d", &accepted[0], &tried[0]), 2);
        ASSERT_EQ(sscanf(r.out.c_str() + pos2 + 27, "%d / %d", &accepted[1], &tried[1]), 2);
        EXPECT_EQ(tried[0] + tried[1], 40 * nprocs);
        EXPECT_GT(tried[0], 0);
        EXPECT_GT(tried[1], 0);
        // At 300 K most Ga-N exchanges in the crystal are refused; the other
        // pair takes the temperature of the settings, at which all pass.
        EXPECT_LT(accepted[0], tried[0]);
        EXPECT_EQ(accepted[1], tried[1]);

        // One frame and one structure file per accepted move.
        int frames = 0;
        for (int irank = 0; irank < nprocs; ++irank)
        {
            for (const std::vector<std::string>& frame :
                 framesOf(dir + "/movie/metro_" + std::to_string(irank + 1) + ".xyz"))
            {
                ++frames;
                ASSERT_EQ(frame.size(), 8u);
                std::vector<bool> used(sites.size(), false);
                int gallium = 0;
                for (const std::string& line : frame)
                {
                    std::istringstream in(line);
                    std::string label;
                    double x, y, z;
                    in >> label >> x >> y >> z;
                    gallium += label == "Ga" ? 1 : 0;
                    int match = -1;
                    for (size_t s = 0; s < sites.size(); ++s)
                    {
                        if (std::fabs(x - sites[s][0]) < 2e-6 && std::fabs(y - sites[s][1]) < 2e-6 &&
                            std::fabs(z - sites[s][2]) < 2e-6)
                        {
                            match = (int) s;
                        }
                    }
                    ASSERT_GE(match, 0) << "an atom off the sites: " << line;
                    EXPECT_FALSE(used[match]) << "two atoms on one site: " << line;
                    used[match] = true;
                }
                EXPECT_EQ(gallium, 4);
            }
        }
        EXPECT_EQ(frames, accepted[0] + accepted[1]);
        int files = 0;
        while (fileExists(dir + "/dft_geom/geom." + std::to_string(files + 1)))
        {
            EXPECT_EQ(atomsOf(dir + "/dft_geom/geom." + std::to_string(files + 1)).size(), 8u);
            ++files;
        }
        EXPECT_EQ(files, frames);

        for (const std::string& line : linesStartingWith(r.out, "  #."))
        {
            EXPECT_TRUE(std::regex_match(line, PROGRESS_FORMAT)) << line;
            EXPECT_EQ(line.find("Swap: 0"), std::string::npos) << line;
        }
    }
}

// A window too narrow for any move: nothing is accepted or collected, the old
// structure files are gone and the old trajectory stays as it was; a move
// that lowers the energy shows the probability 1 all the same, one that
// raises it by more than a meV about 0 at 1 K. (--mc is a word of the mode,
// as is --monte-carlo below.)
TEST_F(MetropolisRun, EnergyWindowRejectsEveryMove)
{
    ScopedTempDir tmp;
    const std::string cd = prepareDirectory(
        "run", "maxSteps 100\ntemperature 1\nupperEnergy 1e-9\nlowerEnergy 1e-9\nunknownGeoms 0\n" + ganCard());
    ASSERT_EQ(mkdir("run/dft_geom", 0755), 0);
    ASSERT_EQ(mkdir("run/movie", 0755), 0);
    writeFile("run/dft_geom/geom.1", "old\n");
    writeFile("run/movie/metro_1.xyz", "old\n");

    const RunResult r = run(cd + plainCommand(KIRUN_D_BIN, "--mc"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(listing("run/dft_geom"), "");
    EXPECT_EQ(readFile("run/movie/metro_1.xyz"), "old\n");

    const std::vector<std::string> progress = linesStartingWith(r.out, "  #.");
    ASSERT_EQ(progress.size(), 10u) << r.out;
    for (size_t k = 0; k < progress.size(); ++k)
    {
        const std::string& line = progress[k];
        char head[16];
        snprintf(head, sizeof(head), "  #.%8d", (int) (10 * k + 1));
        EXPECT_EQ(line.compare(0, 12, head), 0) << line;
        EXPECT_TRUE(std::regex_match(line, PROGRESS_FORMAT)) << line;
        EXPECT_NE(line.find("  Swap: 0  Accept:  No  Unknown: "), std::string::npos) << line;
        EXPECT_NE(line.find("#GEOM:     0 /  1000"), std::string::npos) << line;
        // The change as printed, to three decimals.
        const double delta = atof(line.c_str() + line.find("deltaE:") + 7);
        if (delta <= -0.001)
        {
            EXPECT_NE(line.find("Prob: 1.000"), std::string::npos) << line;
        }
        else if (delta > 0.001)
        {
            EXPECT_NE(line.find("Prob: 0.000"), std::string::npos) << line;
        }
    }
    EXPECT_NE(r.out.find("    Atomic Shift         =>     0 /   100\n"), std::string::npos) << r.out;
}

// Refusals at one rank in both precisions and at three ranks: one message,
// status 1 and no hang, including a file that only one rank fails to write.
TEST_F(MetropolisRun, RefusalsEndOnEveryRank)
{
    ScopedTempDir tmp;
    const std::string header = potential["kirun.data"];
    const std::string firstLine = header.substr(0, header.find('\n'));
    const std::string rest = header.substr(header.find('\n'));
    ASSERT_EQ(firstLine.substr(firstLine.size() - 2), " 0") << firstLine;
    const std::string base = firstLine.substr(0, firstLine.size() - 2);

    std::string hugeBond = readFile(std::string(TEST_DATA_DIR) + "/ffield.reax.SiC");
    hugeBond.replace(hugeBond.find(" C     1.5807"), 13, " N     1.5807");
    hugeBond.replace(hugeBond.find(" Si    2.2130"), 13, " Ga    2.2130");
    hugeBond.replace(hugeBond.find("  1  2 143.8966"), 15, "  1  2 1.0e308 ");

    const struct
    {
        std::string metro;
        int reference;      // the stored reference potential: 0 none, 1 classical, 2 ReaxFF
        const char* setup;  // shell command in the directory, before the run
        const char* message;
        bool everyRankCount;  // also at one rank (else three ranks only)
        std::string ffield = "";  // the ReaxFF file of GaN, when not empty
    } cases[] = {
        {COLLECT_ALL + ganCard({}, "fix"), 0, "", "there are no mobile atoms.", true},
        {ganCard(), 1, "", "cannot open file: kirun.class", true},
        {ganCard(), 2, "", "cannot open file: ffield.reax", true},
        {ganCard(), 2, "echo 'a comment line only' > ffield.reax", "cannot read #general parameters.", true},
        {ganCard(), 0, "rm kirun.data_e", "cannot open file: kirun.data_e", true},
        {COLLECT_ALL + ganCard(), 0, "mkdir -p movie/metro_2.xyz", "cannot open file: movie/metro_2.xyz", false},
        // energies of the chain that are no numbers: the potential's Ga-N
        // bond energy of 1e308, the network's weights of 1e20 in single
        // precision
        {ganCard(), 2, "", "energy of ReaxFF potential is NaN or infinite.", true, hugeBond},
        {ganCard(), 0, "sed -i -E 's/-?[0-9.]+e[-+][0-9]+/1.0e20/g' kirun.data_e",
         "energy of neural network is NaN or infinite.", false},
    };

    // Every run in a directory of its own: a run consumes its hand-off file.
    std::vector<std::string> commands;
    std::vector<std::string> names;
    std::vector<bool> quiet;
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k)
    {
        const auto& c = cases[k];
        std::vector<std::pair<std::string, std::string>> runs = {{"3 ranks", mpiCommand(KIRUN_BIN, 3, MPI_ARGS)}};
        if (c.everyRankCount)
        {
            runs.push_back({"float", plainCommand(KIRUN_BIN, "--metro")});
            runs.push_back({"double", plainCommand(KIRUN_D_BIN, "--monte-carlo")});
        }
        for (const auto& kind : runs)
        {
            const std::string dir = "case" + std::to_string(k) + "_" + std::to_string(names.size());
            const std::string cd = prepareDirectory(dir, c.metro);
            if (c.reference == 1)
            {
                writeFile(dir + "/kirun.data", base + " 1" + rest);
            }
            if (c.reference == 2)
            {
                writeFile(dir + "/kirun.data", base + " 2\n5.0 0.5" + rest);
            }
            if (!c.ffield.empty())
            {
                writeFile(dir + "/ffield.reax", c.ffield);
            }
            if (c.setup[0] != '\0')
            {
                ASSERT_EQ(run(cd + c.setup).status, 0) << c.setup;
            }
            commands.push_back(cd + kind.second);
            names.push_back(dir + " " + kind.first + ": " + c.message);
            // a reference file is read by rank 0 first: no other rank says a word
            quiet.push_back(c.reference != 0);
        }
    }
    const std::vector<RunResult> results = runAll(commands);

    for (size_t k = 0; k < results.size(); ++k)
    {
        const RunResult& r = results[k];
        const std::string message = names[k].substr(names[k].find(": ") + 2);
        EXPECT_EQ(r.status, 1) << names[k] << "\n" << r.out << r.err;
        EXPECT_EQ(lastLine(r.out), "[STOP] " + message) << names[k] << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find("[STOP]"), r.out.rfind("[STOP]")) << names[k];
        if (quiet[k])
        {
            EXPECT_EQ(r.err.find("[STOP]"), std::string::npos) << names[k] << "\n" << r.err;
        }
    }
}
