/*
 * Builds, trains, evaluates and stores the neural networks that give atomic energies, atomic
 * charges or both, with one network per element and model. The constructor leaves the tables
 * empty; initLayers then sizes the layers from the symmetry functions, and it has to run before
 * layers are copied, restored or updated. Results come from the buffers of the current geometries:
 * the obtain and squareErrors methods look an atom up through its element and batch index and
 * average over the models. Optimisers that want a flat vector go through the total-data methods,
 * which handle one kind of network at a time. Files are touched by the root process alone, and
 * restored values are then shared so that the ranks agree.
 */
#include "NNArch.h"
#include "NNIO.h"
#include "NNTotalData.h"
#include "PotentialFile.h"
#include "SymmFuncFactory.h"
#include "MyMPI.h"

#include <unistd.h>

#include <memory>
#include <vector>

// The property is kept as a borrowed pointer and is read again as late as the destructor, so it
// must outlive this object. The buffers allocated here depend on the mode alone; the layers and
// the symmetry functions are made later, by initLayers and getSymmFunc.
NNArch::NNArch(int mode, int numElems, const Property* property, bool learnable, bool usingAdam)
{
    if (numElems < 1)
    {
        stop_by_error("#elements is not positive.");
    }

    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    this->mode = mode;
    this->numElems = numElems;
    this->energyModeScheme = ENERGY_MODE_SCHEME_NULL;
    this->property = property;

    this->pickingGeoms = false;
    this->numGeoms = 0;
    this->numGeomsAll = 0;
    this->numGeomsMerged = 0;
    this->geometries = nullptr;
    this->geometriesAll = nullptr;

    this->mbatch = 0;
    this->mbatchMerged = 0;
    // Holds one batch counter per element, since atoms of one element go through the same networks
    // together.
    this->nbatch = new int[numElems];
    for (int ielem = 0; ielem < numElems; ++ielem)
    {
        this->nbatch[ielem] = 0;
    }
    this->ibatch = nullptr;

    this->energyLoss = nullptr;
    this->energyData = nullptr;
    this->energyGrad = nullptr;
    this->forceLoss = nullptr;
    this->forceData = nullptr;
    this->withVirial = false;
    this->withAtomVirials = false;

    // Outside energy mode these tables stay null, and the loss getters and the destructor test for
    // that. Energy tables are indexed by element and then model, while force tables are indexed by
    // model and then geometry.
    if (this->isEnergyMode())
    {
        const int nmodel = property->getModelsEnergy();

        this->energyLoss = new real[nmodel];
        this->energyData = new real**[numElems];
        this->energyGrad = new real**[numElems];

        for (int ielem = 0; ielem < numElems; ++ielem)
        {
            this->energyData[ielem] = new real*[nmodel];
            this->energyGrad[ielem] = new real*[nmodel];

            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                // The inner pointers start as null because the buffers behind them depend on the
                // geometries, which are not known yet.
                this->energyData[ielem][imodel] = nullptr;
                this->energyGrad[ielem][imodel] = nullptr;
            }
        }

        this->forceLoss = new real[nmodel];
        this->forceData = new real**[nmodel];

        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            this->energyLoss[imodel] = ZERO;
            this->forceLoss[imodel] = ZERO;
            this->forceData[imodel] = nullptr;
        }
    }

    this->chargeLoss = nullptr;
    this->chargeData = nullptr;
    this->chargeGrad = nullptr;

    // The charge tables follow the energy ones but with the number of charge models, which may
    // differ. There is no counterpart of the force buffers, because charges are compared per atom
    // alone.
    if (this->isChargeMode())
    {
        const int nmodel = property->getModelsCharge();

        this->chargeLoss = new real[nmodel];
        this->chargeData = new real**[numElems];
        this->chargeGrad = new real**[numElems];

        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            this->chargeLoss[imodel] = ZERO;
        }

        for (int ielem = 0; ielem < numElems; ++ielem)
        {
            this->chargeData[ielem] = new real*[nmodel];
            this->chargeGrad[ielem] = new real*[nmodel];

            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                this->chargeData[ielem][imodel] = nullptr;
                this->chargeGrad[ielem][imodel] = nullptr;
            }
        }
    }

    this->symmData = nullptr;
    this->symmDiff = nullptr;
    this->symmDataAll = nullptr;
    this->symmDiffAll = nullptr;
    this->symmDataNormed = false;
    this->symmDataAllNormed = false;

    // The normalisation of the symmetry functions has one average and one deviation per element.
    // The starting pair is 0 and -1, and initLayers puts the same pair back.
    this->symmAve = new real[numElems];
    this->symmDev = new real[numElems];
    for (int ielem = 0; ielem < numElems; ++ielem)
    {
        this->symmAve[ielem] = ZERO;
        this->symmDev[ielem] = -ONE;
    }

    this->symmFunc = nullptr;
    // Tells whether symmFunc belongs to another NNArch. It is set by copyForEvaluation, and the
    // destructor then leaves the object to its owner.
    this->symmFuncShared = false;
    this->symmFuncDist = nullptr;

    this->learnable = learnable;
    this->usingAdam = usingAdam;

    this->interLayersEnergy = nullptr;
    this->lastLayersEnergy = nullptr;
    this->interLayersCharge = nullptr;
    this->lastLayersCharge = nullptr;

    this->secondDerivers = nullptr;

    this->layerTimer = new MyTimer();
    this->symmCalcTimer = new MyTimer();
    this->symmMultTimer = new MyTimer();
}

// Frees the hidden and output layer tables of one kind of network (either
// table may be null).
static void nnarch_free_layers(int nelem, int nmodel, int nlayer,
                               NNLayer**** interLayers, NNLayer*** lastLayers)
{
    // The loops must use the same element, model and layer counts as nnarch_build_layers did.
    // Entries that are still null are harmless, since deleting a null pointer does nothing.
    if (interLayers != nullptr)
    {
        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                for (int ilayer = 0; ilayer < nlayer; ++ilayer)
                {
                    delete interLayers[ielem][imodel][ilayer];
                }
                delete[] interLayers[ielem][imodel];
            }
            delete[] interLayers[ielem];
        }
        delete[] interLayers;
    }

    if (lastLayers != nullptr)
    {
        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                delete lastLayers[ielem][imodel];
            }
            delete[] lastLayers[ielem];
        }
        delete[] lastLayers;
    }
}

// Releases geometries first, while the tables and the property they may refer to still exist, and
// the layers and timers last. A copy made by copyForEvaluation owns its layers but not its
// symmetry functions.
NNArch::~NNArch()
{
    // The clearing calls are made just when geometries are held, so an object that was never given
    // any goes straight to freeing its tables.
    if (this->numGeoms > 0)
    {
        this->clearGeometries();
    }

    if (this->numGeomsAll > 0)
    {
        this->clearAllGeometries();
    }

    const int nelem = this->numElems;

    delete[] this->nbatch;

    // One test covers both energy tables, because the constructor allocates energyData and
    // energyGrad together. The rows go first, as the outer arrays are needed to reach them.
    if (this->energyData != nullptr)
    {
        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            delete[] this->energyData[ielem];
            delete[] this->energyGrad[ielem];
        }
    }

    if (this->chargeData != nullptr)
    {
        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            delete[] this->chargeData[ielem];
            delete[] this->chargeGrad[ielem];
        }
    }

    delete[] this->energyLoss;
    delete[] this->energyData;
    delete[] this->energyGrad;
    delete[] this->forceLoss;
    delete[] this->forceData;
    delete[] this->chargeLoss;
    delete[] this->chargeData;
    delete[] this->chargeGrad;

    delete[] this->symmAve;
    delete[] this->symmDev;

    // The distribution was built from symmFunc, so it is deleted before it.
    delete this->symmFuncDist;
    // Deleting a shared symmFunc here would leave the NNArch that made it with a dangling pointer
    // and lead to a second delete.
    if (!this->symmFuncShared)
    {
        delete this->symmFunc;
    }

    const Property* prop = this->property;

    // The table sizes are not stored in this object but asked from the property again. Its model
    // and layer counts must therefore be the same as when initLayers ran.
    nnarch_free_layers(nelem, prop->getModelsEnergy(), prop->getLayersEnergy(),
                       this->interLayersEnergy, this->lastLayersEnergy);
    nnarch_free_layers(nelem, prop->getModelsCharge(), prop->getLayersCharge(),
                       this->interLayersCharge, this->lastLayersCharge);

    // This table has one entry per element and energy model, with no layer index; charge networks
    // have no part in it.
    if (this->secondDerivers != nullptr)
    {
        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            for (int imodel = 0; imodel < prop->getModelsEnergy(); ++imodel)
            {
                delete this->secondDerivers[ielem][imodel];
            }
            delete[] this->secondDerivers[ielem];
        }
        delete[] this->secondDerivers;
    }

    delete this->layerTimer;
    delete this->symmCalcTimer;
    delete this->symmMultTimer;
}

// Builds one kind of networks: all hidden layers first, then the output layers.
static void nnarch_build_layers(int nelem, int nmodel, int nlayer, int nnode, int activ,
                                int numBasis, bool learnable, bool usingAdam, bool isEnergy,
                                const GeometrySet* geometrySet,
                                NNLayer***** interLayers, NNLayer**** lastLayers)
{
    // The complete tables are allocated and filled with null before the first layer is made, so at
    // no time does an entry hold an indeterminate pointer.
    NNLayer**** inter = new NNLayer***[nelem];
    NNLayer*** last = new NNLayer**[nelem];

    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        inter[ielem] = new NNLayer**[nmodel];
        last[ielem] = new NNLayer*[nmodel];

        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            inter[ielem][imodel] = new NNLayer*[nlayer];
            for (int ilayer = 0; ilayer < nlayer; ++ilayer)
            {
                inter[ielem][imodel][ilayer] = nullptr;
            }
            last[ielem][imodel] = nullptr;
        }
    }

    *interLayers = inter;
    *lastLayers = last;

    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            for (int ilayer = 0; ilayer < nlayer; ++ilayer)
            {
                // The first hidden layer takes the symmetry functions as input and the later ones
                // take the nodes of the layer before. With 30 functions and 20 nodes the sizes are
                // 30 to 20, then 20 to 20, and the output layer is 20 to 1. That chain needs at
                // least one hidden layer.
                const int nInp = ilayer == 0 ? numBasis : nnode;
                NNLayer* layer = new NNLayer(nInp, nnode, activ, learnable, usingAdam);
                inter[ielem][imodel][ilayer] = layer;
                layer->initWeight(ONE, ZERO);
            }
        }
    }

    // A second pass over the elements makes the output layers, so every hidden layer has been
    // initialised before the first output layer is. Merging the two loops would change the order
    // of the initWeight calls.
    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        // The element statistics below are read by index, so a geometry set that knows fewer
        // elements than the networks is refused before the read.
        if (ielem >= geometrySet->getNumElements())
        {
            stop_by_error("index of element is out of range.");
        }

        // The output layer starts from the spread of the reference data of its element, so that
        // first predictions have a fitting scale. The energy networks start with an average of
        // zero, while the charge networks take the average charge of the element.
        const real dev = isEnergy ? geometrySet->getElementEDev(ielem) : geometrySet->getElementQDev(ielem);
        const real ave = isEnergy ? ZERO : geometrySet->getElementQAve(ielem);

        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            // The output layer has a single node and the as-is activation, which leaves the result
            // unbounded. getBiasEnergy relies on the single node when it reads bias 0.
            NNLayer* layer = new NNLayer(nnode, 1, ACTIVATION_ASIS, learnable, usingAdam);
            last[ielem][imodel] = layer;
            layer->initWeight(dev, ave);
        }
    }
}

// Weights and biases of one kind of networks, in wide, saturating arithmetic.
static long long nnarch_count_parameters(int nelem, int nmodel, int nlayer, int nnode, int numBasis)
{
    // The added 1 in the counts is the bias of a node. With 10 basis functions, 20 nodes and 2
    // hidden layers, first is 11 * 20 = 220, hidden is 1 * 21 * 20 = 420 and the output layer has
    // 21, so one model has 661 parameters. Two elements with one model each give 1322.
    const long long first = size_mul(size_add(numBasis, 1), nnode);
    const long long hidden = size_mul(nlayer - 1, size_mul(size_add(nnode, 1), nnode));
    const long long perModel = size_add(size_add(first, hidden), size_add(nnode, 1));
    return size_mul(size_mul(nelem, nmodel), perModel);
}

// Makes the layers for the kinds of network that the mode asks for and resets the normalisation.
// It overwrites the layer tables without freeing earlier ones, so it is meant to run once per
// object, before restore or a layer copy fills in the final values.
void NNArch::initLayers(const GeometrySet* geometrySet)
{
    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    // The first layer cannot be sized without the number of basis functions, so this call also
    // creates the symmetry functions when they do not exist yet.
    const int numBasis = this->getSymmFunc()->getNumBasis();

    // The parameters are counted in int (the flat parameter vector, the
    // exchange of layers) and must fit in memory with their gradients and
    // Adam's moments.
    {
        const Property* prop = this->property;
        long long count = 0;
        if (this->isEnergyMode())
        {
            // In a mode with both kinds the two counts are added before the limit is tested, so
            // the limit holds for the sum and not for each kind alone.
            count = size_add(count, nnarch_count_parameters(this->numElems, prop->getModelsEnergy(),
                                                            prop->getLayersEnergy(), prop->getNodesEnergy(), numBasis));
        }
        if (this->isChargeMode())
        {
            count = size_add(count, nnarch_count_parameters(this->numElems, prop->getModelsCharge(),
                                                            prop->getLayersCharge(), prop->getNodesCharge(), numBasis));
        }
        // The test comes before the first allocation. Because the arithmetic saturates instead of
        // wrapping, an absurdly large setting still ends up above INT_MAX and is caught here.
        if (count > (long long) INT_MAX)
        {
            stop_by_error("too many parameters of neural networks.");
        }
        // Counts the arrays kept per parameter: the value itself, one gradient when learning and
        // two moments with Adam. A learning network with Adam has 1 + 1 + 2 = 4, so 1322
        // parameters of 8 bytes need 42304 bytes, while an evaluation copy has 1.
        const int copies = 1 + (this->learnable ? 1 : 0) + (this->usingAdam ? 2 : 0);
        check_memory((double) count * (double) copies * (double) sizeof(real), "neural networks");
    }
    AllocationScope scope("neural networks");

    // Values set before this call are lost here, which is why copyForEvaluation copies the
    // normalisation after initLayers and not before.
    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        this->symmAve[ielem] = ZERO;
        this->symmDev[ielem] = -ONE;
    }

    const Property* prop = this->property;

    if (this->isEnergyMode())
    {
        nnarch_build_layers(this->numElems, prop->getModelsEnergy(), prop->getLayersEnergy(),
                            prop->getNodesEnergy(), prop->getActivEnergy(), numBasis,
                            this->learnable, this->usingAdam, true, geometrySet,
                            &this->interLayersEnergy, &this->lastLayersEnergy);
    }

    if (this->isChargeMode())
    {
        nnarch_build_layers(this->numElems, prop->getModelsCharge(), prop->getLayersCharge(),
                            prop->getNodesCharge(), prop->getActivCharge(), numBasis,
                            this->learnable, this->usingAdam, false, geometrySet,
                            &this->interLayersCharge, &this->lastLayersCharge);
    }
}

// Creates the symmetry functions on first use and returns the same object afterwards. A copy for
// evaluation has the pointer set beforehand, so it takes the early return and makes nothing.
SymmFunc* NNArch::getSymmFunc()
{
    if (this->symmFunc != nullptr)
    {
        return this->symmFunc;
    }

    SymmFuncFactory* factory = new SymmFuncFactory();
    this->symmFunc = factory->get(this->numElems, this->property);
    delete factory;

    if (this->symmFunc == nullptr)
    {
        stop_by_error("cannot create symmFunc.");
    }

    // Without a basis function the first hidden layer would have no inputs, so the run stops here
    // instead of building such a network.
    if (this->symmFunc->getNumBasis() < 1)
    {
        stop_by_error("there are no symmetry functions.");
    }

    // The line is printed by the root process when the in-situ test is off or the network is
    // learnable. An evaluation network inside an in-situ test stays quiet.
    if (mympi_is_root() && !(this->property->getInsituTest() != 0 && !this->learnable))
    {
        printf("  * There are %d symmetry functions.\n\n", this->symmFunc->getNumBasis());
    }

    return this->symmFunc;
}

// Made on first use and then kept, like the symmetry functions, which it creates if needed. It is
// handed the normalisation arrays of this object along with them.
SymmFuncDistribution* NNArch::getSymmFuncDist()
{
    if (this->symmFuncDist != nullptr)
    {
        return this->symmFuncDist;
    }

    SymmFunc* func = this->getSymmFunc();
    this->symmFuncDist = new SymmFuncDistribution(this->numElems, this->symmAve, this->symmDev, func);
#ifdef KIRUN_GPU
    // The block size is read from the property once, when the distribution is made; a later change
    // of the property does not reach an existing object.
    this->symmFuncDist->setGpuAtomBlock(this->property->getGpuAtomBlock());
#endif

    return this->symmFuncDist;
}

void NNArch::setEnergyModeScheme(int energyModeScheme)
{
    this->setEnergyModeScheme(energyModeScheme, false);
}

void NNArch::setEnergyModeScheme(int energyModeScheme, bool silent)
{
    // Outside energy mode the scheme has no meaning and stays at its null value. Setting the
    // current scheme again is ignored, so the message is not repeated.
    if (!this->isEnergyMode() || energyModeScheme == this->energyModeScheme)
    {
        return;
    }

    this->energyModeScheme = energyModeScheme;

    if (silent)
    {
        return;
    }

    this->showEnergyModeScheme();
}

void NNArch::showEnergyModeScheme() const
{
    const char* text = nullptr;

    switch (this->energyModeScheme)
    {
    case ENERGY_MODE_SCHEME_ENERGY:
        text = "  >>> Only energy-gradient is used.";
        break;
    case ENERGY_MODE_SCHEME_APPROX:
        text = "  >>> Energy-gradient and APPROXIMATE force-gradient are used.";
        break;
    case ENERGY_MODE_SCHEME_EXACT:
        text = "  >>> Energy-gradient and EXACT force-gradient are used.";
        break;
    default:
        // Reached for the null scheme as well, so a scheme has to be chosen before it can be
        // shown. The switch runs on every process, and the root test comes after it, so a wrong
        // value stops each of them and not just the root.
        stop_by_error("incorrect energyModeScheme.");
    }

    if (mympi_is_root())
    {
        printf("%s\n", text);
        fflush(stdout);
    }
}

// Moves the training through its stages: energy gradients, approximate force gradients, exact
// force gradients. Suppose both coefficients are set, approximate forces are not requested and the
// limits are 10 and 20. Epoch 5 then uses energies, epoch 10 switches to approximate forces and
// epoch 20 to exact ones.
void NNArch::updateEnergyModeScheme(int iepoch)
{
    // The exact scheme is the last stage, so there is nothing left to decide once it is reached.
    if (!this->isEnergyMode() || this->energyModeScheme == ENERGY_MODE_SCHEME_EXACT)
    {
        return;
    }

    const Property* prop = this->property;
    const bool coefEnergy = prop->hasCoefEnergy();
    const bool coefForce = prop->hasCoefForce();
    const bool approxForce = prop->getApproxForce() != 0;

    // A restarted run does not go through the warm-up stages. It takes the final scheme that the
    // coefficients allow at once, whatever the epoch is.
    if (prop->getRestart() != 0)
    {
        int target;
        if (coefForce && !approxForce)
        {
            target = ENERGY_MODE_SCHEME_EXACT;
        }
        else if (coefForce)
        {
            target = ENERGY_MODE_SCHEME_APPROX;
        }
        else
        {
            target = ENERGY_MODE_SCHEME_ENERGY;
        }

        if (target != this->energyModeScheme)
        {
            this->energyModeScheme = target;
            this->showEnergyModeScheme();
        }

        return;
    }

    const int oldScheme = this->energyModeScheme;

    // The first call picks the starting stage. Without an energy coefficient there is nothing to
    // learn from energies alone, so the energy-only epochs are skipped.
    if (this->energyModeScheme == ENERGY_MODE_SCHEME_NULL)
    {
        this->energyModeScheme = coefEnergy ? ENERGY_MODE_SCHEME_ENERGY : ENERGY_MODE_SCHEME_APPROX;
    }

    // These tests are separate and not chained with else, so one call can pass through several
    // stages. With both limits at 0 and exact forces allowed, the first call goes from null to
    // energy to approximate to exact.
    if (this->energyModeScheme == ENERGY_MODE_SCHEME_ENERGY && iepoch >= prop->getEpochsOnlyE() && coefForce)
    {
        this->energyModeScheme = ENERGY_MODE_SCHEME_APPROX;
    }

    if (this->energyModeScheme == ENERGY_MODE_SCHEME_APPROX && iepoch >= prop->getEpochsApproxF() && !approxForce)
    {
        this->energyModeScheme = ENERGY_MODE_SCHEME_EXACT;
    }

    // Compared with the scheme on entry, so a call that passes several stages prints just the one
    // it ends in.
    if (this->energyModeScheme != oldScheme)
    {
        this->showEnergyModeScheme();
    }
}

// Adds the losses of the models without dividing by their number, unlike the predictions, which
// are averaged. The result is zero when there is no energy network.
real NNArch::getEnergyLoss() const
{
    real loss = ZERO;
    if (this->energyLoss != nullptr)
    {
        for (int imodel = 0; imodel < this->property->getModelsEnergy(); ++imodel)
        {
            loss += this->energyLoss[imodel];
        }
    }
    return loss;
}

real NNArch::getForceLoss() const
{
    real loss = ZERO;
    if (this->forceLoss != nullptr)
    {
        for (int imodel = 0; imodel < this->property->getModelsEnergy(); ++imodel)
        {
            loss += this->forceLoss[imodel];
        }
    }
    return loss;
}

real NNArch::getChargeLoss() const
{
    real loss = ZERO;
    if (this->chargeLoss != nullptr)
    {
        for (int imodel = 0; imodel < this->property->getModelsCharge(); ++imodel)
        {
            loss += this->chargeLoss[imodel];
        }
    }
    return loss;
}

// Gives the mean over the models of the output-layer bias of one element. An index out of range,
// or a call before the energy layers exist, yields zero instead of stopping.
real NNArch::getBiasEnergy(int ielem) const
{
    if (ielem < 0 || ielem >= this->numElems || this->lastLayersEnergy == nullptr)
    {
        return ZERO;
    }

    const int nmodel = this->property->getModelsEnergy();
    real bias = ZERO;
    for (int imodel = 0; imodel < nmodel; ++imodel)
    {
        bias += this->lastLayersEnergy[ielem][imodel]->peekBias()[0];
    }

    return bias / ((real) nmodel);
}

// Walks every layer of the model in network order.
template <typename F>
static void nnarch_each_layer(int mode, int nelem, const Property* prop,
                              NNLayer**** interEnergy, NNLayer*** lastEnergy,
                              NNLayer**** interCharge, NNLayer*** lastCharge, F func)
{
    // A kind of network is visited when the mode includes it and both of its tables exist, so
    // calling this before initLayers does nothing. Within a model the hidden layers come in order
    // and the output layer last, and energy networks come before charge networks.
    if ((mode == NNARCH_MODE_BOTH || mode == NNARCH_MODE_ENERGY) && interEnergy != nullptr && lastEnergy != nullptr)
    {
        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            for (int imodel = 0; imodel < prop->getModelsEnergy(); ++imodel)
            {
                for (int ilayer = 0; ilayer < prop->getLayersEnergy(); ++ilayer)
                {
                    func(interEnergy[ielem][imodel][ilayer]);
                }
                func(lastEnergy[ielem][imodel]);
            }
        }
    }

    if ((mode == NNARCH_MODE_BOTH || mode == NNARCH_MODE_CHARGE) && interCharge != nullptr && lastCharge != nullptr)
    {
        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            for (int imodel = 0; imodel < prop->getModelsCharge(); ++imodel)
            {
                for (int ilayer = 0; ilayer < prop->getLayersCharge(); ++ilayer)
                {
                    func(interCharge[ielem][imodel][ilayer]);
                }
                func(lastCharge[ielem][imodel]);
            }
        }
    }
}

static void nnarch_copy_layer(NNLayer* dst, const NNLayer* src, bool isLast)
{
    // Both sizes are compared before a pointer is taken, as the loops below trust the sizes of the
    // destination. isLast serves just to choose the wording of the message.
    if (dst->getNumInpNodes() != src->getNumInpNodes())
    {
        stop_by_error(isLast ? "incorrect #nodes(INP) of last-layer." : "incorrect #nodes(INP) of inter-layer.");
    }

    if (dst->getNumOutNodes() != src->getNumOutNodes())
    {
        stop_by_error(isLast ? "incorrect #nodes(OUT) of last-layer." : "incorrect #nodes(OUT) of inter-layer.");
    }

    // Widened before multiplying, because the product of two node counts can pass the range of int
    // where long is larger.
    const long nweight = (long) dst->getNumInpNodes() * (long) dst->getNumOutNodes();
    const int nbias = dst->getNumOutNodes();
    real* weight = dst->getWeight();
    real* bias = dst->getBias();
    const real* weightSrc = src->peekWeight();
    const real* biasSrc = src->peekBias();

    // a copy; threads only for layers large enough to pay for a team
    #pragma omp parallel for schedule(static) num_threads(threads_for_work((double) nweight, 65536.0))
    for (long k = 0; k < nweight; ++k)
    {
        weight[k] = weightSrc[k];
    }

    for (int k = 0; k < nbias; ++k)
    {
        bias[k] = biasSrc[k];
    }
}

// Makes a network that can predict but not learn, without gradients or Adam moments. The caller
// owns the result, and it must be deleted before this object because it borrows the symmetry
// functions. Later changes of the weights here do not reach the copy.
NNArch* NNArch::copyForEvaluation(const GeometrySet* geometrySet) const
{
    if (this->symmFunc == nullptr)
    {
        stop_by_error("symmFunc has not been made.");
    }

    NNArch* copy = new NNArch(this->mode, this->numElems, this->property, false, false);
    // Set before initLayers, which would otherwise create a second set of symmetry functions
    // through getSymmFunc.
    copy->symmFunc = this->symmFunc;
    copy->symmFuncShared = true;
    // Allocates layers of the right sizes; the starting weights it gives them are replaced by the
    // copies below.
    copy->initLayers(geometrySet);

    // every network of either kind, layer by layer
    const Property* prop = this->property;
    auto copyNetworks = [&](int nmodel, int nlayer, NNLayer**** inter, NNLayer*** last, NNLayer**** interSrc,
                            NNLayer*** lastSrc) {
        for (int ielem = 0; ielem < this->numElems; ++ielem)
        {
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                for (int ilayer = 0; ilayer < nlayer; ++ilayer)
                {
                    nnarch_copy_layer(inter[ielem][imodel][ilayer], interSrc[ielem][imodel][ilayer], false);
                }
                nnarch_copy_layer(last[ielem][imodel], lastSrc[ielem][imodel], true);
            }
        }
    };
    if (this->isEnergyMode())
    {
        copyNetworks(prop->getModelsEnergy(), prop->getLayersEnergy(), copy->interLayersEnergy,
                     copy->lastLayersEnergy, this->interLayersEnergy, this->lastLayersEnergy);
    }
    if (this->isChargeMode())
    {
        copyNetworks(prop->getModelsCharge(), prop->getLayersCharge(), copy->interLayersCharge,
                     copy->lastLayersCharge, this->interLayersCharge, this->lastLayersCharge);
    }
    // Has to follow initLayers, which resets both arrays. Without it the copied weights would meet
    // inputs normalised differently from those they were trained on.
    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        copy->symmAve[ielem] = this->symmAve[ielem];
        copy->symmDev[ielem] = this->symmDev[ielem];
    }
    return copy;
}

// Copies the weights and biases of another network of equal shape into layers that already exist
// on both sides. The normalisation is left alone, unlike in copyForEvaluation. A network in the
// mode with both kinds is refused, because prepareTotalData stops on it.
void NNArch::copyLayers(const NNArch* arch)
{
    if (arch == nullptr)
    {
        stop_by_error("arch is null.");
    }

    if (this->numElems != arch->numElems)
    {
        stop_by_error("incorrect #elements of arch.");
    }

    int nmodel1, nlayer1, nmodel2, nlayer2;
    NNLayer**** inter1;
    NNLayer*** last1;
    NNLayer**** inter2;
    NNLayer*** last2;

    this->prepareTotalData(&nmodel1, &nlayer1, &inter1, &last1);
    arch->prepareTotalData(&nmodel2, &nlayer2, &inter2, &last2);

    // The tables carry no sizes of their own, so these counts are compared before indexing. A
    // smaller source would otherwise be read past its end.
    if (nmodel1 != nmodel2)
    {
        stop_by_error("incorrect #models of arch.");
    }

    if (nlayer1 != nlayer2)
    {
        stop_by_error("incorrect #layers of arch.");
    }

    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        for (int imodel = 0; imodel < nmodel1; ++imodel)
        {
            for (int ilayer = 0; ilayer < nlayer1; ++ilayer)
            {
                nnarch_copy_layer(inter1[ielem][imodel][ilayer], inter2[ielem][imodel][ilayer], false);
            }

            nnarch_copy_layer(last1[ielem][imodel], last2[ielem][imodel], true);
        }
    }
}

// Calls initWeightGrad on each layer. It concerns the gradients, and the other two walks,
// mergeLayers and updateLayersByAdam, work on the same layers in the same order.
void NNArch::resetLayers()
{
    nnarch_each_layer(this->mode, this->numElems, this->property,
                      this->interLayersEnergy, this->lastLayersEnergy,
                      this->interLayersCharge, this->lastLayersCharge,
                      [](NNLayer* layer) { layer->initWeightGrad(); });
}

void NNArch::mergeLayers()
{
    nnarch_each_layer(this->mode, this->numElems, this->property,
                      this->interLayersEnergy, this->lastLayersEnergy,
                      this->interLayersCharge, this->lastLayersCharge,
                      [](NNLayer* layer) { layer->mergeWeightGrad(); });
}

// Runs one Adam step on the layers of the mode. The layers must have been built with usingAdam,
// since the moments are accounted for just in that case.
void NNArch::updateLayersByAdam(real learnScale)
{
    if (!this->usingAdam)
    {
        stop_by_error("cannot use Adam, to update layers.");
    }

    if (learnScale <= ZERO)
    {
        stop_by_error("learning scale is not positive.");
    }

    // The scale multiplies the configured rate for this call and is not stored. A learning rate of
    // 0.001 with a scale of 0.5 gives a step size of 0.0005.
    const real alpha = learnScale * this->property->getLearnRate();
    const real beta1 = this->property->getAdamBeta1();
    const real beta2 = this->property->getAdamBeta2();

    this->layerTimer->start();

    nnarch_each_layer(this->mode, this->numElems, this->property,
                      this->interLayersEnergy, this->lastLayersEnergy,
                      this->interLayersCharge, this->lastLayersCharge,
                      [=](NNLayer* layer) { layer->updateWeight(alpha, beta1, beta2); });

    this->layerTimer->stop();
}

// The checks of the outputs of the energy networks.
void NNArch::checkEnergyOutputs(real** outputs, const char* nullMessage) const
{
    // Runs before the parallel loops of its callers, so a wrong state is reported once and not
    // from within a thread.
    if (outputs == nullptr)
    {
        stop_by_error(nullMessage);
    }

    if (!this->isEnergyMode())
    {
        stop_by_error("this is not energy-mode.");
    }

    if (this->numGeoms < 1)
    {
        stop_by_error("geometries have not been set.");
    }
}

// Writes the energy of each atom as the mean over the models. The caller provides one row per
// current geometry, with room for its atoms. Two models that give 1.0 and 3.0 produce 2.0.
void NNArch::obtainEnergies(real** energies) const
{
    this->checkEnergyOutputs(energies, "energies is null.");

    const int nmodel = this->property->getModelsEnergy();

    #pragma omp parallel for schedule(static) if (this->numGeoms > 1)
    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        const Geometry* geometry = this->geometries[igeom];
        const int natom = geometry->getNumAtoms();
        real* energy = energies[igeom];

        for (int iatom = 0; iatom < natom; ++iatom)
        {
            const int ielem = geometry->getElement(iatom);
            // The networks run on batches that gather the atoms of one element across geometries.
            // ibatch gives the position of this atom in the batch of its element, so it is valid
            // just together with ielem.
            const int ibat = this->ibatch[igeom][iatom];

            energy[iatom] = ZERO;
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                energy[iatom] += this->energyData[ielem][imodel][ibat];
            }
            energy[iatom] /= (real) nmodel;
        }
    }
}

void NNArch::obtainForces(real** forces) const
{
    this->checkEnergyOutputs(forces, "forces is null.");

    const int nmodel = this->property->getModelsEnergy();

    #pragma omp parallel for schedule(static) if (this->numGeoms > 1)
    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        // Forces are stored flat with three components per atom, so component c of atom i is at 3
        // * i + c. The caller's row must hold that many values.
        const int n3 = 3 * this->geometries[igeom]->getNumAtoms();
        real* force = forces[igeom];

        for (int i = 0; i < n3; ++i)
        {
            force[i] = ZERO;
        }

        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            const real* data = this->forceData[imodel][igeom];
            for (int i = 0; i < n3; ++i)
            {
                force[i] += data[i];
            }
        }

        for (int i = 0; i < n3; ++i)
        {
            force[i] /= (real) nmodel;
        }
    }
}

void NNArch::obtainVirials(real** virials) const
{
    this->checkEnergyOutputs(virials, "virials is null.");

    // Virials are optional in the calculation, so a valid set of geometries is not enough; without
    // this test old or absent data would be read.
    if (!this->withVirial)
    {
        stop_by_error("virials have not been calculated.");
    }

    const int nmodel = this->property->getModelsEnergy();

    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        for (int k = 0; k < 6; ++k)
        {
            real sum = ZERO;
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                // All models lie in one flat array, model by model, with six components per
                // geometry. With 4 geometries, model 1, geometry 2 and component 3 are at (1 * 4 +
                // 2) * 6 + 3 = 39. The cast makes the whole index size_t, so it does not overflow
                // int.
                sum += this->virialData[((size_t) imodel * this->numGeoms + igeom) * 6 + k];
            }
            virials[igeom][k] = sum / (real) nmodel;
        }
    }
}

void NNArch::obtainAtomVirials(real** virials) const
{
    this->checkEnergyOutputs(virials, "virials is null.");

    if (!this->withAtomVirials)
    {
        stop_by_error("virials of atoms have not been calculated.");
    }

    const int nmodel = this->property->getModelsEnergy();
    // The start array has one entry more than there are geometries, and the last one is the length
    // of one model's block. With starts 0, 12 and 30 the block is 30 long, geometry 1 has 18
    // values, and its values for model 1 begin at 30 + 12 = 42.
    const size_t total = this->atomVirialStart[this->numGeoms];

    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        const size_t start = this->atomVirialStart[igeom];
        const size_t count = this->atomVirialStart[igeom + 1] - start;
        // The caller's row receives the values of one geometry from index 0, so it needs room for
        // count values and not for the whole block.
        real* virial = virials[igeom];

        for (size_t i = 0; i < count; ++i)
        {
            real sum = ZERO;
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                sum += this->atomVirialData[(size_t) imodel * total + start + i];
            }
            virial[i] = sum / (real) nmodel;
        }
    }
}

// The charge counterpart of obtainEnergies: same lookup by element and batch position, same mean
// over models, but with the number of charge models. The mean is taken per atom and nothing here
// adjusts the charges to a given total.
void NNArch::obtainCharges(real** charges) const
{
    if (charges == nullptr)
    {
        stop_by_error("charges is null.");
    }

    if (!this->isChargeMode())
    {
        stop_by_error("this is not charge-mode.");
    }

    if (this->numGeoms < 1)
    {
        stop_by_error("geometries have not been set.");
    }

    const int nmodel = this->property->getModelsCharge();

    #pragma omp parallel for schedule(static) if (this->numGeoms > 1)
    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        const Geometry* geometry = this->geometries[igeom];
        const int natom = geometry->getNumAtoms();
        real* charge = charges[igeom];

        for (int iatom = 0; iatom < natom; ++iatom)
        {
            const int ielem = geometry->getElement(iatom);
            const int ibat = this->ibatch[igeom][iatom];

            real sum = ZERO;
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                sum += this->chargeData[ielem][imodel][ibat];
            }
            charge[iatom] = sum / (real) nmodel;
        }
    }
}

// Adds the squared errors of the current geometries, over the processes, to the three totals. The
// caller sets the totals to zero beforehand and divides by the counts afterwards if a mean is
// wanted. As the sums are collective, each process must make the call and hold at least one
// geometry.
void NNArch::squareErrorsOfEnergy(real* etotError, real* eatomError, real* forceError) const
{
    if (etotError == nullptr)
    {
        stop_by_error("etotError is null.");
    }

    if (eatomError == nullptr)
    {
        stop_by_error("eatomError is null.");
    }

    if (!this->isEnergyMode())
    {
        stop_by_error("this is not energy-mode.");
    }

    if (this->numGeoms < 1)
    {
        stop_by_error("geometries have not been set.");
    }

    const int nmodel = this->property->getModelsEnergy();
    // A null forceError leaves out the forces. The choice must be the same on every process, since
    // it decides whether the third collective sum takes place.
    const bool withForce = forceError != nullptr;

    // Per-geometry sums, added up in geometry order below: the errors do not
    // depend on the order in which threads finish.
    std::vector<real> errGeom(3 * (size_t) this->numGeoms, ZERO);

    #pragma omp parallel for schedule(static) if (this->numGeoms > 1)
    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        const Geometry* geometry = this->geometries[igeom];
        const int natom = geometry->getNumAtoms();
        real dE = ZERO;
        real dA = ZERO;
        real dF = ZERO;

        real* energy = new real[natom];
        real sumEnergy = ZERO;

        for (int iatom = 0; iatom < natom; ++iatom)
        {
            const int ielem = geometry->getElement(iatom);
            const int ibat = this->ibatch[igeom][iatom];

            energy[iatom] = ZERO;
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                energy[iatom] += this->energyData[ielem][imodel][ibat];
            }
            energy[iatom] /= (real) nmodel;

            sumEnergy += energy[iatom];

            // The atomic error compares the mean over the models with the reference, so errors of
            // single models that cancel out do not show up here.
            const real d = energy[iatom] - geometry->getEnergy(iatom);
            dA += d * d;
        }

        // The error of the total energy is divided by the number of atoms before squaring, so
        // large and small geometries weigh alike. With a sum of -10.2, a reference of -10.0 and 2
        // atoms, dt is -0.1 and adds 0.01.
        const real dt = (sumEnergy - geometry->getTotEnergy()) / ((real) natom);
        dE += dt * dt;

        delete[] energy;

        if (withForce)
        {
            const int n3 = 3 * natom;
            real* force = new real[n3];

            for (int i = 0; i < n3; ++i)
            {
                force[i] = ZERO;
            }

            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                const real* data = this->forceData[imodel][igeom];
                for (int i = 0; i < n3; ++i)
                {
                    force[i] += data[i];
                }
            }

            for (int iatom = 0; iatom < natom; ++iatom)
            {
                const real* fref = geometry->getForce(iatom);
                for (int c = 0; c < 3; ++c)
                {
                    // The division by the number of models is done here, on the finished sum, so
                    // the buffer itself keeps the undivided values.
                    const real d = force[3 * iatom + c] / ((real) nmodel) - fref[c];
                    dF += d * d;
                }
            }

            delete[] force;
        }

        // Each geometry has three slots of its own, for total energy, atomic energy and force, so
        // threads write without a lock. The force slot stays at zero when forces are left out.
        errGeom[3 * (size_t) igeom + 0] = dE;
        errGeom[3 * (size_t) igeom + 1] = dA;
        errGeom[3 * (size_t) igeom + 2] = dF;
    }

    real dE = ZERO;
    real dA = ZERO;
    real dF = ZERO;
    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        dE += errGeom[3 * (size_t) igeom + 0];
        dA += errGeom[3 * (size_t) igeom + 1];
        dF += errGeom[3 * (size_t) igeom + 2];
    }

    // The sums of this call are reduced first and added to the caller's totals afterwards.
    // Reducing the totals themselves would count earlier contributions once per process: a total
    // of 5 on 4 processes would become 20.
    mympi_sum(&dE, 1);
    mympi_sum(&dA, 1);
    *etotError += dE;
    *eatomError += dA;

    if (withForce)
    {
        mympi_sum(&dF, 1);
        *forceError += dF;
    }
}

// Works like squareErrorsOfEnergy with a single total: the squared charge errors are summed per
// atom, then by geometry in fixed order, then over the processes, and finally added to what the
// caller passed in.
void NNArch::squareErrorsOfCharge(real* qatomError) const
{
    if (qatomError == nullptr)
    {
        stop_by_error("qatomError is null.");
    }

    if (!this->isChargeMode())
    {
        stop_by_error("this is not charge-mode.");
    }

    if (this->numGeoms < 1)
    {
        stop_by_error("geometries have not been set.");
    }

    const int nmodel = this->property->getModelsCharge();
    std::vector<real> errGeom((size_t) this->numGeoms, ZERO);

    #pragma omp parallel for schedule(static) if (this->numGeoms > 1)
    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        const Geometry* geometry = this->geometries[igeom];
        const int natom = geometry->getNumAtoms();
        real dQ = ZERO;

        real* charge = new real[natom];

        for (int iatom = 0; iatom < natom; ++iatom)
        {
            const int ielem = geometry->getElement(iatom);
            const int ibat = this->ibatch[igeom][iatom];

            charge[iatom] = ZERO;
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                charge[iatom] += this->chargeData[ielem][imodel][ibat];
            }
            charge[iatom] /= (real) nmodel;

            const real d = charge[iatom] - geometry->getCharge(iatom);
            dQ += d * d;
        }

        delete[] charge;
        errGeom[igeom] = dQ;
    }

    real dQ = ZERO;
    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        dQ += errGeom[igeom];
    }

    mympi_sum(&dQ, 1);
    *qatomError += dQ;
}

// Selects the counts and tables of the one kind of network that the mode has. The flat vector is
// described by a single pair of model and layer counts, so the mode with both kinds cannot be
// expressed and stops.
void NNArch::prepareTotalData(int* nmodel, int* nlayer, NNLayer***** interLayers, NNLayer**** lastLayers) const
{
    if (this->mode == NNARCH_MODE_ENERGY)
    {
        *nmodel = this->property->getModelsEnergy();
        *nlayer = this->property->getLayersEnergy();
        *interLayers = this->interLayersEnergy;
        *lastLayers = this->lastLayersEnergy;
    }
    else if (this->mode == NNARCH_MODE_CHARGE)
    {
        *nmodel = this->property->getModelsCharge();
        *nlayer = this->property->getLayersCharge();
        *interLayers = this->interLayersCharge;
        *lastLayers = this->lastLayersCharge;
    }
    else if (this->mode == NNARCH_MODE_BOTH)
    {
        stop_by_error("total-data does not support energy-mode and charge-mode, simultaneously.");
    }
    else
    {
        stop_by_error("incorrect mode for total-data.");
    }
}

// Gives the number of values that the buffer for convertToTotalData and convertFromTotalData has
// to hold. An int is enough because initLayers refuses networks with more than INT_MAX parameters.
int NNArch::sizeOfTotalData()
{
    int nmodel, nlayer;
    NNLayer**** interLayers;
    NNLayer*** lastLayers;
    this->prepareTotalData(&nmodel, &nlayer, &interLayers, &lastLayers);

    this->layerTimer->start();
    const int size = totaldata_size(this->numElems, nmodel, nlayer, interLayers, lastLayers);
    this->layerTimer->stop();

    return size;
}

// Packs the gradients when isGrad is true and the weights otherwise, into a buffer the caller has
// sized with sizeOfTotalData.
void NNArch::convertToTotalData(real* totData, bool isGrad)
{
    int nmodel, nlayer;
    NNLayer**** interLayers;
    NNLayer*** lastLayers;
    this->prepareTotalData(&nmodel, &nlayer, &interLayers, &lastLayers);

    this->layerTimer->start();
    totaldata_pack(totData, isGrad, this->numElems, nmodel, nlayer, interLayers, lastLayers);
    this->layerTimer->stop();
}

// Writes the flat vector back into the layers. There is no isGrad here: the values are taken as
// weights, so a packed gradient must not be passed.
void NNArch::convertFromTotalData(const real* totData)
{
    int nmodel, nlayer;
    NNLayer**** interLayers;
    NNLayer*** lastLayers;
    this->prepareTotalData(&nmodel, &nlayer, &interLayers, &lastLayers);

    this->layerTimer->start();
    totaldata_unpack(totData, this->numElems, nmodel, nlayer, interLayers, lastLayers);
    this->layerTimer->stop();
}

#ifndef KIRUN_DOUBLE
// These overloads let an optimiser work in double while the layers hold a narrower real. They
// exist just when real is not double, because otherwise their signatures would repeat the two
// above.
void NNArch::convertToTotalData(double* totData, bool isGrad)
{
    int nmodel, nlayer;
    NNLayer**** interLayers;
    NNLayer*** lastLayers;
    this->prepareTotalData(&nmodel, &nlayer, &interLayers, &lastLayers);

    this->layerTimer->start();
    totaldata_pack(totData, isGrad, this->numElems, nmodel, nlayer, interLayers, lastLayers);
    this->layerTimer->stop();
}

void NNArch::convertFromTotalData(const double* totData)
{
    int nmodel, nlayer;
    NNLayer**** interLayers;
    NNLayer*** lastLayers;
    this->prepareTotalData(&nmodel, &nlayer, &interLayers, &lastLayers);

    this->layerTimer->start();
    totaldata_unpack(totData, this->numElems, nmodel, nlayer, interLayers, lastLayers);
    this->layerTimer->stop();
}
#endif

// Must be called on all processes, as each one reaches mympi_wait, although the root alone writes.
// Weights, biases and normalisation are taken from the root's copy, so the processes are expected
// to hold the same values.
void NNArch::store(const char* fileName, const GeometrySet* geometrySet) const
{
    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    if (mympi_is_root())
    {
        printf("  * Store the neural network to the file.\n\n");

        NNIO* nnio = new NNIO(this->property, geometrySet);
        nnio->storeNN(fileName, this->symmAve, this->symmDev,
                      (const NNLayer****) this->interLayersEnergy, (const NNLayer***) this->lastLayersEnergy,
                      (const NNLayer****) this->interLayersCharge, (const NNLayer***) this->lastLayersCharge);
        delete nnio;
    }

    mympi_wait();
}

// Tests that a file can be opened for reading and says nothing about its content; a damaged file
// passes here and is left to the reader.
static bool nnarch_can_open(const char* fileName)
{
    FILE* fp = fopen(fileName, "r");
    if (fp == nullptr)
    {
        return false;
    }
    fclose(fp);
    return true;
}

// Reads the networks on the root and shares them with the other ranks, so it is a collective call
// and initLayers must have built the layers. With restoreIfPossible, a file that cannot be opened
// leaves the networks as they are; a caller learns of this from the printed line alone, as nothing
// is returned.
void NNArch::restore(const char* fileName, const GeometrySet* geometrySet, bool restoreIfPossible)
{
    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    // Decided from the tables that exist and not from the mode, so a file is asked for just when
    // there are layers to fill.
    const bool hasEnergy = this->interLayersEnergy != nullptr && this->lastLayersEnergy != nullptr;
    const bool hasCharge = this->interLayersCharge != nullptr && this->lastLayersCharge != nullptr;

    // Rank 0 reads as one of the stored files' readers, from the test for
    // the files to the last weight.
    std::unique_ptr<NNIO::Reading> reading;
    if (mympi_is_root())
    {
        // Held by a smart pointer, so the early return below also ends the reading. Taking it
        // before the files are tested keeps them from being replaced between the test and the
        // read.
        reading.reset(new NNIO::Reading(fileName));
    }

    if (restoreIfPossible)
    {
        int counts[2] = {0, 0};  // needed, found

        // Ranks other than the root leave both counts at zero. The sum over the ranks therefore
        // equals the root's counts and acts as a broadcast of its findings.
        if (mympi_is_root())
        {
            char fileNameEnergy[256];
            char fileNameCharge[256];
            NNIO::toEnergyFileName(fileName, fileNameEnergy);
            NNIO::toChargeFileName(fileName, fileNameCharge);

            counts[0]++;
            counts[1] += nnarch_can_open(fileName) ? 1 : 0;

            if (hasEnergy)
            {
                counts[0]++;
                counts[1] += nnarch_can_open(fileNameEnergy) ? 1 : 0;
            }

            if (hasCharge)
            {
                counts[0]++;
                counts[1] += nnarch_can_open(fileNameCharge) ? 1 : 0;
            }
        }

        mympi_wait();
        mympi_sum(counts, 2);

        // Every rank compares the same two numbers and takes the same branch; otherwise some would
        // return while others wait in the sharing below. With energy and charge networks 3 files
        // are needed, so finding 2 gives up the restore.
        if (counts[0] <= 0 || counts[1] < counts[0])
        {
            if (mympi_is_root())
            {
                printf("  * CANNOT restore the neural network from the file.\n\n");
            }
            return;
        }
    }

    if (mympi_is_root())
    {
        printf("  * Restore the neural network from the file.\n\n");

        NNIO* nnio = new NNIO(this->property, geometrySet);
        nnio->restoreNN(fileName, this->symmAve, this->symmDev,
                        this->interLayersEnergy, this->lastLayersEnergy,
                        this->interLayersCharge, this->lastLayersCharge,
                        !restoreIfPossible);
        delete nnio;
        // Ends the reading as soon as the weights are in memory, so that a process waiting to
        // store need not wait for the exchange between ranks.
        reading.reset();
    }

    mympi_wait();

    this->shareRestoredLayers();
}

// Takes the networks from a potential that is already open instead of from the stored files. The
// root reads and the rest follow through shareRestoredLayers, so this too has to be called on all
// processes.
void NNArch::restore(const PotentialFile* potential, const GeometrySet* geometrySet)
{
    if (potential == nullptr)
    {
        stop_by_error("potential is null.");
    }

    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    if (mympi_is_root())
    {
        NNIO nnio(this->property, geometrySet);
        potential->restoreNN(&nnio, this->symmAve, this->symmDev,
                             this->interLayersEnergy, this->lastLayersEnergy,
                             this->interLayersCharge, this->lastLayersCharge);
    }

    this->shareRestoredLayers();
}

// Brings every rank to rank 0's restored normalisation and weights.
void NNArch::shareRestoredLayers()
{
    // Each rank has to go through the same shares in the same order, which holds when they were
    // built from the same property and mode. A rank without a table that the root has would skip
    // calls the root makes.
    if (this->numElems < 1)
    {
        return;
    }

    mympi_share(this->symmAve, this->numElems);
    mympi_share(this->symmDev, this->numElems);

    const Property* prop = this->property;

    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        // The tables are tested one by one, so a network with a single kind shares just that kind
        // and needs no check of the mode.
        if (this->interLayersEnergy != nullptr)
        {
            for (int imodel = 0; imodel < prop->getModelsEnergy(); ++imodel)
            {
                for (int ilayer = 0; ilayer < prop->getLayersEnergy(); ++ilayer)
                {
                    this->interLayersEnergy[ielem][imodel][ilayer]->shareWeight();
                }
            }
        }

        if (this->lastLayersEnergy != nullptr)
        {
            for (int imodel = 0; imodel < prop->getModelsEnergy(); ++imodel)
            {
                this->lastLayersEnergy[ielem][imodel]->shareWeight();
            }
        }

        if (this->interLayersCharge != nullptr)
        {
            for (int imodel = 0; imodel < prop->getModelsCharge(); ++imodel)
            {
                for (int ilayer = 0; ilayer < prop->getLayersCharge(); ++ilayer)
                {
                    this->interLayersCharge[ielem][imodel][ilayer]->shareWeight();
                }
            }
        }

        if (this->lastLayersCharge != nullptr)
        {
            for (int imodel = 0; imodel < prop->getModelsCharge(); ++imodel)
            {
                this->lastLayersCharge[ielem][imodel]->shareWeight();
            }
        }
    }
}

void NNArch::restore(const char* fileName, const GeometrySet* geometrySet)
{
    // Without the third argument the files are required: the test for their presence is skipped
    // and the reader is told so through its last argument.
    this->restore(fileName, geometrySet, false);
}
