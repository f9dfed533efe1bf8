#ifndef NNTRAINER_H_
#define NNTRAINER_H_

#include "Common.h"
#include "Property.h"
#include "GeometrySet.h"
#include "MyTimer.h"

#include "NNArch.h"
#include <lbfgs.h>

// One whole training run (or gradient check) of a network kind: sizes the run
// over the ranks, builds the models of the training (and testing) set,
// prepares descriptors, optimises one super epoch after another with L-BFGS
// or Adam, stores the networks and reports on standard output.
class NNTrainer
{
public:
    NNTrainer(const Property* property, const GeometrySet* geometrySet, const GeometrySet* geometryTest);
    virtual ~NNTrainer();

    virtual void performTraining(const char* fileNameData, const char* fileNameGdist, const char* fileNameExit);
    virtual void debugTraining(const char* fileNameData, real delta);

protected:
    const Property* property;
    const GeometrySet* geometrySet;
    const GeometrySet* geometryTest;

    NNArch* arch;
    NNArch* archTest;

    MyTimer* allTimer;
    MyTimer* epochTimer;

    int terminalMode;

    int ngeomEpoch;
    const Geometry** geomsEpoch;

    int lbfgsLength;
    int lbfgsEpoch;
    bool lbfgsExit;
    bool lbfgsRenew;
    lbfgsfloatval_t* lbfgsData;

    const char* fileNameData;
    const char* fileNameExit;

    virtual void optimizeNeuralNetwork(bool fullBatch, bool directMode, int mgeom);
    virtual void debugNeuralNetwork(real delta);
    virtual bool updateTrainingScheme(int iepoch);
    virtual bool errorOnLBFGSNotWorked();

    virtual int getNNArchMode() const = 0;
    virtual bool withSymmDiff() const = 0;
    virtual real getLossFunction() const = 0;
    virtual void showCurrentEpoch(int iepoch, real gnorm, int numLineSearch, real stepLength) = 0;
    virtual bool runThroughNeuralNetwork(int mgeom) = 0;
    virtual bool testThroughNeuralNetwork() = 0;

    void optimizeNeuralNetworkLBFGS(bool fullBatch, bool directMode, int mgeom);
    void optimizeNeuralNetworkAdam(bool fullBatch, bool directMode, int mgeom);

    static lbfgsfloatval_t _evaluateLBFGS(void* instance, const lbfgsfloatval_t* x, lbfgsfloatval_t* g,
                                          const int n, const lbfgsfloatval_t step);
    static int _progressLBFGS(void* instance, const lbfgsfloatval_t* x, const lbfgsfloatval_t* g,
                              const lbfgsfloatval_t fx, const lbfgsfloatval_t xnorm,
                              const lbfgsfloatval_t gnorm, const lbfgsfloatval_t step,
                              int n, int k, int ls);

    lbfgsfloatval_t evaluateLBFGS(const lbfgsfloatval_t* x, lbfgsfloatval_t* g);
    int progressLBFGS(real gnorm, int numLineSearch, real stepLength);

    // The stop-file poll: rank 0 looks for the file and deletes it; every
    // rank gets the same answer.
    bool haveExitFile();

    // Permutes 0..n-1 in place (Fisher-Yates from the top, this rank's
    // random stream).
    static void shuffleIndexes(int* list, int n);

    // A check that each rank makes on its own data, decided by all ranks
    // together and reported by rank 0.
    static void stopCollectively(bool failed, const char* message);

    // Ends the run, before anything is stored, when the loss of the last
    // pass (or the gradient, when given) is not finite.
    void checkFiniteLoss(const lbfgsfloatval_t* grad, int size);

    // Prints a text followed by one more line break, on rank 0.
    static void printLine(const char* text);

private:
    // Packing between the model and the optimiser's double-precision vector.
    void packTotalData(lbfgsfloatval_t* data, bool isGrad);
    void unpackTotalData(const lbfgsfloatval_t* data);

    void resetEpochTimers();
};

#endif
