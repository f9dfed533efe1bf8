#ifndef NNENERGYTRAINER_H_
#define NNENERGYTRAINER_H_

#include "NNTrainer.h"

// Trains the energy networks on reference energies (per atom, or total
// energies with withHDNNP) and optionally on forces, moving from energy-only
// gradients to the approximate and then the exact force gradient.
class NNEnergyTrainer : public NNTrainer
{
public:
    NNEnergyTrainer(const Property* property, const GeometrySet* geometrySet, const GeometrySet* geometryTest);
    virtual ~NNEnergyTrainer();

    void performTraining(const char* fileNameData, const char* fileNameGdist, const char* fileNameExit) override;
    void debugTraining(const char* fileNameData, real delta) override;

protected:
    void optimizeNeuralNetwork(bool fullBatch, bool directMode, int mgeom) override;
    void debugNeuralNetwork(real delta) override;
    bool updateTrainingScheme(int iepoch) override;
    bool errorOnLBFGSNotWorked() override;

    int getNNArchMode() const override;
    bool withSymmDiff() const override;
    real getLossFunction() const override;
    void showCurrentEpoch(int iepoch, real gnorm, int numLineSearch, real stepLength) override;
    bool runThroughNeuralNetwork(int mgeom) override;
    bool testThroughNeuralNetwork() override;

private:
    real* energyScale;
    real* forceScale;

    real rmseEneTot;
    real rmseEnergy;
    real rmseForce;

    real rmseEneTotTest;
    real rmseEnergyTest;
    real rmseForceTest;

    void checkTrainingCondition() const;
    void createEnergyForceScale();
    void deleteEnergyForceScale();

    // Errors of a model's current batch: total energy per atom, the energy
    // reported (per atom, or total per atom with withHDNNP) and forces.
    void calculateErrors(NNArch* model, int ngeomMerged, real* eneTot, real* energy, real* force) const;
};

#endif
