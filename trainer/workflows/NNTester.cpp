// Tester of a stored potential: comparison files and root-mean-square
// errors on a testing set.

#include "NNTester.h"

#include "MyMPI.h"
#include "MyTimer.h"
#include "ReferenceEvaluator.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <memory>
#include <vector>

// Compares a stored network potential with the reference data of a set of configurations, writing
// two-column text files and printing root-mean-square errors. A run restores the network, takes
// the reference potential out of the configurations, evaluates them all, possibly in parallel, and
// then goes through the results serially in configuration order. That serial pass sums the errors
// and writes the rows, adding the reference's share back to both columns. The output files are
// committed only after every value and error has passed its finiteness check.
#define ROW_FORMAT REAL_OUT " " REAL_OUT "\n"

// Both pointers are stored as given and the destructor releases neither, so the property and the
// geometry set must outlive the tester.
NNTester::NNTester(const Property* property, GeometrySet* geometrySet)
{
    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    this->property    = property;
    this->geometrySet = geometrySet;
    this->withBias    = false;
}

NNTester::~NNTester()
{
    // NOP
}

std::unique_ptr<AtomicFile> NNTester::openDataFile(const char* fileName, const char* varName)
{
    std::unique_ptr<AtomicFile> file(new AtomicFile(fileName));
    if (file->get() == nullptr)
    {
        stop_by_format("cannot open file: %s", fileName);
    }

    // The header fixes the column order, reference value first and network value second, which
    // every ROW_FORMAT row must follow.
    fprintf(file->get(), "%s(DFT)  %s(NNP)\n", varName, varName);
    return file;
}

// Accepts an empty pointer, which is how the charge file arrives when the property has no charges:
// the commit is skipped and the reset does nothing.
void NNTester::closeDataFile(std::unique_ptr<AtomicFile>& file, const char* fileName)
{
    if (file && !file->commit())
    {
        stop_by_format("cannot open file: %s", fileName);
    }
    file.reset();
}

void NNTester::performTesting(const char* fileNameData, const char* fileNameClass,
                              const char* fileNameEtot, const char* fileNameEatm,
                              const char* fileNameForc, const char* fileNameChrg)
{
    const bool withCharge = this->property->getWithCharge() != 0;
    const int ngeom = this->geometrySet->getNumGeometries();
    const int nelem = this->geometrySet->getNumElements();

    MyTimer* timer = new MyTimer();
    timer->start();

    NNArch* arch = new NNArch(withCharge ? 0 : 1, nelem, this->property, false, false);
    arch->initLayers(this->geometrySet);
    fflush(stdout);
    arch->restore(fileNameData, this->geometrySet, false);

    // The reference potential is removed from each configuration before the
    // network sees it, and added back to both columns of the rows.
    fflush(stdout);
    // A null result means there is no reference potential; the removal, the evaluation and the
    // adding back below all test for it.
    const std::unique_ptr<ReferenceEvaluator> reference =
        ReferenceEvaluator::read(this->property, this->geometrySet, fileNameClass);
    ReferenceValues referenceValues;

    printf("%s\n", "  Testing:\n");
    fflush(stdout);

    std::unique_ptr<AtomicFile> fileEtot = this->openDataFile(fileNameEtot, "Etot");
    std::unique_ptr<AtomicFile> fileEatm = this->openDataFile(fileNameEatm, "Eatom");
    std::unique_ptr<AtomicFile> fileForc = this->openDataFile(fileNameForc, "Force");
    std::unique_ptr<AtomicFile> fileChrg;
    if (withCharge)
    {
        fileChrg = this->openDataFile(fileNameChrg, "Charge");
    }
    FILE* fpEtot = fileEtot->get();
    FILE* fpEatm = fileEatm->get();
    FILE* fpForc = fileForc->get();
    FILE* fpChrg = fileChrg ? fileChrg->get() : nullptr;

    real etotError   = ZERO;
    real eatomError  = ZERO;
    real forceError  = ZERO;
    real chargeError = ZERO;
    int  natomTotal  = 0;

    // What each configuration gives: its values and its error sums.
    struct Tested
    {
        std::vector<real> energies, forces, charges;
        real etotError = ZERO, eatomError = ZERO, forceError = ZERO, chargeError = ZERO;
    };
    std::vector<Tested> tested((size_t) ngeom);

    // Runs one configuration through the given model and stores everything in tested[igeom]. It
    // writes to no other slot, so concurrent calls are independent as long as each has its own
    // model and its own index.
    auto evaluate = [&](NNArch* model, int igeom) {
        const Geometry* geometry = this->geometrySet->getGeometry(igeom);
        const int natom = geometry->getNumAtoms();
        Tested& t = tested[igeom];
        // At least one element is kept, so data() has storage behind it even for a configuration
        // without atoms.
        t.energies.resize((size_t) std::max(natom, 1));
        t.forces.resize((size_t) std::max(3 * natom, 1));
        t.charges.resize(withCharge ? (size_t) std::max(natom, 1) : 0);

        const Geometry* batch[1] = {geometry};
        // The order matters from here: the descriptors feed the forward pass, the forward pass
        // feeds the forces, and errors and values must be fetched before clearGeometries drops the
        // batch.
        model->setGeometries(1, batch);
        model->calculateSymmFuncs(true, false, false);
        model->renormalizeSymmFuncs(false);
        model->goForwardOnEnergy();
        model->goBackwardOnForce();
        if (withCharge)
        {
            model->goForwardOnCharge();
        }

        model->squareErrorsOfEnergy(&t.etotError, &t.eatomError, &t.forceError);
        if (withCharge)
        {
            model->squareErrorsOfCharge(&t.chargeError);
        }

        real* energies[1] = {t.energies.data()};
        real* forces[1] = {t.forces.data()};
        model->obtainEnergies(energies);
        model->obtainForces(forces);
        if (withCharge)
        {
            real* charges[1] = {t.charges.data()};
            model->obtainCharges(charges);
        }

        model->clearGeometries();
    };

    // The reference potential leaves every configuration first.
    for (int igeom = 0; igeom < ngeom && reference; ++igeom)
    {
        // Changes the stored configuration in place, so this loop must finish before any
        // evaluation starts. The set stays reduced afterwards, which is why the rows need the
        // reference's share added again.
        const char* nonFinite = reference->removeFrom(this->geometrySet->getEditableGeometry(igeom));
        if (nonFinite != nullptr)
        {
            stop_by_format("%s is NaN or infinite.", nonFinite);
        }
    }

    // With at least as many configurations as threads, each thread evaluates
    // whole configurations with a model of its own, one after another, and
    // no thread waits for another until all are done; with fewer, the
    // configurations come one at a time, each spread over the threads. A
    // configuration's values are the same either way.
    int nthread = 1;
#if defined(_OPENMP) && !defined(KIRUN_GPU)
    nthread = omp_get_max_threads();
#endif
    // With 8 threads, 8 configurations take the parallel branch and 7 take the serial one. Without
    // OpenMP, or in a GPU build, nthread stays 1 and the serial branch runs.
    if (nthread > 1 && ngeom >= nthread)
    {
        std::vector<std::unique_ptr<NNArch>> copies;
        for (int ithread = 1; ithread < nthread; ++ithread)
        {
            // The copies are made before the parallel region, one for each thread except thread 0,
            // which uses the original: 4 threads need 3 copies, and thread 3 takes copies[2].
            copies.emplace_back(arch->copyForEvaluation(this->geometrySet));
        }

        #pragma omp parallel num_threads(nthread)
        {
            const int ithread = omp_get_thread_num();
            NNArch* model = ithread == 0 ? arch : copies[ithread - 1].get();
            // Inside a parallel region this setting belongs to the calling thread's own task, so
            // the thread count outside the region is unchanged.
            omp_set_num_threads(1);  // the model's own loops on this thread

            #pragma omp for schedule(dynamic, 1)
            for (int igeom = 0; igeom < ngeom; ++igeom)
            {
                evaluate(model, igeom);
            }
        }
    }
    else
    {
        for (int igeom = 0; igeom < ngeom; ++igeom)
        {
            evaluate(arch, igeom);
        }
    }

    // the rows and the sums in configuration order
    for (int igeom = 0; igeom < ngeom; ++igeom)
    {
        const Geometry* geometry = this->geometrySet->getGeometry(igeom);
        const Tested& t = tested[igeom];
        // Adding in configuration order keeps the rounding of the sums independent of which thread
        // finished first.
        etotError += t.etotError;
        eatomError += t.eatomError;
        forceError += t.forceError;
        chargeError += t.chargeError;
        natomTotal += geometry->getNumAtoms();

        // the reference's share of every atom and its total (atoms that
        // ReaxFF's parameters do not cover get nothing from it)
        if (reference)
        {
            // referenceValues is reused for each configuration, so its rows must be printed before
            // the next turn of the loop.
            reference->evaluate(geometry, true, false, &referenceValues);
            if (referenceValues.nonFinite != nullptr)
            {
                stop_by_format("%s is NaN or infinite.", referenceValues.nonFinite);
            }
        }
        this->printTestedData(geometry, t.energies.data(), t.forces.data(), withCharge ? t.charges.data() : nullptr,
                              arch, reference ? &referenceValues : nullptr, fpEtot, fpEatm, fpForc, fpChrg);
        // Frees this configuration's arrays once its rows are written; t refers to the same slot,
        // so nothing may read its values after this.
        tested[igeom] = Tested();
    }

    // Total-energy errors are averaged over configurations, atomic ones over atoms and force ones
    // over three components per atom. An empty set gives 0 instead of a division by zero.
    const double rmseEtot  = ngeom > 0 ? sqrt((double) etotError / (double) ngeom) : 0.0;
    const double rmseEatom = natomTotal > 0 ? sqrt((double) eatomError / (double) natomTotal) : 0.0;
    const double rmseForce = natomTotal > 0 ? sqrt((double) forceError / (double) (3 * natomTotal)) : 0.0;
    const double rmseCharge = natomTotal > 0 ? sqrt((double) chargeError / (double) natomTotal) : 0.0;

    // Errors whose squares overflow the working precision: no error to report.
    check_finite(rmseEtot, "RMSE(Etot)");
    check_finite(rmseEatom, "RMSE(Eatom)");
    check_finite(rmseForce, "RMSE(Force)");
    check_finite(rmseCharge, "RMSE(Charge)");

    printf("    RMSE(Etot)  : %12.5e eV/atom\n", rmseEtot);
    printf("    RMSE(Eatom) : %12.5e eV\n", rmseEatom);
    printf("    RMSE(Force) : %12.5e eV/Angstrom\n", rmseForce);
    if (withCharge)
    {
        printf("    RMSE(Charge): %12.5e e\n", rmseCharge);
    }
    printf("\n");
    fflush(stdout);

    this->closeDataFile(fileEtot, fileNameEtot);
    this->closeDataFile(fileEatm, fileNameEatm);
    this->closeDataFile(fileForc, fileNameForc);
    this->closeDataFile(fileChrg, fileNameChrg);

    timer->stopAndShowWallTime(true);

    delete arch;
    delete timer;
}

// Writes one energy row and three force rows per atom, a charge row if there is a charge file, and
// one total-energy row per configuration. A null reference means nothing is added back.
void NNTester::printTestedData(const Geometry* geometry, const real* energies, const real* forces,
                               const real* charges, NNArch* arch, const ReferenceValues* reference, FILE* fpEtot,
                               FILE* fpEatm, FILE* fpForc, FILE* fpChrg)
{
    const int natom = geometry->getNumAtoms();
    const int nelem = this->geometrySet->getNumElements();

    // Checked before the first row of this configuration is printed, so a non-finite network value
    // stops the run instead of reaching the files.
    check_finite(energies, natom, NNArch::ENERGY_NAME);
    check_finite(forces, 3 * (long long) natom, NNArch::FORCE_NAME);
    if (charges != nullptr)
    {
        check_finite(charges, natom, "charge of neural network");
    }

    double et1 = geometry->doubleTotEnergy();
    double et2 = 0.0;

    for (int iatom = 0; iatom < natom; ++iatom)
    {
        const int ielem = geometry->getElement(iatom);

        double bias = 0.0;
        if (this->withBias)
        {
            if (ielem < 0 || nelem <= ielem)
            {
                stop_by_error("index of element is out of range.");
            }
            // Negated because the bias is subtracted below: an average of -3 gives a bias of 3,
            // and subtracting it adds -3 to the energy.
            bias = -this->geometrySet->doubleElementEAve(ielem);
        }
        else
        {
            bias = (double) arch->getBiasEnergy(ielem);
        }

        // The total loses one bias per atom, matching the atomic energies. With two atoms of bias
        // -5, a total of -7 becomes 3, and the row shows 1.5 per atom.
        et1 -= bias;
        double ea2 = (double) energies[iatom] - bias;
        et2 += ea2;
        double ea1 = geometry->doubleEnergy(iatom) - bias;

        real fref[3];
        real fnet[3];
        for (int k = 0; k < 3; ++k)
        {
            fref[k] = geometry->getForce(iatom)[k];
            // Forces are packed x, y, z per atom, so atom 2 occupies elements 6 to 8.
            fnet[k] = forces[3 * iatom + k];
        }

        // the reference's share, in both columns
        if (reference != nullptr)
        {
            ea1 += reference->energies[iatom];
            ea2 += reference->energies[iatom];
            for (int k = 0; k < 3; ++k)
            {
                fref[k] += (real) reference->forces[3 * (size_t) iatom + k];
                fnet[k] += (real) reference->forces[3 * (size_t) iatom + k];
            }
        }

        fprintf(fpEatm, ROW_FORMAT, ea1, ea2);

        for (int k = 0; k < 3; ++k)
        {
            fprintf(fpForc, ROW_FORMAT, (double) fref[k], (double) fnet[k]);
        }

        if (fpChrg != nullptr)
        {
            fprintf(fpChrg, ROW_FORMAT, (double) geometry->getCharge(iatom), (double) charges[iatom]);
        }
    }

    if (reference != nullptr)
    {
        // Added once from the reference's own total, since et2 summed the atomic energies before
        // their reference share was added.
        et1 += reference->energy;
        et2 += reference->energy;
    }

    fprintf(fpEtot, ROW_FORMAT, et1 / (double) natom, et2 / (double) natom);

}
