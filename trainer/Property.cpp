#include "Property.h"
#include "MyMPI.h"

Property::Property()
{
    this->initialize(false);
}

Property::Property(bool avoidAdam)
{
    this->initialize(avoidAdam);
}

Property::~Property()
{
    this->releaseBehler();
}

void Property::initialize(bool avoidAdam)
{
    this->restart        = 0;
    this->insituTest     = 0;
    this->directSF       = -1;
    this->regularElem    = 1;
    this->maxForce       = (real) 10.0;
    this->minEDev        = (real) 0.5;
    this->maxEDev        = (real) 10.0;
    this->minQDev        = (real) 0.1;
    this->maxQDev        = (real) 10.0;

    this->symmFunc       = SYMM_FUNC_CHEBYSHEV;
    this->elemWeight     = 1;
    this->tanhCutoff     = 1;
    this->m2             = 100;
    this->m3             = 10;
    this->rinner         = (real) 0.0;
    this->router         = (real) 6.0;
    this->numRadius      = 50;
    this->numAngle       = 30;
    this->rcutRadius     = (real) 6.0;
    this->rcutAngle      = (real) 6.0;
    this->behlerG4       = 0;
    this->behlerEta1     = nullptr;
    this->behlerEta2     = nullptr;
    this->behlerRs1      = nullptr;
    this->behlerRs2      = nullptr;
    this->behlerZeta     = nullptr;

    this->modelsEnergy   = 16;
    this->layersEnergy   = 2;
    this->nodesEnergy    = 40;
    this->activEnergy    = ACTIVATION_TWTANH;
    this->modelsCharge   = 16;
    this->layersCharge   = 2;
    this->nodesCharge    = 40;
    this->activCharge    = ACTIVATION_TWTANH;

    this->avoidAdam      = avoidAdam;
    this->lbfgs          = 32;
    this->lineSearch     = avoidAdam ? LINE_SEARCH_WOLFE : LINE_SEARCH_MORE_THUENTE;
    this->lineSteps      = 32;
    this->batchs         = 0;
    this->epochs         = 500;
    this->epochsStore    = 1000;
    this->epochsOnlyE    = 250;
    this->epochsApproxF  = 500;
    this->superEpochs    = 0;
    this->geomsEpoch     = 500;
    this->sqrtLoss       = 0;
    this->renormLoss     = 0;

    this->withCharge     = 0;
    this->withHDNNP      = 1;
    this->withClassical  = 0;
    this->withReaxFF     = 0;
    this->rcutReaxFF     = (real) 5.0;
    this->rateReaxFF     = (real) 0.5;
    this->withCoefEnergy = 1;
    this->withCoefForce  = 1;
    this->withCoefCharge = 1;
    this->approxForce    = 0;

    this->rmseEnergy     = (real) 0.01;
    this->rmseForce      = (real) 0.1;
    this->rmseCharge     = (real) 0.01;
    this->coefEnergy     = (real) 1.0;
    this->coefForce      = (real) 1.0;
    this->coefCharge     = (real) 1.0;
    this->learnRate      = (real) 1.0e-4;
    this->learnRateFinal = (real) 1.0e-4;
    this->learnRateDecay = (real) 0.9999;
    this->adamBeta1      = (real) 0.9;
    this->adamBeta2      = (real) 0.999;

    this->classicalTry   = 64;
    this->classicalLower = (real) -50.0;

    this->gpuThreads     = 256;
    this->gpuAtomBlock   = 512;
}

void Property::releaseBehler()
{
    delete[] this->behlerEta1;
    delete[] this->behlerEta2;
    delete[] this->behlerRs1;
    delete[] this->behlerRs2;
    delete[] this->behlerZeta;
    this->behlerEta1 = nullptr;
    this->behlerEta2 = nullptr;
    this->behlerRs1  = nullptr;
    this->behlerRs2  = nullptr;
    this->behlerZeta = nullptr;
}

real Property::getRcutoff() const
{
    if (this->symmFunc == SYMM_FUNC_MANYBODY)
    {
        return this->router;
    }

    if (this->numRadius > 0 && this->numAngle > 0)
    {
        return this->rcutRadius > this->rcutAngle ? this->rcutRadius : this->rcutAngle;
    }
    if (this->numRadius > 0)
    {
        return this->rcutRadius;
    }
    if (this->numAngle > 0)
    {
        return this->rcutAngle;
    }
    return ZERO;
}

void Property::shareProperty()
{
    mympi_share(&this->restart,        1);
    mympi_share(&this->insituTest,     1);
    mympi_share(&this->directSF,       1);
    mympi_share(&this->regularElem,    1);
    mympi_share(&this->maxForce,       1);
    mympi_share(&this->minEDev,        1);
    mympi_share(&this->maxEDev,        1);
    mympi_share(&this->minQDev,        1);
    mympi_share(&this->maxQDev,        1);

    mympi_share(&this->symmFunc,       1);
    mympi_share(&this->elemWeight,     1);
    mympi_share(&this->tanhCutoff,     1);
    mympi_share(&this->m2,             1);
    mympi_share(&this->m3,             1);
    mympi_share(&this->rinner,         1);
    mympi_share(&this->router,         1);
    mympi_share(&this->numRadius,      1);
    mympi_share(&this->numAngle,       1);
    mympi_share(&this->rcutRadius,     1);
    mympi_share(&this->rcutAngle,      1);
    mympi_share(&this->behlerG4,       1);

    mympi_share(&this->modelsEnergy,   1);
    mympi_share(&this->layersEnergy,   1);
    mympi_share(&this->nodesEnergy,    1);
    mympi_share(&this->activEnergy,    1);
    mympi_share(&this->modelsCharge,   1);
    mympi_share(&this->layersCharge,   1);
    mympi_share(&this->nodesCharge,    1);
    mympi_share(&this->activCharge,    1);

    mympi_share(&this->lbfgs,          1);
    mympi_share(&this->lineSearch,     1);
    mympi_share(&this->lineSteps,      1);
    mympi_share(&this->batchs,         1);
    mympi_share(&this->epochs,         1);
    mympi_share(&this->epochsStore,    1);
    mympi_share(&this->epochsOnlyE,    1);
    mympi_share(&this->epochsApproxF,  1);
    mympi_share(&this->superEpochs,    1);
    mympi_share(&this->geomsEpoch,     1);
    mympi_share(&this->sqrtLoss,       1);
    mympi_share(&this->renormLoss,     1);

    mympi_share(&this->withCharge,     1);
    mympi_share(&this->withHDNNP,      1);
    mympi_share(&this->withClassical,  1);
    mympi_share(&this->withReaxFF,     1);
    mympi_share(&this->rcutReaxFF,     1);
    mympi_share(&this->rateReaxFF,     1);
    mympi_share(&this->withCoefEnergy, 1);
    mympi_share(&this->withCoefForce,  1);
    mympi_share(&this->withCoefCharge, 1);
    mympi_share(&this->approxForce,    1);

    mympi_share(&this->rmseEnergy,     1);
    mympi_share(&this->rmseForce,      1);
    mympi_share(&this->rmseCharge,     1);
    mympi_share(&this->coefEnergy,     1);
    mympi_share(&this->coefForce,      1);
    mympi_share(&this->coefCharge,     1);
    mympi_share(&this->learnRate,      1);
    mympi_share(&this->learnRateFinal, 1);
    mympi_share(&this->learnRateDecay, 1);
    mympi_share(&this->adamBeta1,      1);
    mympi_share(&this->adamBeta2,      1);

    mympi_share(&this->classicalTry,   1);
    mympi_share(&this->classicalLower, 1);

    mympi_share(&this->gpuThreads,     1);
    mympi_share(&this->gpuAtomBlock,   1);

    if (this->symmFunc != SYMM_FUNC_BEHLER || mympi_get_num_procs() < 2)
    {
        return;
    }

    const bool root = mympi_is_root();

    if (this->numRadius > 0)
    {
        if (!root)
        {
            delete[] this->behlerEta1;
            delete[] this->behlerRs1;
            this->behlerEta1 = new real[this->numRadius];
            this->behlerRs1  = new real[this->numRadius];
        }
        mympi_share(this->behlerEta1, this->numRadius);
        mympi_share(this->behlerRs1,  this->numRadius);
    }

    if (this->numAngle > 0)
    {
        if (!root)
        {
            delete[] this->behlerEta2;
            delete[] this->behlerZeta;
            delete[] this->behlerRs2;
            this->behlerEta2 = new real[this->numAngle];
            this->behlerZeta = new real[this->numAngle];
            this->behlerRs2  = new real[this->numAngle];
        }
        mympi_share(this->behlerEta2, this->numAngle);
        mympi_share(this->behlerZeta, this->numAngle);
        mympi_share(this->behlerRs2,  this->numAngle);
    }
}
