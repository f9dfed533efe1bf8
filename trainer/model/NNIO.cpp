/*
 * Writes trained networks to text files and reads them back into the networks of the current run,
 * whose elements may differ in number and order from the stored ones. A store is a header with the
 * descriptor settings and the normalization of each element, followed by energy and charge
 * weights, either in their own files or in one stream. Reading goes from the header, checked
 * against the settings, to maps from stored to current elements and inputs, and then to the
 * weights. The weights carry no labels, so each stored value has to be consumed in the order it
 * was written, even for elements that are dropped.
 */
#include "NNIO.h"
#include "SymmFunc.h"

// Size in bytes of each file name buffer, the closing null included, so a name with its suffix can
// have at most 255 characters.
#define NNIO_NAME_SIZE 256
// Limit for an element name in the header, the closing null included: 31 characters pass, 32 are
// refused.
#define NNIO_LABEL_SIZE 32

// Both objects are kept by pointer and the destructor frees neither, so they must outlive this
// one. Later calls read the settings and the elements afresh through these pointers.
NNIO::NNIO(const Property* property, const GeometrySet* geometrySet)
{
    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    this->property = property;
    this->geometrySet = geometrySet;
}

NNIO::~NNIO()
{
    // NOP
}

// Joins name and suffix into dstFileName, which must hold NNIO_NAME_SIZE bytes. The length is
// tested first because snprintf would cut a long name silently and could drop the suffix, making
// two files of a store share one name. With "_e", a name of 253 characters fits and one of 254
// stops.
static void nnio_append_name(const char* srcFileName, const char* suffix, char* dstFileName)
{
    if (srcFileName == nullptr || dstFileName == nullptr)
    {
        stop_by_error("file name is null.");
    }

    if (strlen(srcFileName) + strlen(suffix) > NNIO_NAME_SIZE - 1)
    {
        stop_by_format("file name is too long: %s", srcFileName);
    }

    snprintf(dstFileName, NNIO_NAME_SIZE, "%s%s", srcFileName, suffix);
}

void NNIO::toEnergyFileName(const char* srcFileName, char* dstFileName)
{
    nnio_append_name(srcFileName, "_e", dstFileName);
}

void NNIO::toChargeFileName(const char* srcFileName, char* dstFileName)
{
    nnio_append_name(srcFileName, "_q", dstFileName);
}

// The order of the names is relied upon by storeNN, which opens them by index: 0 for energy, 1 for
// charge, 2 for the header.
std::vector<std::string> NNIO::storedFiles(const char* fileName)
{
    char fileNameEnergy[NNIO_NAME_SIZE];
    char fileNameCharge[NNIO_NAME_SIZE];
    toEnergyFileName(fileName, fileNameEnergy);
    toChargeFileName(fileName, fileNameCharge);
    return {fileNameEnergy, fileNameCharge, fileName};
}

// Every weight and bias of a kind of networks is finite (either table may be
// null).
static bool nnio_finite_layers(int nelem, int nmodel, int nlayer,
                               const NNLayer**** interLayers, const NNLayer*** lastLayers)
{
    // A kind with a missing table is not written by storeNN, so there is nothing in it to check.
    if (interLayers == nullptr || lastLayers == nullptr)
    {
        return true;
    }

    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            for (int ilayer = 0; ilayer < nlayer; ++ilayer)
            {
                if (!interLayers[ielem][imodel][ilayer]->isFinite())
                {
                    return false;
                }
            }
            if (!lastLayers[ielem][imodel]->isFinite())
            {
                return false;
            }
        }
    }
    return true;
}

void NNIO::storeNN(const char* fileName, const real* symmAve, const real* symmDev,
                   const NNLayer**** interLayersEnergy, const NNLayer*** lastLayersEnergy,
                   const NNLayer**** interLayersCharge, const NNLayer*** lastLayersCharge)
{
    const Property* prop = this->property;
    const int nelem = this->geometrySet->getNumElements();

    // A kind is written only when both of its tables are given, the same condition under which
    // nnio_finite_layers looks at it.
    const bool withEnergy = interLayersEnergy != nullptr && lastLayersEnergy != nullptr;
    const bool withCharge = interLayersCharge != nullptr && lastLayersCharge != nullptr;

    // Never a potential that cannot be evaluated over the last good one.
    bool finite = nnio_finite_layers(nelem, prop->getModelsEnergy(), prop->getLayersEnergy(),
                                     interLayersEnergy, lastLayersEnergy) &&
                  nnio_finite_layers(nelem, prop->getModelsCharge(), prop->getLayersCharge(),
                                     interLayersCharge, lastLayersCharge);
    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        finite = finite && std::isfinite(symmAve[ielem]) && std::isfinite(symmDev[ielem]);
    }
    if (!finite)
    {
        stop_by_error("weights of neural network are NaN or infinite.");
    }

    // The header and the weight files are replaced as one.
    const std::vector<std::string> names = storedFiles(fileName);
    AtomicFileGroup group(names);

    // header
    {
        FILE* fp = group.open(2);
        if (fp == nullptr)
        {
            stop_by_format("cannot open file: %s", fileName);
        }

        // One number carries two settings: 2 for ReaxFF, which takes precedence, 1 for the
        // classical mode and 0 for neither. readHeader splits it again.
        const int classical = prop->getWithReaxFF() != 0 ? 2 : (prop->getWithClassical() != 0 ? 1 : 0);
        fprintf(fp, "%d %d %d %d\n", prop->getSymmFunc(), prop->getElemWeight(), prop->getTanhCutoff(), classical);

        if (classical == 2)
        {
            fprintf(fp, REAL_OUT " " REAL_OUT "\n", prop->getRcutReaxFF(), prop->getRateReaxFF());
        }

        if (prop->getSymmFunc() == SYMM_FUNC_MANYBODY)
        {
            fprintf(fp, "%d %d " REAL_OUT " " REAL_OUT "\n",
                    prop->getM2(), prop->getM3(), prop->getRinner(), prop->getRouter());
        }
        else if (prop->getSymmFunc() == SYMM_FUNC_BEHLER)
        {
            fprintf(fp, "%d %d " REAL_OUT " " REAL_OUT " %d\n", prop->getNumRadius(), prop->getNumAngle(),
                    prop->getRcutRadius(), prop->getRcutAngle(), prop->getBehlerG4());

            for (int k = 0; k < prop->getNumRadius(); ++k)
            {
                fprintf(fp, REAL_OUT " " REAL_OUT "\n", prop->getBehlerEta1()[k], prop->getBehlerRs1()[k]);
            }

            for (int k = 0; k < prop->getNumAngle(); ++k)
            {
                fprintf(fp, REAL_OUT " " REAL_OUT " " REAL_OUT "\n",
                        prop->getBehlerEta2()[k], prop->getBehlerZeta()[k], prop->getBehlerRs2()[k]);
            }
        }
        else if (prop->getSymmFunc() == SYMM_FUNC_CHEBYSHEV)
        {
            fprintf(fp, "%d %d " REAL_OUT " " REAL_OUT "\n", prop->getNumRadius(), prop->getNumAngle(),
                    prop->getRcutRadius(), prop->getRcutAngle());
        }

        fprintf(fp, "%d\n", prop->getWithCharge());
        // Written even when no energy networks are passed, since readHeader expects this line in
        // every header. The charge line below depends on withCharge of the settings, not on the
        // tables passed.
        fprintf(fp, "%d %d %d %d\n", prop->getLayersEnergy(), prop->getNodesEnergy(),
                prop->getActivEnergy(), prop->getModelsEnergy());

        if (prop->getWithCharge() != 0)
        {
            fprintf(fp, "%d %d %d %d\n", prop->getLayersCharge(), prop->getNodesCharge(),
                    prop->getActivCharge(), prop->getModelsCharge());
        }

        fprintf(fp, "%d\n", nelem);

        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            // The atomic number stands last because readHeader treats it as optional, while the
            // first three fields are required.
            fprintf(fp, "%s " REAL_OUT " " REAL_OUT " %d\n", this->geometrySet->getElementName(ielem),
                    symmAve[ielem], symmDev[ielem], this->geometrySet->getElementANum(ielem));
        }
    }

    // energy networks
    if (withEnergy)
    {
        FILE* fp = group.open(0);
        if (fp == nullptr)
        {
            stop_by_format("cannot open file: %s", names[0].c_str());
        }

        const int nmodel = prop->getModelsEnergy();
        const int nlayer = prop->getLayersEnergy();

        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                for (int ilayer = 0; ilayer < nlayer; ++ilayer)
                {
                    interLayersEnergy[ielem][imodel][ilayer]->printWeight(fp, true);
                }

                const NNLayer* lastLayer = lastLayersEnergy[ielem][imodel];
                // The last layer is printed without its bias, which follows separately in a
                // changed form.
                lastLayer->printWeight(fp, false);

                // The stored bias includes the average energy of the element, so the file does not
                // depend on the average used in training. With a bias of 0.25 and an average of
                // -100, -99.75 is stored; a run whose average is -98 restores it as -1.75. The sum
                // is made in double and printed with 17 significant digits, because a large
                // average would cost a single-precision bias its last digits.
                const double bias = (double) lastLayer->peekBias()[0] + this->geometrySet->doubleElementEAve(ielem);
                fprintf(fp, "%.16e\n", bias);
            }
        }
    }

    // charge networks
    if (withCharge)
    {
        FILE* fp = group.open(1);
        if (fp == nullptr)
        {
            stop_by_format("cannot open file: %s", names[1].c_str());
        }

        const int nmodel = prop->getModelsCharge();
        const int nlayer = prop->getLayersCharge();

        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                for (int ilayer = 0; ilayer < nlayer; ++ilayer)
                {
                    interLayersCharge[ielem][imodel][ilayer]->printWeight(fp, true);
                }

                // No average is added for charges, so the last layer is printed together with its
                // bias, unlike that of the energy networks.
                lastLayersCharge[ielem][imodel]->printWeight(fp, true);
            }
        }
    }

    // Reached only after every requested network has been written. The message names the header
    // file whichever file of the group failed.
    if (!group.commit())
    {
        stop_by_format("cannot open file: %s", fileName);
    }
}

// One line of the header; an absent or over-long line stops with the message.
static void nnio_read_line(FILE* fp, char* line, const char* message)
{
    // The buffer behind line must have LINE_LENGTH bytes. Any result but 1 counts as a failure,
    // and the stream is closed before the stop.
    if (readTextLine(fp, line, LINE_LENGTH) != 1)
    {
        fclose(fp);
        stop_by_error(message);
    }
}

// A failure while the header is open.
[[noreturn]] static void nnio_stop(FILE* fp, const char* format, const char* fileName)
{
    fclose(fp);
    stop_by_format(format, fileName);
}

// The sizes of one stored network line: layers, nodes, activation, models;
// an unusable line gives -1, -1, 0, -1.
static void nnio_scan_network(char* line, int* nlayer, int* nnode, int* activ, int* nmodel)
{
    // Three numbers mean a single model: "2 40 1" gives 2 layers, 40 nodes, activation 1 and 1
    // model, while "2 40 1 5" gives 5 models. The -1 of an unusable line later fails the tests of
    // nnio_check_network.
    int values[4];
    const int n = TextFields(line).leadingInts(4, values);

    if (n == 4 || n == 3)
    {
        *nlayer = values[0]; *nnode = values[1]; *activ = values[2]; *nmodel = n == 4 ? values[3] : 1;
    }
    else
    {
        *nlayer = -1; *nnode = -1; *activ = ACTIVATION_NULL; *nmodel = -1;
    }
}

// The two descriptor counts of a descriptor line, checked against the
// settings: the first above 0, the second not negative.
static void nnio_check_counts(FILE* fp, const char* fileName, const TextFields& fields,
                              int radiusSet, int angleSet, const char* radiusMessage, const char* angleMessage,
                              int* sizeRadius, int* sizeAngle)
{
    // Equality with the settings matters beyond the message: createInputMap sizes its array from
    // the stored counts but fills it by the counts of the settings, so a difference would run past
    // the end or leave entries unset.
    if (!fields.toInt(0, sizeRadius) || *sizeRadius <= 0 || *sizeRadius != radiusSet)
    {
        nnio_stop(fp, radiusMessage, fileName);
    }

    if (!fields.toInt(1, sizeAngle) || *sizeAngle < 0 || *sizeAngle != angleSet)
    {
        nnio_stop(fp, angleMessage, fileName);
    }
}

// Checks the sizes of a stored network against the settings.
static void nnio_check_network(FILE* fp, const char* fileName, const char* kind,
                               int nlayer, int nnode, int activ, int nmodel,
                               int layersSet, int nodesSet, int activSet, int modelsSet)
{
    // The text is built in two steps. The doubled percent sign leaves a plain %s in format, which
    // nnio_stop then fills with the file name. The order of the tests decides which mismatch is
    // reported when there are several.
    char format[MESSAGE_LENGTH];
    const char* what = nullptr;

    if (nmodel < 1 || nmodel != modelsSet)
    {
        what = "#models";
    }
    else if (nlayer < 1 || nlayer != layersSet)
    {
        what = "#layers";
    }
    else if (nnode < 1 || nnode != nodesSet)
    {
        what = "#nodes";
    }
    else if (activ < ACTIVATION_ASIS || activ > ACTIVATION_GELU || activ != activSet)
    {
        what = "activation";
    }

    if (what != nullptr)
    {
        snprintf(format, sizeof(format), "incorrect %s of %s's neural network: %%s", what, kind);
        nnio_stop(fp, format, fileName);
    }
}

static FILE* nnio_open(const char* fileName)
{
    FILE* fp = fopen(fileName, "r");
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %s", fileName);
    }
    return fp;
}

// A file with more values than the header calls for belongs to other
// networks: reading on would give misaligned weights.
static void nnio_check_rest(FILE* fp, const char* fileName)
{
    // On success the stream stays open and belongs to the caller; it is closed here only before a
    // stop.
    char token[NNLAYER_TOKEN_SIZE];
    if (readTextToken(fp, token, sizeof(token)) != 0)
    {
        fclose(fp);
        stop_by_format("too many data in neural network: %s", fileName);
    }
}

// The stream version leaves fp open just behind the last element line, so the file is closed here.
// For weights kept in the same stream, reading simply goes on from that point.
void NNIO::readHeader(const char* fileName, const Property* prop, bool hasEnergy, bool hasCharge,
                      int nelemNew, NNStoredHeader* header)
{
    FILE* fp = nnio_open(fileName);
    readHeader(fp, fileName, prop, hasEnergy, hasCharge, nelemNew, header);
    fclose(fp);
}

void NNIO::readHeader(FILE* fp, const char* fileName, const Property* prop, bool hasEnergy, bool hasCharge,
                      int nelemNew, NNStoredHeader* header)
{
    char line[LINE_LENGTH];

    // line 1: kind of descriptors, weighting, cut-off form, classical mode
    nnio_read_line(fp, line, "cannot read symmetry function.");

    int symmFunc = SYMM_FUNC_NULL;
    int elemWeight = 0;
    int classical = 0;
    {
        // Four numbers give the full line and three leave the classical mode at 0. A single number
        // sets only the descriptor kind, with no element weighting. With two numbers or none,
        // symmFunc keeps SYMM_FUNC_NULL and is refused below. The third number, the cut-off form,
        // is not compared with the settings.
        int values[4];
        const int n = TextFields(line).leadingInts(4, values);
        if (n == 4 || n == 3)
        {
            symmFunc = values[0]; elemWeight = values[1]; classical = n == 4 ? values[3] : 0;
        }
        else if (n == 1)
        {
            symmFunc = values[0];
        }
    }

    if (symmFunc == SYMM_FUNC_NULL || symmFunc != prop->getSymmFunc())
    {
        nnio_stop(fp, "incorrect symmFunc: %s", fileName);
    }

    if (elemWeight < 0 || elemWeight != prop->getElemWeight())
    {
        nnio_stop(fp, "incorrect elemWeight: %s", fileName);
    }

    if (classical < 0)
    {
        nnio_stop(fp, "incorrect withClassical: %s", fileName);
    }

    // Undoes the packing of storeNN: 0 gives neither mode, 1 gives withClassical 1 and withReaxFF
    // 0, and 2 or more gives withClassical 0 and withReaxFF 1.
    const int withClassical = classical >= 2 ? 0 : classical;
    const int withReaxFF = classical >= 2 ? 1 : 0;

    if (withClassical != prop->getWithClassical())
    {
        nnio_stop(fp, "incorrect withClassical: %s", fileName);
    }

    if (withReaxFF != prop->getWithReaxFF())
    {
        nnio_stop(fp, "incorrect withReaxFF: %s", fileName);
    }

    // line 2: ReaxFF, not compared
    if (withReaxFF != 0)
    {
        nnio_read_line(fp, line, "cannot read rcut of ReaxFF.");
        TextFields fields(line);
        real rcut, rate;
        // The tests are written as !(x > ZERO) rather than x <= ZERO so that NaN, for which every
        // ordered comparison is false, is refused too.
        if (!fields.toReal(0, &rcut) || !fields.toReal(1, &rate) || !(rcut > ZERO) || !(rate > ZERO))
        {
            nnio_stop(fp, "incorrect rcut of ReaxFF: %s", fileName);
        }
    }

    // line 3: sizes of the descriptors; the radii and parameters are not
    // compared, but they must be usable ones
    int sizeRadius = -1;
    // Both counts get their values in one of the branches below; an unknown descriptor kind stops
    // before they are used.
    int sizeAngle = -1;

    if (symmFunc == SYMM_FUNC_MANYBODY)
    {
        nnio_read_line(fp, line, "cannot read many-body symmetry function.");
        TextFields fields(line);

        nnio_check_counts(fp, fileName, fields, prop->getM2(), prop->getM3(),
                          "incorrect m2: %s", "incorrect m3: %s", &sizeRadius, &sizeAngle);

        real rinner, router;
        if (!fields.toReal(2, &rinner) || !fields.toReal(3, &router) || rinner < ZERO || !(router > rinner))
        {
            nnio_stop(fp, "incorrect radius of many-body: %s", fileName);
        }
    }
    else if (symmFunc == SYMM_FUNC_BEHLER)
    {
        nnio_read_line(fp, line, "cannot read Behler's symmetry function.");
        TextFields fields(line);

        nnio_check_counts(fp, fileName, fields, prop->getNumRadius(), prop->getNumAngle(),
                          "incorrect #G2-functions of Behler: %s", "incorrect #G3/G4-functions of Behler: %s",
                          &sizeRadius, &sizeAngle);

        real rcutRadius, rcutAngle = ZERO;
        int g4 = 0;
        // The angular cut-off and the G4 flag are accepted together or not at all. A line that
        // ends after the radial cut-off passes, but a number in either place without a readable
        // pair is refused. An angular cut-off of 0 is allowed only when there are no angular
        // functions.
        const bool full = fields.toReal(3, &rcutAngle) && fields.toInt(4, &g4);
        if (!fields.toReal(2, &rcutRadius) || !(rcutRadius > ZERO) ||
            (!full && (fields.isNumberLike(3) || fields.isNumberLike(4))) ||
            (full && (rcutAngle < ZERO || (sizeAngle > 0 && !(rcutAngle > ZERO)))))
        {
            nnio_stop(fp, "incorrect Rcut of Behler: %s", fileName);
        }

        // The values of these rows are checked and then dropped, but the rows must be consumed,
        // one for each function, so that the next line read is the type of network.
        for (int k = 0; k < sizeRadius; ++k)
        {
            nnio_read_line(fp, line, "cannot read G2 of Behler.");
            TextFields row(line);
            real eta, rs;
            if (!row.toReal(0, &eta) || !row.toReal(1, &rs) || eta < ZERO || rs < ZERO)
            {
                nnio_stop(fp, "incorrect G2 of Behler: %s", fileName);
            }
        }

        for (int k = 0; k < sizeAngle; ++k)
        {
            nnio_read_line(fp, line, "cannot read G3/G4 of Behler.");
            TextFields row(line);
            // The third value may be absent and then counts as 0. Something that looks like a
            // number but cannot be read is an error, not an absent value.
            real eta, zeta, rs = ZERO;
            if (!row.toReal(0, &eta) || !row.toReal(1, &zeta) || (!row.toReal(2, &rs) && row.isNumberLike(2)) ||
                eta < ZERO || !(zeta > ZERO) || rs < ZERO)
            {
                nnio_stop(fp, "incorrect G3/G4 of Behler: %s", fileName);
            }
        }
    }
    else if (symmFunc == SYMM_FUNC_CHEBYSHEV)
    {
        nnio_read_line(fp, line, "cannot read Chebyshev-type symmetry function.");
        TextFields fields(line);

        nnio_check_counts(fp, fileName, fields, prop->getNumRadius(), prop->getNumAngle(),
                          "incorrect #C2-functions of Chebyshev: %s", "incorrect #C3-functions of Chebyshev: %s",
                          &sizeRadius, &sizeAngle);

        real rcutRadius, rcutAngle;
        if (!fields.toReal(2, &rcutRadius) || !fields.toReal(3, &rcutAngle) ||
            !(rcutRadius > ZERO) || rcutAngle < ZERO)
        {
            nnio_stop(fp, "incorrect Rcut of Chebyshev: %s", fileName);
        }
    }
    else
    {
        nnio_stop(fp, "unknown symmetry function: %s", fileName);
    }

    // line 4: type of network
    nnio_read_line(fp, line, "cannot read type of neural network.");

    int withCharge = 0;
    if (!TextFields(line).toInt(0, &withCharge))
    {
        nnio_stop(fp, "error in reading type of neural network: %s", fileName);
    }

    if (withCharge != prop->getWithCharge())
    {
        nnio_stop(fp, "incorrect type of neural network: %s", fileName);
    }

    // line 5: energy network
    nnio_read_line(fp, line, "cannot read properties of energy's neural network.");

    int layersEnergy, nodesEnergy, activEnergy, modelsEnergy;
    // The sizes are always parsed, but compared with the settings only when the caller has energy
    // networks to fill or check. They go into the header in both cases, since restoreNetworks
    // takes its loop bounds and layer sizes from there.
    nnio_scan_network(line, &layersEnergy, &nodesEnergy, &activEnergy, &modelsEnergy);

    if (hasEnergy)
    {
        nnio_check_network(fp, fileName, "energy", layersEnergy, nodesEnergy, activEnergy, modelsEnergy,
                           prop->getLayersEnergy(), prop->getNodesEnergy(),
                           prop->getActivEnergy(), prop->getModelsEnergy());
    }

    // line 6: charge network
    int layersCharge = -1, nodesCharge = -1, activCharge = ACTIVATION_NULL, modelsCharge = -1;

    // The charge line exists only when the stored type is not 0. It must be read even if the
    // caller wants no charge networks, or the number of elements would be taken from it.
    if (withCharge != 0)
    {
        nnio_read_line(fp, line, "cannot read properties of charge's neural network.");

        nnio_scan_network(line, &layersCharge, &nodesCharge, &activCharge, &modelsCharge);

        if (hasCharge)
        {
            nnio_check_network(fp, fileName, "charge", layersCharge, nodesCharge, activCharge, modelsCharge,
                               prop->getLayersCharge(), prop->getNodesCharge(),
                               prop->getActivCharge(), prop->getModelsCharge());
        }
    }

    // line 7: elements, at most as many as a data set can have
    nnio_read_line(fp, line, "cannot read #elements.");

    int nelemOld = 0;
    if (!TextFields(line).toInt(0, &nelemOld) || nelemOld < 1 || nelemOld > MAX_ELEMENT_KINDS)
    {
        nnio_stop(fp, "incorrect #elements: %s", fileName);
    }

    // Exactly 0 means a current run without elements. checkStoredNN passes -1 because it compares
    // with no element set, and so gets past this test.
    if (nelemNew == 0)
    {
        fclose(fp);
        stop_by_error("now, you have no elements.");
    }

    // line 8: one line per element
    header->elemNames.clear();
    // The lists are appended to below, so a header object that was used before must be emptied
    // first. Afterwards all four have the same length, and one index describes one stored element.
    header->symmAve.clear();
    header->symmDev.clear();
    header->atomNums.clear();

    for (int ielem = 0; ielem < nelemOld; ++ielem)
    {
        nnio_read_line(fp, line, "cannot read element's data.");

        TextFields fields(line);
        real ave, dev;
        if (fields.count() < 3 || strlen(fields.word(0)) > NNIO_LABEL_SIZE - 1 ||
            !fields.toReal(1, &ave) || !fields.toReal(2, &dev))
        {
            nnio_stop(fp, "cannot read an element: %s", fileName);
        }

        if (!(dev > ZERO))
        {
            nnio_stop(fp, "deviation of symmetry functions is not positive: %s", fileName);
        }

        // Each bound is tested in the negated form, so NaN fails as well. The lower bound on dev
        // is stricter than the test for a positive value above, which serves to give a clearer
        // message.
        if (!(std::fabs(ave) <= NNIO_MAX_NORMALIZATION) || !(dev <= NNIO_MAX_NORMALIZATION) ||
            !(dev >= NNIO_MIN_DEVIATION))
        {
            nnio_stop(fp, "incorrect normalization of symmetry functions: %s", fileName);
        }

        // the atomic number at the end of the line, 0 when there is none
        int atomNum = 0;
        // A missing or unreadable atomic number is no error, since elements are matched by name in
        // mapStoredElements.
        if (fields.count() < 4 || !fields.toInt(3, &atomNum))
        {
            atomNum = 0;
        }

        header->elemNames.push_back(fields.word(0));
        header->symmAve.push_back(ave);
        header->symmDev.push_back(dev);
        header->atomNums.push_back(atomNum);
    }

    header->symmFunc = symmFunc;
    header->elemWeight = elemWeight;
    header->sizeRadius = sizeRadius;
    header->sizeAngle = sizeAngle;
    header->withCharge = withCharge;
    header->layersEnergy = layersEnergy;
    header->nodesEnergy = nodesEnergy;
    header->activEnergy = activEnergy;
    header->modelsEnergy = modelsEnergy;
    header->layersCharge = layersCharge;
    header->nodesCharge = nodesCharge;
    header->activCharge = activCharge;
    header->modelsCharge = modelsCharge;

    // the stored first layers must be possible ones
    if (storedInputCount(*header) < 1)
    {
        stop_by_format("incorrect #elements: %s", fileName);
    }
}

// Number of inputs of a stored first layer, or -1 when it lies outside 1 to SYMM_FUNC_MAX_BASIS.
// readHeader refuses a header that gives -1, so the callers that come after it can use the result
// as an array size.
int NNIO::storedInputCount(const NNStoredHeader& header)
{
    const long long n = (long long) header.elemNames.size();
    const long long sizeRad = header.sizeRadius;
    const long long sizeAng = header.sizeAngle;
    long long count = 0;

    if (header.symmFunc == SYMM_FUNC_MANYBODY)
    {
        // Each element has sizeAng slots, and every unordered pair of slots, equal ones included,
        // gives one input per channel. For 2 elements, sizeRadius 3 and sizeAngle 2 there are 4
        // slots and 10 pairs, hence 3 * 2 + 2 * 10 = 26 inputs.
        const long long slots = size_mul(n, sizeAng);
        const long long pairs = size_mul(slots, size_add(slots, 1)) / 2;
        count = size_add(size_mul(sizeRad, n), size_mul(sizeAng, pairs));
    }
    else
    {
        // An angular function of the Behler kind takes two inputs. With 8 radial and 4 angular
        // functions and 2 elements that is 8 * 2 + 8 * 3 = 40 inputs, 3 being the number of
        // element pairs. With element weighting it is 8 + 8 = 16, whatever the number of elements.
        const long long angular = header.symmFunc == SYMM_FUNC_BEHLER ? size_mul(2, sizeAng) : sizeAng;
        if (header.elemWeight != 0)
        {
            count = size_add(sizeRad, angular);
        }
        else
        {
            count = size_add(size_mul(sizeRad, n), size_mul(angular, n * (n + 1) / 2));
        }
    }

    return (count >= 1 && count <= SYMM_FUNC_MAX_BASIS) ? (int) count : -1;
}

void NNIO::restoreNN(const char* fileName, real* symmAve, real* symmDev,
                     NNLayer**** interLayersEnergy, NNLayer*** lastLayersEnergy,
                     NNLayer**** interLayersCharge, NNLayer*** lastLayersCharge,
                     bool requireAllElements)
{
    char fileNameEnergy[NNIO_NAME_SIZE];
    char fileNameCharge[NNIO_NAME_SIZE];
    toEnergyFileName(fileName, fileNameEnergy);
    toChargeFileName(fileName, fileNameCharge);

    const bool hasEnergy = interLayersEnergy != nullptr && lastLayersEnergy != nullptr;
    const bool hasCharge = interLayersCharge != nullptr && lastLayersCharge != nullptr;

    const int nelemNew = this->geometrySet->getNumElements();

    // the header and the weights of one store
    const Reading reading(fileName);

    NNStoredHeader header;
    // A current element count below 1 is passed as 0, which makes readHeader stop; a negative
    // value would skip that test.
    readHeader(fileName, this->property, hasEnergy, hasCharge, nelemNew < 1 ? 0 : nelemNew, &header);

    NNRestoreMaps maps;
    this->mapStoredElements(header, fileName, symmAve, symmDev, requireAllElements, &maps);

    if (hasEnergy)
    {
        restoreNetworkFile(fileNameEnergy, true, header, maps, this->geometrySet, interLayersEnergy, lastLayersEnergy);
    }

    // Charge networks are read only when the store has them and the caller passes both tables;
    // otherwise the charge file is not opened here.
    if (header.withCharge != 0 && hasCharge)
    {
        restoreNetworkFile(fileNameCharge, false, header, maps, this->geometrySet, interLayersCharge, lastLayersCharge);
    }
}

// Restores from one open stream that holds the header, whatever readBetween consumes, and then the
// energy and charge weights. readBetween must stop exactly at the first weight. Nothing may follow
// the last weight. The stream is left open for the caller on success.
void NNIO::restoreNN(FILE* fp, const char* fileName, const std::function<void(FILE*)>& readBetween,
                     real* symmAve, real* symmDev,
                     NNLayer**** interLayersEnergy, NNLayer*** lastLayersEnergy,
                     NNLayer**** interLayersCharge, NNLayer*** lastLayersCharge,
                     bool requireAllElements)
{
    const bool hasEnergy = interLayersEnergy != nullptr && lastLayersEnergy != nullptr;
    const bool hasCharge = interLayersCharge != nullptr && lastLayersCharge != nullptr;

    const int nelemNew = this->geometrySet->getNumElements();

    NNStoredHeader header;
    readHeader(fp, fileName, this->property, hasEnergy, hasCharge, nelemNew < 1 ? 0 : nelemNew, &header);

    NNRestoreMaps maps;
    this->mapStoredElements(header, fileName, symmAve, symmDev, requireAllElements, &maps);

    readBetween(fp);

    // the weights follow one another; a kind that is not restored is read
    // and dropped, so that what comes after it is found
    NNRestoreMaps dropped = maps;
    // With every element mapped to -1, restoreNetworks reads into temporary layers and never
    // touches the tables, which may be null here. The input map is kept, but it is not applied to
    // a dropped element.
    dropped.mapElem.assign(maps.mapElem.size(), -1);

    restoreNetworks(fp, true, header, hasEnergy ? maps : dropped, this->geometrySet, interLayersEnergy, lastLayersEnergy);

    if (header.withCharge != 0)
    {
        restoreNetworks(fp, false, header, hasCharge ? maps : dropped, this->geometrySet,
                        interLayersCharge, lastLayersCharge);
    }

    nnio_check_rest(fp, fileName);
}

void NNIO::mapStoredElements(const NNStoredHeader& header, const char* fileName, real* symmAve, real* symmDev,
                             bool requireAllElements, NNRestoreMaps* maps) const
{
    const int nelemOld = (int) header.elemNames.size();
    const int nelemNew = this->geometrySet->getNumElements();

    // map of elements, stored -> current
    std::vector<int>& mapElem = maps->mapElem;
    // An entry of -1 marks a stored element that the current run does not have. If a name is
    // stored twice, both entries point to the same current element and the values read last
    // remain.
    mapElem.assign(nelemOld, -1);

    for (int ielem = 0; ielem < nelemOld; ++ielem)
    {
        for (int jelem = 0; jelem < nelemNew; ++jelem)
        {
            if (strcmp(header.elemNames[ielem].c_str(), this->geometrySet->getElementName(jelem)) == 0)
            {
                mapElem[ielem] = jelem;
                break;
            }
        }
    }

    // Without this demand, a current element that is not in the store keeps the normalization and
    // the weights it had before the call.
    if (requireAllElements)
    {
        for (int jelem = 0; jelem < nelemNew; ++jelem)
        {
            bool found = false;
            for (int ielem = 0; ielem < nelemOld; ++ielem)
            {
                found = found || mapElem[ielem] == jelem;
            }

            if (!found)
            {
                stop_by_format("there is unknown element: %s: %s",
                               this->geometrySet->getElementName(jelem), fileName);
            }
        }
    }

    for (int ielem = 0; ielem < nelemOld; ++ielem)
    {
        const int jelem = mapElem[ielem];
        if (jelem >= 0)
        {
            symmAve[jelem] = header.symmAve[ielem];
            symmDev[jelem] = header.symmDev[ielem];
        }
    }

    // map of inputs of the first layers
    const int numInpOld = storedInputCount(header);
    // A null map means that the inputs do not depend on the elements, so the list stays empty and
    // restoreNetworks reads the first layer directly. The array is copied into maps and then freed
    // here, as createInputMap hands over its ownership.
    int* mapSymmFunc = this->createInputMap(header, mapElem.data());
    maps->numInpOld = numInpOld;
    maps->mapSymmFunc.clear();
    if (mapSymmFunc != nullptr)
    {
        maps->mapSymmFunc.assign(mapSymmFunc, mapSymmFunc + numInpOld);
    }
    delete[] mapSymmFunc;
}

// Reads a store from beginning to end without filling any network, so it stops on the same
// malformed headers, short files and surplus values as a real restore. It needs no element set,
// and average energies play no part.
void NNIO::checkStoredNN(const char* fileName, const Property* property, bool withCharge)
{
    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    char fileNameEnergy[NNIO_NAME_SIZE];
    char fileNameCharge[NNIO_NAME_SIZE];
    toEnergyFileName(fileName, fileNameEnergy);
    toChargeFileName(fileName, fileNameCharge);

    const Reading reading(fileName);

    NNStoredHeader header;
    readHeader(fileName, property, true, withCharge, -1, &header);

    // Every stored element is read and dropped.
    NNRestoreMaps dropped;
    // The input map stays empty even for descriptors that depend on the elements, because nothing
    // is projected. The first layers then get their width from numInpOld alone, which therefore
    // has to be set.
    dropped.mapElem.assign(header.elemNames.size(), -1);
    dropped.numInpOld = storedInputCount(header);

    restoreNetworkFile(fileNameEnergy, true, header, dropped, nullptr, nullptr, nullptr);

    if (withCharge && header.withCharge != 0)
    {
        restoreNetworkFile(fileNameCharge, false, header, dropped, nullptr, nullptr, nullptr);
    }
}

// For each stored input, in stored order, gives the index of the same input in the current
// networks, or -1 when one of its elements is missing there. The caller must free the array. The
// function counts are taken from the settings, which readHeader has found equal to the stored
// ones.
int* NNIO::createInputMap(const NNStoredHeader& header, const int* mapElem) const
{
    const Property* prop = this->property;
    const int nelemNew = this->geometrySet->getNumElements();
    const int n  = (int) header.elemNames.size();
    const int n2 = nelemNew;
    const int numInpOld = storedInputCount(header);

    if (header.symmFunc == SYMM_FUNC_MANYBODY)
    {
        const int m2 = prop->getM2();
        const int m3 = prop->getM3();
        const int M  = n * m3;
        const int M2 = n2 * m3;
        // Length of one channel's block in the current layout, in which only pairs with the larger
        // slot first are present. The products are made in long long so that intermediate values
        // do not overflow int.
        const long long T2 = (long long) M2 * (M2 + 1) / 2;

        int* map = new int[numInpOld];

        int ipos = 0;
        for (int i = 0; i < n; ++i)
        {
            for (int k = 0; k < m2; ++k)
            {
                map[ipos++] = mapElem[i] < 0 ? -1 : mapElem[i] * m2 + k;
            }
        }

        for (int c = 0; c < m3; ++c)
        {
            for (int I = 0; I < M; ++I)
            {
                for (int J = 0; J <= I; ++J)
                {
                    const int p = mapElem[I / m3];
                    const int q = mapElem[J / m3];
                    if (p < 0 || q < 0)
                    {
                        map[ipos++] = -1;
                        continue;
                    }

                    const int I2 = p * m3 + I % m3;
                    const int J2 = q * m3 + J % m3;
                    // Elements in another order can turn a pair round, so the larger slot is put
                    // first again. Take 2 elements stored in reverse order, m2 = 3, m3 = 2 and c =
                    // 1: the stored pair I = 2, J = 1 becomes slots 0 and 3, so h = 3, l = 0, and
                    // the index is 6 + 10 + 6 + 0 = 22.
                    const int h  = I2 > J2 ? I2 : J2;
                    const int l  = I2 > J2 ? J2 : I2;
                    map[ipos++] = (int) ((long long) m2 * n2 + c * T2 + (long long) h * (h + 1) / 2 + l);
                }
            }
        }

        return map;
    }

    const int numRadius = prop->getNumRadius();
    const int A = header.symmFunc == SYMM_FUNC_BEHLER ? 2 * prop->getNumAngle() : prop->getNumAngle();

    // With element weighting, inputs are not split by element, so stored and current first layers
    // have the same inputs in the same order and need no map.
    if (header.elemWeight != 0)
    {
        return nullptr;
    }

    int* map = new int[numInpOld];

    int ipos = 0;
    for (int i = 0; i < n; ++i)
    {
        for (int k = 0; k < numRadius; ++k)
        {
            map[ipos++] = mapElem[i] < 0 ? -1 : mapElem[i] * numRadius + k;
        }
    }

    for (int i = 0; i < n; ++i)
    {
        for (int j = 0; j <= i; ++j)
        {
            const int p = mapElem[i];
            const int q = mapElem[j];
            const int h = p > q ? p : q;
            const int l = p > q ? q : p;

            for (int k = 0; k < A; ++k)
            {
                // Pairs of elements are numbered along a triangle: 00, 10, 11 give 0, 1, 2. With 2
                // current elements, 8 radial inputs each and A = 8, pair 10 starts at 16 + 1 * 8 =
                // 24, whichever of the two was stored first. For a missing element h and l are
                // meaningless, but then they are not used.
                map[ipos++] = (p < 0 || q < 0) ? -1 : n2 * numRadius + (h * (h + 1) / 2 + l) * A + k;
            }
        }
    }

    return map;
}

// Reads a file that holds one kind of network only. The check for leftover values belongs here and
// not in restoreNetworks, because in a single stream the charge weights may still follow the
// energy weights.
void NNIO::restoreNetworkFile(const char* fileName, bool isEnergy, const NNStoredHeader& header,
                              const NNRestoreMaps& maps, const GeometrySet* geometrySet,
                              NNLayer**** interLayers, NNLayer*** lastLayers)
{
    FILE* fp = nnio_open(fileName);
    restoreNetworks(fp, isEnergy, header, maps, geometrySet, interLayers, lastLayers);
    nnio_check_rest(fp, fileName);
    fclose(fp);
}

// Loop bounds and layer sizes come from the stored header, and elements are visited in stored
// order, as storeNN wrote them. The two branches on jelem must consume the same number of values,
// or every later element would get shifted weights.
void NNIO::restoreNetworks(FILE* fp, bool isEnergy, const NNStoredHeader& header, const NNRestoreMaps& maps,
                           const GeometrySet* geometrySet, NNLayer**** interLayers, NNLayer*** lastLayers)
{
    const int nelemOld = (int) header.elemNames.size();
    const int* mapElem = maps.mapElem.data();
    const int* mapSymmFunc = maps.mapSymmFunc.empty() ? nullptr : maps.mapSymmFunc.data();
    const int numInpOld = maps.numInpOld;
    const int nmodel = isEnergy ? header.modelsEnergy : header.modelsCharge;
    const int nlayer = isEnergy ? header.layersEnergy : header.layersCharge;
    const int nnode = isEnergy ? header.nodesEnergy : header.nodesCharge;
    const int activ = isEnergy ? header.activEnergy : header.activCharge;

    for (int ielem = 0; ielem < nelemOld; ++ielem)
    {
        const int jelem = mapElem[ielem];

        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            bool firstRead = false;

            if (mapSymmFunc != nullptr)
            {
                // The stored first layer can have another width than the current one, so it is
                // read whole into a temporary layer and its weights are then moved over by the
                // input map. This happens for dropped elements too, to advance the stream.
                NNLayer* oldLayer = new NNLayer(numInpOld, nnode, activ, false, false);
                oldLayer->scanWeight(fp, true);

                if (jelem >= 0)
                {
                    interLayers[jelem][imodel][0]->projectWeightFrom(oldLayer, const_cast<int*>(mapSymmFunc));
                }

                delete oldLayer;
                firstRead = true;
            }

            if (jelem >= 0)
            {
                if (!firstRead)
                {
                    interLayers[jelem][imodel][0]->scanWeight(fp, true);
                }

                for (int ilayer = 1; ilayer < nlayer; ++ilayer)
                {
                    interLayers[jelem][imodel][ilayer]->scanWeight(fp, true);
                }

                NNLayer* lastLayer = lastLayers[jelem][imodel];

                if (isEnergy)
                {
                    // The bias is left in the stream here and read below as a double, because it
                    // still contains the average energy of the element.
                    lastLayer->scanWeight(fp, false);

                    char token[NNLAYER_TOKEN_SIZE];
                    double bias = 0.0;
                    if (readTextToken(fp, token, sizeof(token)) != 1 || !text_to_double(token, &bias))
                    {
                        stop_by_error("cannot scan neural network @bias1");
                    }

                    // Reverses the sum made in storeNN, with the average of the current element
                    // set, which may differ from that at storing time. The subtraction comes
                    // before the conversion to real: two large, nearly equal numbers would lose
                    // the digits that matter in single precision. The result can overflow real,
                    // hence the test after the conversion.
                    const real value = (real) (bias - geometrySet->doubleElementEAve(jelem));
                    if (!std::isfinite(value))
                    {
                        stop_by_error("cannot scan neural network @bias1");
                    }
                    lastLayer->getBias()[0] = value;
                }
                else
                {
                    lastLayer->scanWeight(fp, true);
                }
            }
            else
            {
                if (!firstRead)
                {
                    // Reached when there is no input map, that is with element weighting or when
                    // called from checkStoredNN. The layer exists only to consume its values and
                    // is destroyed at the end of the block.
                    NNLayer scratch(numInpOld, nnode, activ, false, false);
                    scratch.scanWeight(fp, true);
                }

                for (int ilayer = 1; ilayer < nlayer; ++ilayer)
                {
                    NNLayer scratch(nnode, nnode, activ, false, false);
                    scratch.scanWeight(fp, true);
                }

                NNLayer scratch(nnode, 1, ACTIVATION_ASIS, false, false);
                // One read with bias serves both kinds of network: the separately written energy
                // bias is simply the next value in the file, and its average need not be removed
                // because the value is dropped.
                scratch.scanWeight(fp, true);
            }
        }
    }
}
