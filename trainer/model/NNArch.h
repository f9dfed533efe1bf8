#ifndef NNARCH_H_
#define NNARCH_H_

#include "Common.h"
#include "Property.h"
#include "Geometry.h"
#include "GeometrySet.h"
#include "MyTimer.h"
#include "NNLayer.h"
#include "NNSecondDeriver.h"
#include "SymmFunc.h"
#include "SymmFuncDistribution.h"

#include <utility>
#include <vector>

struct NNForceWork;
class PotentialFile;

#define NNARCH_MODE_BOTH   0
#define NNARCH_MODE_ENERGY 1
#define NNARCH_MODE_CHARGE 2

#define ENERGY_MODE_SCHEME_NULL    0
#define ENERGY_MODE_SCHEME_ENERGY  1
#define ENERGY_MODE_SCHEME_APPROX  2
#define ENERGY_MODE_SCHEME_EXACT   3

// The whole model of one potential on one MPI rank: per element an ensemble
// of energy networks and/or charge networks, the batch of geometries being
// evaluated, an optional registered set of all geometries with their
// descriptors, the per-element descriptor normalisation, losses and outputs.
//
// Every rank holds the same networks; the batch and the all-set are the
// rank's own geometries. All atoms of one element in the batch form one
// matrix batch per model.
// Neighbour entries (an atom and each of its neighbours) that keep a thread
// busy for longer than it takes to start and end a team: the per-atom loops
// of a small configuration take one thread per this many.
#define NNARCH_ENTRIES_PER_THREAD 256

class Geometry;

// Threads of the per-atom loops (descriptors, normalisation, force sweeps)
// of a batch of fewer geometries than threads: one per
// NNARCH_ENTRIES_PER_THREAD neighbour entries of the whole batch, the same
// for every one of those loops (a team of another size than the last one
// makes the runtime end threads and start them again).
int nnarch_atom_threads(int ngeom, const Geometry* const* geometries);

class NNArch
{
public:
    // What of the network's values is not finite, as the stops name it
    // ("<name> is NaN or infinite.").
    static constexpr const char* ENERGY_NAME = "energy of neural network";
    static constexpr const char* FORCE_NAME = "force of neural network";
    static constexpr const char* VIRIAL_NAME = "virial of neural network";

    NNArch(int mode, int numElems, const Property* property, bool learnable, bool usingAdam);
    virtual ~NNArch();

    NNArch(const NNArch&) = delete;
    NNArch& operator=(const NNArch&) = delete;

    // networks (collective)
    void initLayers(const GeometrySet* geometrySet);

    // stored networks (collective)
    void store(const char* fileName, const GeometrySet* geometrySet) const;
    void restore(const char* fileName, const GeometrySet* geometrySet, bool restoreIfPossible);
    void restore(const char* fileName, const GeometrySet* geometrySet);
    // From a potential file (ffield.kirun) read into memory: silent, every
    // element of the data set must be in the potential.
    void restore(const PotentialFile* potential, const GeometrySet* geometrySet);

    // energy-mode scheme
    void setEnergyModeScheme(int energyModeScheme);
    void updateEnergyModeScheme(int iepoch);
    int getEnergyModeScheme() const { return this->energyModeScheme; }

    // geometries and batches
    void setAllGeometries(const GeometrySet* geometrySet);
    void setAllGeometries(int numGeomsAll, const Geometry** geometriesAll);
    void clearAllGeometries();
    void setGeometries(int numGeoms, const Geometry** geometries);
    void setGeometries(int numGeoms, int* idxGeoms);
    void clearGeometries();

    // descriptors
    void calculateSymmFuncs(bool withDiff, bool forAll, bool silent);
    void calculateSymmFuncs(bool withDiff, bool forAll);
    void calculateSymmFuncs(bool withDiff);
    void statisticsSymmFuncs(const GeometrySet* geometrySet);
    void statisticsSymmFuncs(const NNArch* arch);
    void renormalizeSymmFuncs(bool forAll);
    void renormalizeSymmFuncs();
    void writeSymmFuncsDist(const char* fileName, const GeometrySet* geometrySet);
    void readSymmFuncsDist(const char* fileName, const GeometrySet* geometrySet);
    bool hasUnknownSymmFuncs(int maxDist);

    // energy and force passes
    void goForwardOnEnergy();
    void goBackwardOnEnergy(real* energyScale);
    void goBackwardOnForce();
    // withVirial: also the virial of every geometry (obtainVirials);
    // withAtomVirials: also every atom's share of it (obtainAtomVirials)
    void goBackwardOnForce(bool withVirial);
    void goBackwardOnForce(bool withVirial, bool withAtomVirials);
    void goDoubleBackwardOnForce(real* forceScale);
    // both force passes in one sweep over the descriptor derivatives
    void goBackwardAndDoubleBackwardOnForce(real* forceScale);

    // charge passes
    void goForwardOnCharge();
    void goBackwardOnCharge(real* chargeScale);

    // A copy of this restored model for evaluating other configurations on
    // another thread at the same time: the same normalisation and weights,
    // the descriptor calculator shared (it serves several threads), made
    // without a line on the output. Not learnable; the caller deletes it
    // before this model.
    NNArch* copyForEvaluation(const GeometrySet* geometrySet) const;

    // layer-wide operations
    void copyLayers(const NNArch* arch);
    void resetLayers();
    void mergeLayers();
    void updateLayersByAdam(real learnScale);

    // outputs and errors
    void obtainEnergies(real** energies) const;
    void obtainForces(real** forces) const;
    // Ensemble mean of the virial W = - sum over the neighbour entries of
    // every atom i of (r_j + n L - r_i) (x) dE_i/dr_j, six values per
    // geometry in the order xx, yy, zz, xy, xz, yz (eV); needs
    // goBackwardOnForce(true).
    void obtainVirials(real** virials) const;
    // Ensemble mean of every atom's share of that virial, six values per
    // atom in the same order: the term of each neighbour entry of atom i
    // naming atom j goes half to i and half to j (for a pair potential the
    // usual even split of each pair), its off-diagonal components made
    // symmetric, so that the shares of a geometry sum to its virial. Needs
    // goBackwardOnForce(withVirial, true).
    void obtainAtomVirials(real** virials) const;
    void obtainCharges(real** charges) const;
    void squareErrorsOfEnergy(real* etotError, real* eatomError, real* forceError) const;
    void squareErrorsOfCharge(real* qatomError) const;

    // flat parameter vector
    int sizeOfTotalData();
    void convertToTotalData(real* totData, bool isGrad);
    void convertFromTotalData(const real* totData);
#ifndef KIRUN_DOUBLE
    void convertToTotalData(double* totData, bool isGrad);
    void convertFromTotalData(const double* totData);
#endif

    // accessors
    int getNumGeometries() const { return this->numGeoms; }
    int getNumGeometriesMerged() const { return this->numGeomsMerged; }
    int getNumAtoms() const { return this->mbatch; }
    int getNumAtomsMerged() const { return this->mbatchMerged; }

    real getEnergyLoss() const;
    real getForceLoss() const;
    real getChargeLoss() const;
    real getBiasEnergy(int ielem) const;

    MyTimer* getLayerTimer() { return this->layerTimer; }
    MyTimer* getSymmCalcTimer() { return this->symmCalcTimer; }
    MyTimer* getSymmMultTimer() { return this->symmMultTimer; }

private:
    void checkEnergyOutputs(real** outputs, const char* nullMessage) const;
    void backwardLayersForForce();
    void checkDoubleBackwardOnForce(const real* forceScale) const;
    bool withForceLoss();
    void sweepForces(bool withForces, const real* forceScale);
    void forceColumnsOfAtom(int igeom, int iatom, int nbasis, int nmodel, real* cols, NNForceWork& work) const;
    void subtractForceColumns(int igeom, int iatom, int nmodel, const real* cols);
    void addVirialOfColumns(int igeom, int iatom, int nmodel, const real* cols);
    void clearForces(int igeom, int nmodel);
    void forceLossOfGeometry(int igeom, int nmodel, const real* forceScale, real* loss, real* forceGrad) const;
    void forceGradOfAtom(int igeom, int iatom, int nbasis, int nmodel, const real* forceGrad, NNForceWork& work);
    void finishDoubleBackwardOnForce(const std::vector<real>& lossGeom);

    int mode;
    int numElems;
    int energyModeScheme;

    const Property* property;

    bool pickingGeoms;
    int numGeoms;
    int numGeomsAll;
    int numGeomsMerged;
    const Geometry** geometries;
    const Geometry** geometriesAll;

    int mbatch;
    int mbatchMerged;
    int* nbatch;
    int** ibatch;

    real* energyLoss;
    real*** energyData;
    real*** energyGrad;
    real* forceLoss;
    real*** forceData;

    // Whether the force pass also sums the virial, and the virial of each
    // model and geometry (6 values, model by model).
    bool withVirial;
    std::vector<real> virialData;
    // The same per atom (model by model, the batch's atoms geometry by
    // geometry from atomVirialStart, 6 values each).
    bool withAtomVirials;
    std::vector<real> atomVirialData;
    std::vector<size_t> atomVirialStart;

    // Work arrays of the force sweep over one configuration, kept from call
    // to call.
    std::vector<real> sweepCols;
    std::vector<size_t> sweepOffsets;
    std::vector<real> sweepForceGrad;

    real* chargeLoss;
    real*** chargeData;
    real*** chargeGrad;

    real*** symmData;
    real*** symmDiff;
    real*** symmDataAll;
    real*** symmDiffAll;

    // Whether the descriptors of the batch / of the all-set are normalised:
    // each computed set is normalised exactly once.
    bool symmDataNormed;
    bool symmDataAllNormed;

    // Room of each derivative row of the batch (atoms geometry by geometry),
    // and the work lists of the descriptor calculation, kept from call to
    // call so that a batch evaluated again allocates nothing.
    std::vector<long> symmDiffRoom;
    std::vector<int> symmOrder;
    std::vector<std::pair<int, int>> symmItems;

    real* symmAve;
    real* symmDev;

    SymmFunc* symmFunc;
    bool symmFuncShared;  // another model's (copyForEvaluation)
    SymmFuncDistribution* symmFuncDist;

    bool learnable;
    bool usingAdam;

    NNLayer**** interLayersEnergy;
    NNLayer*** lastLayersEnergy;
    NNLayer**** interLayersCharge;
    NNLayer*** lastLayersCharge;

    NNSecondDeriver*** secondDerivers;

    MyTimer* layerTimer;
    MyTimer* symmCalcTimer;
    MyTimer* symmMultTimer;

    bool isEnergyMode() const { return this->mode == NNARCH_MODE_BOTH || this->mode == NNARCH_MODE_ENERGY; }
    bool isChargeMode() const { return this->mode == NNARCH_MODE_BOTH || this->mode == NNARCH_MODE_CHARGE; }

    SymmFunc* getSymmFunc();
    SymmFuncDistribution* getSymmFuncDist();

    void setEnergyModeScheme(int energyModeScheme, bool silent);
    void showEnergyModeScheme() const;

    void initGeometries();
    void fitSymmDiffRows(bool withDiff);
    void shareRestoredLayers();

    void prepareTotalData(int* nmodel, int* nlayer, NNLayer***** interLayers, NNLayer**** lastLayers) const;

    static void freeSymmArrays(real*** data, int numGeoms, const Geometry* const* geoms);

    // Tests reach the private state through this.
    friend struct NNArchTestAccess;
};

#endif
