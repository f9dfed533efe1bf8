// Evaluation of a stored potential one configuration at a time, with the
// time of each part. Runs in a directory that holds kirun.data, kirun.data_e
// and kirun.test, like `kirun --test`.
//
//   predict_bench test THREADS
//     the tester's loop over every configuration of kirun.test (descriptors
//     with derivatives, normalisation, energies, forces, error sums, the
//     comparison rows written to a scratch file), timed in parts: reading
//     and preparing the data, restoring the networks, descriptors, passes,
//     writing.
//   predict_bench md STEPS
//     the first configuration of kirun.test evaluated STEPS times on one
//     thread (energies and forces), as a molecular-dynamics layer calls the
//     model once per step.
// A further word "narrow" keeps the descriptor kernels to 16-byte vectors.
//
// Prints one line of key=value pairs on standard output for bench/predict.
#include "Common.h"
#include "MyMPI.h"
#include "GeometrySet.h"
#include "NNArch.h"
#include "Property.h"
#include "SymmFuncKernels.h"

#include <cblas.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

static double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace
{

struct Model
{
    Property property;
    GeometrySet set;
    NNArch* arch = nullptr;
    double readSeconds = 0.0;
    double restoreSeconds = 0.0;

    Model()
    {
        double t0 = now();
        property.peekProperty("kirun.data", false);
        set.readGeometrySet("kirun.test", false);
        set.haveReadGeometrySet(&property, false, nullptr, 1);
        readSeconds = now() - t0;

        t0 = now();
        arch = new NNArch(NNARCH_MODE_ENERGY, set.getNumElements(), &property, false, false);
        arch->initLayers(&set);
        arch->restore("kirun.data", &set, false);
        restoreSeconds = now() - t0;
    }

    ~Model()
    {
        delete arch;
    }

    // Descriptors, energies and forces of one configuration; energies and
    // forces into the caller's arrays.
    void evaluate(const Geometry* geometry, real* energies, real* forces) { evaluate(arch, geometry, energies, forces); }

    // the same with another model (NNArch::copyForEvaluation)
    static void evaluate(NNArch* arch, const Geometry* geometry, real* energies, real* forces)
    {
        const Geometry* batch[1] = {geometry};
        arch->setGeometries(1, batch);
        arch->calculateSymmFuncs(true, false, false);
        arch->renormalizeSymmFuncs(false);
        arch->goForwardOnEnergy();
        arch->goBackwardOnForce();
        arch->obtainEnergies(&energies);
        arch->obtainForces(&forces);
    }

    double descriptorSeconds() { return descriptorSeconds(arch); }
    double passSeconds() { return passSeconds(arch); }
    static double descriptorSeconds(NNArch* a) { return a->getSymmCalcTimer()->getSeconds(); }
    static double passSeconds(NNArch* a) { return a->getLayerTimer()->getSeconds() + a->getSymmMultTimer()->getSeconds(); }
};

// The tester's loop: with at least as many configurations as threads, each
// thread evaluates whole configurations with a model of its own; the rows
// then go to a scratch file in configuration order, as the tester writes
// them. The parts' times of several models are their sums over the threads
// divided by the thread count.
void testAll(Model& model)
{
    const GeometrySet& set = model.set;
    const int ngeom = set.getNumGeometries();
    const int nthread = omp_get_max_threads();
    std::vector<std::vector<real>> energies((size_t) ngeom), forces((size_t) ngeom);

    std::vector<std::unique_ptr<NNArch>> copies;
    const bool byConfiguration = nthread > 1 && ngeom >= nthread;
    for (int ithread = 1; byConfiguration && ithread < nthread; ++ithread)
    {
        copies.emplace_back(model.arch->copyForEvaluation(&set));
    }

    FILE* fp = fopen("predict_bench.rows", "w");
    if (fp == nullptr)
    {
        stop_by_error("cannot open file: predict_bench.rows");
    }

    long natom = 0;
    std::vector<real> errors(3 * (size_t) ngeom, ZERO);
    const double t0 = now();

    auto evaluate = [&](NNArch* arch, int igeom) {
        const Geometry* geometry = set.getGeometry(igeom);
        energies[igeom].resize((size_t) geometry->getNumAtoms());
        forces[igeom].resize(3 * (size_t) geometry->getNumAtoms());
        model.evaluate(arch, geometry, energies[igeom].data(), forces[igeom].data());
        arch->squareErrorsOfEnergy(&errors[3 * igeom], &errors[3 * igeom + 1], &errors[3 * igeom + 2]);
        arch->clearGeometries();
    };
    if (byConfiguration)
    {
        #pragma omp parallel num_threads(nthread)
        {
            const int ithread = omp_get_thread_num();
            NNArch* arch = ithread == 0 ? model.arch : copies[ithread - 1].get();
            omp_set_num_threads(1);

            #pragma omp for schedule(dynamic, 1)
            for (int igeom = 0; igeom < ngeom; ++igeom)
            {
                evaluate(arch, igeom);
            }
        }
    }
    else
    {
        for (int igeom = 0; igeom < ngeom; ++igeom)
        {
            evaluate(model.arch, igeom);
        }
    }

    const double w0 = now();
    for (int igeom = 0; igeom < ngeom; ++igeom)
    {
        const Geometry* geometry = set.getGeometry(igeom);
        for (int iatom = 0; iatom < geometry->getNumAtoms(); ++iatom)
        {
            fprintf(fp, REAL_OUT " " REAL_OUT "\n", geometry->doubleEnergy(iatom), (double) energies[igeom][iatom]);
            for (int c = 0; c < 3; ++c)
            {
                fprintf(fp, REAL_OUT " " REAL_OUT "\n", (double) geometry->getForce(iatom)[c],
                        (double) forces[igeom][3 * iatom + c]);
            }
        }
        natom += geometry->getNumAtoms();
    }
    const double writeSeconds = now() - w0;

    double descriptors = model.descriptorSeconds(model.arch);
    double passes = model.passSeconds(model.arch);
    for (const auto& copy : copies)
    {
        descriptors += model.descriptorSeconds(copy.get());
        passes += model.passSeconds(copy.get());
    }
    const int nmodel = 1 + (int) copies.size();
    descriptors /= nmodel;
    passes /= nmodel;

    const double loop = now() - t0;
    fclose(fp);
    remove("predict_bench.rows");

    printf("geometries=%d atoms=%ld read=%.6f restore=%.6f descriptors=%.6f passes=%.6f write=%.6f loop=%.6f\n",
           set.getNumGeometries(), natom, model.readSeconds, model.restoreSeconds, descriptors, passes, writeSeconds,
           loop);
}

void dynamics(Model& model, int steps)
{
    const Geometry* geometry = model.set.getGeometry(0);
    const int natom = geometry->getNumAtoms();
    std::vector<real> energies(natom);
    std::vector<real> forces(3 * (size_t) natom);

    // one step outside the timing: the first one allocates the work arrays
    model.evaluate(geometry, energies.data(), forces.data());
    model.arch->clearGeometries();
    model.arch->getSymmCalcTimer()->reset();
    model.arch->getLayerTimer()->reset();
    model.arch->getSymmMultTimer()->reset();

    const double t0 = now();
    for (int step = 0; step < steps; ++step)
    {
        model.evaluate(geometry, energies.data(), forces.data());
        model.arch->clearGeometries();
    }
    const double loop = now() - t0;

    printf("atoms=%d steps=%d loop=%.6f descriptors=%.6f passes=%.6f us_per_atom_step=%.3f vectors=%d\n", natom, steps,
           loop, model.descriptorSeconds(), model.passSeconds(), loop / steps / natom * 1.0e6,
           symmfunc_uses_wide_vectors() ? 32 : 16);
}

}

int main(int argc, char** argv)
{
    mympi_start(argc, argv);

    if (argc < 3 || (strcmp(argv[1], "test") != 0 && strcmp(argv[1], "md") != 0))
    {
        fprintf(stderr, "usage: predict_bench test THREADS | md STEPS [narrow]\n");
        mympi_end();
        return 1;
    }

    const bool isTest = strcmp(argv[1], "test") == 0;
    if (argc > 3 && strcmp(argv[3], "narrow") == 0)
    {
        symmfunc_allow_wide_vectors(false);
    }
    const int count = atoi(argv[2]);
    const int threads = isTest ? (count > 0 ? count : 1) : 1;
    omp_set_num_threads(threads);
    omp_set_max_active_levels(1);
    openblas_set_num_threads(threads);

    // the library's reports are not part of the result
    fflush(stdout);
    const int out = dup(fileno(stdout));
    if (freopen("/dev/null", "w", stdout) == nullptr)
    {
        return 1;
    }

    Model model;
    fflush(stdout);
    dup2(out, fileno(stdout));

    if (isTest)
    {
        testAll(model);
    }
    else
    {
        dynamics(model, count > 0 ? count : 1000);
    }

    fflush(stdout);
    mympi_end();
    return 0;
}
