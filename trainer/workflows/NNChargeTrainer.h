/*
 * Fits atomic charges by filling in the steps that the base trainer leaves open. The optimize and
 * debug overrides wrap the base calls in the creation and release of the per-element loss weights,
 * which the training pass hands to the backward pass.
 */
#ifndef NNCHARGETRAINER_H_
#define NNCHARGETRAINER_H_

#include "NNTrainer.h"

// Trains the charge networks on the reference atomic charges.
class NNChargeTrainer : public NNTrainer
{
public:
    NNChargeTrainer(const Property* property, const GeometrySet* geometrySet, const GeometrySet* geometryTest);
    virtual ~NNChargeTrainer();

protected:
    void optimizeNeuralNetwork(bool fullBatch, bool directMode, int mgeom) override;
    void debugNeuralNetwork(real delta) override;

    int getNNArchMode() const override;
    bool withSymmDiff() const override;
    real getLossFunction() const override;
    void showCurrentEpoch(int iepoch, real gnorm, int numLineSearch, real stepLength) override;
    bool runThroughNeuralNetwork(int mgeom) override;
    bool testThroughNeuralNetwork() override;

private:
    // Null except while one of those two calls is running.
    real* chargeScale;

    real rmseCharge;
    real rmseChargeTest;

    void createChargeScale();
    void deleteChargeScale();
};

#endif
