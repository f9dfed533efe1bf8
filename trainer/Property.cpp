/*
 * Holds the settings of a run and moves them between built-in defaults, text files, ranks and the
 * printed report. A constructor sets the defaults; readProperty then overrides them from a
 * key-value file, while peekProperty takes the symmetry-function and network settings from the
 * header of a stored network. Behler functions keep their parameters in five owned arrays with
 * numRadius or numAngle entries, so counts and arrays have to change together. Reading does not
 * spread values to other ranks; shareProperty does that from rank 0. Bad input in the two settings
 * files ends the process, so code after a stop call is not reached.
 */
#include "Property.h"
#include "MyMPI.h"
#include "NNIO.h"

#include <omp.h>
#include <strings.h>

#include <algorithm>
#include <vector>

Property::Property()
{
    this->initialize(false);
}

// With avoidAdam the default line search is Wolfe, and readProperty ignores a file's request for
// lbfgs 0, so L-BFGS stays the optimizer.
Property::Property(bool avoidAdam)
{
    this->initialize(avoidAdam);
}

Property::~Property()
{
    this->releaseBehler();
}

// Runs once per object, from a constructor: it sets the Behler pointers to null without freeing
// them, so calling it on an object that already owns arrays would lose them. releaseBehler and the
// destructor rely on these nulls.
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
    // Serves as switch and size: from 1 on the report names L-BFGS with this dimension, below 1 it
    // names Adam.
    this->lbfgs          = 32;
    this->lineSearch     = avoidAdam ? LINE_SEARCH_WOLFE : LINE_SEARCH_MORE_THUENTE;
    this->lineSteps      = 32;
    // Zero here, as for superEpochs, is reported as Auto.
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
    // These flags mirror whether the coefficients below are non-zero. readProperty recomputes a
    // flag together with its coefficient, so a change made elsewhere has to set the two together
    // as well.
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
    // Same as learnRate. A file that just lowers learnRate, say to 1.0e-5, leaves this at 1.0e-4,
    // and readProperty then cuts it down to 1.0e-5.
    this->learnRateFinal = (real) 1.0e-4;
    this->learnRateDecay = (real) 0.9999;
    this->adamBeta1      = (real) 0.9;
    this->adamBeta2      = (real) 0.999;

    this->classicalTry   = 64;
    this->classicalLower = (real) -50.0;

    this->gpuThreads     = 256;
    this->gpuAtomBlock   = 512;
}

// Frees the five arrays and nulls the pointers, so a repeated call or the destructor deletes null,
// which does nothing. The counts stay as they are, so a caller has to refill the arrays or reset
// numRadius and numAngle.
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

// Gives the largest distance that the chosen symmetry functions reach. With 50 radial functions up
// to 6.0 and 30 angular ones up to 4.5 it returns 6.0; with numAngle 0 the angular cutoff is left
// out, and with neither kind the result is zero.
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

// Collective: all ranks must call it, and the broadcasts pair up by their order, so a new setting
// needs a line here that every rank runs. avoidAdam is not sent; it stays as the constructor on
// each rank set it.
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

    // symmFunc and the counts have just arrived from rank 0, so the ranks take the same branches
    // below and issue the same broadcasts. Sharing the arrays before the counts could give buffers
    // of the wrong length.
    if (this->symmFunc != SYMM_FUNC_BEHLER || mympi_get_num_procs() < 2)
    {
        return;
    }

    const bool root = mympi_is_root();

    if (this->numRadius > 0)
    {
        // Rank 0 already holds the filled arrays and must keep them. The others drop what they had
        // and allocate to the received count, before the broadcast writes into the buffers.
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

    // With no angular functions the three angular arrays are neither sent nor touched.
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

// ---------------------------------------------------------------------------
// The settings file

namespace
{

// Splits a line into its first two blank-separated tokens (pointers into the
// line, which is modified); returns the number of tokens found, at most 2.
int splitTokens(char* line, char** token1, char** token2)
{
    // Carriage return counts as a blank, so lines ending in CR LF give the same tokens as lines
    // ending in LF.
    static const char* const BLANKS = " \t\r\n\v\f";
    *token1 = nullptr;
    *token2 = nullptr;

    char* p = line + strspn(line, BLANKS);
    // An empty or blank line gives 0 and two null tokens.
    if (*p == '\0')
    {
        return 0;
    }
    *token1 = p;
    // The token ends at the next blank or at the end of the line. In the second case its
    // terminator is already there and no value follows, so the second token stays null.
    p += strcspn(p, BLANKS);
    if (*p == '\0')
    {
        return 1;
    }
    *p++ = '\0';

    p += strspn(p, BLANKS);
    if (*p == '\0')
    {
        return 1;
    }
    *token2 = p;
    // Whatever follows the second token is dropped, so "epochs 500 note" reads as the pair epochs
    // and 500.
    p += strcspn(p, BLANKS);
    *p = '\0';
    return 2;
}

// Looks at the first character of the token. The callers pass the first token of a line, so
// "#note" and "! note" both skip the whole line.
bool isComment(const char* token)
{
    return token[0] == '#' || token[0] == '!';
}

bool parseInt(const char* value, int* result)
{
    return text_to_int(value, result);
}

bool parseReal(const char* value, real* result)
{
    return text_to_real(value, result);
}

// The same limit holds for the counts in a stored header and for the rows of the Behler file.
bool tooLarge(int size)
{
    return size > PROPERTY_MAX_SIZE;
}

const char* yesNo(int value)
{
    return value != 0 ? "Yes" : "No";
}

void minMaxOf(const real* array, int size, real* minValue, real* maxValue)
{
    *minValue = ZERO;
    *maxValue = ZERO;
    // A missing or empty array reports 0 to 0, which is what the angular lines of the report show
    // when there are no angular functions.
    if (array == nullptr || size < 1)
    {
        return;
    }
    *minValue = array[0];
    *maxValue = array[0];
    for (int i = 1; i < size; ++i)
    {
        *minValue = array[i] < *minValue ? array[i] : *minValue;
        *maxValue = array[i] > *maxValue ? array[i] : *maxValue;
    }
}

const char* const CITE_BEHLER_2007 =
    "  [See J. Behler and M. Parrinello, Phys. Rev. Lett. 98, 146401 (2007)]";
const char* const CITE_BEHLER_2011 =
    "  [See J. Behler, J. Chem. Phys. 134, 074106 (2011)]";
const char* const CITE_CHEBYSHEV =
    "  [See N. Artrith, A. Urban and G. Ceder, Phys. Rev. B 96, 014112 (2017)]";

}

// Reads one key and value a line, in any order and letter case; a repeated key overwrites the
// earlier value, and an absent key keeps its default. Values are checked one by one as they
// arrive, while rules that join two settings wait until the file is read. chargeMode decides
// whether models, layers, nodes and activ go to the charge or the energy network; the other
// network keeps what it had. At the end the Behler file is read if needed and the report is
// printed.
void Property::readProperty(const char* fileNameProp, const char* fileNameBehler, bool chargeMode)
{
    // Writes the file from the current settings if it cannot be opened for reading, so a first run
    // starts from the defaults and leaves a file to edit.
    this->templateProperty(fileNameProp, chargeMode, false);

    FILE* fp = fopen(fileNameProp, "r");
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %s", fileNameProp);
    }

    char line[LINE_LENGTH];

    for (;;)
    {
        const int status = readTextLine(fp, line, sizeof(line));
        if (status == 0)
        {
            break;
        }
        // A negative status is a line too long for the buffer. It stops the run, since a cut line
        // could yield a wrong value.
        if (status < 0)
        {
            fclose(fp);
            stop_by_format("too long line in file: %s", fileNameProp);
        }

        char* key = nullptr;
        char* value = nullptr;
        if (splitTokens(line, &key, &value) < 1 || isComment(key))
        {
            continue;
        }

        // Ends the reading early, so lines after this word are not looked at, not even for unknown
        // keys.
        if (strcasecmp(key, "endProperty") == 0)
        {
            break;
        }

        // Integer, real and word keys: read the value or stop.
#define KEY_IS(word) (strcasecmp(key, word) == 0)
// The word is a literal that gets joined into the message at compile time. The macros use the
// local fp and value and therefore live inside the loop body. The file is closed first because the
// stop call does not come back.
#define READ_INT(word, member) \
        if (!parseInt(value, &(member))) { fclose(fp); stop_by_error("incorrect '" word "'"); }
#define READ_REAL(word, member) \
        if (!parseReal(value, &(member))) { fclose(fp); stop_by_error("incorrect '" word "'"); }
// The format must hold exactly one %s, for the file name. The check runs after the value is
// stored, which does no harm, as a failed check ends the process.
#define CHECK(condition, format) \
        if (condition) { fclose(fp); stop_by_format(format, fileNameProp); }

        if (KEY_IS("restart"))
        {
            READ_INT("restart", this->restart);
        }
        else if (KEY_IS("insituTest"))
        {
            READ_INT("insituTest", this->insituTest);
        }
        else if (KEY_IS("directSF"))
        {
            READ_INT("directSF", this->directSF);
        }
        else if (KEY_IS("regularElem"))
        {
            READ_INT("regularElem", this->regularElem);
        }
        else if (KEY_IS("maxForce"))
        {
            READ_REAL("maxForce", this->maxForce);
        }
        else if (KEY_IS("minEDev"))
        {
            READ_REAL("minEDev", this->minEDev);
            // Whether the lower limit exceeds the upper one is tested after the loop, since the
            // two keys may come in either order.
            CHECK(this->minEDev <= ZERO, "minEDev is not positive: %s");
        }
        else if (KEY_IS("maxEDev"))
        {
            READ_REAL("maxEDev", this->maxEDev);
            CHECK(this->maxEDev <= ZERO, "maxEDev is not positive: %s");
        }
        else if (KEY_IS("minQDev"))
        {
            READ_REAL("minQDev", this->minQDev);
            CHECK(this->minQDev <= ZERO, "minQDev is not positive: %s");
        }
        else if (KEY_IS("maxQDev"))
        {
            READ_REAL("maxQDev", this->maxQDev);
            CHECK(this->maxQDev <= ZERO, "maxQDev is not positive: %s");
        }
        else if (KEY_IS("symmFunc"))
        {
            // The words compared here must match those of symmFuncToString, which templateProperty
            // uses to write the file.
            if (value == nullptr)
            {
                fclose(fp);
                stop_by_error("incorrect 'symmFunc'");
            }
            if (strcasecmp(value, "many-body") == 0)
            {
                this->symmFunc = SYMM_FUNC_MANYBODY;
            }
            else if (strcasecmp(value, "behler") == 0)
            {
                this->symmFunc = SYMM_FUNC_BEHLER;
            }
            else if (strcasecmp(value, "chebyshev") == 0)
            {
                this->symmFunc = SYMM_FUNC_CHEBYSHEV;
            }
            else
            {
                fclose(fp);
                stop_by_format("incorrect symmFunc (%s): %s", value, fileNameProp);
            }
        }
        else if (KEY_IS("elemWeight"))
        {
            READ_INT("elemWeight", this->elemWeight);
        }
        else if (KEY_IS("tanhCutoff"))
        {
            READ_INT("tanhCutoff", this->tanhCutoff);
        }
        else if (KEY_IS("m2"))
        {
            READ_INT("m2", this->m2);
            CHECK(this->m2 < 1, "m2 is not positive: %s");
            CHECK(tooLarge(this->m2), "m2 is too large: %s");
        }
        else if (KEY_IS("m3"))
        {
            READ_INT("m3", this->m3);
            CHECK(this->m3 < 0, "m3 is negative: %s");
            CHECK(tooLarge(this->m3), "m3 is too large: %s");
        }
        else if (KEY_IS("rinner"))
        {
            READ_REAL("rinner", this->rinner);
            CHECK(this->rinner < ZERO, "rinner is negative: %s");
        }
        else if (KEY_IS("router"))
        {
            READ_REAL("router", this->router);
            CHECK(this->router <= ZERO, "router is not positive: %s");
        }
        else if (KEY_IS("numRadius"))
        {
            READ_INT("numRadius", this->numRadius);
            // At least one radial function is required, while numAngle may be 0, which turns the
            // angular part off. For Behler functions both counts are replaced later by the number
            // of rows in the definition file.
            CHECK(this->numRadius < 1, "numRadius is not positive: %s");
            CHECK(tooLarge(this->numRadius), "numRadius is too large: %s");
        }
        else if (KEY_IS("numAngle"))
        {
            READ_INT("numAngle", this->numAngle);
            CHECK(this->numAngle < 0, "numAngle is negative: %s");
            CHECK(tooLarge(this->numAngle), "numAngle is too large: %s");
        }
        else if (KEY_IS("rcutRadius"))
        {
            READ_REAL("rcutRadius", this->rcutRadius);
            CHECK(this->rcutRadius <= ZERO, "rcutRadius is not positive: %s");
        }
        else if (KEY_IS("rcutAngle"))
        {
            READ_REAL("rcutAngle", this->rcutAngle);
            CHECK(this->rcutAngle < ZERO, "rcutAngle is negative: %s");
        }
        else if (KEY_IS("models"))
        {
            // The pointer picks the network once, so the reading and both checks act on the same
            // member.
            int* member = chargeMode ? &this->modelsCharge : &this->modelsEnergy;
            READ_INT("models", *member);
            CHECK(*member < 1, "models is not positive: %s");
            CHECK(tooLarge(*member), "models is too large: %s");
        }
        else if (KEY_IS("layers"))
        {
            int* member = chargeMode ? &this->layersCharge : &this->layersEnergy;
            READ_INT("layers", *member);
            CHECK(*member < 1, "layers is not positive: %s");
            CHECK(tooLarge(*member), "layers is too large: %s");
        }
        else if (KEY_IS("nodes"))
        {
            int* member = chargeMode ? &this->nodesCharge : &this->nodesEnergy;
            READ_INT("nodes", *member);
            CHECK(*member < 1, "nodes is not positive: %s");
            CHECK(tooLarge(*member), "nodes is too large: %s");
        }
        else if (KEY_IS("activ"))
        {
            int* member = chargeMode ? &this->activCharge : &this->activEnergy;
            if (value == nullptr)
            {
                fclose(fp);
                stop_by_error("incorrect 'acctiv'");
            }
            // Each code from ACTIVATION_ASIS to ACTIVATION_GELU is turned into its file word and
            // compared with the value, so the names live in activToString alone. A new code beyond
            // ACTIVATION_GELU would need this bound moved, and the one in peekNetwork too.
            int code = ACTIVATION_NULL;
            for (int i = ACTIVATION_ASIS; i <= ACTIVATION_GELU; ++i)
            {
                char word[64];
                strcpy(word, "???");
                this->activToString(word, i, true);
                if (strcasecmp(value, word) == 0)
                {
                    code = i;
                }
            }
            if (code == ACTIVATION_NULL)
            {
                fclose(fp);
                stop_by_format("incorrect activ (%s): %s", value, fileNameProp);
            }
            *member = code;
        }
        else if (KEY_IS("lbfgs"))
        {
            // Read into a local first, because an object built with avoidAdam must not take 0:
            // "lbfgs 0" then leaves the earlier value, by default 32. Without avoidAdam the 0 is
            // stored and stands for Adam.
            int lbfgsValue = 0;
            READ_INT("lbfgs", lbfgsValue);
            if (!(this->avoidAdam && lbfgsValue == 0))
            {
                this->lbfgs = lbfgsValue;
            }
            CHECK(lbfgsValue < 0, "lbfgs is negative: %s");
            CHECK(tooLarge(lbfgsValue), "lbfgs is too large: %s");
        }
        else if (KEY_IS("lineSearch"))
        {
            if (value == nullptr)
            {
                fclose(fp);
                stop_by_error("incorrect 'lineSearch'");
            }
            // Same search by name as for activ, with -1 for no match. The comparison ignores case,
            // so "Wolfe" and "wolfe" give the same code.
            int code = -1;
            for (int i = LINE_SEARCH_MORE_THUENTE; i <= LINE_SEARCH_STRONG_WOLFE; ++i)
            {
                char word[64];
                strcpy(word, "???");
                this->lineSearchToString(word, i, false);
                if (strcasecmp(value, word) == 0)
                {
                    code = i;
                }
            }
            if (code < 0)
            {
                fclose(fp);
                stop_by_format("incorrect lineSearch (%s): %s", value, fileNameProp);
            }
            this->lineSearch = code;
        }
        else if (KEY_IS("lineSteps"))
        {
            READ_INT("lineSteps", this->lineSteps);
            CHECK(this->lineSteps < 1, "lineStep is not positive: %s");
        }
        else if (KEY_IS("batchs"))
        {
            // Taken without a range check; a value below 1 is reported as Auto.
            READ_INT("batchs", this->batchs);
        }
        else if (KEY_IS("epochs"))
        {
            READ_INT("epochs", this->epochs);
            CHECK(this->epochs < 1, "epochs is not positive: %s");
        }
        else if (KEY_IS("epochsStore"))
        {
            READ_INT("epochsStore", this->epochsStore);
        }
        else if (KEY_IS("epochsOnlyE"))
        {
            READ_INT("epochsOnlyE", this->epochsOnlyE);
        }
        else if (KEY_IS("epochsApproxF"))
        {
            READ_INT("epochsApproxF", this->epochsApproxF);
        }
        else if (KEY_IS("superEpochs"))
        {
            READ_INT("superEpochs", this->superEpochs);
        }
        else if (KEY_IS("geomsEpoch"))
        {
            READ_INT("geomsEpoch", this->geomsEpoch);
        }
        else if (KEY_IS("sqrtLoss"))
        {
            READ_INT("sqrtLoss", this->sqrtLoss);
        }
        else if (KEY_IS("renormLoss"))
        {
            READ_INT("renormLoss", this->renormLoss);
        }
        else if (KEY_IS("withCharge"))
        {
            READ_INT("withCharge", this->withCharge);
        }
        else if (KEY_IS("withHDNNP"))
        {
            READ_INT("withHDNNP", this->withHDNNP);
        }
        else if (KEY_IS("withClassical"))
        {
            READ_INT("withClassical", this->withClassical);
        }
        else if (KEY_IS("withLJlike"))
        {
            // A second word for withClassical: both store into the same member, so the later line
            // wins if a file has the two.
            READ_INT("withLJlike", this->withClassical);
        }
        else if (KEY_IS("withReaxFF"))
        {
            READ_INT("withReaxFF", this->withReaxFF);
        }
        else if (KEY_IS("rcutReaxFF"))
        {
            READ_REAL("rcutReaxFF", this->rcutReaxFF);
            CHECK(this->rcutReaxFF <= ZERO, "rcutReaxFF is not positive: %s");
        }
        else if (KEY_IS("rateReaxFF"))
        {
            READ_REAL("rateReaxFF", this->rateReaxFF);
            CHECK(this->rateReaxFF <= ZERO, "rateReaxFF is not positive: %s");
        }
        else if (KEY_IS("approxForce"))
        {
            READ_INT("approxForce", this->approxForce);
        }
        else if (KEY_IS("rmseEnergy"))
        {
            READ_REAL("rmseEnergy", this->rmseEnergy);
            CHECK(this->rmseEnergy <= ZERO, "rmseEnergy is not positive: %s");
        }
        else if (KEY_IS("rmseForce"))
        {
            READ_REAL("rmseForce", this->rmseForce);
            CHECK(this->rmseForce <= ZERO, "rmseForce is not positive: %s");
        }
        else if (KEY_IS("rmseCharge"))
        {
            READ_REAL("rmseCharge", this->rmseCharge);
            CHECK(this->rmseCharge <= ZERO, "rmseCharge is not positive: %s");
        }
        else if (KEY_IS("coefEnergy"))
        {
            READ_REAL("coefEnergy", this->coefEnergy);
            CHECK(this->coefEnergy < ZERO, "coefEnergy is negative: %s");
            // Coefficients up to 1.0e-16 count as off: the flag goes to 0 and the coefficient to
            // exact zero, so flag and value agree. For instance 1.0e-20 gives 0 and 0, while 0.5
            // gives 1 and 0.5.
            this->withCoefEnergy = this->coefEnergy > (real) 1.0e-16 ? 1 : 0;
            this->coefEnergy = this->withCoefEnergy != 0 ? this->coefEnergy : ZERO;
        }
        else if (KEY_IS("coefForce"))
        {
            READ_REAL("coefForce", this->coefForce);
            CHECK(this->coefForce < ZERO, "coefForce is negative: %s");
            // Same rule as for the energy. One of the two may be off, but both off is refused
            // after the loop.
            this->withCoefForce = this->coefForce > (real) 1.0e-16 ? 1 : 0;
            this->coefForce = this->withCoefForce != 0 ? this->coefForce : ZERO;
        }
        else if (KEY_IS("coefCharge"))
        {
            READ_REAL("coefCharge", this->coefCharge);
            CHECK(this->coefCharge <= ZERO, "coefCharge is not positive: %s");
            this->withCoefCharge = this->coefCharge > (real) 1.0e-16 ? 1 : 0;
            this->coefCharge = this->withCoefCharge != 0 ? this->coefCharge : ZERO;
        }
        else if (KEY_IS("learnRate"))
        {
            READ_REAL("learnRate", this->learnRate);
            CHECK(this->learnRate <= ZERO, "learnRate is not positive: %s");
        }
        else if (KEY_IS("learnRateFinal"))
        {
            READ_REAL("learnRateFinal", this->learnRateFinal);
            CHECK(this->learnRateFinal <= ZERO, "learnRateFinal is not positive: %s");
        }
        else if (KEY_IS("learnRateDecay"))
        {
            READ_REAL("learnRateDecay", this->learnRateDecay);
            // The upper bound of one is included here, unlike for the two Adam betas below, which
            // must lie strictly between zero and one.
            CHECK(this->learnRateDecay <= ZERO || this->learnRateDecay > ONE,
                  "learnRateDecay is out of range: %s");
        }
        else if (KEY_IS("adamBeta1"))
        {
            READ_REAL("adamBeta1", this->adamBeta1);
            CHECK(this->adamBeta1 <= ZERO || this->adamBeta1 >= ONE, "adamBeta1 is out of range: %s");
        }
        else if (KEY_IS("adamBeta2"))
        {
            READ_REAL("adamBeta2", this->adamBeta2);
            CHECK(this->adamBeta2 <= ZERO || this->adamBeta2 >= ONE, "adamBeta2 is out of range: %s");
        }
        else if (KEY_IS("classicalTry"))
        {
            READ_INT("classicalTry", this->classicalTry);
            CHECK(this->classicalTry < 1, "classicalTry is not positive: %s");
        }
        else if (KEY_IS("classicalLower"))
        {
            READ_REAL("classicalLower", this->classicalLower);
            // Zero itself is refused too; the default is -50.0.
            CHECK(this->classicalLower >= ZERO, "classicalLower is not negative: %s");
        }
        else if (KEY_IS("gpuThreads"))
        {
            READ_INT("gpuThreads", this->gpuThreads);
            CHECK(this->gpuThreads < 1, "gpuThreads is not positive: %s");
            CHECK(tooLarge(this->gpuThreads), "gpuThreads is too large: %s");
        }
        else if (KEY_IS("gpuAtomBlock"))
        {
            READ_INT("gpuAtomBlock", this->gpuAtomBlock);
            CHECK(this->gpuAtomBlock < 1, "gpuAtomBlock is not positive: %s");
            CHECK(tooLarge(this->gpuAtomBlock), "gpuAtomBlock is too large: %s");
        }
        else
        {
            // A misspelt key stops the run instead of leaving a default in force unnoticed.
            fclose(fp);
            stop_by_format("unknown key word: %s", key);
        }

#undef KEY_IS
#undef READ_INT
#undef READ_REAL
#undef CHECK
    }

    fclose(fp);

    // From here on come the rules that tie settings together. They need the final values, defaults
    // included: a file that sets just maxEDev to 0.3 fails, because minEDev still has its default
    // 0.5.
    if (this->minEDev > this->maxEDev)
    {
        stop_by_format("minEDev > maxEDev: %s", fileNameProp);
    }
    if (this->minQDev > this->maxQDev)
    {
        stop_by_format("minQDev > maxQDev: %s", fileNameProp);
    }
    if (this->symmFunc == SYMM_FUNC_MANYBODY)
    {
        // The inner radius must be strictly below the outer one; equal values are refused as well.
        if (this->rinner >= this->router)
        {
            stop_by_format("router is too small: %s", fileNameProp);
        }
        // The constructor sets elemWeight to 1, so a many-body file has to contain "elemWeight 0"
        // to pass this test.
        if (this->elemWeight != 0)
        {
            stop_by_format("symmFunc of many-body does not support elemWeight: %s", fileNameProp);
        }
    }
    // With both off, neither energy nor force would be left to fit. The test also runs in charge
    // mode.
    if (this->withCoefEnergy == 0 && this->withCoefForce == 0)
    {
        stop_by_format("both of coefEnergy and coefForce are zero: %s", fileNameProp);
    }
    if (chargeMode && this->withCharge == 0)
    {
        stop_by_format("you have to let withCharge be 1, for charge training: %s", fileNameProp);
    }
    if (this->withClassical != 0 && this->withReaxFF != 0)
    {
        stop_by_format("you cannot use withClassical & withReaxFF at the same time: %s", fileNameProp);
    }

    if (this->learnRateFinal > this->learnRate)
    {
        this->learnRateFinal = this->learnRate;
    }

    // Has to come before the angular test below, since readBehler replaces both counts and both
    // cutoffs with those of its own file. The values read above still matter when that file is
    // missing, because its template is built from them.
    if (this->symmFunc == SYMM_FUNC_BEHLER)
    {
        this->readBehler(fileNameBehler);
    }

    // Clears an unused cutoff, so the report does not show a distance that plays no part.
    // peekProperty applies the same rule.
    if (this->numAngle < 1)
    {
        this->rcutAngle = ZERO;
    }

    // Called last, so the report shows the values after the adjustments above.
    this->showProperty(false, chargeMode);
}

// Writes the settings in the form readProperty takes. Without replace, a file that can be opened
// for reading is left alone; otherwise the file is written anew. Just part of the keys appear,
// chosen by the symmetry function, the mode and the build, and those left out keep their defaults
// when a new object reads the file.
void Property::templateProperty(const char* fileNameProp, bool chargeMode, bool replace)
{
    if (!replace)
    {
        FILE* fp = fopen(fileNameProp, "r");
        if (fp != nullptr)
        {
            fclose(fp);
            return;
        }
    }

    FILE* fp = fopen(fileNameProp, "w");
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %s", fileNameProp);
    }

    fprintf(fp, "restart        %d\n", this->restart);
    fprintf(fp, "insituTest     %d\n", this->insituTest);
    fprintf(fp, "withCharge     %d\n", this->withCharge);
    fprintf(fp, "withClassical  %d\n", this->withClassical);
    fprintf(fp, "withReaxFF     %d\n", this->withReaxFF);
    // Reals are rounded to a fixed number of decimals: the default 0.5 goes out as 0.500, and
    // finer digits are not kept.
    fprintf(fp, "rateReaxFF     %.3f\n", (double) this->rateReaxFF);
    fprintf(fp, "\n");

    char word[64];
    // symmFuncToString leaves the buffer alone for an unknown code, so the preset text shows up in
    // that case.
    strcpy(word, "???");
    this->symmFuncToString(word, this->symmFunc);
    fprintf(fp, "symmFunc       %s\n", word);

    if (this->symmFunc == SYMM_FUNC_MANYBODY)
    {
        fprintf(fp, "m2             %d\n", this->m2);
        fprintf(fp, "m3             %d\n", this->m3);
        fprintf(fp, "rinner         %.3f\n", (double) this->rinner);
        fprintf(fp, "router         %.3f\n", (double) this->router);
    }
    else if (this->symmFunc == SYMM_FUNC_BEHLER)
    {
        // The counts and cutoffs are absent for Behler functions, because readBehler takes them
        // from the definition file.
        fprintf(fp, "elemWeight     %d\n", this->elemWeight);
        fprintf(fp, "tanhCutoff     %d\n", this->tanhCutoff);
    }
    else if (this->symmFunc == SYMM_FUNC_CHEBYSHEV)
    {
        fprintf(fp, "elemWeight     %d\n", this->elemWeight);
        fprintf(fp, "tanhCutoff     %d\n", this->tanhCutoff);
        fprintf(fp, "numRadius      %d\n", this->numRadius);
        fprintf(fp, "numAngle       %d\n", this->numAngle);
        fprintf(fp, "rcutRadius     %.3f\n", (double) this->rcutRadius);
        fprintf(fp, "rcutAngle      %.3f\n", (double) this->rcutAngle);
    }
    fprintf(fp, "\n");

    strcpy(word, "???");
    // The last argument asks for the word that readProperty understands, not the longer text of
    // the report.
    this->activToString(word, chargeMode ? this->activCharge : this->activEnergy, true);
    fprintf(fp, "models         %d\n", chargeMode ? this->modelsCharge : this->modelsEnergy);
    fprintf(fp, "layers         %d\n", chargeMode ? this->layersCharge : this->layersEnergy);
    fprintf(fp, "nodes          %d\n", chargeMode ? this->nodesCharge : this->nodesEnergy);
    fprintf(fp, "activ          %s\n", word);
    fprintf(fp, "lbfgs          %d\n", this->lbfgs);
    fprintf(fp, "epochs         %d\n", this->epochs);
    fprintf(fp, "superEpochs    %d\n", this->superEpochs);
    fprintf(fp, "geomsEpoch     %d\n", this->geomsEpoch);
    fprintf(fp, "withHDNNP      %d\n", this->withHDNNP);
    fprintf(fp, "\n");

    fprintf(fp, "rmseEnergy     %.3f\n", (double) this->rmseEnergy);
    fprintf(fp, "rmseForce      %.3f\n", (double) this->rmseForce);
    fprintf(fp, "rmseCharge     %.3f\n", (double) this->rmseCharge);
    // Larger values get fewer decimals, which keeps the number short: 5 gives "5.000", 10 gives
    // "10.00" and 250 gives "250.0".
    if (this->maxForce < (real) 10.0)
    {
        fprintf(fp, "maxForce       %.3f\n", (double) this->maxForce);
    }
    else if (this->maxForce < (real) 100.0)
    {
        fprintf(fp, "maxForce       %.2f\n", (double) this->maxForce);
    }
    else
    {
        fprintf(fp, "maxForce       %.1f\n", (double) this->maxForce);
    }

#ifdef KIRUN_GPU
    // readProperty accepts these two keys in a build without GPU support as well; the template
    // there just does not offer them.
    fprintf(fp, "\n");
    fprintf(fp, "gpuThreads     %d\n", this->gpuThreads);
    fprintf(fp, "gpuAtomBlock   %d\n", this->gpuAtomBlock);
#endif

    // ferror has to be asked while the stream is open. fclose writes out the remaining buffer and
    // may fail by itself, for example on a full disk, so both results count.
    const bool failed = ferror(fp) != 0;
    if (fclose(fp) != 0 || failed)
    {
        stop_by_format("cannot write file: %s", fileNameProp);
    }
}

// ---------------------------------------------------------------------------
// The report and the names of the coded values

void Property::activToString(char* str, int activ, bool forInput) const
{
    switch (activ)
    {
    case ACTIVATION_ASIS:
        // Report and file wording differ here, and readProperty would not recognise "Not Used" as
        // a value.
        strcpy(str, forInput ? "asis" : "Not Used");
        break;
    case ACTIVATION_SIGMOID:
        strcpy(str, "sigmoid");
        break;
    case ACTIVATION_TANH:
        strcpy(str, "tanh");
        break;
    case ACTIVATION_ELU:
        strcpy(str, "eLU");
        break;
    case ACTIVATION_TWTANH:
        if (forInput)
        {
            strcpy(str, "twtanh");
        }
        else
        {
            // The formatted text has 33 characters, so 34 bytes just hold it with its terminator;
            // a longer text would be cut here. The callers in this class supply 64 bytes.
            snprintf(str, 34, "Twisted tanh : tanh(x) + %.2f * x", 0.16);
        }
        break;
    case ACTIVATION_GELU:
        strcpy(str, "GELU");
        break;
    default:
        break;
    }
}

void Property::lineSearchToString(char* str, int lineSearch, bool capital) const
{
    // The two spellings differ in case alone, and readProperty compares without case, so either
    // would do for input. An unknown code leaves str unchanged.
    switch (lineSearch)
    {
    case LINE_SEARCH_MORE_THUENTE:
        strcpy(str, capital ? "More-Thuente" : "more-thuente");
        break;
    case LINE_SEARCH_ARMIJO:
        strcpy(str, capital ? "Armijo" : "armijo");
        break;
    case LINE_SEARCH_WOLFE:
        strcpy(str, capital ? "Wolfe" : "wolfe");
        break;
    case LINE_SEARCH_STRONG_WOLFE:
        strcpy(str, capital ? "Strong-Wolfe" : "strong-wolfe");
        break;
    default:
        break;
    }
}

void Property::symmFuncToString(char* str, int symmFunc) const
{
    // These words are also spelt out in readProperty, so a new symmetry function needs its name in
    // both places.
    switch (symmFunc)
    {
    case SYMM_FUNC_MANYBODY:
        strcpy(str, "many-body");
        break;
    case SYMM_FUNC_BEHLER:
        strcpy(str, "behler");
        break;
    case SYMM_FUNC_CHEBYSHEV:
        strcpy(str, "chebyshev");
        break;
    default:
        break;
    }
}

// Prints from rank 0 alone; other ranks return at once and nobody waits here. The parts run from
// the build and parallel setup over the symmetry function and the networks to the training setup,
// which a test leaves out. No setting is changed.
void Property::showProperty(bool testing, bool chargeMode)
{
    if (!mympi_is_root())
    {
        return;
    }

    char str[64];

    printf("\n");
    printf("  %s%s\n", "Kirun (KIRUN); Ver.", "2.0");
    printf("  %s\n", "-----------------------------------------------------");
    printf("  %s\n", "                           < using " PRECISION_LABEL " PRECISION >");
    printf("  %s\n", "                               < using MPI-PARALLEL >");
    printf("  %s\n", "                                     < using OpenMP >");
#ifdef KIRUN_GPU
    printf("  %s\n", "                                        < using GPU >");
#endif
    printf("\n");

    if (testing)
    {
        printf("  %s\n", "This is Testing Mode.");
        printf("  %s\n", "        ^^^^^^^");
    }
    else
    {
        printf("  %s\n", "This is Training Mode.");
        printf("  %s\n", "        ^^^^^^^^");
    }
    printf("\n");

    printf("  %s\n", "Parallel:");
    printf("  %s%d\n", "  #Processes of MPI               = ", mympi_get_num_procs());
    printf("  %s%d\n", "  #Threads of OpenMP, per Process = ", omp_get_max_threads());
#ifdef KIRUN_GPU
    printf("  %s%d\n", "  #Threads per Block for GPU      = ", this->gpuThreads);
    printf("  %s%d\n", "  Size of Atomic Block for GPU    = ", this->gpuAtomBlock);
#endif
    printf("\n");

    if (this->symmFunc == SYMM_FUNC_MANYBODY)
    {
        printf("  %s\n", "Symmetry Function (Many-Body Method):");
        printf("  %s%d\n", "  M2     = ", this->m2);
        printf("  %s%d\n", "  M3     = ", this->m3);
        printf("  %s%.3f%s\n", "  Rinner = ", (double) this->rinner, " Angstrom");
        printf("  %s%.3f%s\n", "  Router = ", (double) this->router, " Angstrom");
        printf("\n");
        printf("  %s\n", CITE_BEHLER_2007);
        printf("\n");
    }
    else if (this->symmFunc == SYMM_FUNC_BEHLER)
    {
        // behlerG4 chooses the digit in the labels below: 3 when it is zero, 4 otherwise.
        const int g = this->behlerG4 != 0 ? 4 : 3;
        printf("  %s%d%s\n", "Symmetry Function (Behler's G2 & G", g,
               this->tanhCutoff != 0 ? " w/ tanh3-cutoff):" : " w/ cosine-cutoff):");
        printf("  %s%s\n", "  Element Weight = ", yesNo(this->elemWeight));
        printf("  %s%d\n", "  Number of G2s  = ", this->numRadius);
        printf("  %s%d%s%d%s\n", "  Number of G", g, "s  = ", this->numAngle, " x 2");
        printf("  %s%.3f%s\n", "  Rcut for G2    = ", (double) this->rcutRadius, " Angstrom");
        printf("  %s%d%s%.3f%s\n", "  Rcut for G", g, "    = ", (double) this->rcutAngle, " Angstrom");

        // Ranges stand in for the full tables, which may hold many rows. Null angular arrays show
        // up as 0.000 ~ 0.000.
        real eta1Min, eta1Max, rs1Min, rs1Max, eta2Min, eta2Max, zetaMin, zetaMax, rs2Min, rs2Max;
        minMaxOf(this->behlerEta1, this->numRadius, &eta1Min, &eta1Max);
        minMaxOf(this->behlerRs1,  this->numRadius, &rs1Min,  &rs1Max);
        minMaxOf(this->behlerEta2, this->numAngle,  &eta2Min, &eta2Max);
        minMaxOf(this->behlerZeta, this->numAngle,  &zetaMin, &zetaMax);
        minMaxOf(this->behlerRs2,  this->numAngle,  &rs2Min,  &rs2Max);

        // One width serves the five ranges, so the columns line up. The limit is 9.9995 because
        // %.3f turns values from there on into 10.000, which takes six characters, while 9.999
        // takes five. Starting from zero is enough, as the readers refuse negative parameters.
        real largest = ZERO;
        const real maxima[5] = {eta1Max, rs1Max, eta2Max, zetaMax, rs2Max};
        for (real value : maxima)
        {
            largest = value > largest ? value : largest;
        }

        // Two integer digits once any maximum reaches 10.
        const int w = largest < (real) 9.9995 ? 5 : 6;
        printf("  %s%*.3f%s%*.3f%s\n", "  Eta  for G2    = ", w, (double) eta1Min, " ~ ", w, (double) eta1Max, " Angstorm^-2");
        printf("  %s%*.3f%s%*.3f%s\n", "  Rs   for G2    = ", w, (double) rs1Min, " ~ ", w, (double) rs1Max, " Angstrom");
        printf("  %s%d%s%*.3f%s%*.3f%s\n", "  Eta  for G", g, "    = ", w, (double) eta2Min, " ~ ", w, (double) eta2Max, " Angstrom^-2");
        printf("  %s%d%s%*.3f%s%*.3f\n", "  Zeta for G", g, "    = ", w, (double) zetaMin, " ~ ", w, (double) zetaMax);
        printf("  %s%d%s%*.3f%s%*.3f%s\n", "  Rs   for G", g, "    = ", w, (double) rs2Min, " ~ ", w, (double) rs2Max, " Angstrom");
        printf("\n");
        printf("  %s\n", CITE_BEHLER_2011);
        printf("  %s\n", CITE_BEHLER_2007);
        printf("\n");
    }
    else if (this->symmFunc == SYMM_FUNC_CHEBYSHEV)
    {
        printf("  %s\n", this->tanhCutoff != 0 ? "Symmetry Function (Chebyshev polynomial w/ tanh3-cutoff):"
                                               : "Symmetry Function (Chebyshev polynomial w/ cosine-cutoff):");
        printf("  %s%s\n", "  Element Weight = ", yesNo(this->elemWeight));
        printf("  %s%d\n", "  Number of C2s  = ", this->numRadius);
        printf("  %s%d\n", "  Number of C3s  = ", this->numAngle);
        printf("  %s%.3f%s\n", "  Rcut for C2    = ", (double) this->rcutRadius, " Angstrom");
        printf("  %s%.3f%s\n", "  Rcut for C3    = ", (double) this->rcutAngle, " Angstrom");
        printf("\n");
        printf("  %s\n", CITE_CHEBYSHEV);
        printf("\n");
    }

    // A training report covers the network being trained; a test report shows the energy network
    // whatever chargeMode says.
    if (testing || !chargeMode)
    {
        printf("  %s\n", "Neural Network for Energy:");
        printf("  %s%d\n", "  Number of Models    = ", this->modelsEnergy);
        printf("  %s%d\n", "  Number of Layers    = ", this->layersEnergy);
        printf("  %s%d\n", "  Number of Nodes     = ", this->nodesEnergy);
        strcpy(str, "???");
        this->activToString(str, this->activEnergy, false);
        printf("  %s%s\n", "  Activation Func.    = ", str);
        printf("  %s%s\n", "  With Atomic Charge  = ", yesNo(this->withCharge));
        printf("  %s%s\n", "  LJ-like Potential   = ", yesNo(this->withClassical));
        printf("  %s%s\n", "  ReaxFF Potential    = ", yesNo(this->withReaxFF));
        if (this->withReaxFF != 0)
        {
            printf("  %s%.3f%s\n", "  Rcut for ReaxFF     = ", (double) this->rcutReaxFF, " Angstrom");
            printf("  %s%.3f\n", "  Rate of ReaxFF      = ", (double) this->rateReaxFF);
        }
    }

    // A test also shows the charge network when the settings include charges or the caller asks
    // for it, while training shows it in charge mode alone.
    const bool chargeBlock = testing ? (this->withCharge != 0 || chargeMode) : chargeMode;

    if (testing)
    {
        printf("\n");
    }

    if (chargeBlock)
    {
        printf("  %s\n", "Neural Network for Charge:");
        printf("  %s%d\n", "  Number of Models    = ", this->modelsCharge);
        printf("  %s%d\n", "  Number of Layers    = ", this->layersCharge);
        printf("  %s%d\n", "  Number of Nodes     = ", this->nodesCharge);
        strcpy(str, "???");
        this->activToString(str, this->activCharge, false);
        printf("  %s%s\n", "  Activation Func.    = ", str);
        if (testing)
        {
            printf("\n");
        }
    }

    // A test report has no use for the batch, loss and optimizer settings below, so it ends here.
    // The flush pushes it out at once.
    if (testing)
    {
        fflush(stdout);
        return;
    }

    // Below 1 the size is printed as Auto; the same holds for the super epochs and the geometries
    // further down.
    if (this->batchs < 1)
    {
        printf("  %s\n", "  Size of Mini-batch  = Auto");
    }
    else
    {
        printf("  %s%d\n", "  Size of Mini-batch  = ", this->batchs);
    }
    printf("  %s%d\n", "  Maximum Epochs      = ", this->epochs);
    if (this->superEpochs < 1)
    {
        printf("  %s\n", "  Maximum SuperEpochs = Auto");
    }
    else
    {
        printf("  %s%d\n", "  Maximum SuperEpochs = ", this->superEpochs);
    }
    if (this->geomsEpoch < 1)
    {
        printf("  %s\n", "  #Geoms a SuperEpoch = Auto");
    }
    else
    {
        printf("  %s%d\n", "  #Geoms a SuperEpoch = ", this->geomsEpoch);
    }

    if (!chargeMode)
    {
        printf("  %s%.3e%s\n", "  RMSE of Energy      = ", (double) this->rmseEnergy, " eV");
        printf("  %s%.3e%s\n", "  RMSE of Force       = ", (double) this->rmseForce, " eV/Angstrom");
        printf("  %s%s\n", "  Training Algorithm  = ", this->withHDNNP != 0 ? "HDNNP" : "KIRUN");
        // The units follow from the loss. Squared energy errors in eV^2 need a coefficient in
        // eV^-2, and with sqrtLoss eV^-1. With renormLoss the energy coefficient is a pure number,
        // and the force coefficient keeps a length or its square, as the energy unit cancels
        // between eV/Angstrom and eV.
        if (this->renormLoss != 0)
        {
            printf("  %s%.7f\n", "  Energy Mixing Rate  = ", (double) this->coefEnergy);
            printf("  %s%.7f%s\n", "  Force Mixing Rate   = ", (double) this->coefForce,
                   this->sqrtLoss != 0 ? " Angstrom" : " Angstrom^2");
        }
        else if (this->sqrtLoss != 0)
        {
            printf("  %s%.7f%s\n", "  Energy Mixing Rate  = ", (double) this->coefEnergy, " eV^-1");
            printf("  %s%.7f%s\n", "  Force Mixing Rate   = ", (double) this->coefForce, " Angstrom/eV");
        }
        else
        {
            printf("  %s%.7f%s\n", "  Energy Mixing Rate  = ", (double) this->coefEnergy, " eV^-2");
            printf("  %s%.7f%s\n", "  Force Mixing Rate   = ", (double) this->coefForce, " (Angstrom/eV)^2");
        }
    }
    else
    {
        printf("  %s%.3e%s\n", "  RMSE of Charge      = ", (double) this->rmseCharge, " e");
        printf("  %s%s\n", "  Training Algorithm  = ", "KIRUN");
        // Charges follow the pattern of the energy: a pure number with renormLoss, otherwise the
        // inverse of e or of its square.
        if (this->renormLoss != 0)
        {
            printf("  %s%.7f\n", "  Charge Mixing Rate  = ", (double) this->coefCharge);
        }
        else
        {
            printf("  %s%.7f%s\n", "  Charge Mixing Rate  = ", (double) this->coefCharge,
                   this->sqrtLoss != 0 ? " e^-1" : " e^-2");
        }
    }

    // The same member is switch and size, so the Adam settings and the line search never appear in
    // one report.
    if (this->lbfgs < 1)
    {
        printf("  %s%s\n", "  Optimizer for NN    = ", "Adam");
        printf("  %s%.7f\n", "  Adam's Beta1        = ", (double) this->adamBeta1);
        printf("  %s%.7f\n", "  Adam's Beta2        = ", (double) this->adamBeta2);
        printf("  %s%.3e -> %.3e\n", "  Learning Rate       = ", (double) this->learnRate, (double) this->learnRateFinal);
        printf("  %s%.7f\n", "  Decay Coef. of LR   = ", (double) this->learnRateDecay);
    }
    else
    {
        printf("  %s%s\n", "  Optimizer for NN    = ", "L-BFGS");
        printf("  %s%d\n", "  L-BFGS's Dimension  = ", this->lbfgs);
        strcpy(str, "???");
        this->lineSearchToString(str, this->lineSearch, true);
        printf("  %s%s\n", "  Line Search Method  = ", str);
        printf("  %s%d\n", "  Line Search #Steps  = ", this->lineSteps);
    }

    printf("\n");
    printf("  %s\n", CITE_BEHLER_2007);
    printf("\n");
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// The settings header of a stored network

void Property::errorOnPeeking(const char* fileName) const
{
    // Ends the process, so peekProperty can call it without returning by itself afterwards.
    stop_by_format("cannot peek file: %s", fileName);
}

namespace
{

// A count of a stored header within [low, PROPERTY_MAX_SIZE].
bool isStoredSize(int value, int low)
{
    // low is 1 for counts that must exist and 0 where having none is allowed.
    return low <= value && value <= PROPERTY_MAX_SIZE;
}

// The network line of a stored header: layers, nodes, activation, models
// (the older form without models stands for one model).
bool peekNetwork(char* line, int* layers, int* nodes, int* activ, int* models)
{
    int values[4];
    // Four whole numbers are the full form. Three, as in "2 40 1", mean 2 layers of 40 nodes with
    // activation code 1 and a single model. Another result is refused.
    const int n = TextFields(line).leadingInts(4, values);
    if (n == 3)
    {
        values[3] = 1;
    }
    else if (n != 4)
    {
        return false;
    }
    // The whole line is tested before the first output is written, so a bad one leaves the
    // caller's members as they were.
    if (!isStoredSize(values[0], 1) || !isStoredSize(values[1], 1) ||
        values[2] < ACTIVATION_ASIS || values[2] > ACTIVATION_GELU || !isStoredSize(values[3], 1))
    {
        return false;
    }
    *layers = values[0];
    *nodes  = values[1];
    *activ  = values[2];
    *models = values[3];
    return true;
}

}

// Takes settings from the header of a stored network, line by line: symmetry function with its
// flags, ReaxFF values if flagged, the descriptor line with its Behler rows, the charge flag, the
// energy network and, with charges, the charge network. With peekIfPossible a missing or bad file
// just ends the call; otherwise it stops the run, and success prints the test report. Lines
// accepted before a bad one have already changed the object, so a failed attempt does not restore
// the old values.
void Property::peekProperty(const char* fileNameData, bool peekIfPossible)
{
    // A store that was interrupted is finished or discarded first.
    NNIO::recoverStoredFiles(fileNameData);

    FILE* fp = fopen(fileNameData, "r");
    if (fp == nullptr)
    {
        if (peekIfPossible)
        {
            return;
        }
        this->errorOnPeeking(fileNameData);
    }

    char line[LINE_LENGTH];
    bool ok = false;

    // Each step reads one line; a missing line, an unknown form or a value
    // outside its domain ends the peek. A line's values are taken only when
    // the whole line is good.
    do
    {
        // End of file and a line that is too long both differ from 1. A break leaves the
        // single-pass loop with ok still false, so the failures meet at the same fclose below.
        if (readTextLine(fp, line, sizeof(line)) != 1)
        {
            break;
        }

        int head[4];
        const int n = TextFields(line).leadingInts(4, head);
        // One, three or four numbers are the known forms. Two would give elemWeight without
        // tanhCutoff and are refused.
        if (n != 4 && n != 3 && n != 1)
        {
            break;
        }
        // The fourth number carries two settings: 0 or missing means neither potential, 1 the
        // classical one, and 2 or more ReaxFF. The two can therefore not be on together, in line
        // with the rule in readProperty.
        const int classical = n == 4 ? head[3] : 0;
        if (head[0] < SYMM_FUNC_MANYBODY || head[0] > SYMM_FUNC_CHEBYSHEV || classical < 0)
        {
            break;
        }

        this->symmFunc   = head[0];
        // The one-number form stands for no element weight and the tanh cutoff. The first differs
        // from the constructor's default of 1, so it has to be set here.
        this->elemWeight = n >= 3 ? head[1] : 0;
        this->tanhCutoff = n >= 3 ? head[2] : 1;
        if (classical >= 2)
        {
            this->withClassical = 0;
            this->withReaxFF    = 1;
            if (readTextLine(fp, line, sizeof(line)) != 1)
            {
                break;
            }
            TextFields fields(line);
            real r1, r2;
            // Written as !(r1 > ZERO) so that a NaN, for which r1 > ZERO is false, is refused too;
            // r1 <= ZERO would let it pass.
            if (!fields.toReal(0, &r1) || !fields.toReal(1, &r2) || !(r1 > ZERO) || !(r2 > ZERO))
            {
                break;
            }
            this->rcutReaxFF = r1;
            this->rateReaxFF = r2;
        }
        else
        {
            this->withClassical = classical;
            this->withReaxFF    = 0;
        }

        if (readTextLine(fp, line, sizeof(line)) != 1)
        {
            break;
        }

        if (this->symmFunc == SYMM_FUNC_MANYBODY)
        {
            TextFields fields(line);
            int m2v, m3v;
            real r1, r2;
            // The tests run from left to right, so the ranges are looked at after the four values
            // have been read. The lower radius may be 0 and the upper one must exceed it; the
            // negated form also refuses a NaN in either.
            if (!fields.toInt(0, &m2v) || !fields.toInt(1, &m3v) || !fields.toReal(2, &r1) || !fields.toReal(3, &r2) ||
                !isStoredSize(m2v, 1) || !isStoredSize(m3v, 0) || r1 < ZERO || !(r2 > r1))
            {
                break;
            }
            this->m2 = m2v;
            this->m3 = m3v;
            this->rinner = r1;
            this->router = r2;
        }
        else if (this->symmFunc == SYMM_FUNC_BEHLER)
        {
            TextFields fields(line);
            int nr, na, g4 = 1;
            real r1, r2;
            // These three fields are required in both forms of the line; what follows them decides
            // between the forms.
            if (!fields.toInt(0, &nr) || !fields.toInt(1, &na) || !fields.toReal(2, &r1))
            {
                break;
            }
            if (fields.toReal(3, &r2) && fields.toInt(4, &g4))
            {
                // the full form
            }
            else if (fields.count() == 3 || (!fields.isNumberLike(3) && !fields.isNumberLike(4)))
            {
                // Short form, such as "30 15 6.0": the angular functions share the radial cutoff
                // 6.0 and are taken as G4. Text in the later columns is tolerated, but a line with
                // something number-like there that does not fit the full form is refused.
                r2 = r1;
                g4 = 1;
            }
            else
            {
                break;
            }
            // The angular cutoff may be 0 as long as there are no angular functions.
            if (!isStoredSize(nr, 1) || !isStoredSize(na, 0) || !(r1 > ZERO) || r2 < ZERO ||
                (na > 0 && !(r2 > ZERO)))
            {
                break;
            }

            // the rows grow as their lines arrive
            std::vector<real> eta1, rs1, eta2, zeta, rs2;
            // The first bad row clears rowsOk, which ends its loop and skips a following angular
            // loop as well. The values pushed for that row are thrown away with the vectors.
            bool rowsOk = true;
            for (int i = 0; rowsOk && i < nr; ++i)
            {
                real eta = ZERO, rs = ZERO;
                rowsOk = readTextLine(fp, line, sizeof(line)) == 1;
                if (rowsOk)
                {
                    TextFields row(line);
                    rowsOk = row.toReal(0, &eta) && row.toReal(1, &rs) && eta >= ZERO && rs >= ZERO;
                }
                eta1.push_back(eta);
                rs1.push_back(rs);
            }
            for (int i = 0; rowsOk && i < na; ++i)
            {
                real eta = ZERO, zt = ZERO, rs = ZERO;
                rowsOk = readTextLine(fp, line, sizeof(line)) == 1;
                if (rowsOk)
                {
                    TextFields row(line);
                    // The third number is optional. If it cannot be read, the comma expression
                    // sets rs back to zero and accepts the row unless that column looks like a
                    // number. So "0.5 1.0" passes with rs 0, while a damaged third number fails.
                    rowsOk = row.toReal(0, &eta) && row.toReal(1, &zt) &&
                             (row.toReal(2, &rs) || (rs = ZERO, !row.isNumberLike(2))) &&
                             eta >= ZERO && zt > ZERO && rs >= ZERO;
                }
                eta2.push_back(eta);
                zeta.push_back(zt);
                rs2.push_back(rs);
            }
            if (!rowsOk)
            {
                break;
            }

            // These members change after the last row has passed. A bad row leaves counts, cutoffs
            // and arrays as they were, so they still match each other.
            this->numRadius  = nr;
            this->numAngle   = na;
            this->rcutRadius = r1;
            this->rcutAngle  = r2;
            this->behlerG4   = g4;

            // The old arrays are freed before the pointers are assigned anew. With na 0 the
            // angular pointers stay null, which the report and the destructor can handle.
            this->releaseBehler();
            this->behlerEta1 = new real[nr];
            this->behlerRs1  = new real[nr];
            std::copy(eta1.begin(), eta1.end(), this->behlerEta1);
            std::copy(rs1.begin(), rs1.end(), this->behlerRs1);
            if (na > 0)
            {
                this->behlerEta2 = new real[na];
                this->behlerZeta = new real[na];
                this->behlerRs2  = new real[na];
                std::copy(eta2.begin(), eta2.end(), this->behlerEta2);
                std::copy(zeta.begin(), zeta.end(), this->behlerZeta);
                std::copy(rs2.begin(), rs2.end(), this->behlerRs2);
            }
        }
        else
        {
            TextFields fields(line);
            int nr, na;
            real r1, r2;
            // Chebyshev is the remaining case, as the head line was limited to the range of known
            // codes.
            if (!fields.toInt(0, &nr) || !fields.toInt(1, &na) || !fields.toReal(2, &r1) || !fields.toReal(3, &r2) ||
                !isStoredSize(nr, 1) || !isStoredSize(na, 0) || !(r1 > ZERO) || r2 < ZERO)
            {
                break;
            }
            this->numRadius  = nr;
            this->numAngle   = na;
            this->rcutRadius = r1;
            this->rcutAngle  = r2;
        }

        if (readTextLine(fp, line, sizeof(line)) != 1)
        {
            break;
        }
        int charge;
        if (!TextFields(line).toInt(0, &charge))
        {
            break;
        }
        // A non-zero value means charges and makes one more network line necessary below.
        this->withCharge = charge;

        // The || parses the line after it has been read with success; peekNetwork then fills the
        // four members together or not at all.
        if (readTextLine(fp, line, sizeof(line)) != 1 ||
            !peekNetwork(line, &this->layersEnergy, &this->nodesEnergy, &this->activEnergy, &this->modelsEnergy))
        {
            break;
        }

        // Without charges no further line is read, and the charge members keep their earlier
        // values.
        if (this->withCharge != 0 &&
            (readTextLine(fp, line, sizeof(line)) != 1 ||
             !peekNetwork(line, &this->layersCharge, &this->nodesCharge, &this->activCharge, &this->modelsCharge)))
        {
            break;
        }

        ok = true;
    } while (false);

    fclose(fp);

    if (!ok)
    {
        if (peekIfPossible)
        {
            return;
        }
        this->errorOnPeeking(fileNameData);
    }

    if (this->numAngle < 1)
    {
        this->rcutAngle = ZERO;
    }

    // The tolerant mode prints no report even when the peek succeeded.
    if (!peekIfPossible)
    {
        this->showProperty(true, false);
    }
}

// ---------------------------------------------------------------------------
// The symmetry-function definition file

void Property::templateBehler(const char* fileNameBehler, bool replace)
{
    // Builds the table from the current settings with half the angular count, rounded up: 30 gives
    // 15 rows and 31 gives 16.
    this->templateBehler(fileNameBehler, this->numRadius, (this->numAngle + 1) / 2,
                         this->rcutRadius, this->rcutAngle, replace);
}

// Writes a definition file in the layout readBehler reads, with evenly spaced centres for G2 and a
// series of widths for G3. A section is written from two rows on, because the spacing divides by
// the number of rows less one. Without replace a readable file is kept.
void Property::templateBehler(const char* fileNameBehler, int numRadius, int numAngle,
                              real rcutRadius, real rcutAngle, bool replace)
{
    if (!replace)
    {
        FILE* fp = fopen(fileNameBehler, "r");
        if (fp != nullptr)
        {
            fclose(fp);
            return;
        }
    }

    // Every check comes before the file is touched, so an existing file
    // survives settings that cannot be written.
    const real half = (real) 0.5;
    real dr = ZERO;
    real dz = ZERO;

    if (numRadius >= 2)
    {
        // Centres run from 0.5 to Rcut - 0.5, so the cutoff must exceed 1. An Rcut of 6.0 with 50
        // functions gives a spacing of 5.0 / 49, about 0.102.
        const real r = rcutRadius - half;
        if (r <= half)
        {
            stop_by_error("too small Rcut for G2.");
        }
        dr = (r - half) / ((real) (numRadius - 1));
    }

    if (numAngle >= 2)
    {
        // The angular range starts at 1 and ends at Rcut - 0.5, so this cutoff must exceed 1.5. An
        // Rcut of 6.0 with 15 rows gives a step of 4.5 / 14, about 0.321.
        const real a = rcutAngle - half;
        if (a <= ONE)
        {
            stop_by_error("too small Rcut for G3.");
        }
        dz = (a - ONE) / ((real) (numAngle - 1));
    }

    AtomicFile file(fileNameBehler);
    FILE* fp = file.get();
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %s", fileNameBehler);
    }

    fprintf(fp, "Rcut # for G2 and G3\n");
    fprintf(fp, "%.6f  %.6f\n", (double) rcutRadius, (double) rcutAngle);

    if (numRadius >= 2)
    {
        // One eta serves the whole section: 1 / (2 dr^2) is the exponent of a Gaussian whose
        // standard deviation equals the spacing, so neighbouring functions overlap evenly. The
        // spacing 5.0 / 49 gives an eta of 48.02.
        const real eta = ONE / (((real) 2) * dr * dr);
        fprintf(fp, "\n");
        fprintf(fp, "G2 # eta rs\n");
        for (int i = 0; i < numRadius; ++i)
        {
            const real rs = half + ((real) i) * dr;
            fprintf(fp, "%.6f  %.6f\n", (double) eta, (double) rs);
        }
    }

    if (numAngle >= 2)
    {
        fprintf(fp, "\n");
        fprintf(fp, "G3 # eta zeta rs\n");
        for (int i = 0; i < numAngle; ++i)
        {
            const real idz = ((real) i) * dz;
            // This equals 1 / (2 (idz + 1)^2), a Gaussian whose width grows from 1 to Rcut - 0.5.
            // With an Rcut of 6.0, eta falls from 0.5 in the first row to 1 / 60.5, about 0.0165,
            // in the last. zeta stays 1 and rs 0 throughout.
            const real eta = ONE / ((((real) 2) * idz + ((real) 2)) * (idz + ONE));
            fprintf(fp, "%.6f  %.6f  %.6f\n", (double) eta, 1.0, 0.0);
        }
    }

    // The file counts as written after a successful commit; a failure ends the run with the same
    // message as a failed open.
    if (!file.commit())
    {
        stop_by_format("cannot open file: %s", fileNameBehler);
    }
}

// Replaces the counts, the cutoffs and the five arrays with the content of a sectioned text file.
// The header words Rcut, G2 and G3 or G4 set the section, and the number lines after them belong
// to it. Rows collect in vectors, because their number is not known before the end, and are then
// copied into arrays of exact size. At least one G2 row and a positive radial cutoff are required;
// angular rows are optional.
void Property::readBehler(const char* fileNameBehler)
{
    FILE* fp = fopen(fileNameBehler, "r");
    if (fp == nullptr)
    {
        // The template is built from numRadius, numAngle and the two cutoffs, so this has to
        // happen before they are cleared below.
        this->templateBehler(fileNameBehler, false);
        fp = fopen(fileNameBehler, "r");
    }
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %s", fileNameBehler);
    }

    this->numRadius  = 0;
    this->numAngle   = 0;
    this->behlerG4   = 0;
    // Minus one marks a cutoff that was not given, so a file without an Rcut section fails the
    // test for a positive value at the end.
    this->rcutRadius = (real) -1;
    this->rcutAngle  = (real) -1;
    this->releaseBehler();

    std::vector<real> eta1, rs1, eta2, zeta, rs2;

    // RCUT_DONE follows the single line of cutoffs: further number lines are then ignored until
    // the next header, as are those before the first header, where the section is NONE.
    enum Section { NONE, RCUT, RCUT_DONE, G2, ANGLE };
    Section section = NONE;
    bool angleSeen = false;

    char line[LINE_LENGTH];
    char copy[LINE_LENGTH];

    for (;;)
    {
        const int status = readTextLine(fp, line, sizeof(line));
        if (status == 0)
        {
            break;
        }
        if (status < 0)
        {
            fclose(fp);
            stop_by_format("too long line in file: %s", fileNameBehler);
        }

        // splitTokens writes terminators into its argument. It works on a copy, so that the
        // numbers can be parsed from the whole line later.
        strcpy(copy, line);
        char* word = nullptr;
        char* rest = nullptr;
        if (splitTokens(copy, &word, &rest) < 1 || isComment(word))
        {
            continue;
        }

        // Text after a header word is ignored, which allows "Rcut # for G2 and G3" as the template
        // writes it. A later Rcut section overwrites the cutoffs.
        if (strcasecmp(word, "Rcut") == 0)
        {
            section = RCUT;
            continue;
        }
        // This section may come more than once; its rows are added to those already read.
        if (strcasecmp(word, "G2") == 0)
        {
            section = G2;
            continue;
        }
        if (strcasecmp(word, "G3") == 0 || strcasecmp(word, "G4") == 0)
        {
            // behlerG4 is one flag for the whole angular set, so a second header, even of the same
            // kind, is refused. Otherwise rows of both kinds could mix under one flag.
            if (angleSeen)
            {
                fclose(fp);
                stop_by_error("you can set G3/G4 only once.");
            }
            angleSeen = true;
            this->behlerG4 = strcasecmp(word, "G4") == 0 ? 1 : 0;
            section = ANGLE;
            continue;
        }

        // The numbers of a data line; text after them is allowed, a damaged
        // number is not.
        TextFields fields(line);

        if (section == RCUT)
        {
            real r1, r2;
            // One cutoff is enough: "6.0" sets both to 6.0, and so does a number followed by text.
            // A second field that looks like a number but cannot be read stops the run.
            if (!fields.toReal(0, &r1) || (!fields.toReal(1, &r2) && fields.isNumberLike(1)))
            {
                fclose(fp);
                stop_by_format("cannot read Rcut: %s", fileNameBehler);
            }
            this->rcutRadius = r1;
            this->rcutAngle  = fields.toReal(1, &r2) ? r2 : r1;
            section = RCUT_DONE;
        }
        else if (section == G2)
        {
            real eta, rs;
            if (!fields.toReal(0, &eta) || !fields.toReal(1, &rs))
            {
                fclose(fp);
                stop_by_format("cannot read G2: %s", fileNameBehler);
            }
            // Tested before adding, so the list holds at most PROPERTY_MAX_SIZE rows and its size
            // fits the int count below.
            if (eta1.size() >= (size_t) PROPERTY_MAX_SIZE)
            {
                fclose(fp);
                stop_by_format("too many G2 functions: %s", fileNameBehler);
            }
            if (eta < ZERO)
            {
                fclose(fp);
                stop_by_format("eta of G2 is negative: %s", fileNameBehler);
            }
            if (rs < ZERO)
            {
                fclose(fp);
                stop_by_format("Rs of G2 is negative: %s", fileNameBehler);
            }
            eta1.push_back(eta);
            rs1.push_back(rs);
        }
        else if (section == ANGLE)
        {
            real eta, zt, rs = ZERO;
            // eta and zeta are required, while rs may be left out, as in a stored header. The
            // tests below let eta and rs be zero but not zeta.
            if (!fields.toReal(0, &eta) || !fields.toReal(1, &zt) ||
                (!fields.toReal(2, &rs) && fields.isNumberLike(2)))
            {
                fclose(fp);
                stop_by_format("cannot read G4: %s", fileNameBehler);
            }
            if (eta2.size() >= (size_t) PROPERTY_MAX_SIZE)
            {
                fclose(fp);
                stop_by_format("too many G4 functions: %s", fileNameBehler);
            }
            if (eta < ZERO)
            {
                fclose(fp);
                stop_by_format("eta of G4 is negative: %s", fileNameBehler);
            }
            if (zt <= ZERO)
            {
                fclose(fp);
                stop_by_format("zeta of G4 is not positive: %s", fileNameBehler);
            }
            if (rs < ZERO)
            {
                fclose(fp);
                stop_by_format("rs of G4 is negative: %s", fileNameBehler);
            }
            eta2.push_back(eta);
            zeta.push_back(zt);
            rs2.push_back(rs);
        }
    }

    fclose(fp);

    // These tests wait for the end of the file, because the sections may come in different orders.
    if (eta1.empty())
    {
        stop_by_format("there are no G2 functions: %s", fileNameBehler);
    }
    if (this->rcutRadius <= ZERO)
    {
        stop_by_format("Rcut for radius is not positive: %s", fileNameBehler);
    }
    // A missing or non-positive angular cutoff matters when angular rows exist; without them it is
    // let through, and readProperty sets it to zero.
    if (!eta2.empty() && this->rcutAngle <= ZERO)
    {
        stop_by_format("Rcut for angle is not positive: %s", fileNameBehler);
    }

    // The counts come from the rows found and replace whatever the settings file gave for
    // numRadius and numAngle.
    this->numRadius = (int) eta1.size();
    this->numAngle  = (int) eta2.size();

    this->behlerEta1 = new real[this->numRadius];
    this->behlerRs1  = new real[this->numRadius];
    std::copy(eta1.begin(), eta1.end(), this->behlerEta1);
    std::copy(rs1.begin(), rs1.end(), this->behlerRs1);

    // Without angular rows the three pointers stay null from releaseBehler, which matches a
    // numAngle of 0.
    if (this->numAngle > 0)
    {
        this->behlerEta2 = new real[this->numAngle];
        this->behlerZeta = new real[this->numAngle];
        this->behlerRs2  = new real[this->numAngle];
        std::copy(eta2.begin(), eta2.end(), this->behlerEta2);
        std::copy(zeta.begin(), zeta.end(), this->behlerZeta);
        std::copy(rs2.begin(), rs2.end(), this->behlerRs2);
    }
}
