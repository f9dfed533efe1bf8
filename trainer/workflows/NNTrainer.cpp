// Training run, super epochs, L-BFGS and Adam loops, stop-file poll and the
// finite-difference check of the loss gradient.

#include "NNTrainer.h"
#include "LBFGSSettings.h"

#include "MyMPI.h"
#include "Random.h"

// Trains a network on a geometry set, with L-BFGS on full batches or Adam on full or mini batches,
// and can check the loss gradient against finite differences. performTraining sizes the work per
// process, builds the training and optional test networks, prepares the symmetry functions, and
// calls optimizeNeuralNetwork once per super epoch. For L-BFGS, liblbfgs drives the work through
// static callbacks that forward to evaluateLBFGS and progressLBFGS. The loops report through the
// shared terminalMode: 1 converged, 2 epochs used up, 3 stopped by file, 0 none of these.
// Collective calls must be reached by all ranks in the same order.
NNTrainer::NNTrainer(const Property* property, const GeometrySet* geometrySet, const GeometrySet* geometryTest)
{
    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    this->property     = property;
    this->geometrySet  = geometrySet;
    this->geometryTest = geometryTest;

    this->arch     = nullptr;
    this->archTest = nullptr;

    this->allTimer   = nullptr;
    this->epochTimer = nullptr;

    this->terminalMode = 0;

    this->ngeomEpoch = 0;
    // Null means that the optimizers work on the whole geometry set; otherwise the array lists the
    // ngeomEpoch geometries of the current super epoch.
    this->geomsEpoch = nullptr;

    this->lbfgsLength = 0;
    this->lbfgsEpoch  = 0;
    this->lbfgsExit   = false;
    this->lbfgsRenew  = false;
    this->lbfgsData   = nullptr;

    this->fileNameData = nullptr;
    this->fileNameExit = nullptr;
}

NNTrainer::~NNTrainer()
{
    // performTraining and debugTraining free what they create.
}

void NNTrainer::printLine(const char* text)
{
    if (mympi_is_root())
    {
        printf("%s\n", text);
    }
}

// Sums the failure flags, so that one failing rank stops all of them: flags 0, 1, 0 give a count
// of 1 everywhere. Ranks that did not fail must call it too, or the sum would wait for them.
void NNTrainer::stopCollectively(bool failed, const char* message)
{
    int count = failed ? 1 : 0;
    mympi_sum(&count, 1);
    if (count < 1)
    {
        return;
    }

    // Rank 0 prints and aborts the job; the others wait for the abort.
    if (!mympi_is_root())
    {
        mympi_wait();
    }
    stop_by_error(message);
}

// Adam calls this with a null gradient and size 0; the loop is then skipped, finiteGrad stays true
// and only the loss is judged.
void NNTrainer::checkFiniteLoss(const lbfgsfloatval_t* grad, int size)
{
    const real loss = this->getLossFunction();
    bool finiteGrad = true;
    for (int k = 0; k < size; ++k)
    {
        finiteGrad = finiteGrad && std::isfinite(grad[k]);
    }

    // Losses and gradients are sums over all ranks already; the verdict is
    // taken together all the same.
    stopCollectively(!std::isfinite(loss), "loss function is NaN or infinite.");
    stopCollectively(!finiteGrad, "gradient of loss function is NaN or infinite.");
}

// Shuffles in place from the back: each pass swaps a random entry of the first m into position m -
// 1 and then leaves it alone. With n = 4 and a first random number of 0.6, j is 2 and entries 2
// and 3 are swapped. Lists of zero or one entry stay as they are.
void NNTrainer::shuffleIndexes(int* list, int n)
{
    for (int i = 0; i < (n - 1); ++i)
    {
        const int m = n - i;
        int j = (int) (((real) m) * random_real());
        if (j < 0)
        {
            j = 0;
        }
        // The limits keep j inside the array even if rounding lifts the product to n. Entries are
        // only swapped, so the list remains a permutation.
        if (j > (n - 1))
        {
            j = n - 1;
        }

        if (j != (m - 1))
        {
            const int k  = list[j];
            list[j]      = list[m - 1];
            list[m - 1]  = k;
        }
    }
}

bool NNTrainer::haveExitFile()
{
    // Taking the file also consumes it, so one stop file ends one run. All ranks have to make this
    // call together.
    return mympi_root_take_file(this->fileNameExit);
}

void NNTrainer::resetEpochTimers()
{
    this->epochTimer->reset();
    this->epochTimer->start();

    if (this->arch != nullptr)
    {
        this->arch->getLayerTimer()->reset();
        this->arch->getSymmCalcTimer()->reset();
        this->arch->getSymmMultTimer()->reset();
    }
}

void NNTrainer::performTraining(const char* fileNameData, const char* fileNameGdist, const char* fileNameExit)
{
    const int lbfgs       = this->property->getLBFGS();
    const int batchs      = this->property->getBatchs();
    const int geomsEpochN = this->property->getGeomsEpoch();
    const int superEpochs = this->property->getSuperEpochs();
    const int nelem       = this->geometrySet->getNumElements();
    const int nproc       = mympi_get_num_procs();
    const int iproc       = mympi_get_this_rank();

    this->ngeomEpoch = 0;
    this->geomsEpoch = nullptr;

    this->allTimer   = new MyTimer();
    this->epochTimer = new MyTimer();
    this->allTimer->start();
    this->epochTimer->start();

    this->fileNameData = fileNameData;
    this->fileNameExit = fileNameExit;

    printLine(lbfgs < 1 ? "  * Adam optimizer is used.\n" : "  * L-BFGS optimizer is used.\n");

    // Sizes of the run
    const int ngeomTotal = this->geometrySet->getNumGeometries();
    // The count is that of this rank, so a single rank without geometries ends the job. The count
    // over all ranks is formed just below.
    stopCollectively(ngeomTotal < 1, "there are no geometries.");

    int ngeomTotalFull = ngeomTotal;
    mympi_sum(&ngeomTotalFull, 1);

    // A setting below 1, or not smaller than the full count, selects the whole set. With 1000
    // geometries, 250 gives 250, while 0 and 1000 both give 1000.
    const int ngeomEpochFull = (1 <= geomsEpochN && geomsEpochN < ngeomTotalFull) ? geomsEpochN : ngeomTotalFull;

    // The remainder goes to the first ranks: 10 geometries on 4 processes are split as 3, 3, 2, 2.
    this->ngeomEpoch = ngeomEpochFull / nproc + (iproc < (ngeomEpochFull % nproc) ? 1 : 0);

    int ngeomEpochMin = this->ngeomEpoch;
    // The minimum over the ranks lets them all reach the same decision, even if only the last ones
    // would be left without a geometry.
    mympi_min(&ngeomEpochMin, 1);
    if (ngeomEpochMin < 1)
    {
        stop_by_error("#geometries/#processes per a super epoch is not positive.");
    }

    int ngeomBatch = this->ngeomEpoch;
    int miniBatch  = 0;
    // Mini batches need Adam and a batch smaller than this rank's share; otherwise one batch holds
    // the whole share.
    if (1 <= batchs && batchs < this->ngeomEpoch && lbfgs < 1)
    {
        ngeomBatch = batchs;
        miniBatch  = 1;
    }

    // The sum makes the choice common to all ranks: if one of them needs mini batches, none uses
    // the full-batch path.
    mympi_sum(&miniBatch, 1);
    const bool fullBatch = (miniBatch == 0);
    // Rounds up: 10 geometries in batches of 4 take 3 iterations, and the Adam loop fills the last
    // one by wrapping around.
    const int iteration  = (this->ngeomEpoch + ngeomBatch - 1) / ngeomBatch;

    bool directMode = false;

    if (fullBatch)
    {
        printLine("  * Full-batch algorithm is used.\n");
    }
    else
    {
        printLine("  * Mini-batch algorithm is used.\n");
        if (mympi_is_root())
        {
            printf("  * There are %d iterations a epoch.\n\n", iteration);
        }

        if (nproc > 1)
        {
            stop_by_error("cannot use MPI for Mini-batch algorithm.");
        }

        // A positive setting forces direct mode and zero keeps the in-core mode; a negative one
        // chooses direct mode only when getSymmFunc() is 1.
        const int directSF = this->property->getDirectSF();
        directMode = (directSF > 0) || (directSF < 0 && this->property->getSymmFunc() == 1);
    }

    printLine(directMode ? "  * Symmetry functions w/ DIRECT algorithm.\n"
                         : "  * Symmetry functions w/ IN-CORE algorithm.\n");
    if (mympi_is_root())
    {
        fflush(stdout);
    }

    int numSuperEpochs = 1;
    if (superEpochs >= 1)
    {
        numSuperEpochs = superEpochs;
    }
    else if (ngeomEpochFull < ngeomTotalFull)
    {
        // Without an explicit number, there are enough super epochs to go through the set once:
        // 1000 geometries in portions of 300 give 4.
        numSuperEpochs = (ngeomTotalFull + ngeomEpochFull - 1) / ngeomEpochFull;
    }

    // Models
    this->arch = new NNArch(this->getNNArchMode(), nelem, this->property, true, lbfgs <= 0);

    if (this->geometryTest != nullptr)
    {
        this->archTest = new NNArch(this->getNNArchMode(), this->geometryTest->getNumElements(),
                                    this->property, false, false);
    }

    // If true, the geometries are registered and their symmetry functions calculated once for the
    // whole run. Otherwise the optimizers do this for each super epoch or batch.
    const bool wholeSet = (ngeomEpochFull >= ngeomTotalFull) && !directMode;

    if (wholeSet)
    {
        this->arch->setAllGeometries(this->geometrySet);
    }

    if (this->archTest != nullptr)
    {
        this->archTest->setAllGeometries(this->geometryTest);
    }

    this->arch->initLayers(this->geometrySet);

    if (this->archTest != nullptr)
    {
        this->archTest->initLayers(this->geometryTest);
    }

    // The restore follows initLayers, which sets up the layers that the stored values go into.
    if (this->property->getRestart() != 0)
    {
        if (mympi_is_root())
        {
            fflush(stdout);
        }
        this->arch->restore(this->fileNameData, this->geometrySet, true);
    }

    // Descriptors
    if (wholeSet)
    {
        this->arch->calculateSymmFuncs(this->withSymmDiff(), true, false);
        // The statistics and the distribution are taken from the values before renormalization, so
        // renormalizeSymmFuncs has to come last.
        this->arch->statisticsSymmFuncs(this->geometrySet);
        this->arch->writeSymmFuncsDist(fileNameGdist, this->geometrySet);
        this->arch->renormalizeSymmFuncs(true);
    }
    else
    {
        // No geometries are registered in this branch; the statistics are still needed now,
        // because the optimizers renormalize their batches later.
        this->arch->statisticsSymmFuncs(this->geometrySet);
        this->arch->writeSymmFuncsDist(fileNameGdist, this->geometrySet);
    }

    int* idxTest = nullptr;
    if (this->archTest != nullptr)
    {
        this->archTest->calculateSymmFuncs(this->withSymmDiff(), true, false);
        // The statistics come from the trained network, not from the testing set, so both networks
        // scale their inputs alike. The training statistics must therefore be ready by now.
        this->archTest->statisticsSymmFuncs(this->arch);
        this->archTest->renormalizeSymmFuncs(true);

        const int ntest = this->geometryTest->getNumGeometries();
        idxTest = new int[ntest > 0 ? ntest : 1];
        for (int i = 0; i < ntest; ++i)
        {
            idxTest[i] = i;
        }
        shuffleIndexes(idxTest, ntest);
        // This selection stays set until the end of the run; between tests only the layers change,
        // through copyLayers.
        this->archTest->setGeometries(ntest, idxTest);
    }

    // A stop file left over from before the run is consumed without effect.
    this->haveExitFile();

    printLine("  Optimization:\n");
    if (mympi_is_root())
    {
        fflush(stdout);
    }

    int* idxEpoch   = nullptr;
    int  idxOffset  = 0;

    for (int isuper = 1; isuper <= numSuperEpochs; ++isuper)
    {
        if (numSuperEpochs > 1 && mympi_is_root())
        {
            printf("  * Start the Super Epoch of [ %d / %d ].\n\n", isuper, numSuperEpochs);
        }

        if (isuper >= 2)
        {
            this->resetEpochTimers();
            this->updateTrainingScheme(-1);
        }
        else
        {
            this->updateTrainingScheme(0);
        }

        if (ngeomEpochFull < ngeomTotalFull)
        {
            // A new shuffled list is made whenever the previous one has been used up, so
            // successive super epochs draw different geometries until the list runs out.
            if (idxEpoch == nullptr)
            {
                idxEpoch = new int[ngeomTotal];
                for (int i = 0; i < ngeomTotal; ++i)
                {
                    idxEpoch[i] = i;
                }
                shuffleIndexes(idxEpoch, ngeomTotal);
                idxOffset = 0;
            }

            if (this->geomsEpoch == nullptr)
            {
                this->geomsEpoch = new const Geometry*[this->ngeomEpoch];
            }

            for (int i = 0; i < this->ngeomEpoch; ++i)
            {
                // The index wraps at the end of the list. With 10 geometries and 4 per super
                // epoch, the third one takes positions 8, 9, 0 and 1; the offset then reaches 12
                // and the list is discarded.
                const int igeom = idxEpoch[(idxOffset + i) % ngeomTotal];
                if (igeom < 0 || ngeomTotal <= igeom)
                {
                    stop_by_error("index of geometry is out of range.");
                }
                // The array holds borrowed pointers to geometries owned by the set, so only the
                // array itself is deleted at the end.
                this->geomsEpoch[i] = this->geometrySet->getGeometry(igeom);
            }

            idxOffset += this->ngeomEpoch;
            if (idxOffset >= ngeomTotal)
            {
                delete[] idxEpoch;
                idxEpoch  = nullptr;
                idxOffset = 0;
            }
        }

        this->optimizeNeuralNetwork(fullBatch, directMode, ngeomBatch);

        // Only a stop by the user ends the remaining super epochs; convergence or used-up epochs
        // on one portion still lead on to the next.
        if (this->terminalMode == 3)
        {
            break;
        }

        // The last super epoch is left out because the final store follows shortly after the loop.
        if (isuper < numSuperEpochs)
        {
            if (mympi_is_root())
            {
                printf("\n");
            }
            this->arch->store(this->fileNameData, this->geometrySet);
        }
    }

    // End of the run
    if (mympi_is_root())
    {
        // terminalMode was reset at the start of each optimization, so the message describes the
        // last super epoch that ran.
        if (this->terminalMode == 1)
        {
            printf("%s\n", "\n  Converged.\n");
        }
        else if (this->terminalMode == 2)
        {
            printf("%s\n", "\n  All epochs have been done.\n");
        }
        else if (this->terminalMode == 3)
        {
            printf("%s\n", "\n  Exited by user.\n");
        }
        else
        {
            printf("%s\n", "\n  NOT converged.\n");
        }
        fflush(stdout);
    }

    // The network is stored whatever the outcome, including after a stop by the user.
    this->arch->store(this->fileNameData, this->geometrySet);

    this->allTimer->stopAndShowWallTime(mympi_is_root());

    if (this->archTest != nullptr)
    {
        this->archTest->clearGeometries();
    }

    delete this->arch;
    this->arch = nullptr;
    delete this->archTest;
    this->archTest = nullptr;

    delete[] idxTest;
    delete[] idxEpoch;

    delete[] this->geomsEpoch;
    this->geomsEpoch = nullptr;
    this->ngeomEpoch = 0;

    delete this->allTimer;
    this->allTimer = nullptr;
    delete this->epochTimer;
    this->epochTimer = nullptr;
}

void NNTrainer::optimizeNeuralNetwork(bool fullBatch, bool directMode, int mgeom)
{
    if (this->property->getLBFGS() >= 1)
    {
        this->optimizeNeuralNetworkLBFGS(fullBatch, directMode, mgeom);
    }
    else
    {
        this->optimizeNeuralNetworkAdam(fullBatch, directMode, mgeom);
    }
}

// Callers pass 0 before the first super epoch, -1 before later ones and the epoch number inside
// the loops. Here the scheme never changes; a true result would make progressLBFGS end the current
// optimiser run so that a fresh one starts.
bool NNTrainer::updateTrainingScheme(int iepoch)
{
    (void) iepoch;
    return false;
}

// True tells the caller to give up, while false would clear its error count and start another run.
// It overwrites terminalMode, which is why the caller saves the verdict beforehand.
bool NNTrainer::errorOnLBFGSNotWorked()
{
    this->terminalMode = 1;
    return true;
}

void NNTrainer::packTotalData(lbfgsfloatval_t* data, bool isGrad)
{
    // Single-precision builds form each entry in real and convert it.
    this->arch->convertToTotalData(data, isGrad);
}

void NNTrainer::unpackTotalData(const lbfgsfloatval_t* data)
{
    this->arch->convertFromTotalData(data);
}

void NNTrainer::optimizeNeuralNetworkLBFGS(bool fullBatch, bool directMode, int mgeom)
{
    if (!fullBatch)
    {
        stop_by_error("L-BFGS does not support Mini-batch algorithm.");
    }

    if (directMode)
    {
        stop_by_error("L-BFGS does not support DIRECT algorithm.");
    }

    if (mgeom > this->ngeomEpoch)
    {
        stop_by_error("incorrect number of geometries.");
    }

    int* idxGeoms = nullptr;

    // A portion of the set needs its symmetry functions calculated now. Otherwise the whole set is
    // already registered with its functions, and selecting it by index is enough.
    if (this->geomsEpoch != nullptr)
    {
        this->arch->setGeometries(this->ngeomEpoch, this->geomsEpoch);
        this->arch->calculateSymmFuncs(this->withSymmDiff(), false, false);
        this->arch->renormalizeSymmFuncs(false);
    }
    else
    {
        idxGeoms = new int[this->ngeomEpoch];
        for (int i = 0; i < this->ngeomEpoch; ++i)
        {
            idxGeoms[i] = i;
        }
        shuffleIndexes(idxGeoms, this->ngeomEpoch);
        this->arch->setGeometries(this->ngeomEpoch, idxGeoms);
    }

    this->lbfgsLength = this->arch->sizeOfTotalData();
    if (this->lbfgsLength < 1)
    {
        stop_by_error("data length of L-BFGS is not positive.");
    }

    // The optimiser keeps two vectors per step of its memory and a few more:
    // they must fit, or liblbfgs would fill memory up to the kernel's limit.
    const double lbfgsBytes = (2.0 * (double) this->property->getLBFGS() + 8.0) *
                              (double) this->lbfgsLength * (double) sizeof(lbfgsfloatval_t);
    stopCollectively(!memory_fits(lbfgsBytes), "cannot allocate data of L-BFGS.");

    // liblbfgs may need specially aligned memory for its vectors, so this buffer comes from its
    // own allocator and must go back through lbfgs_free.
    this->lbfgsData = lbfgs_malloc(this->lbfgsLength);
    if (this->lbfgsData == nullptr)
    {
        stop_by_error("cannot allocate data of L-BFGS.");
    }

    lbfgs_parameter_t lbfgsParam;
    lbfgs_settings(this->property, this->property->getLBFGS(), 1.0e-10, &lbfgsParam);

    this->terminalMode = 0;
    this->lbfgsEpoch   = 0;
    int lbfgsErrors    = 0;

    // Each pass is one complete run of the optimiser. The callbacks leave their decision in
    // lbfgsExit and lbfgsRenew, and a higher lbfgsEpoch shows that the run got somewhere.
    while (true)
    {
        const int lbfgsEpochInit = this->lbfgsEpoch;
        this->lbfgsExit  = false;
        this->lbfgsRenew = false;

        // Each run starts from the parameters that the networks hold now.
        this->packTotalData(this->lbfgsData, false);

        lbfgsfloatval_t lbfgsValue = 0.0;
        // The object itself is passed as the instance pointer, through which the static callbacks
        // find their way back to it.
        const int status = lbfgs(this->lbfgsLength, this->lbfgsData, &lbfgsValue,
                                 _evaluateLBFGS, _progressLBFGS, this, &lbfgsParam);

        // An optimiser that could not start is a failure, never progress.
        if (status == LBFGSERR_OUTOFMEMORY)
        {
            stop_by_error("cannot allocate data of L-BFGS.");
        }
        // The range test relies on the library numbering its invalid-parameter codes
        // consecutively. Other errors, such as a failed line search, fall through and are judged
        // by whether an epoch was completed.
        stopCollectively(LBFGSERR_INVALID_N <= status && status <= LBFGSERR_INVALID_ORTHANTWISE_END,
                         "invalid parameters of L-BFGS.");

        if (this->lbfgsExit)
        {
            break;
        }

        if (this->lbfgsRenew || this->lbfgsEpoch != lbfgsEpochInit)
        {
            lbfgsErrors = 0;
            continue;
        }

        // Counts consecutive runs without a completed epoch. The first one is retried, because a
        // new run drops the old step history and begins again along the steepest descent; the
        // second ends the loop.
        lbfgsErrors++;
        if (lbfgsErrors < 2)
        {
            continue;
        }

        // The verdict of the last evaluation, whose parameters the networks
        // hold and which will be stored.
        const int verdict = this->terminalMode;

        if (!this->errorOnLBFGSNotWorked())
        {
            lbfgsErrors = 0;
            continue;
        }

        printLine("\n  WARNNING: THIS NEURAL NETWORK WAS COMPLETELY OPTIMIZED.");

        // The optimiser gave up: that is convergence only for parameters
        // that meet the targets.
        this->terminalMode = verdict == 1 ? 1 : 0;
        break;
    }

    lbfgs_free(this->lbfgsData);
    this->lbfgsData = nullptr;

    this->arch->clearGeometries();
    delete[] idxGeoms;
}

lbfgsfloatval_t NNTrainer::_evaluateLBFGS(void* instance, const lbfgsfloatval_t* x, lbfgsfloatval_t* g,
                                          const int n, const lbfgsfloatval_t step)
{
    (void) n;
    (void) step;
    // The returned loss is the function value that the line search works with; the gradient goes
    // back through g.
    return ((NNTrainer*) instance)->evaluateLBFGS(x, g);
}

int NNTrainer::_progressLBFGS(void* instance, const lbfgsfloatval_t* x, const lbfgsfloatval_t* g,
                              const lbfgsfloatval_t fx, const lbfgsfloatval_t xnorm,
                              const lbfgsfloatval_t gnorm, const lbfgsfloatval_t step,
                              int n, int k, int ls)
{
    (void) x;
    (void) g;
    (void) fx;
    (void) xnorm;
    (void) n;
    (void) k;
    return ((NNTrainer*) instance)->progressLBFGS((real) gnorm, ls, (real) step);
}

lbfgsfloatval_t NNTrainer::evaluateLBFGS(const lbfgsfloatval_t* x, lbfgsfloatval_t* g)
{
    // Every rank continues with rank 0's vector (the optimiser works on
    // lbfgsData, which x points to).
    if (mympi_get_num_procs() > 1)
    {
        mympi_share(const_cast<lbfgsfloatval_t*>(x), this->lbfgsLength);
    }

    // The trial parameters must be in the layers before the pass, since the loss and gradient are
    // computed from the layers.
    this->unpackTotalData(x);

    // The verdict belongs to the parameters of this evaluation only: a trial
    // point of a line search that met the targets and was then left behind
    // must not make the run converged.
    this->terminalMode = this->runThroughNeuralNetwork(this->ngeomEpoch) ? 1 : 0;

    // At this point g holds only this rank's part. It is summed over the ranks before the
    // finiteness check, so the check sees the gradient that the optimiser will use.
    this->packTotalData(g, true);

    if (mympi_get_num_procs() > 1)
    {
        mympi_sum(g, this->lbfgsLength);
    }

    this->checkFiniteLoss(g, this->lbfgsLength);

    return (lbfgsfloatval_t) this->getLossFunction();
}

// Called by liblbfgs after each completed iteration; zero lets it continue and any other value
// cancels the run. lbfgsEpoch is not reset between restarts, so the epoch limit covers them all
// together.
int NNTrainer::progressLBFGS(real gnorm, int numLineSearch, real stepLength)
{
    const int iepoch = ++(this->lbfgsEpoch);

    if (this->archTest != nullptr)
    {
        // The test network has no training of its own, so it needs the current layers before each
        // test.
        this->archTest->copyLayers(this->arch);
        this->testThroughNeuralNetwork();
    }

    this->epochTimer->stop();
    this->allTimer->record();
    this->showCurrentEpoch(iepoch, gnorm, numLineSearch, stepLength);

    // Converged parameters lead straight to the exit below. Otherwise a stop file takes precedence
    // over the epoch limit, and the run continues only while epochs remain.
    if (this->terminalMode != 1)
    {
        if (this->haveExitFile())
        {
            this->terminalMode = 3;
        }
        else if (iepoch < this->property->getEpochs())
        {
            const int epochsStore = this->property->getEpochsStore();
            if (epochsStore > 0 && (iepoch % epochsStore) == 0)
            {
                if (mympi_is_root())
                {
                    printf("\n");
                }
                this->arch->store(this->fileNameData, this->geometrySet);
            }

            this->lbfgsRenew = this->updateTrainingScheme(iepoch);
            this->resetEpochTimers();
            // Returning 1 for a renewal cancels only the current run: lbfgsExit is still false, so
            // the outer loop starts another one from the present parameters.
            return this->lbfgsRenew ? 1 : 0;
        }
        else
        {
            this->terminalMode = 2;
        }
    }

    this->lbfgsExit = true;
    return 1;
}

void NNTrainer::optimizeNeuralNetworkAdam(bool fullBatch, bool directMode, int mgeom)
{
    if (mgeom > this->ngeomEpoch)
    {
        stop_by_error("incorrect number of geometries.");
    }

    const int nepoch        = this->property->getEpochs();
    const int epochsStore   = this->property->getEpochsStore();
    // The scale belongs to this call, so the learning rate starts again from its full value in
    // every super epoch.
    real      alphaScale    = ONE;
    const real alphaScale0  = this->property->getLearnRateFinal() / this->property->getLearnRate();
    const real alphaDecay   = this->property->getLearnRateDecay();

    int* idxGeometries = new int[this->ngeomEpoch];
    for (int i = 0; i < this->ngeomEpoch; ++i)
    {
        idxGeometries[i] = i;
    }

    int* idxGeomsBatch = new int[mgeom];
    const Geometry** geomsBatch = directMode ? new const Geometry*[mgeom] : nullptr;

    this->terminalMode = 0;

    bool registered = false;
    if (!directMode && this->geomsEpoch != nullptr)
    {
        // The symmetry functions of this portion are calculated once and reused by all its epochs.
        // Direct mode skips this and calculates them batch by batch.
        this->arch->setAllGeometries(this->ngeomEpoch, this->geomsEpoch);
        this->arch->calculateSymmFuncs(this->withSymmDiff(), true, true);
        this->arch->renormalizeSymmFuncs(true);
        registered = true;
    }

    bool batchSet = false;

    for (int iepoch = 1; iepoch <= nepoch; ++iepoch)
    {
        if (iepoch >= 2)
        {
            this->resetEpochTimers();
        }

        // A full batch is chosen in the first epoch and kept; mini batches are drawn from a newly
        // shuffled order in every epoch.
        const bool setBatch = !fullBatch || iepoch == 1;
        if (setBatch)
        {
            shuffleIndexes(idxGeometries, this->ngeomEpoch);
        }

        bool ending = false;

        for (int igeom = 0; igeom < this->ngeomEpoch; igeom += mgeom)
        {
            if (setBatch)
            {
                for (int j = 0; j < mgeom; ++j)
                {
                    // Wrapping keeps each batch at mgeom entries. With 10 geometries and batches
                    // of 4, the one starting at 8 takes positions 8, 9, 0 and 1 of the shuffled
                    // order.
                    idxGeomsBatch[j] = idxGeometries[(igeom + j) % this->ngeomEpoch];
                }

                if (directMode)
                {
                    for (int j = 0; j < mgeom; ++j)
                    {
                        const int jgeom = idxGeomsBatch[j];
                        // The shuffled indexes count either within the portion of this super epoch
                        // or within the whole set, depending on which of the two is in use.
                        if (this->geomsEpoch != nullptr)
                        {
                            if (jgeom < 0 || this->ngeomEpoch <= jgeom)
                            {
                                stop_by_error("index of geometry is out of range.");
                            }
                            geomsBatch[j] = this->geomsEpoch[jgeom];
                        }
                        else
                        {
                            if (jgeom < 0 || this->geometrySet->getNumGeometries() <= jgeom)
                            {
                                stop_by_error("index of geometry is out of range.");
                            }
                            geomsBatch[j] = this->geometrySet->getGeometry(jgeom);
                        }
                    }

                    this->arch->setGeometries(mgeom, geomsBatch);
                    this->arch->calculateSymmFuncs(this->withSymmDiff(), false, false);
                    this->arch->renormalizeSymmFuncs(false);
                }
                else
                {
                    this->arch->setGeometries(mgeom, idxGeomsBatch);
                }

                batchSet = true;
            }

            const bool converged = this->runThroughNeuralNetwork(mgeom);
            // The check stands before the update, so a loss that is not finite ends the job before
            // it can change the layers.
            this->checkFiniteLoss(nullptr, 0);

            if (converged)
            {
                // The update is skipped on convergence, so the layers keep the parameters that met
                // the targets.
                this->terminalMode = 1;
                ending = true;
            }
            else
            {
                // The layers are merged before Adam uses them; the L-BFGS path has no such call
                // because it sums the packed gradient itself.
                this->arch->mergeLayers();
                this->arch->updateLayersByAdam(alphaScale);

                // The poll is made after every batch, so a stop request does not have to wait for
                // the end of a long epoch.
                if (this->haveExitFile())
                {
                    this->terminalMode = 3;
                    ending = true;
                }
            }

            // A mini batch is released after each step, while a full batch stays set for the next
            // epoch unless this is the last one or the loop is ending.
            if (!fullBatch || iepoch >= nepoch || ending)
            {
                this->arch->clearGeometries();
                batchSet = false;
            }

            const bool lastBatch = (igeom + mgeom) >= this->ngeomEpoch;

            // A stop or convergence in the middle of an epoch is still tested and reported before
            // the loop is left.
            if (lastBatch || ending)
            {
                if (this->archTest != nullptr)
                {
                    this->archTest->copyLayers(this->arch);
                    this->testThroughNeuralNetwork();
                }

                this->epochTimer->stop();
                this->allTimer->record();
                this->showCurrentEpoch(iepoch, ZERO, 0, ZERO);

                if (!ending)
                {
                    if (epochsStore > 0 && (iepoch % epochsStore) == 0)
                    {
                        if (mympi_is_root())
                        {
                            printf("\n");
                        }
                        this->arch->store(this->fileNameData, this->geometrySet);
                    }

                    this->updateTrainingScheme(iepoch);
                }
            }

            if (ending)
            {
                break;
            }
        }

        // Convergence or a stop file in the last epoch keeps its own mode. With fewer than one
        // epoch configured, the loop never runs and terminalMode stays 0.
        if (iepoch >= nepoch && !ending)
        {
            this->terminalMode = 2;
        }

        // The scale decays per epoch, not per batch, down to the ratio of final to initial rate.
        // With rates 0.01 and 0.001 and a decay of 0.5, it runs 1, 0.5, 0.25, 0.125 and then stays
        // at 0.1.
        alphaScale *= alphaDecay;
        if (alphaScale < alphaScale0)
        {
            alphaScale = alphaScale0;
        }

        if (ending)
        {
            break;
        }
    }

    if (batchSet)
    {
        this->arch->clearGeometries();
    }

    delete[] idxGeometries;
    delete[] idxGeomsBatch;
    delete[] geomsBatch;

    // Only a registration made in this call is undone; a whole set registered by performTraining
    // must remain for the following super epochs.
    if (registered)
    {
        this->arch->clearAllGeometries();
    }
}

void NNTrainer::debugTraining(const char* fileNameData, real delta)
{
    // The shift is the divisor of the numerical gradient, so zero cannot be used; negative shifts
    // are accepted.
    if (delta == ZERO)
    {
        stop_by_error("weight/bias shift is zero.");
    }

    this->allTimer = new MyTimer();
    this->allTimer->start();

    this->fileNameData = fileNameData;

    this->arch = new NNArch(this->getNNArchMode(), this->geometrySet->getNumElements(), this->property, true, false);
    this->arch->setAllGeometries(this->geometrySet);
    this->arch->initLayers(this->geometrySet);

    if (this->property->getRestart() != 0)
    {
        if (mympi_is_root())
        {
            fflush(stdout);
        }
        this->arch->restore(this->fileNameData, this->geometrySet, true);
    }

    if (mympi_is_root())
    {
        fflush(stdout);
    }

    this->arch->calculateSymmFuncs(this->withSymmDiff(), true, false);
    this->arch->statisticsSymmFuncs(this->geometrySet);
    this->arch->renormalizeSymmFuncs(true);

    if (mympi_is_root())
    {
        printf("  * Weight and Bias shift is %10.3e .\n\n", (double) delta);
        printf("%s\n", "  Debug Gradient of Weight and Bias:\n");
        fflush(stdout);
    }

    this->debugNeuralNetwork(delta);

    if (mympi_is_root())
    {
        printf("\n");
        fflush(stdout);
    }

    this->allTimer->stopAndShowWallTime(mympi_is_root());

    delete this->arch;
    this->arch = nullptr;
    delete this->allTimer;
    this->allTimer = nullptr;
}

// Compares each analytic derivative with the one-sided difference (L(w + delta) - L(w)) / delta.
// For L = w * w at w = 3 and delta = 0.001 this gives 6.001 against the exact 6, so a small
// deviation that shrinks with delta is expected. One pass over all geometries is needed per
// parameter, plus one for the unshifted loss.
void NNTrainer::debugNeuralNetwork(real delta)
{
    const int ngeom = this->geometrySet->getNumGeometries();

    int* idxGeoms = new int[ngeom];
    for (int i = 0; i < ngeom; ++i)
    {
        idxGeoms[i] = i;
    }
    shuffleIndexes(idxGeoms, ngeom);
    this->arch->setGeometries(ngeom, idxGeoms);

    const int ntotData = this->arch->sizeOfTotalData();
    if (ntotData < 1)
    {
        stop_by_error("total data length is not positive.");
    }

    real* totData  = new real[ntotData];
    real* totGrad0 = new real[ntotData];

    this->runThroughNeuralNetwork(ngeom);
    this->arch->mergeLayers();
    const real lossFunc0 = this->getLossFunction();

    // Parameters and gradient are copied before the loop, because the passes inside it replace
    // what the network holds.
    this->arch->convertToTotalData(totData, false);
    this->arch->convertToTotalData(totGrad0, true);

    for (int k = 0; k < ntotData; ++k)
    {
        const real value = totData[k];
        totData[k] = value + delta;
        this->arch->convertFromTotalData(totData);
        this->runThroughNeuralNetwork(ngeom);
        const real lossFunc = this->getLossFunction();
        // The saved value is put back instead of subtracting delta, so no rounding error builds up
        // and only one parameter is shifted at a time. The network receives the restored value
        // with the next conversion.
        totData[k] = value;

        const real gradNum = (lossFunc - lossFunc0) / delta;
        const real gradAna = totGrad0[k];

        if (k == 0)
        {
            printLine("\n            Weight,Bias   dL/dWB(NNP)   dL/dWB(Num)   Error");
        }

        if (mympi_is_root())
        {
            const double diff = fabs((double) gradAna - (double) gradNum);
            // The percentage is relative to the mean of both gradients: 2.0 and 2.1 differ by 0.1
            // around 2.05, which gives 4.88%. The small constant turns the case of two zero
            // gradients into 0% instead of a division by zero.
            const double rate = 100.0 * diff / fabs(((double) gradAna + (double) gradNum) / 2.0 + 1.0e-16);
            printf("  #.%5d  %12.5e  %12.5e  %12.5e  %12.5e (%6.2f%%)\n",
                   k + 1, (double) value, (double) gradAna, (double) gradNum, diff, rate);
            fflush(stdout);
        }
    }

    delete[] totData;
    delete[] totGrad0;

    this->arch->clearGeometries();
    delete[] idxGeoms;
}
