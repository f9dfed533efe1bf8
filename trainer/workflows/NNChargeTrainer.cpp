// Charge trainer: loss weights, training and testing passes and the epoch
// line of the charge networks.

#include "NNChargeTrainer.h"

#include "MyMPI.h"

NNChargeTrainer::NNChargeTrainer(const Property* property, const GeometrySet* geometrySet,
                                 const GeometrySet* geometryTest)
    : NNTrainer(property, geometrySet, geometryTest)
{
    // createChargeScale begins by releasing the old array, so the pointer must be null before the
    // first call.
    this->chargeScale    = nullptr;
    this->rmseCharge     = ZERO;
    this->rmseChargeTest = ZERO;
}

NNChargeTrainer::~NNChargeTrainer()
{
    this->deleteChargeScale();
}

// Fills one loss weight per element. With a coefficient of 2 and sqrtLoss on, the base weight is
// 4; without renormLoss each element gets 4, and with it an element whose deviation is 0.5 gets 4
// / 0.5 / 0.5 = 16.
void NNChargeTrainer::createChargeScale()
{
    const int nelem = this->geometrySet->getNumElements();

    this->deleteChargeScale();
    // At least one entry is allocated, so zero elements still give a valid array, which the loops
    // below leave unfilled.
    this->chargeScale = new real[nelem > 0 ? nelem : 1];

    real coefCharge = this->property->getCoefCharge();
    if (this->property->getSqrtLoss() != 0)
    {
        coefCharge *= coefCharge;
    }

    if (this->property->getRenormLoss() == 0)
    {
        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            this->chargeScale[ielem] = coefCharge;
        }
        return;
    }

    printLine("  * Renormalize the loss function.\n");

    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        const real qdev = this->geometrySet->getElementQDev(ielem);
        this->chargeScale[ielem] = coefCharge / qdev / qdev;
    }
}

// Resetting the pointer makes a second call harmless; the destructor relies on this after a run
// has already released the array.
void NNChargeTrainer::deleteChargeScale()
{
    delete[] this->chargeScale;
    this->chargeScale = nullptr;
}

void NNChargeTrainer::optimizeNeuralNetwork(bool fullBatch, bool directMode, int mgeom)
{
    // The weights must exist before the base class runs, because runThroughNeuralNetwork passes
    // chargeScale to the backward pass and it is null outside this bracket.
    this->createChargeScale();
    NNTrainer::optimizeNeuralNetwork(fullBatch, directMode, mgeom);
    this->deleteChargeScale();
}

void NNChargeTrainer::debugNeuralNetwork(real delta)
{
    this->createChargeScale();
    NNTrainer::debugNeuralNetwork(delta);
    this->deleteChargeScale();
}

int NNChargeTrainer::getNNArchMode() const
{
    return 2;
}

bool NNChargeTrainer::withSymmDiff() const
{
    return false;
}

real NNChargeTrainer::getLossFunction() const
{
    // The same condition guards the backward pass, so a zero coefficient leaves both the loss and
    // the charge gradient out.
    if (!this->property->hasCoefCharge())
    {
        return ZERO;
    }

    return this->arch->getChargeLoss();
}

void NNChargeTrainer::showCurrentEpoch(int iepoch, real gnorm, int numLineSearch, real stepLength)
{
    (void) gnorm;
    (void) numLineSearch;
    (void) stepLength;

    // Evaluated on each process, ahead of the root test, so that any collective work inside the
    // loss call is matched by all of them.
    const real loss = this->getLossFunction();

    if (!mympi_is_root())
    {
        return;
    }

    char strWall[256];
    char strEpoch[256];
    this->allTimer->toShortString(strWall);
    this->epochTimer->toShortString(strEpoch);

    printf("  #.%6d  RMSE(Q):%10.3e  Loss:%10.3e  Time[ wall=%s epoch=%s ]\n",
           iepoch, (double) this->rmseCharge, (double) loss, strWall, strEpoch);

    if (this->archTest != nullptr)
    {
        printf("  @         RMSE(Q):%10.3e  (for test data)\n", (double) this->rmseChargeTest);
    }

    fflush(stdout);
}

bool NNChargeTrainer::runThroughNeuralNetwork(int mgeom)
{
    (void) mgeom;

    const int matomMerged = this->arch->getNumAtomsMerged();

    this->arch->resetLayers();
    this->arch->goForwardOnCharge();

    if (this->property->hasCoefCharge())
    {
        this->arch->goBackwardOnCharge(this->chargeScale);
    }

    real qatomError = ZERO;
    this->arch->squareErrorsOfCharge(&qatomError);
    // Root mean square per atom over the merged batch: a squared error sum of 0.08 over 8 atoms
    // gives sqrt(0.01) = 0.1. A batch without atoms gives zero instead of a division by zero.
    this->rmseCharge = matomMerged > 0 ? (real) sqrt(qatomError / (real) matomMerged) : ZERO;

    // True means that the charge error has reached its target; equality counts as reached.
    return this->rmseCharge <= this->property->getRmseCharge();
}

// Measures without training: there is no backward pass, and the error reaches the epoch line
// through rmseChargeTest. The result is false with or without test data, so it can't report a
// reached target.
bool NNChargeTrainer::testThroughNeuralNetwork()
{
    if (this->archTest == nullptr)
    {
        return false;
    }

    const int matomMerged = this->archTest->getNumAtomsMerged();

    this->archTest->goForwardOnCharge();

    real qatomError = ZERO;
    this->archTest->squareErrorsOfCharge(&qatomError);
    this->rmseChargeTest = matomMerged > 0 ? (real) sqrt(qatomError / (real) matomMerged) : ZERO;

    return false;
}
