// The GPU variants as a user runs them: the GPU lines of the settings report
// and template, the device map at several rank counts with four stand-in
// devices, its refusals, checked runtime failures on any rank, and the device
// builds on a machine without a device.
#include <gtest/gtest.h>

#include "CliUtil.h"

#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

using namespace testutil;

namespace
{

// Both inputs come from the source tree's test data through the TEST_DATA_DIR macro; tests copy
// this set under the fixed names kirun.train and kirun.test.
const std::string SIC_SMALL = std::string(TEST_DATA_DIR) + "/sic-small.train";

// The name does more than label failures: the tests derive the precision from it, once by
// searching for "_d_" and once by comparing it with "kirun_gpu_fake". Renaming an entry therefore
// changes what is expected of its program.
struct GpuProgram
{
    const char* name;
    const char* path;
};

// One single-precision and one double-precision build; tests that loop over this table must hold
// for both.
const GpuProgram FAKE_PROGRAMS[] = {
    {"kirun_gpu_fake", KIRUN_GPU_FAKE_BIN},
    {"kirun_gpu_d_fake", KIRUN_GPU_D_FAKE_BIN},
};

// A short training on the small SiC set: the runs here are about devices.
void prepareTraining()
{
    // Both files get relative names, so they land in the current directory. Every caller creates
    // its ScopedTempDir first.
    writeFile("kirun.train", readFile(SIC_SMALL));
    // Neither gpuThreads nor gpuAtomBlock is set here, so the GPU builds run these trainings with
    // their defaults.
    writeFile("kirun.prop",
              "symmFunc     chebyshev\n"
              "numRadius    4\n"
              "numAngle     2\n"
              "rcutRadius   5.0\n"
              "rcutAngle    4.0\n"
              "models       1\n"
              "layers       1\n"
              "nodes        4\n"
              "withHDNNP    1\n"
              "epochs       2\n");
}

// The command of a run with the stand-in's controls in front.
std::string withControls(const std::string& controls, const std::string& command)
{
    // env sets the variables for this one command only and they don't leak into later runs. A "cd
    // dir &&" has to go in front of the result, not into the command, because cd belongs to the
    // shell and env starts programs.
    return "env " + controls + " " + command;
}

// Matches the part anywhere in a line and keeps the order of the log. A line counts once even if
// it holds the part twice, so the size of the result is a number of log lines.
std::vector<std::string> logLines(const std::string& log, const std::string& part)
{
    std::vector<std::string> found;
    for (const std::string& line : splitLines(log))
    {
        if (line.find(part) != std::string::npos)
        {
            found.push_back(line);
        }
    }
    return found;
}

// The report of the GPU builds is that of the CPU builds with the GPU banner
// and the two GPU settings (their defaults without the keys, else the values
// read); the template ends with the two GPU lines after an empty line.
TEST(GpuSettings, ReportAndTemplateCarryTheGpuLines)
{
    const std::string settings = std::string(TEST_DATA_DIR) + "/settings/";
    // Takes the report by value, so the stored CPU text stays unchanged for the second use with
    // other numbers. Each new text goes directly behind an anchor line, which must occur in the
    // report; the thread anchor says 2, which is why the runs below pass --omp 2.
    const auto withGpuLines = [](std::string report, int threads, int block)
    {
        const std::string banner = "< using OpenMP >\n";
        report.insert(report.find(banner) + banner.size(), "                                          < using GPU >\n");
        const std::string parallel = "    #Threads of OpenMP, per Process = 2\n";
        report.insert(report.find(parallel) + parallel.size(),
                      "    #Threads per Block for GPU      = " + std::to_string(threads) +
                          "\n    Size of Atomic Block for GPU    = " + std::to_string(block) + "\n");
        return report;
    };
    for (const GpuProgram& p : FAKE_PROGRAMS)
    {
        // The precision decides which stored CPU report is the reference: "kirun_gpu_d_fake"
        // contains "_d_", "kirun_gpu_fake" doesn't.
        const bool isDouble = std::string(p.name).find("_d_") != std::string::npos;
        const std::string cpuReport = readFile(settings + (isDouble ? "report_default_double.out" : "report_default_float.out"));
        // With an empty reference the insertions would have no anchor to work from, so the test
        // ends here instead.
        ASSERT_FALSE(cpuReport.empty());
        // Created inside the loop because the first run of each program depends on there being no
        // kirun.prop yet.
        ScopedTempDir tmp;

        // no settings file: the defaults are reported and written as the template
        RunResult r = runPlain(p.path, "--train --omp 2");
        std::string want = withGpuLines(cpuReport, 256, 512);
        // Only the head of the output is compared, up to the length of the expected report. The
        // exit status is left out: no training set has been written to this directory.
        EXPECT_EQ(r.out.substr(0, want.size()), want) << p.name;
        // The leading line feed makes the empty line between the CPU template and the GPU keys.
        const std::string templ = readFile(settings + "template.prop") + "\ngpuThreads     256\ngpuAtomBlock   512\n";
        EXPECT_EQ(readFile("kirun.prop"), templ) << p.name;

        // the values read
        writeFile("kirun.prop", templ.substr(0, templ.find("\ngpuThreads")) + "\ngpuThreads 64\ngpuAtomBlock 7\n");
        // The settings file now is the template cut before its GPU keys, with 64 and 7 appended.
        // Both differ from the defaults 256 and 512, so a program that ignored the keys would
        // print the wrong numbers.
        r = runPlain(p.path, "--train --omp 2");
        want = withGpuLines(cpuReport, 64, 7);
        EXPECT_EQ(r.out.substr(0, want.size()), want) << p.name;

        // The file with 64 and 7 has to go, so that what is read back below can only be what
        // --template wrote: the defaults again.
        unlink("kirun.prop");
        r = runPlain(p.path, "--template");
        EXPECT_EQ(r.status, 0) << p.name << r.err;
        EXPECT_EQ(readFile("kirun.prop"), templ) << p.name;
    }
}

// Line i of the map belongs to rank i. With the file below rank 0 gets device 3, rank 1 device 1,
// rank 2 device 0 and rank 3 device 2; the fifth line has no rank at any of the counts tried.
TEST(DeviceMap, TableAndDevicesAtOneTwoAndFourRanks)
{
    for (const GpuProgram& p : FAKE_PROGRAMS)
    {
        ScopedTempDir tmp;
        prepareTraining();
        // anything after the number is ignored, and lines beyond the ranks too
        writeFile("kirun.mpi2gpu", "3\n  1 second card\n0\n2\n1\n");
        const int devices[] = {3, 1, 0, 2};

        for (int np : {1, 2, 4})
        {
            // The exact line counts below must see this run alone, not the calls of the previous
            // rank count. On the first pass there is nothing to remove, and the result is ignored.
            remove("devices.log");
            RunResult r = run(withControls("CUDA_STANDIN_DEVICES=4 CUDA_STANDIN_LOG=devices.log",
                                           mpiCommand(p.path, np, "--train")));
            ASSERT_EQ(r.status, 0) << p.name << " np " << np << r.out << r.err;

            std::string table = "  MPI Process -> GPU Device:\n";
            for (int i = 0; i < np; ++i)
            {
                // Must reproduce the program's column widths exactly: rank 0 on device 3 gives "
                // 0      ->      3". A row of two small numbers takes 24 characters, well within
                // the buffer.
                char row[64];
                snprintf(row, sizeof(row), "  %6d      -> %6d\n", i, devices[i]);
                table += row;
            }
            // The closing empty line is part of the searched text, so a table with more rows than
            // ranks isn't found. At one rank, for example, the rows for the other map lines must
            // be absent.
            table += "\n";
            EXPECT_NE(r.out.find(table), std::string::npos) << p.name << " np " << np << r.out;
            // The output of all ranks is collected together, so a single heading means that the
            // ranks don't each print the table.
            EXPECT_EQ(linesStartingWith(r.out, "  MPI Process -> GPU Device:").size(), 1u);

            // every rank on its device, with the bank width of the precision
            const std::string log = readFile("devices.log");
            // The total of np together with one matching line per rank below excludes any extra
            // selection, including a failed one or one of another device.
            EXPECT_EQ(logLines(log, "cudaSetDevice(").size(), (size_t) np) << log;
            for (int i = 0; i < np; ++i)
            {
                // The log prefix names the device current for that rank. The selection line is
                // expected to carry the new device already, and the same prefix on the bank
                // setting shows that it was made after the selection, on the chosen device.
                const std::string rank = "rank " + std::to_string(i) + " device " + std::to_string(devices[i]) + ": ";
                EXPECT_EQ(logLines(log, rank + "cudaSetDevice(" + std::to_string(devices[i]) + ") -> cudaSuccess").size(), 1u)
                    << log;
                // These are the values of CUDA's enumeration: 1 is the four-byte bank size, for
                // float, and 2 the eight-byte one, for double.
                const std::string bank = std::string(p.name) == "kirun_gpu_fake" ? "1" : "2";
                EXPECT_EQ(logLines(log, rank + "cudaDeviceSetSharedMemConfig(" + bank + ") -> cudaSuccess").size(), 1u)
                    << log;
            }
        }
    }
}

TEST(DeviceMap, WithoutTheFileNoTableAndNoDeviceSelected)
{
    ScopedTempDir tmp;
    prepareTraining();
    RunResult r = run(withControls("CUDA_STANDIN_DEVICES=4 CUDA_STANDIN_LOG=devices.log",
                                   mpiCommand(KIRUN_GPU_FAKE_BIN, 2, "--train")));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("MPI Process -> GPU Device:"), std::string::npos);
    const std::string log = readFile("devices.log");
    // Searched without a parenthesis or a result, so a failed call would count too. The bank
    // setting can't match by accident, as its name reads cudaDeviceSet and not cudaSetDevice.
    EXPECT_TRUE(logLines(log, "cudaSetDevice").empty()) << log;
    // No rank prefix here: the two lines are one from each of the two ranks, which still set the
    // bank width although no device was selected.
    EXPECT_EQ(logLines(log, "cudaDeviceSetSharedMemConfig(1) -> cudaSuccess").size(), 2u) << log;
}

TEST(DeviceMap, OnlyTheTrainingAndDebugModesReadIt)
{
    ScopedTempDir tmp;
    prepareTraining();
    // a map that stops every mode that reads it
    writeFile("kirun.mpi2gpu", "-1\n");

    RunResult r = run(withControls("CUDA_STANDIN_LOG=devices.log", plainCommand(KIRUN_GPU_FAKE_BIN, "--debug")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastLine(r.out), "[STOP] error in reading file: kirun.mpi2gpu") << r.out;

    // Only the absence of any word about the map is checked; whether this mode succeeds with these
    // files is not part of the test.
    r = run(withControls("CUDA_STANDIN_LOG=devices.log", plainCommand(KIRUN_GPU_FAKE_BIN, "--classical")));
    EXPECT_EQ(r.out.find("kirun.mpi2gpu"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("GPU Device"), std::string::npos) << r.out;

    // A valid map now, because the training has to finish and leave the potential that --test
    // loads.
    writeFile("kirun.mpi2gpu", "0\n");
    ASSERT_EQ(runPlain(KIRUN_GPU_FAKE_BIN, "--train").status, 0);
    writeFile("kirun.test", readFile(SIC_SMALL));
    // Drops the calls logged by the earlier modes, so that the log describes the --test run only.
    remove("devices.log");
    r = run(withControls("CUDA_STANDIN_LOG=devices.log", plainCommand(KIRUN_GPU_FAKE_BIN, "--test")));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("GPU Device"), std::string::npos) << r.out;
    // The log may not exist if the run logged nothing; an empty text then stands for no calls,
    // which is what the two checks want.
    const std::string log = fileExists("devices.log") ? readFile("devices.log") : "";
    EXPECT_TRUE(logLines(log, "cudaSetDevice").empty()) << log;
    EXPECT_TRUE(logLines(log, "cudaDeviceSetSharedMemConfig").empty()) << log;
}

TEST(DeviceMap, RefusedMaps)
{
    struct Case
    {
        const char* what;
        std::string map;
        int np;
        // Without the "[STOP] " in front and the line feed behind, which the comparison adds.
        std::string message;
    };
    // One digit and 63 spaces make 64 characters before the line feed. The number 0 itself is a
    // valid device, so the length alone is the reason for the refusal; the end of the test covers
    // the other side of this limit with 63.
    const std::string longLine = "0" + std::string(63, ' ') + "\n";
    // Two kinds of refusal: a map that can't be read as one non-negative int per rank, and a
    // readable one that names a missing device. With four devices the ordinals are 0 to 3, so 4 is
    // the smallest one refused, and the message names the rank whose line it was.
    const Case cases[] = {
        {"too few lines", "0\n1\n2\n", 4, "error in reading file: kirun.mpi2gpu"},
        {"an empty file", "", 1, "error in reading file: kirun.mpi2gpu"},
        {"a negative ordinal", "0\n-1\n", 2, "error in reading file: kirun.mpi2gpu"},
        {"no number", "0\ngpu1\n", 2, "error in reading file: kirun.mpi2gpu"},
        {"an empty line", "\n0\n", 2, "error in reading file: kirun.mpi2gpu"},
        {"a number beyond int", "0\n99999999999\n", 2, "error in reading file: kirun.mpi2gpu"},
        {"a line of 64 characters", longLine + "1\n", 2, "error in reading file: kirun.mpi2gpu"},
        {"an ordinal at the device count", "1\n4\n", 2, "GPU device 4 of MPI process 1 does not exist (4 devices)."},
        {"an ordinal beyond it on rank 0", "7\n0\n", 2, "GPU device 7 of MPI process 0 does not exist (4 devices)."},
    };
    ScopedTempDir tmp;
    prepareTraining();
    std::vector<std::string> commands;
    for (const Case& c : cases)
    {
        // The map's file name is fixed and all commands are built before the first one runs, so
        // each case needs a directory of its own. One command is added per pass, which makes
        // commands.size() the index of the case and keeps results[i] in step with cases[i].
        const std::string dir = "case" + std::to_string(commands.size());
        run("mkdir " + dir + " && cp kirun.prop kirun.train " + dir);
        writeFile(dir + "/kirun.mpi2gpu", c.map);
        commands.push_back("cd " + dir + " && " +
                           withControls("CUDA_STANDIN_DEVICES=4", mpiCommand(KIRUN_GPU_FAKE_BIN, c.np, "--train")));
    }
    const std::vector<RunResult> results = runAll(commands);
    for (size_t i = 0; i < results.size(); ++i)
    {
        EXPECT_EQ(results[i].status, 1) << cases[i].what << results[i].out << results[i].err;
        // The line feed belongs to the searched text, so a message that goes on after the expected
        // words doesn't match.
        EXPECT_NE(results[i].out.find("[STOP] " + cases[i].message + "\n"), std::string::npos)
            << cases[i].what << "\n" << results[i].out << results[i].err;
    }

    // a 63-character line is a line like any other
    writeFile("kirun.mpi2gpu", "2" + std::string(62, ' ') + "\n");
    RunResult r = run(withControls("CUDA_STANDIN_DEVICES=4", plainCommand(KIRUN_GPU_FAKE_BIN, "--train")));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  MPI Process -> GPU Device:\n       0      ->      2\n\n"), std::string::npos) << r.out;
}

TEST(RuntimeFailures, EndInTheirMessageOnAnyRank)
{
    ScopedTempDir tmp;
    prepareTraining();
    writeFile("kirun.test", readFile(SIC_SMALL));
    ASSERT_EQ(runPlain(KIRUN_BIN, "--train").status, 0);  // a stored potential to test
    for (const GpuProgram& p : FAKE_PROGRAMS)
    {
        // the first page-locked allocation (the weights of the first layer)
        RunResult r = run(withControls("CUDA_STANDIN_FAIL=cudaHostAlloc:1", plainCommand(p.path, "--train")));
        EXPECT_EQ(r.status, 1) << p.name;
        EXPECT_NE(r.out.find("[STOP] cudaError: out of memory\n"), std::string::npos) << p.name << r.out << r.err;

        // a later one (a batch array)
        r = run(withControls("CUDA_STANDIN_FAIL=cudaHostAlloc:4", plainCommand(p.path, "--train")));
        EXPECT_EQ(r.status, 1) << p.name;
        EXPECT_NE(r.out.find("[STOP] cudaError: out of memory\n"), std::string::npos) << p.name << r.out << r.err;

        // no driver: the same words as the runtime of a machine without one
        r = run(withControls("CUDA_STANDIN_NO_DRIVER=1", plainCommand(p.path, "--test")));
        EXPECT_EQ(r.status, 1) << p.name;
        EXPECT_NE(r.out.find("[STOP] cudaError: CUDA driver version is insufficient for CUDA runtime version\n"),
                  std::string::npos)
            << p.name << r.out << r.err;
        r = run(withControls("CUDA_STANDIN_NO_DRIVER=1", plainCommand(p.path, "--train")));
        EXPECT_EQ(r.status, 1) << p.name;
        EXPECT_NE(r.out.find("[STOP] error of cudaDeviceSetSharedMemConfig: CUDA driver version is insufficient for "
                             "CUDA runtime version\n"),
                  std::string::npos)
            << p.name << r.out << r.err;
    }

    // a device that the runtime refuses to select
    writeFile("kirun.mpi2gpu", "1\n");
    // Device 1 exists among the two offered, so the map passes the check against the device count
    // and the refusal comes from cudaSetDevice itself.
    RunResult r = run(withControls("CUDA_STANDIN_DEVICES=2 CUDA_STANDIN_FAIL=cudaSetDevice:1", plainCommand(KIRUN_GPU_FAKE_BIN, "--train")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastLine(r.out), "[STOP] cannot set GPU device 1 of MPI process 0: invalid device ordinal") << r.out << r.err;
    // The map has one line only. Left in place, it would stop the next run, which has two ranks,
    // for having too few lines.
    remove("kirun.mpi2gpu");

    // on rank 1 of 2 only: its message reaches standard error
    const std::string onRank1 =
        "timeout -k 5 120 " + std::string(MPIRUN_BIN) + " --oversubscribe -n 2 sh -c '"
        "if [ \"$OMPI_COMM_WORLD_RANK\" = 1 ]; then export CUDA_STANDIN_FAIL=cudaHostAlloc:1; fi; exec " +
        quote(KIRUN_GPU_FAKE_BIN) + " --train'";
    // The shell around each rank sets the failure only where Open MPI's rank variable is 1, and
    // exec then replaces it with the program. timeout ends the run after 120 seconds, and by force
    // 5 seconds later, should the other rank wait for the failed one.
    r = run(onRank1);
    // The status is that of the launcher or of timeout, not of the rank, so only success is
    // excluded; the message below tells the intended failure from a timeout.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("[STOP] (rank 1) cudaError: out of memory"), std::string::npos) << r.out << r.err;
}

// The descriptor report lines ("    G (Si    ) = [ ... ]") of a run.
std::vector<std::string> rangeLines(const std::string& out)
{
    return linesStartingWith(out, "    G (");
}

// The histogram file as numbers: the element lines' step and start, and the
// counts, table by table.
struct Histograms
{
    // The first line as text, compared as a whole; its first word is the number of elements.
    std::string head;
    // Two entries per element, step then start, in the order of the element lines.
    std::vector<double> steps;
    std::vector<long> counts;
};

Histograms readHistograms(const std::string& path)
{
    Histograms h;
    const std::vector<std::string> lines = splitLines(readFile(path));
    h.head = lines.at(0);
    const int numElems = std::stoi(splitWords(h.head).at(0));
    for (int e = 1; e <= numElems; ++e)
    {
        const std::vector<std::string> w = splitWords(lines.at(e));
        h.steps.push_back(std::stod(w.at(1)));
        h.steps.push_back(std::stod(w.at(2)));
    }
    // The counts of all tables go into one list, so the borders between tables are lost; equal
    // sizes are checked before two lists are compared.
    for (size_t i = 1 + numElems; i < lines.size(); ++i)
    {
        for (const std::string& w : splitWords(lines[i]))
        {
            h.counts.push_back(std::stol(w));
        }
    }
    return h;
}

// The descriptor statistics and histograms of the small SiC set: a GPU
// stand-in build against the CPU build of its precision, for both GPU kinds,
// from stored descriptors (the whole set in core) and from descriptors that
// the statistics and the histograms compute themselves (super epochs of 3
// configurations), in batches of 5 atoms.
TEST(Descriptors, StatisticsAndHistogramsEqualTheCpuBuild)
{
    const std::string behler = "symmFunc behler\ntanhCutoff 0\nelemWeight 0\n";
    const std::string chebyshev = "symmFunc chebyshev\nnumRadius 12\nnumAngle 8\nrcutRadius 5.0\nrcutAngle 4.5\n";
    struct Case
    {
        const char* what;
        std::string settings;
    };
    const Case cases[] = {
        {"chebyshev", chebyshev},
        {"chebyshev, element pairs", chebyshev + "elemWeight 0\n"},
        {"chebyshev, computed", chebyshev + "geomsEpoch 3\n"},
        {"behler", behler},
        {"behler, computed", behler + "geomsEpoch 3\n"},
    };
    // CPU build first, its GPU counterpart second. The position gives the precision: index 0 is
    // float, index 1 double.
    const std::pair<const char*, const char*> twins[] = {
        {KIRUN_BIN, KIRUN_GPU_FAKE_BIN},
        {KIRUN_D_BIN, KIRUN_GPU_D_FAKE_BIN},
    };

    ScopedTempDir tmp;
    std::vector<std::string> commands;
    for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        for (size_t t = 0; t < 2; ++t)
        {
            for (int gpu = 0; gpu < 2; ++gpu)
            {
                // The three digits are case, precision and build, for example run311 for case 3,
                // double, GPU. The comparison below forms the same names, with 0 for the CPU run
                // and 1 for the GPU run.
                const std::string dir = "run" + std::to_string(c) + std::to_string(t) + std::to_string(gpu);
                run("mkdir " + dir);
                writeFile(dir + "/kirun.train", readFile(SIC_SMALL));
                writeFile(dir + "/kirun.behler", "Rcut\n5.0\nG2\n1.5 0.0\n0.5 1.5\n0.8 3.0\nG3\n0.1 1.0 0.5\n0.2 2.0 0.0\n");
                // Both builds of a pair get the same file, gpuAtomBlock included, so the program
                // is the only difference between them.
                writeFile(dir + "/kirun.prop", cases[c].settings + "models 1\nlayers 1\nnodes 4\nwithHDNNP 1\n"
                                                                  "epochs 1\ngpuAtomBlock 5\n");
                commands.push_back("cd " + dir + " && " + plainCommand(gpu ? twins[t].second : twins[t].first, "--train"));
            }
        }
    }
    const std::vector<RunResult> results = runAll(commands);

    for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        for (size_t t = 0; t < 2; ++t)
        {
            const bool isDouble = t == 1;
            const std::string what = std::string(cases[c].what) + (isDouble ? ", double" : ", float");
            const std::string dir = "run" + std::to_string(c) + std::to_string(t);
            // Follows the nesting of the loops that filled the commands: four runs per case, two
            // per precision, CPU before GPU. Case 3 in double is at 14 and 15.
            const RunResult& cpu = results[4 * c + 2 * t];
            const RunResult& gpu = results[4 * c + 2 * t + 1];
            ASSERT_EQ(cpu.status, 0) << what << cpu.out << cpu.err;
            ASSERT_EQ(gpu.status, 0) << what << gpu.out << gpu.err;

            // Compared as printed text, so the values must agree to every digit shown.
            EXPECT_EQ(rangeLines(gpu.out), rangeLines(cpu.out)) << what;
            // One line for each of the two elements. Without this check, two reports lacking these
            // lines would count as equal.
            ASSERT_EQ(rangeLines(cpu.out).size(), 2u) << what << cpu.out;

            const Histograms want = readHistograms(dir + "0/kirun.gdist");
            const Histograms got = readHistograms(dir + "1/kirun.gdist");
            EXPECT_EQ(got.head, want.head) << what;
            ASSERT_EQ(got.steps.size(), want.steps.size()) << what;
            for (size_t k = 0; k < want.steps.size(); ++k)
            {
                // The tolerance is relative to the CPU value, so a value of exactly zero must be
                // met exactly.
                EXPECT_NEAR(got.steps[k], want.steps[k], (isDouble ? 1e-12 : 1e-6) * std::fabs(want.steps[k])) << what;
            }
            ASSERT_EQ(got.counts.size(), want.counts.size()) << what;
            long moved = 0, total = 0;
            for (size_t k = 0; k < want.counts.size(); ++k)
            {
                // A value that changes its bin lowers one count and raises another, so it adds 2
                // here. Counts of 5 and 3 against 4 and 4 give 2, one moved value, which is why
                // the message halves the sum.
                moved += std::labs(got.counts[k] - want.counts[k]);
                total += want.counts[k];
            }
            // Keeps two histograms without any entries from passing as equal.
            EXPECT_GT(total, 0) << what;
            EXPECT_EQ(moved, 0) << what << ": " << moved / 2 << " of " << total << " values in another bin";
        }
    }
}

#ifdef KIRUN_GPU_BIN
// The device builds on this machine: a clean stop naming the runtime's error
// where there is no device (never a crash), a normal run where there is one.
TEST(DeviceBuilds, StopCleanlyWithoutADevice)
{
    ScopedTempDir tmp;
    prepareTraining();
    writeFile("kirun.test", readFile(SIC_SMALL));
    // Comes from the CPU build, which needs no device, so --test gets past its missing files and
    // reaches the runtime even where no GPU training can succeed.
    ASSERT_EQ(runPlain(KIRUN_BIN, "--train").status, 0);  // a stored potential to test
    for (const char* program : {KIRUN_GPU_BIN, KIRUN_GPU_D_BIN})
    {
        for (const char* mode : {"--test", "--train"})
        {
            RunResult r = runPlain(program, mode);
            // Status 0 is accepted without further checks, for machines with a device. Any other
            // status must be the 1 of an orderly stop; a process killed by a signal doesn't give
            // that.
            if (r.status != 0)
            {
                EXPECT_EQ(r.status, 1) << program << " " << mode << r.out << r.err;
                const std::vector<std::string> stops = linesStartingWith(r.out, "[STOP] ");
                // Has to be an assertion that ends the test, since the first entry is read right
                // after it.
                ASSERT_EQ(stops.size(), 1u) << program << " " << mode << r.out << r.err;
                // rfind with position 0 tests the start of the line only. The runtime's own words
                // after the prefix depend on the machine and are left open.
                EXPECT_TRUE(stops[0].rfind("[STOP] cudaError: ", 0) == 0
                            || stops[0].rfind("[STOP] error of cudaDeviceSetSharedMemConfig: ", 0) == 0)
                    << stops[0];
            }
        }
    }
}
#endif

}
