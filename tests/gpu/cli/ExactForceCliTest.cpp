// Force training with the exact scheme in the stand-in builds: the GPU
// second-derivative engines of a mini-batch run (one per element and member,
// made anew whenever the element's batch size changes, each with its own
// cuBLAS handle and device buffers), and the failures of the runtime and
// cuBLAS on that road.
#include <gtest/gtest.h>

#include "CliUtil.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace testutil;

namespace
{

const std::string SIC_SMALL = std::string(TEST_DATA_DIR) + "/sic-small.train";

const char* const FAKE_PROGRAMS[] = {KIRUN_GPU_FAKE_BIN, KIRUN_GPU_D_FAKE_BIN};

// The analytic column of the gradient-check table, parameter by parameter.
std::vector<double> analyticGradients(const std::string& out)
{
    std::vector<double> values;
    for (const std::string& line : linesStartingWith(out, "  #."))
    {
        int index;
        double value, analytic, numerical;
        if (sscanf(line.c_str(), "  #.%d %lf %lf %lf", &index, &value, &analytic, &numerical) == 4)
        {
            values.push_back(analytic);
        }
    }
    return values;
}

// Adam on mini-batches of `batchs` geometries, forces with the exact scheme
// from the first epoch; many-body descriptors (computed on the host), so the
// engines make the only device allocations of the run.
void prepareExactTraining(const std::string& data, int models, int batchs, int nodes = 6)
{
    writeFile("kirun.train", data);
    writeFile("kirun.prop",
              "symmFunc      many-body\n"
              "m2            8\n"
              "m3            4\n"
              "elemWeight    0\n"
              "models        " + std::to_string(models) + "\n"
              "layers        2\n"
              "nodes         " + std::to_string(nodes) + "\n"
              "withHDNNP     1\n"
              "lbfgs         0\n"
              "batchs        " + std::to_string(batchs) + "\n"
              "epochs        3\n"
              "epochsOnlyE   0\n"
              "epochsApproxF 0\n");
}

// Geometries i (from 0) of a data file, each a header line with its atom
// count, three lattice lines and its atoms.
std::string geometries(const std::string& file, const std::vector<int>& which)
{
    const std::vector<std::string> lines = splitLines(readFile(file));
    std::vector<std::string> blocks;
    for (size_t i = 0; i < lines.size();)
    {
        const size_t natom = std::stoul(lines[i]);
        std::string block;
        for (size_t k = 0; k < 4 + natom; ++k)
        {
            block += lines[i + k] + "\n";
        }
        blocks.push_back(block);
        i += 4 + natom;
    }
    std::string text;
    for (int i : which)
    {
        text += blocks.at(i);
    }
    return text;
}

size_t countLines(const std::string& log, const std::string& part)
{
    size_t n = 0;
    for (const std::string& line : splitLines(log))
    {
        n += line.find(part) != std::string::npos ? 1 : 0;
    }
    return n;
}

std::string withControls(const std::string& controls, const std::string& command)
{
    return "env " + controls + " " + command;
}

// Two elements with two members each: 4 networks; 6 geometries in batches
// of 2 whose silicon counts must change within every epoch (44 silicon
// atoms do not split into three equal batches). Each change re-creates the
// engines of the element; every engine is released with the model.
TEST(ExactForceTraining, MiniBatchesRecreateTheEngines)
{
    for (const char* program : FAKE_PROGRAMS)
    {
        ScopedTempDir tmp;
        prepareExactTraining(readFile(SIC_SMALL), 2, 2);
        RunResult r = run(withControls("CUDA_STANDIN_LOG=devices.log", plainCommand(program, "--train")));
        ASSERT_EQ(r.status, 0) << program << r.out << r.err;
        EXPECT_NE(r.out.find("  >>> Energy-gradient and EXACT force-gradient are used.\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  All epochs have been done.\n"), std::string::npos) << r.out;

        const std::string log = readFile("devices.log");
        const size_t created = countLines(log, "cublasCreate_v2() = ");
        const size_t destroyed = countLines(log, "cublasDestroy_v2(");
        // six launches of putProductVector2 per call with three layers
        const size_t calls = countLines(log, "launch putProductVector2 ") / 6;
        EXPECT_EQ(destroyed, created) << "engines left alive";
        EXPECT_GE(created, 4u + 2u * 3u) << "two silicon engines made anew in each of three epochs";
        EXPECT_LE(created, calls);
        EXPECT_EQ(countLines(log, "cudaMalloc("), countLines(log, "cudaFree("));
        printf("  %s: %zu engine calls, %zu engines made (%zu cudaMalloc)\n", program, calls, created,
               countLines(log, "cudaMalloc("));
    }
}

// The gradient check of a stored potential in the exact scheme: the GPU
// builds print the analytic loss gradient of the CPU builds, for every
// parameter of two elements.
TEST(ExactForceTraining, GradientCheckEqualsTheCpuBuild)
{
    ScopedTempDir tmp;
    prepareExactTraining(readFile(SIC_SMALL), 1, 2, 3);
    ASSERT_EQ(runPlain(KIRUN_D_BIN, "--train").status, 0);
    writeFile("kirun.prop", readFile("kirun.prop") + "restart 1\n");

    struct Pair
    {
        const char* cpu;
        const char* gpu;
        double rel;
    };
    const Pair pairs[] = {{KIRUN_D_BIN, KIRUN_GPU_D_FAKE_BIN, 1e-5}, {KIRUN_BIN, KIRUN_GPU_FAKE_BIN, 1e-3}};
    for (const Pair& p : pairs)
    {
        RunResult cpu = runPlain(p.cpu, "--debug-energy 1e-5");
        RunResult gpu = runPlain(p.gpu, "--debug-energy 1e-5");
        ASSERT_EQ(cpu.status, 0) << cpu.out << cpu.err;
        ASSERT_EQ(gpu.status, 0) << gpu.out << gpu.err;
        EXPECT_NE(gpu.out.find("  >>> Energy-gradient and EXACT force-gradient are used.\n"), std::string::npos);

        const std::vector<double> expected = analyticGradients(cpu.out);
        const std::vector<double> actual = analyticGradients(gpu.out);
        ASSERT_EQ(expected.size(), (size_t) 2 * ((160 + 1) * 3 + (3 + 1) * 3 + (3 + 1)));
        ASSERT_EQ(actual.size(), expected.size());
        double largest = 0;
        for (double g : expected)
        {
            largest = std::max(largest, std::fabs(g));
        }
        for (size_t k = 0; k < expected.size(); ++k)
        {
            EXPECT_NEAR(actual[k], expected[k], p.rel * (std::fabs(expected[k]) + 0.1 * largest))
                << p.gpu << " parameter " << k + 1;
        }
    }
}

// Injected failures in a run end on the failure path with the runtime's or
// cuBLAS's words, status 1: the first handle, a launch, and a device
// allocation of an engine made anew for a new batch size. Every batch here
// holds both elements (one SiC geometry of 8 or of 16 atoms), so the first
// two engines are made in the first pass and the third one is a renewal.
TEST(ExactForceTraining, InjectedFailuresStop)
{
    ScopedTempDir tmp;
    prepareExactTraining(geometries(SIC_SMALL, {2, 4}), 1, 1);
    RunResult r = run(withControls("CUDA_STANDIN_LOG=devices.log", plainCommand(KIRUN_GPU_D_FAKE_BIN, "--train")));
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // the first device allocation of the third engine
    long renewal = 0;
    long mallocs = 0;
    int handles = 0;
    for (const std::string& line : splitLines(readFile("devices.log")))
    {
        if (line.find("cublasCreate_v2() = ") != std::string::npos)
        {
            ++handles;
        }
        else if (line.find(": cudaMalloc(") != std::string::npos)
        {
            ++mallocs;
            if (handles == 2 && renewal == 0)
            {
                renewal = mallocs;
            }
        }
    }
    ASSERT_GT(renewal, 0) << "no engine made anew";

    struct Case
    {
        std::string controls;
        std::string stop;
    };
    const Case cases[] = {
        {"CUDA_STANDIN_FAIL=cublasCreate_v2:1", "[STOP] cublasError: the library was not initialized\n"},
        {"CUDA_STANDIN_FAIL=cudaMalloc:" + std::to_string(renewal), "[STOP] cudaError: out of memory\n"},
        {"CUDA_STANDIN_FAIL=cudaMalloc:" + std::to_string(renewal + 20), "[STOP] cudaError: out of memory\n"},
        {"CUDA_STANDIN_FAIL=addProductVector3:5", "[STOP] cudaError: unspecified launch failure\n"},
    };
    for (const char* program : FAKE_PROGRAMS)
    {
        std::vector<std::string> commands;
        for (const Case& c : cases)
        {
            commands.push_back(withControls(c.controls, plainCommand(program, "--train")));
        }
        const std::vector<RunResult> results = runAll(commands);
        for (size_t i = 0; i < results.size(); ++i)
        {
            EXPECT_EQ(results[i].status, 1) << program << " " << cases[i].controls << results[i].out << results[i].err;
            EXPECT_NE(results[i].out.find(cases[i].stop), std::string::npos)
                << program << " " << cases[i].controls << "\n" << results[i].out << results[i].err;
            EXPECT_EQ(linesStartingWith(results[i].out, "[STOP] ").size(), 1u) << results[i].out;
        }
    }
}

}
