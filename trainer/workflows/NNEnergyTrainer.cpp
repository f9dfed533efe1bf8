// Energy trainer: admissibility of the data, loss weights, training and
// testing passes, the epoch line and the force-training scheme.

#include "NNEnergyTrainer.h"

#include "MyMPI.h"

NNEnergyTrainer::NNEnergyTrainer(const Property* property, const GeometrySet* geometrySet,
                                 const GeometrySet* geometryTest)
    : NNTrainer(property, geometrySet, geometryTest)
{
    // Both arrays must start null, since createEnergyForceScale releases the old ones before it
    // allocates.
    this->energyScale = nullptr;
    this->forceScale  = nullptr;

    this->rmseEneTot = ZERO;
    this->rmseEnergy = ZERO;
    this->rmseForce  = ZERO;

    this->rmseEneTotTest = ZERO;
    this->rmseEnergyTest = ZERO;
    this->rmseForceTest  = ZERO;
}

NNEnergyTrainer::~NNEnergyTrainer()
{
    this->deleteEnergyForceScale();
}

// Two exclusive rules: with withHDNNP only renormLoss is refused and the geometries are not looked
// at; without it each geometry must be flagged as having KIRUN, and a single one lacking it is
// enough to stop.
void NNEnergyTrainer::checkTrainingCondition() const
{
    if (this->property->getWithHDNNP() != 0)
    {
        if (this->property->getRenormLoss() != 0)
        {
            stop_by_error("HDNNP does not support \"renormLoss 1\".");
        }
        return;
    }

    bool lacking = false;
    const int ngeom = this->geometrySet->getNumGeometries();
    for (int igeom = 0; igeom < ngeom; ++igeom)
    {
        if (!this->geometrySet->getGeometry(igeom)->isWithKIRUN())
        {
            // The loop only records the finding. Stopping here would leave the other processes
            // waiting, as the lack may show on one process alone; the collective call after the
            // loop lets all of them stop together.
            lacking = true;
            break;
        }
    }

    stopCollectively(lacking, "this training data does not support KIRUN, please set \"withHDNNP 1\".");
}

void NNEnergyTrainer::performTraining(const char* fileNameData, const char* fileNameGdist, const char* fileNameExit)
{
    // Checked before the base class starts, so unsuitable data or settings are refused before any
    // training work.
    this->checkTrainingCondition();
    NNTrainer::performTraining(fileNameData, fileNameGdist, fileNameExit);
}

void NNEnergyTrainer::debugTraining(const char* fileNameData, real delta)
{
    this->checkTrainingCondition();
    NNTrainer::debugTraining(fileNameData, delta);
}

// Fills an energy and a force weight per element. With sqrtLoss on, coefficients of 2 and 3 become
// 4 and 9 before any renormalization.
void NNEnergyTrainer::createEnergyForceScale()
{
    const int nelem = this->geometrySet->getNumElements();

    this->deleteEnergyForceScale();
    this->energyScale = new real[nelem > 0 ? nelem : 1];
    this->forceScale  = new real[nelem > 0 ? nelem : 1];

    real coefEnergy = this->property->getCoefEnergy();
    real coefForce  = this->property->getCoefForce();
    if (this->property->getSqrtLoss() != 0)
    {
        coefEnergy *= coefEnergy;
        coefForce  *= coefForce;
    }

    if (this->property->getRenormLoss() == 0)
    {
        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            this->energyScale[ielem] = coefEnergy;
            this->forceScale[ielem]  = coefForce;
        }
        return;
    }

    printLine("  * Renormalize the loss function.\n");

    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        const real edev = (real) this->geometrySet->doubleElementEDev(ielem);
        // Energy and force weights share the divisor because scaling energies by 1/edev scales
        // their derivatives, the forces, alike. With coefficients 1 and 0.5 and edev = 2 the
        // weights are 0.25 and 0.125, so their ratio is kept.
        this->energyScale[ielem] = coefEnergy / edev / edev;
        this->forceScale[ielem]  = coefForce  / edev / edev;
    }
}

void NNEnergyTrainer::deleteEnergyForceScale()
{
    delete[] this->energyScale;
    this->energyScale = nullptr;
    delete[] this->forceScale;
    this->forceScale = nullptr;
}

void NNEnergyTrainer::optimizeNeuralNetwork(bool fullBatch, bool directMode, int mgeom)
{
    // runThroughNeuralNetwork hands both arrays to the backward passes, so they have to live for
    // the whole base call.
    this->createEnergyForceScale();
    NNTrainer::optimizeNeuralNetwork(fullBatch, directMode, mgeom);
    this->deleteEnergyForceScale();
}

void NNEnergyTrainer::debugNeuralNetwork(real delta)
{
    // The scheme is fixed by the settings alone: 1 without forces, 2 for the approximate force
    // gradient, 3 for the exact one. It is set before the base call so that the check runs on the
    // gradient these settings ask for.
    int scheme = 1;
    if (this->property->hasCoefForce())
    {
        scheme = this->property->getApproxForce() != 0 ? 2 : 3;
    }
    this->arch->setEnergyModeScheme(scheme);

    this->createEnergyForceScale();
    NNTrainer::debugNeuralNetwork(delta);
    this->deleteEnergyForceScale();
}

// Tells whether the scheme really changed. A negative epoch forces scheme 3, whatever approxForce
// says: coming from scheme 1 this returns true, and a second such call returns false.
bool NNEnergyTrainer::updateTrainingScheme(int iepoch)
{
    const int oldScheme = this->arch->getEnergyModeScheme();

    if (iepoch < 0)
    {
        this->arch->setEnergyModeScheme(3);
    }
    else
    {
        this->arch->updateEnergyModeScheme(iepoch);
    }

    return this->arch->getEnergyModeScheme() != oldScheme;
}

// Decides what follows a failed L-BFGS step: false means that a higher scheme was set and training
// can go on, true that none is left and terminalMode is 1. With forces the path is 1, 3, end, or
// 1, 2, end with approxForce. As each false raises the scheme, repeated failures come to an end.
bool NNEnergyTrainer::errorOnLBFGSNotWorked()
{
    const int scheme = this->arch->getEnergyModeScheme();
    const bool approxForce = this->property->getApproxForce() != 0;

    if (scheme == 3)
    {
        this->terminalMode = 1;
        return true;
    }

    if (scheme == 2)
    {
        if (!approxForce)
        {
            this->arch->setEnergyModeScheme(3);
            return false;
        }
        this->terminalMode = 1;
        return true;
    }

    // Without a force coefficient the higher schemes have nothing to add, so energy-only training
    // ends here.
    if (scheme == 1 && !this->property->hasCoefForce())
    {
        this->terminalMode = 1;
        return true;
    }

    this->arch->setEnergyModeScheme(approxForce ? 2 : 3);
    return false;
}

int NNEnergyTrainer::getNNArchMode() const
{
    return 1;
}

bool NNEnergyTrainer::withSymmDiff() const
{
    return this->property->hasCoefForce();
}

real NNEnergyTrainer::getLossFunction() const
{
    real loss = ZERO;

    if (this->property->hasCoefEnergy())
    {
        loss += this->arch->getEnergyLoss();
    }

    if (this->property->hasCoefForce())
    {
        loss += this->arch->getForceLoss();
    }

    return loss;
}

void NNEnergyTrainer::showCurrentEpoch(int iepoch, real gnorm, int numLineSearch, real stepLength)
{
    (void) gnorm;
    (void) numLineSearch;
    (void) stepLength;

    // Called before the non-root processes leave, so that all of them take part in any collective
    // work inside.
    const real loss = this->getLossFunction();

    if (!mympi_is_root())
    {
        return;
    }

    char strWall[256];
    char strEpoch[256];
    this->allTimer->toShortString(strWall);
    this->epochTimer->toShortString(strEpoch);

    // rmseEneTot has no column of its own; with withHDNNP calculateErrors has already copied it
    // into the RMSE(E) value.
    printf("  #.%6d  RMSE(E):%10.3e  RMSE(F):%10.3e  Loss:%10.3e  Time[ wall=%s epoch=%s ]\n",
           iepoch, (double) this->rmseEnergy, (double) this->rmseForce, (double) loss, strWall, strEpoch);

    if (this->archTest != nullptr)
    {
        printf("  @         RMSE(E):%10.3e  RMSE(F):%10.3e  (for test data)\n",
               (double) this->rmseEnergyTest, (double) this->rmseForceTest);
    }

    fflush(stdout);
}

void NNEnergyTrainer::calculateErrors(NNArch* model, int ngeomMerged,
                                      real* eneTot, real* energy, real* force) const
{
    const bool withForce = this->property->hasCoefForce();
    const int matomMerged = model->getNumAtomsMerged();

    real etotError  = ZERO;
    real eatomError = ZERO;
    real forceError = ZERO;
    // The null pointer says that no force error is wanted; forceError then stays zero. The force
    // mean runs over three components per atom: a sum of 0.12 over 4 atoms gives sqrt(0.12 / 12) =
    // 0.1.
    model->squareErrorsOfEnergy(&etotError, &eatomError, withForce ? &forceError : nullptr);

    *eneTot = ngeomMerged > 0 ? (real) sqrt(etotError / (real) ngeomMerged) : ZERO;
    *force  = (withForce && matomMerged > 0) ? (real) sqrt(forceError / ((real) (3 * matomMerged))) : ZERO;

    if (this->property->getWithHDNNP() != 0)
    {
        *energy = *eneTot;
    }
    else
    {
        *energy = matomMerged > 0 ? (real) sqrt(eatomError / (real) matomMerged) : ZERO;
    }
}

bool NNEnergyTrainer::runThroughNeuralNetwork(int mgeom)
{
    // The number of geometries in the batch over all processes, the divisor of the total energy
    // error. A full local set uses the merged count the model already holds; a partial batch is
    // summed, so 3 and 5 on two processes give 8.
    int ngeomMerged = 0;
    if (mgeom == this->arch->getNumGeometries())
    {
        ngeomMerged = this->arch->getNumGeometriesMerged();
    }
    else
    {
        ngeomMerged = mgeom;
        mympi_sum(&ngeomMerged, 1);
    }

    this->arch->resetLayers();
    this->arch->goForwardOnEnergy();

    if (this->property->hasCoefEnergy())
    {
        this->arch->goBackwardOnEnergy(this->energyScale);
    }

    if (this->property->hasCoefForce())
    {
        this->arch->goBackwardAndDoubleBackwardOnForce(this->forceScale);
    }

    this->calculateErrors(this->arch, ngeomMerged, &this->rmseEneTot, &this->rmseEnergy, &this->rmseForce);

    // Forces that are no numbers (say, of two atoms on one spot) spoil the
    // force term of the loss even while only its energy term is followed.
    stopCollectively(!std::isfinite(this->rmseEneTot) || !std::isfinite(this->rmseEnergy) ||
                     !std::isfinite(this->rmseForce), "loss function is NaN or infinite.");

    // A term without a coefficient counts as met, so it can't hold up the end of training; with
    // both coefficients set, both errors must be within their targets.
    const bool energyMet = !this->property->hasCoefEnergy() || this->rmseEnergy <= this->property->getRmseEnergy();
    const bool forceMet  = !this->property->hasCoefForce()  || this->rmseForce  <= this->property->getRmseForce();
    return energyMet && forceMet;
}

bool NNEnergyTrainer::testThroughNeuralNetwork()
{
    if (this->archTest == nullptr)
    {
        return false;
    }

    this->archTest->goForwardOnEnergy();

    if (this->property->hasCoefForce())
    {
        // Forces are derivatives of the energy, so they need a backward pass even for testing. No
        // loss weights are passed, unlike in the training pass, which also builds the force
        // gradient.
        this->archTest->goBackwardOnForce();
    }

    this->calculateErrors(this->archTest, this->archTest->getNumGeometriesMerged(),
                          &this->rmseEneTotTest, &this->rmseEnergyTest, &this->rmseForceTest);
    // Test errors are only reported, never used as a stopping signal.
    return false;
}
