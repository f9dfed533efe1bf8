/*
 * Keeps the trainer's settings in one table of rows, which drives the defaults, the reading and
 * writing of the settings file, the sharing between MPI ranks and the decoding of a stored
 * network's header. In training, readProperty() creates the file when it is missing, reads it,
 * checks the keys against each other, loads the Behler functions if they are used and prints the
 * report. For a stored network, peekProperty() fills the same fields from the header lines
 * instead. The Behler arrays are owned by the object and stand outside the table; numRadius and
 * numAngle are their lengths, so counts and arrays have to change together.
 */
#include "Property.h"
#include "MyMPI.h"
#include "SettingsTable.h"

#include <omp.h>
#include <strings.h>

#include <algorithm>
#include <vector>

namespace
{

using SettingsRow = settings::Row<Property>;

// The modes of the settings file: the network keys set the energy networks
// or, in charge training, the charge networks.
const unsigned ENERGY_MODE = 1;
const unsigned CHARGE_MODE = 2;
// The modes are bits, here 1 | 2 = 3. Header decoding passes this value because a stored header
// can carry the lines of both networks, whichever of them is being trained.
const unsigned EVERY_MODE  = ENERGY_MODE | CHARGE_MODE;

// The lines of a stored header that carry settings.
enum HeaderLine
{
    HEADER_KIND,            // symmFunc elemWeight tanhCutoff [classical]
    HEADER_REAXFF,          // rcutReaxFF rateReaxFF
    HEADER_MANYBODY,        // m2 m3 rinner router
    HEADER_DESCRIPTORS,     // numRadius numAngle rcutRadius rcutAngle
    HEADER_BEHLER_G4,       // the fifth field of the Behler form
    HEADER_CHARGE,          // withCharge
    HEADER_ENERGY_NETWORK,  // layers nodes activ models
    // Same four fields in the same order as the energy line; networkRows() copies the field
    // positions from one to the other.
    HEADER_CHARGE_NETWORK,
};

// The word lists work in both directions: the settings rows turn a word of the file into its code,
// and wordOf() turns a code back into the word for printing. Changing a word therefore changes the
// accepted input as well as the text that users see.
const std::vector<settings::Choice> SYMM_FUNC_WORDS = {
    {"many-body", SYMM_FUNC_MANYBODY}, {"behler", SYMM_FUNC_BEHLER}, {"chebyshev", SYMM_FUNC_CHEBYSHEV}};

const std::vector<settings::Choice> ACTIVATION_WORDS = {
    {"asis", ACTIVATION_ASIS}, {"sigmoid", ACTIVATION_SIGMOID}, {"tanh", ACTIVATION_TANH},
    {"eLU", ACTIVATION_ELU},   {"twtanh", ACTIVATION_TWTANH},   {"GELU", ACTIVATION_GELU}};

const std::vector<settings::Choice> LINE_SEARCH_WORDS = {
    {"more-thuente", LINE_SEARCH_MORE_THUENTE}, {"armijo", LINE_SEARCH_ARMIJO},
    {"wolfe", LINE_SEARCH_WOLFE}, {"strong-wolfe", LINE_SEARCH_STRONG_WOLFE}};

const char* wordOf(const std::vector<settings::Choice>& words, int code)
{
    for (const settings::Choice& c : words)
    {
        if (c.code == code)
        {
            return c.word;
        }
    }
    return nullptr;
}

// These predicates return true for a value that is to be refused, and check() pairs each with its
// message. The border case decides which one fits: 0 is refused by notPositive() but accepted by
// negative(), as for m3 or numAngle, where 0 means no such functions.
bool notPositive(double v) { return v <= 0; }
bool negative(double v)    { return v < 0; }
bool belowOne(double v)    { return v < 1; }
// The limit itself is still accepted; readBehler() keeps to the same limit when it counts rows.
bool tooLarge(double v)    { return v > PROPERTY_MAX_SIZE; }

// The predicates on the whole object go to templ() as its last argument, for keys that matter to
// one kind of symmetry function or to GPU builds.
bool isManyBody(const Property& p)  { return p.getSymmFunc() == SYMM_FUNC_MANYBODY; }
bool isChebyshev(const Property& p) { return p.getSymmFunc() == SYMM_FUNC_CHEBYSHEV; }
bool isBehlerOrChebyshev(const Property& p)
{
    return p.getSymmFunc() == SYMM_FUNC_BEHLER || p.getSymmFunc() == SYMM_FUNC_CHEBYSHEV;
}
bool isGpuBuild(const Property&)
{
#ifdef KIRUN_GPU
    return true;
#else
    return false;
#endif
}

// The template writes maxForce with fewer decimals as it grows.
const char* maxForceLine(double v)
{
    // Keeps the number five characters wide over the usual range: 9.5 is written as 9.500, the
    // default 10 as 10.00 and 250 as 250.0.
    return v < 10.0 ? "maxForce       %.3f\n" : v < 100.0 ? "maxForce       %.2f\n" : "maxForce       %.1f\n";
}

// A row of a network key for the energy networks, and the same key for the
// charge networks in charge training.
std::vector<SettingsRow> networkRows(SettingsRow energy, int Property::*chargeField)
{
    // The copy is taken before the energy row is changed, so the charge row starts with the same
    // key, default, checks and template format. What differs afterwards is the mode, the header
    // line and the field that receives the value.
    SettingsRow charge = energy;
    energy.when(ENERGY_MODE).header(HEADER_ENERGY_NETWORK, energy.headerField);
    charge.when(CHARGE_MODE).header(HEADER_CHARGE_NETWORK, energy.headerField);
    charge.intField = chargeField;
    return {energy, charge};
}

}

// The table is built on the first call and lives until the program ends, so references to it stay
// valid. It is shared by the Property objects and holds pointers to members, not values.
const settings::Table<Property>& Property::table()
{
    static const settings::Table<Property> table(Property::tableRows());
    return table;
}

// Every key of the settings file, in the order of the template, then the
// keys that it does not write and the derived fields that are shared.
std::vector<settings::Row<Property>> Property::tableRows()
{
    using namespace settings;
    using P = Property;

    // A weight of a loss term: below 1e-16 the term is off and its weight 0.
    static const auto weight = [](real* coef, int* with, const Value& v) {
        *coef = (real) v.number;
        *with = *coef > (real) 1.0e-16 ? 1 : 0;
        *coef = *with != 0 ? *coef : ZERO;
    };

    // A row joins a key, its field and its default; check() adds a refusal with its message,
    // templ() a block number and format for the template, and header() the line and position in a
    // stored header. The position has to match the array that peekProperty() builds: rcutRadius is
    // field 2 of HEADER_DESCRIPTORS because values[2] there holds the third number of the line.
    // Moving a row moves its key in the template.
    std::vector<SettingsRow> rows = {
        integer("restart",       &P::restart,       0).templ(1, "restart        %d\n"),
        integer("insituTest",    &P::insituTest,    0).templ(1, "insituTest     %d\n"),
        integer("withCharge",    &P::withCharge,    0).templ(1, "withCharge     %d\n").header(HEADER_CHARGE, 0),
        integer("withClassical", &P::withClassical, 0).templ(1, "withClassical  %d\n"),
        integer("withReaxFF",    &P::withReaxFF,    0).templ(1, "withReaxFF     %d\n"),
        number("rateReaxFF", &P::rateReaxFF, 0.5).check(notPositive, "rateReaxFF is not positive: %s")
            .templ(1, "rateReaxFF     %.3f\n").header(HEADER_REAXFF, 1),

        choice("symmFunc", &P::symmFunc, SYMM_FUNC_CHEBYSHEV, SYMM_FUNC_WORDS, "incorrect symmFunc (%s): %s")
            .templ(2, "symmFunc       %s\n").header(HEADER_KIND, 0),
        integer("m2", &P::m2, 100).check(belowOne, "m2 is not positive: %s").check(tooLarge, "m2 is too large: %s")
            .templ(2, "m2             %d\n", isManyBody).header(HEADER_MANYBODY, 0),
        integer("m3", &P::m3, 10).check(negative, "m3 is negative: %s").check(tooLarge, "m3 is too large: %s")
            .templ(2, "m3             %d\n", isManyBody).header(HEADER_MANYBODY, 1),
        number("rinner", &P::rinner, 0.0).check(negative, "rinner is negative: %s")
            .templ(2, "rinner         %.3f\n", isManyBody).header(HEADER_MANYBODY, 2),
        number("router", &P::router, 6.0).check(notPositive, "router is not positive: %s")
            .templ(2, "router         %.3f\n", isManyBody).header(HEADER_MANYBODY, 3),
        integer("elemWeight", &P::elemWeight, 1).templ(2, "elemWeight     %d\n", isBehlerOrChebyshev).header(HEADER_KIND, 1),
        integer("tanhCutoff", &P::tanhCutoff, 1).templ(2, "tanhCutoff     %d\n", isBehlerOrChebyshev).header(HEADER_KIND, 2),
        integer("numRadius", &P::numRadius, 50).check(belowOne, "numRadius is not positive: %s")
            .check(tooLarge, "numRadius is too large: %s")
            .templ(2, "numRadius      %d\n", isChebyshev).header(HEADER_DESCRIPTORS, 0),
        integer("numAngle", &P::numAngle, 30).check(negative, "numAngle is negative: %s")
            .check(tooLarge, "numAngle is too large: %s")
            .templ(2, "numAngle       %d\n", isChebyshev).header(HEADER_DESCRIPTORS, 1),
        number("rcutRadius", &P::rcutRadius, 6.0).check(notPositive, "rcutRadius is not positive: %s")
            .templ(2, "rcutRadius     %.3f\n", isChebyshev).header(HEADER_DESCRIPTORS, 2),
        number("rcutAngle", &P::rcutAngle, 6.0).check(negative, "rcutAngle is negative: %s")
            .templ(2, "rcutAngle      %.3f\n", isChebyshev).header(HEADER_DESCRIPTORS, 3),
    };

    const SettingsRow network[] = {
        integer("models", &P::modelsEnergy, 16).check(belowOne, "models is not positive: %s")
            .check(tooLarge, "models is too large: %s").templ(3, "models         %d\n").header(0, 3),
        integer("layers", &P::layersEnergy, 2).check(belowOne, "layers is not positive: %s")
            .check(tooLarge, "layers is too large: %s").templ(3, "layers         %d\n").header(0, 0),
        integer("nodes", &P::nodesEnergy, 40).check(belowOne, "nodes is not positive: %s")
            .check(tooLarge, "nodes is too large: %s").templ(3, "nodes          %d\n").header(0, 1),
        choice("activ", &P::activEnergy, ACTIVATION_TWTANH, ACTIVATION_WORDS, "incorrect activ (%s): %s")
            .unreadable("incorrect 'acctiv'").templ(3, "activ          %s\n").header(0, 2),
    };
    // Has to follow the order of the rows in network[], since the two are matched by index.
    // Swapped entries would compile, all being int members, and send a charge key into the wrong
    // field.
    int P::* const chargeFields[] = {&P::modelsCharge, &P::layersCharge, &P::nodesCharge, &P::activCharge};
    for (int i = 0; i < 4; ++i)
    {
        // The twins go in next to each other, so the keys keep the same sequence in the template
        // whether energy or charge networks are trained.
        const std::vector<SettingsRow> twins = networkRows(network[i], chargeFields[i]);
        rows.insert(rows.end(), twins.begin(), twins.end());
    }

    // Appended after the network rows to keep the template's order. The three loss weights go
    // through weight(), which sets a flag along with the number: coefForce 1e-20 gives coefForce 0
    // and withCoefForce 0, while 1.0 gives 1.0 and 1. The rows at the end have no key; they are in
    // the table so that shareProperty() carries them to the other ranks.
    rows.insert(rows.end(), {
        integer("lbfgs", &P::lbfgs, 32).check(negative, "lbfgs is negative: %s").check(tooLarge, "lbfgs is too large: %s")
            .setBy([](P& p, const Value& v) {
                // Modes that cannot run Adam keep L-BFGS.
                if (!(p.avoidAdam && v.integer == 0))
                {
                    // A refused 0 leaves the earlier value, which is the default 32 if no other
                    // line has set it. Elsewhere an lbfgs below 1 stands for Adam, so this is what
                    // keeps an avoidAdam object on L-BFGS.
                    p.lbfgs = v.integer;
                }
            })
            .templ(3, "lbfgs          %d\n"),
        integer("epochs", &P::epochs, 500).check(belowOne, "epochs is not positive: %s").templ(3, "epochs         %d\n"),
        integer("superEpochs", &P::superEpochs, 0).templ(3, "superEpochs    %d\n"),
        integer("geomsEpoch",  &P::geomsEpoch, 500).templ(3, "geomsEpoch     %d\n"),
        integer("withHDNNP",   &P::withHDNNP,    1).templ(3, "withHDNNP      %d\n"),

        number("rmseEnergy", &P::rmseEnergy, 0.01).check(notPositive, "rmseEnergy is not positive: %s")
            .templ(4, "rmseEnergy     %.3f\n"),
        number("rmseForce",  &P::rmseForce,  0.1).check(notPositive, "rmseForce is not positive: %s")
            .templ(4, "rmseForce      %.3f\n"),
        number("rmseCharge", &P::rmseCharge, 0.01).check(notPositive, "rmseCharge is not positive: %s")
            .templ(4, "rmseCharge     %.3f\n"),
        number("maxForce", &P::maxForce, 10.0).templ(4, maxForceLine),

        integer("gpuThreads", &P::gpuThreads, 256).check(belowOne, "gpuThreads is not positive: %s")
            .check(tooLarge, "gpuThreads is too large: %s").templ(5, "gpuThreads     %d\n", isGpuBuild),
        integer("gpuAtomBlock", &P::gpuAtomBlock, 512).check(belowOne, "gpuAtomBlock is not positive: %s")
            .check(tooLarge, "gpuAtomBlock is too large: %s").templ(5, "gpuAtomBlock   %d\n", isGpuBuild),

        // Keys that the template does not write.
        integer("directSF",    &P::directSF,    -1),
        integer("regularElem", &P::regularElem,  1),
        number("minEDev", &P::minEDev,  0.5).check(notPositive, "minEDev is not positive: %s"),
        number("maxEDev", &P::maxEDev, 10.0).check(notPositive, "maxEDev is not positive: %s"),
        number("minQDev", &P::minQDev,  0.1).check(notPositive, "minQDev is not positive: %s"),
        number("maxQDev", &P::maxQDev, 10.0).check(notPositive, "maxQDev is not positive: %s"),
        choice("lineSearch", &P::lineSearch, LINE_SEARCH_MORE_THUENTE, LINE_SEARCH_WORDS,
               "incorrect lineSearch (%s): %s"),
        integer("lineSteps", &P::lineSteps, 32).check(belowOne, "lineStep is not positive: %s"),
        integer("batchs",        &P::batchs,           0),
        integer("epochsStore",   &P::epochsStore,   1000),
        integer("epochsOnlyE",   &P::epochsOnlyE,    250),
        integer("epochsApproxF", &P::epochsApproxF,  500),
        integer("sqrtLoss",      &P::sqrtLoss,         0),
        integer("renormLoss",    &P::renormLoss,       0),
        integer("withLJlike",    &P::withClassical,    0).alias(),
        number("rcutReaxFF", &P::rcutReaxFF, 5.0).check(notPositive, "rcutReaxFF is not positive: %s")
            .header(HEADER_REAXFF, 0),
        integer("approxForce", &P::approxForce, 0),
        number("coefEnergy", &P::coefEnergy, 1.0).check(negative, "coefEnergy is negative: %s")
            .setBy([](P& p, const Value& v) { weight(&p.coefEnergy, &p.withCoefEnergy, v); }),
        number("coefForce", &P::coefForce, 1.0).check(negative, "coefForce is negative: %s")
            .setBy([](P& p, const Value& v) { weight(&p.coefForce, &p.withCoefForce, v); }),
        number("coefCharge", &P::coefCharge, 1.0).check(notPositive, "coefCharge is not positive: %s")
            .setBy([](P& p, const Value& v) { weight(&p.coefCharge, &p.withCoefCharge, v); }),
        number("learnRate", &P::learnRate, 1.0e-4).check(notPositive, "learnRate is not positive: %s"),
        number("learnRateFinal", &P::learnRateFinal, 1.0e-4).check(notPositive, "learnRateFinal is not positive: %s"),
        number("learnRateDecay", &P::learnRateDecay, 0.9999)
            .check([](double v) { return v <= 0 || v > 1; }, "learnRateDecay is out of range: %s"),
        number("adamBeta1", &P::adamBeta1, 0.9)
            .check([](double v) { return v <= 0 || v >= 1; }, "adamBeta1 is out of range: %s"),
        number("adamBeta2", &P::adamBeta2, 0.999)
            .check([](double v) { return v <= 0 || v >= 1; }, "adamBeta2 is out of range: %s"),
        integer("classicalTry", &P::classicalTry, 64).check(belowOne, "classicalTry is not positive: %s"),
        number("classicalLower", &P::classicalLower, -50.0)
            .check([](double v) { return v >= 0; }, "classicalLower is not negative: %s"),

        // Derived fields, shared with the others.
        integer<P>(nullptr, &P::behlerG4, 0).header(HEADER_BEHLER_G4, 0),
        integer<P>(nullptr, &P::withCoefEnergy, 1),
        integer<P>(nullptr, &P::withCoefForce, 1),
        integer<P>(nullptr, &P::withCoefCharge, 1),
    });

    return rows;
}

Property::Property()
{
    this->initialize(false);
}

// For modes that have to stay on L-BFGS: the flag makes the lbfgs key ignore 0 and changes the
// default line search to Wolfe.
Property::Property(bool avoidAdam)
{
    this->initialize(avoidAdam);
}

Property::~Property()
{
    this->releaseBehler();
}

// The table's defaults come first because one of them is lineSearch; set in the other order, Wolfe
// would be overwritten. A lineSearch key read later still replaces either choice. The pointers
// have to be null before anything can call releaseBehler(), which deletes whatever they hold.
void Property::initialize(bool avoidAdam)
{
    table().setDefaults(*this);
    this->avoidAdam  = avoidAdam;
    this->lineSearch = avoidAdam ? LINE_SEARCH_WOLFE : LINE_SEARCH_MORE_THUENTE;

    this->behlerEta1 = nullptr;
    this->behlerEta2 = nullptr;
    this->behlerRs1  = nullptr;
    this->behlerRs2  = nullptr;
    this->behlerZeta = nullptr;
}

// Deleting null pointers does nothing and the pointers are null again afterwards, so this may be
// called repeatedly, and the destructor may follow it. The counts numRadius and numAngle are left
// alone; a caller that goes on using the object has to set them to match.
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

// The distance within which neighbours matter to the descriptors. Only cutoffs of function types
// that exist count: with rcutRadius 6.0 and rcutAngle 6.5 the result is 6.5, but with numAngle 0
// it is 6.0. Without any functions it is 0.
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
// Collective: every rank has to call it at the same point, because it is a fixed sequence of
// broadcasts from rank 0. The table's scalars go first, since the other ranks need symmFunc,
// numRadius and numAngle to decide on the arrays and to size them.
void Property::shareProperty()
{
    // The first callback takes the int fields, the generic one the real fields, where the overload
    // of mympi_share() follows from whether real is float or double.
    table().forEachShared(*this, [](int& value) { mympi_share(&value, 1); },
                          [](auto& value) { mympi_share(&value, 1); });

    // Only the Behler form has arrays to send. A single process already holds its own.
    if (this->symmFunc != SYMM_FUNC_BEHLER || mympi_get_num_procs() < 2)
    {
        return;
    }

    const bool root = mympi_is_root();

    if (this->numRadius > 0)
    {
        // Rank 0 keeps its arrays, as they are the source of the broadcast. The others replace
        // theirs with arrays of the length that has just arrived.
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

// ---------------------------------------------------------------------------
// The settings file

namespace
{

// Splits a line into its first two blank-separated tokens (pointers into the
// line, which is modified); returns the number of tokens found, at most 2.
int splitTokens(char* line, char** token1, char** token2)
{
    // Works in place by writing a terminator after each token. The heading "G2 # eta rs" gives
    // "G2" and "#" and returns 2; the remaining words are cut off. A line of blanks returns 0 with
    // both pointers null. The carriage return counts as a blank, so files with Windows line ends
    // split the same way.
    static const char* const BLANKS = " \t\r\n\v\f";
    *token1 = nullptr;
    *token2 = nullptr;

    char* p = line + strspn(line, BLANKS);
    if (*p == '\0')
    {
        return 0;
    }
    *token1 = p;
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
    p += strcspn(p, BLANKS);
    *p = '\0';
    return 2;
}

// Looks at the first character of the token, so a comment needs no blank after its mark: "#eta" is
// one too. The token must not be null, which holds once splitTokens() has returned at least 1.
bool isComment(const char* token)
{
    return token[0] == '#' || token[0] == '!';
}

const char* yesNo(int value)
{
    return value != 0 ? "Yes" : "No";
}

// The zeros set first are the result for a null or empty array. The report relies on this when
// there are no angular functions and their arrays are null: it prints 0.000 for both ends.
void minMaxOf(const real* array, int size, real* minValue, real* maxValue)
{
    *minValue = ZERO;
    *maxValue = ZERO;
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
// Loads the training settings; any error stops the whole job. The order matters: the file has to
// exist before it is read, the checks between keys need the complete file because the keys need
// not come in a fixed order, and the Behler file may replace the counts and cutoffs that the last
// steps use.
void Property::readProperty(const char* fileNameProp, const char* fileNameBehler, bool chargeMode)
{
    // Without a settings file this writes one from the object's current values, and the code below
    // then reads it back. An existing file is left as it is.
    this->templateProperty(fileNameProp, chargeMode, false);

    FILE* fp = fopen(fileNameProp, "r");
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %s", fileNameProp);
    }
    // The result is copied into a string so that the file can be closed before the job is stopped.
    // An empty string means that the file was accepted.
    const std::string message = table().read(*this, fp, fileNameProp, chargeMode ? CHARGE_MODE : ENERGY_MODE);
    fclose(fp);
    if (!message.empty())
    {
        stop_by_error(message.c_str());
    }

    // Defaults take part in these comparisons. Setting only minEDev to 20 is refused, because
    // maxEDev is still 10.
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
        // Equal radii are refused too: rinner 6.0 with router 6.0 leaves no range for the
        // functions.
        if (this->rinner >= this->router)
        {
            stop_by_format("router is too small: %s", fileNameProp);
        }
        if (this->elemWeight != 0)
        {
            stop_by_format("symmFunc of many-body does not support elemWeight: %s", fileNameProp);
        }
    }
    // Tests the flags rather than the weights, as the flags hold the decision of weight() about
    // what counts as zero. One of the two terms may be off, so training on forces alone is
    // possible.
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

    // Lowered without a message: learnRate 1e-5 with the default learnRateFinal of 1e-4 gives a
    // final rate of 1e-5, that is, a constant rate. The rate is meant to decay and not to grow.
    if (this->learnRateFinal > this->learnRate)
    {
        this->learnRateFinal = this->learnRate;
    }

    // Replaces numRadius, numAngle and both cutoffs with those of the definition file, so it has
    // to come before the test of numAngle below. The values from the settings file matter only
    // when the definition file is missing and a template is made from them.
    if (this->symmFunc == SYMM_FUNC_BEHLER)
    {
        this->readBehler(fileNameBehler);
    }

    // An unused cutoff is set to 0, as peekProperty() does too, so that settings read from either
    // source agree.
    if (this->numAngle < 1)
    {
        this->rcutAngle = ZERO;
    }

    this->showProperty(false, chargeMode);
}

// With replace false, a file that can be opened for reading is kept untouched. The values written
// are the current ones of this object, which are the defaults if nothing has been read yet.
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

    const bool written = table().write(*this, fp, chargeMode ? CHARGE_MODE : ENERGY_MODE);
    // Buffered output may reach the disk only on closing, so a full disk can show up in fclose()
    // alone. It stands on the left of the || so that the file is closed even when writing has
    // already failed.
    if (fclose(fp) != 0 || !written)
    {
        stop_by_format("cannot write file: %s", fileNameProp);
    }
}

// ---------------------------------------------------------------------------
// The report and the names of the coded values

void Property::activToString(char* str, int activ, bool forInput) const
{
    // With forInput the result is the word that the settings file accepts; otherwise two of the
    // codes get a longer text for the report. An unknown code leaves str unchanged.
    const char* word = wordOf(ACTIVATION_WORDS, activ);
    if (word == nullptr)
    {
        return;
    }
    if (!forInput && activ == ACTIVATION_ASIS)
    {
        strcpy(str, "Not Used");
    }
    else if (!forInput && activ == ACTIVATION_TWTANH)
    {
        // The text is exactly 33 characters with 0.16 filled in, plus the terminator, so the
        // caller's buffer needs at least 34.
        snprintf(str, 34, "Twisted tanh : tanh(x) + %.2f * x", 0.16);
    }
    else
    {
        strcpy(str, word);
    }
}

void Property::lineSearchToString(char* str, int lineSearch, bool capital) const
{
    const char* word = wordOf(LINE_SEARCH_WORDS, lineSearch);
    if (word == nullptr)
    {
        return;
    }
    strcpy(str, word);
    // "strong-wolfe" as "Strong-Wolfe"
    for (char* p = str; capital && *p != '\0'; ++p)
    {
        // The test for the start of the string comes first, so p[-1] is read only when there is a
        // character before p.
        if (p == str || p[-1] == '-')
        {
            *p = (char) toupper((unsigned char) *p);
        }
    }
}

void Property::symmFuncToString(char* str, int symmFunc) const
{
    const char* word = wordOf(SYMM_FUNC_WORDS, symmFunc);
    if (word != nullptr)
    {
        strcpy(str, word);
    }
}

// Prints on rank 0 and returns at once on the others, so it need not be called by all ranks. In
// testing mode the report ends after the networks; the loss and optimizer settings belong to
// training and are not part of a stored header.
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
        // The label of the angular functions, G3 or G4. Both kinds use the same arrays and the
        // same count.
        const int g = this->behlerG4 != 0 ? 4 : 3;
        printf("  %s%d%s\n", "Symmetry Function (Behler's G2 & G", g,
               this->tanhCutoff != 0 ? " w/ tanh3-cutoff):" : " w/ cosine-cutoff):");
        printf("  %s%s\n", "  Element Weight = ", yesNo(this->elemWeight));
        printf("  %s%d\n", "  Number of G2s  = ", this->numRadius);
        // Each angular row of the definition stands for two functions, hence the "x 2";
        // templateBehler() halves numAngle for the same reason.
        printf("  %s%d%s%d%s\n", "  Number of G", g, "s  = ", this->numAngle, " x 2");
        printf("  %s%.3f%s\n", "  Rcut for G2    = ", (double) this->rcutRadius, " Angstrom");
        printf("  %s%d%s%.3f%s\n", "  Rcut for G", g, "    = ", (double) this->rcutAngle, " Angstrom");

        real eta1Min, eta1Max, rs1Min, rs1Max, eta2Min, eta2Max, zetaMin, zetaMax, rs2Min, rs2Max;
        minMaxOf(this->behlerEta1, this->numRadius, &eta1Min, &eta1Max);
        minMaxOf(this->behlerRs1,  this->numRadius, &rs1Min,  &rs1Max);
        minMaxOf(this->behlerEta2, this->numAngle,  &eta2Min, &eta2Max);
        minMaxOf(this->behlerZeta, this->numAngle,  &zetaMin, &zetaMax);
        minMaxOf(this->behlerRs2,  this->numAngle,  &rs2Min,  &rs2Max);

        // One width for all the ranges below keeps the columns aligned. The limit 9.9995 allows
        // for the rounding to three decimals: 9.9994 prints as 9.999 with five characters, 9.9996
        // as 10.000 with six. The width is a minimum, so 100 or more is still printed in full.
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

    if (testing || !chargeMode)
    {
        printf("  %s\n", "Neural Network for Energy:");
        printf("  %s%d\n", "  Number of Models    = ", this->modelsEnergy);
        printf("  %s%d\n", "  Number of Layers    = ", this->layersEnergy);
        printf("  %s%d\n", "  Number of Nodes     = ", this->nodesEnergy);
        // Stays in place if the activation code has no word.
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

    // When testing, the charge network is shown if the stored settings include charges. In
    // training it is shown only in charge mode, since an energy run does not train it.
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

    if (testing)
    {
        fflush(stdout);
        return;
    }

    // Values below 1 for the batch size, the super-epochs and the geometries are not errors; they
    // ask for an automatic choice and are reported as such.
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
        // The unit of a weight follows from the loss that it multiplies. A squared energy error in
        // eV^2 needs eV^-2, its square root eV^-1, and a renormalized energy term is already
        // without a unit. The force weight then keeps just the length that balances forces against
        // energies.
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

    // The lbfgs key selects the optimizer and sizes it at once: below 1 it means Adam, otherwise
    // it is the number of stored L-BFGS steps.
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
    stop_by_format("cannot peek file: %s", fileName);
}

// With peekIfPossible, a file that is missing or cannot be decoded is passed over in silence and
// nothing is printed; otherwise either case stops the job and success prints the testing report.
// After a header that breaks off, values taken from its earlier lines remain in the object, and
// this form does not tell the caller so.
void Property::peekProperty(const char* fileNameData, bool peekIfPossible)
{
    FILE* fp = fopen(fileNameData, "r");
    if (fp == nullptr)
    {
        if (peekIfPossible)
        {
            return;
        }
        this->errorOnPeeking(fileNameData);
    }

    const bool ok = this->peekProperty(fp);
    fclose(fp);

    if (!ok)
    {
        if (peekIfPossible)
        {
            return;
        }
        this->errorOnPeeking(fileNameData);
    }

    if (!peekIfPossible)
    {
        this->showProperty(true, false);
    }
}

namespace
{

// The leading integers of a network line: layers, nodes, activation and
// models (the older form without models stands for one model).
bool networkLine(char* line, double values[4])
{
    // The values are handed on as doubles because takeHeader() takes the fields of every header
    // line in that form. "2 40 4 16" gives {2, 40, 4, 16}, and "2 40 4" gives {2, 40, 4, 1}. Any
    // other number of leading integers is refused.
    int head[4];
    const int n = TextFields(line).leadingInts(4, head);
    if (n != 3 && n != 4)
    {
        return false;
    }
    for (int i = 0; i < 4; ++i)
    {
        values[i] = i < n ? head[i] : 1;
    }
    return true;
}

}

// Decodes the header from the current position of fp: the kind line, a ReaxFF line if announced,
// the descriptor line, the Behler rows, the charge flag and then one or two network lines. The
// loop body runs once and serves as a common exit for break. The caller keeps ownership of fp,
// which on success stands just after the last header line.
bool Property::peekProperty(FILE* fp)
{
    const settings::Table<Property>& rows = table();
    char line[LINE_LENGTH];
    bool ok = false;

    // Each step reads one line; a missing line, an unknown form or a value
    // that its key's checks refuse ends the peek. A line's values are taken
    // only when the whole line is good.
    do
    {
        if (readTextLine(fp, line, sizeof(line)) != 1)
        {
            break;
        }

        int head[4];
        const int n = TextFields(line).leadingInts(4, head);
        // Three forms are accepted: all four integers, the three without the classical field, and
        // symmFunc alone. Two integers match none of them and end the peek.
        if (n != 4 && n != 3 && n != 1)
        {
            break;
        }
        const int classical = n == 4 ? head[3] : 0;
        // A header with symmFunc alone is taken as elemWeight 0 and tanhCutoff 1, which differs
        // from the table's default of 1 for elemWeight.
        const double kind[3] = {(double) head[0], n >= 3 ? (double) head[1] : 0.0, n >= 3 ? (double) head[2] : 1.0};
        if (classical < 0 || !rows.takeHeader(*this, HEADER_KIND, kind, 3, EVERY_MODE))
        {
            break;
        }

        // The fourth field folds two settings into one: 0 is neither potential, 1 the classical
        // one, and 2 or more ReaxFF, which adds a line with its cutoff and rate. The branches set
        // both flags, so the two potentials cannot be on together here, as readProperty() also
        // demands.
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
            if (!fields.toReal(0, &r1) || !fields.toReal(1, &r2))
            {
                break;
            }
            const double reax[2] = {r1, r2};
            if (!rows.takeHeader(*this, HEADER_REAXFF, reax, 2, EVERY_MODE))
            {
                break;
            }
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

        // The descriptor line: "m2 m3 rinner router" (many-body) or
        // "numRadius numAngle rcutRadius rcutAngle", which the Behler form
        // follows with G4 (1 when the two last fields are missing) and rows.
        TextFields fields(line);
        const bool behler = this->symmFunc == SYMM_FUNC_BEHLER;
        int n1, n2, g4 = 1;
        real r1, r2;
        if (!fields.toInt(0, &n1) || !fields.toInt(1, &n2) || !fields.toReal(2, &r1))
        {
            break;
        }
        // The fallback is for Behler headers without the last two fields: "8 4 6.0" gives both
        // cutoffs 6.0 and G4 as 1. Words after the third field are allowed. "8 4 6.0 5.0" is
        // refused, because a fourth number without the fifth is neither form.
        if (!(fields.toReal(3, &r2) && (!behler || fields.toInt(4, &g4))))
        {
            if (!behler || !(fields.count() == 3 || (!fields.isNumberLike(3) && !fields.isNumberLike(4))))
            {
                break;
            }
            r2 = r1;
            g4 = 1;
        }
        const int descriptorLine = this->symmFunc == SYMM_FUNC_MANYBODY ? HEADER_MANYBODY : HEADER_DESCRIPTORS;
        const double values[4] = {(double) n1, (double) n2, r1, r2};
        // Many-body needs router above rinner, and Behler needs a positive angular cutoff if it
        // has angular rows. The comparisons are negated so that a NaN, for which every comparison
        // is false, is refused as well.
        const bool crossed = this->symmFunc == SYMM_FUNC_MANYBODY ? !(r2 > r1) : behler && n2 > 0 && !(r2 > ZERO);
        // The values are only checked here and taken further down. If they were stored now, a
        // broken Behler row would leave numRadius and numAngle describing arrays that were never
        // replaced.
        if (crossed || !rows.acceptsHeader(descriptorLine, values, 4, EVERY_MODE))
        {
            break;
        }

        if (behler)
        {
            // the rows grow as their lines arrive
            std::vector<real> eta1, rs1, eta2, zeta, rs2;
            // Once a row fails, the loops stop and the vectors are dropped, so the zeros pushed
            // for that row are not used. The counts have already passed the limits of their keys,
            // and growing row by row means that a large count in a short file reserves no large
            // block.
            bool rowsOk = true;
            for (int i = 0; rowsOk && i < n1; ++i)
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
            for (int i = 0; rowsOk && i < n2; ++i)
            {
                real eta = ZERO, zt = ZERO, rs = ZERO;
                rowsOk = readTextLine(fp, line, sizeof(line)) == 1;
                if (rowsOk)
                {
                    TextFields row(line);
                    // Requires eta and zeta and lets rs be missing, in which case it is 0. The
                    // comma expression resets rs before asking whether the field looks like a
                    // number; a number that cannot be read refuses the row instead of counting as
                    // missing.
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

            const double g4Value = g4;
            rows.takeHeader(*this, HEADER_BEHLER_G4, &g4Value, 1, EVERY_MODE);

            // All rows are known to be good by now, so the old arrays can go. Without angular rows
            // their pointers stay null.
            this->releaseBehler();
            this->behlerEta1 = new real[n1];
            this->behlerRs1  = new real[n1];
            std::copy(eta1.begin(), eta1.end(), this->behlerEta1);
            std::copy(rs1.begin(), rs1.end(), this->behlerRs1);
            if (n2 > 0)
            {
                this->behlerEta2 = new real[n2];
                this->behlerZeta = new real[n2];
                this->behlerRs2  = new real[n2];
                std::copy(eta2.begin(), eta2.end(), this->behlerEta2);
                std::copy(zeta.begin(), zeta.end(), this->behlerZeta);
                std::copy(rs2.begin(), rs2.end(), this->behlerRs2);
            }
        }
        // Runs for all three kinds of symmetry function. For Behler it comes after the arrays are
        // in place, so counts and lengths agree again.
        rows.takeHeader(*this, descriptorLine, values, 4, EVERY_MODE);

        if (readTextLine(fp, line, sizeof(line)) != 1)
        {
            break;
        }
        int charge;
        if (!TextFields(line).toInt(0, &charge))
        {
            break;
        }
        const double chargeValue = charge;
        rows.takeHeader(*this, HEADER_CHARGE, &chargeValue, 1, EVERY_MODE);

        double network[4];
        if (readTextLine(fp, line, sizeof(line)) != 1 || !networkLine(line, network) ||
            !rows.takeHeader(*this, HEADER_ENERGY_NETWORK, network, 4, EVERY_MODE))
        {
            break;
        }

        // Depends on withCharge from the line taken just above: the second network line is present
        // only if charges are used. It is the last line read, so a reader going on with fp finds
        // the data that follows.
        if (this->withCharge != 0 &&
            (readTextLine(fp, line, sizeof(line)) != 1 || !networkLine(line, network) ||
             !rows.takeHeader(*this, HEADER_CHARGE_NETWORK, network, 4, EVERY_MODE)))
        {
            break;
        }

        ok = true;
    } while (false);

    if (ok && this->numAngle < 1)
    {
        this->rcutAngle = ZERO;
    }

    return ok;
}

// ---------------------------------------------------------------------------
// The symmetry-function definition file

void Property::templateBehler(const char* fileNameBehler, bool replace)
{
    // Halves the angular count, rounding up, because each row of the file stands for two
    // functions: 30 gives 15 rows and 31 gives 16.
    this->templateBehler(fileNameBehler, this->numRadius, (this->numAngle + 1) / 2,
                         this->rcutRadius, this->rcutAngle, replace);
}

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
    // The steps between rows. Radial centres run from 0.5 to rcutRadius - 0.5, so 50 rows with a
    // cutoff of 6.0 give dr = 5.0 / 49, about 0.102. Angular widths run from 1 to rcutAngle - 0.5,
    // so 15 rows with 6.0 give dz = 4.5 / 14, about 0.321. Cutoffs of at most 1.0 and 1.5 leave no
    // range and stop the job. Counts below 2 skip this and so avoid dividing by count - 1.
    real dr = ZERO;
    real dz = ZERO;

    if (numRadius >= 2)
    {
        const real r = rcutRadius - half;
        if (r <= half)
        {
            stop_by_error("too small Rcut for G2.");
        }
        dr = (r - half) / ((real) (numRadius - 1));
    }

    if (numAngle >= 2)
    {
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
        // Ties the width of the Gaussians to their spacing: eta = 1 / (2 dr^2), so neighbouring
        // functions overlap evenly. With dr = 5.0 / 49 this is 48.02, the same for every row.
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
            // Equals 1 / (2 (1 + idz)^2), a Gaussian centred at 0 whose width grows from 1 in
            // steps of dz. The first row gives 0.5; with a cutoff of 6.0 the last has width 5.5
            // and gives 0.016529. Zeta is 1 and rs is 0 throughout.
            const real eta = ONE / ((((real) 2) * idz + ((real) 2)) * (idz + ONE));
            fprintf(fp, "%.6f  %.6f  %.6f\n", (double) eta, 1.0, 0.0);
        }
    }

    // The outcome of writing is known only here, so the result has to be checked before anyone
    // reads the file.
    if (!file.commit())
    {
        stop_by_format("cannot open file: %s", fileNameBehler);
    }
}

// Reads the symmetry functions into vectors and copies them to the arrays once the file is
// complete and checked. Errors close the file and stop the job. On success it replaces the counts,
// both cutoffs, behlerG4 and the five arrays.
void Property::readBehler(const char* fileNameBehler)
{
    FILE* fp = fopen(fileNameBehler, "r");
    if (fp == nullptr)
    {
        // Uses the current numRadius, numAngle and cutoffs, which is why they may be reset only
        // after this step.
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
    // A negative cutoff marks one that has not been read. A file without an Rcut section is then
    // caught by the tests for positive values at the end.
    this->rcutRadius = (real) -1;
    this->rcutAngle  = (real) -1;
    this->releaseBehler();

    std::vector<real> eta1, rs1, eta2, zeta, rs2;

    // A heading line selects the section for the data lines after it. Rcut takes a single data
    // line and moves on to RCUT_DONE, where further lines are ignored until the next heading, as
    // are lines before the first heading.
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

        // splitTokens() writes terminators into its argument, so it gets a copy. The untouched
        // line is still needed for the numbers below.
        strcpy(copy, line);
        char* word = nullptr;
        char* rest = nullptr;
        if (splitTokens(copy, &word, &rest) < 1 || isComment(word))
        {
            continue;
        }

        // Only the first word decides, in any case, so the rest of a heading such as "Rcut # for
        // G2 and G3" is free text.
        if (strcasecmp(word, "Rcut") == 0)
        {
            section = RCUT;
            continue;
        }
        // This section may occur more than once; its rows are appended to those already read.
        if (strcasecmp(word, "G2") == 0)
        {
            section = G2;
            continue;
        }
        if (strcasecmp(word, "G3") == 0 || strcasecmp(word, "G4") == 0)
        {
            // A single flag tells G3 from G4 for all angular rows, so a second section, even of
            // the other kind, could not be represented.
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
            // One number serves both kinds: "6.0" sets both cutoffs to 6.0 and "6.0 4.5" sets them
            // apart. Other text after the first number is passed over, but a second field that
            // looks like a number and cannot be read is an error.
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
            // Tested before the row is added, so the vector stays within the limit and its size
            // can be stored in an int later.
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
            // The third number is optional and rs is then 0. As above, a damaged number is not
            // treated as a missing one.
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
            // Unlike eta and rs, zeta may not be 0.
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

    // Radial functions are required, angular ones are not. For the same reason the angular cutoff
    // is tested only when there are angular rows.
    if (eta1.empty())
    {
        stop_by_format("there are no G2 functions: %s", fileNameBehler);
    }
    if (this->rcutRadius <= ZERO)
    {
        stop_by_format("Rcut for radius is not positive: %s", fileNameBehler);
    }
    if (!eta2.empty() && this->rcutAngle <= ZERO)
    {
        stop_by_format("Rcut for angle is not positive: %s", fileNameBehler);
    }

    // The counts come from the rows found and not from the settings file, so they match the arrays
    // allocated next. If there are no angular rows, those pointers stay null from releaseBehler()
    // above.
    this->numRadius = (int) eta1.size();
    this->numAngle  = (int) eta2.size();

    this->behlerEta1 = new real[this->numRadius];
    this->behlerRs1  = new real[this->numRadius];
    std::copy(eta1.begin(), eta1.end(), this->behlerEta1);
    std::copy(rs1.begin(), rs1.end(), this->behlerRs1);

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
