#include "NNIO.h"

#define NNIO_NAME_SIZE 256
#define NNIO_LABEL_SIZE 32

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

void NNIO::storeNN(const char* fileName, const real* symmAve, const real* symmDev,
                   const NNLayer**** interLayersEnergy, const NNLayer*** lastLayersEnergy,
                   const NNLayer**** interLayersCharge, const NNLayer*** lastLayersCharge)
{
    char fileNameEnergy[NNIO_NAME_SIZE];
    char fileNameCharge[NNIO_NAME_SIZE];
    toEnergyFileName(fileName, fileNameEnergy);
    toChargeFileName(fileName, fileNameCharge);

    const Property* prop = this->property;
    const int nelem = this->geometrySet->getNumElements();

    // header
    {
        AtomicFile file(fileName);
        FILE* fp = file.get();
        if (fp == nullptr)
        {
            stop_by_format("cannot open file: %s", fileName);
        }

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
            fprintf(fp, "%s " REAL_OUT " " REAL_OUT " %d\n", this->geometrySet->getElementName(ielem),
                    symmAve[ielem], symmDev[ielem], this->geometrySet->getElementANum(ielem));
        }

        if (!file.commit())
        {
            stop_by_format("cannot open file: %s", fileName);
        }
    }

    // energy networks
    if (interLayersEnergy != nullptr && lastLayersEnergy != nullptr)
    {
        AtomicFile file(fileNameEnergy);
        FILE* fp = file.get();
        if (fp == nullptr)
        {
            stop_by_format("cannot open file: %s", fileNameEnergy);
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
                lastLayer->printWeight(fp, false);

                const double bias = (double) lastLayer->peekBias()[0] + this->geometrySet->doubleElementEAve(ielem);
                fprintf(fp, "%.16e\n", bias);
            }
        }

        if (!file.commit())
        {
            stop_by_format("cannot open file: %s", fileNameEnergy);
        }
    }

    // charge networks
    if (interLayersCharge != nullptr && lastLayersCharge != nullptr)
    {
        AtomicFile file(fileNameCharge);
        FILE* fp = file.get();
        if (fp == nullptr)
        {
            stop_by_format("cannot open file: %s", fileNameCharge);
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

                lastLayersCharge[ielem][imodel]->printWeight(fp, true);
            }
        }

        if (!file.commit())
        {
            stop_by_format("cannot open file: %s", fileNameCharge);
        }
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
    char rest;
    if (fscanf(fp, " %c", &rest) == 1)
    {
        fclose(fp);
        stop_by_format("too many data in neural network: %s", fileName);
    }
}

// One line of the header; an absent or over-long line stops with the message.
static void nnio_read_line(FILE* fp, char* line, const char* message)
{
    if (readTextLine(fp, line, LINE_LENGTH) != 1)
    {
        stop_by_error(message);
    }
}

// The sizes of one stored network line: layers, nodes, activation, models.
static void nnio_scan_network(const char* line, int* nlayer, int* nnode, int* activ, int* nmodel)
{
    int i1, i2, i3, i4;
    const int n = sscanf(line, "%d %d %d %d", &i1, &i2, &i3, &i4);

    if (n >= 4)
    {
        *nlayer = i1; *nnode = i2; *activ = i3; *nmodel = i4;
    }
    else if (n == 3)
    {
        *nlayer = i1; *nnode = i2; *activ = i3; *nmodel = 1;
    }
    else
    {
        *nlayer = -1; *nnode = -1; *activ = ACTIVATION_NULL; *nmodel = -1;
    }
}

void NNIO::readHeader(FILE* fp, const char* fileName, const Property* prop, bool hasEnergy, bool hasCharge,
                      int nelemNew, NNStoredHeader* header)
{
    char line[LINE_LENGTH];

    // line 1: kind of descriptors, weighting, cut-off form, classical mode
    nnio_read_line(fp, line, "cannot read symmetry function.");

    int symmFunc = SYMM_FUNC_NULL;
    int elemWeight = 0;
    int tanhCutoff = 1;
    int classical = 0;
    {
        int i1, i2, i3, i4;
        const int n = sscanf(line, "%d %d %d %d", &i1, &i2, &i3, &i4);
        if (n >= 4)
        {
            symmFunc = i1; elemWeight = i2; tanhCutoff = i3; classical = i4;
        }
        else if (n == 3)
        {
            symmFunc = i1; elemWeight = i2; tanhCutoff = i3;
        }
        else if (n == 1 || n == 2)
        {
            symmFunc = n == 1 ? i1 : SYMM_FUNC_NULL;
        }
    }
    (void) tanhCutoff;

    if (symmFunc == SYMM_FUNC_NULL || symmFunc != prop->getSymmFunc())
    {
        stop_by_format("incorrect symmFunc: %s", fileName);
    }

    if (elemWeight < 0 || elemWeight != prop->getElemWeight())
    {
        stop_by_format("incorrect elemWeight: %s", fileName);
    }

    if (classical < 0)
    {
        stop_by_format("incorrect withClassical: %s", fileName);
    }

    const int withClassical = classical >= 2 ? 0 : classical;
    const int withReaxFF = classical >= 2 ? 1 : 0;

    if (withClassical != prop->getWithClassical())
    {
        stop_by_format("incorrect withClassical: %s", fileName);
    }

    if (withReaxFF != prop->getWithReaxFF())
    {
        stop_by_format("incorrect withReaxFF: %s", fileName);
    }

    // line 2: ReaxFF, not compared
    if (withReaxFF != 0)
    {
        nnio_read_line(fp, line, "cannot read rcut of ReaxFF.");
    }

    // line 3: sizes of the descriptors
    int m2 = -1, m3 = -1;
    int numRadius = -1, numAngle = -1;

    if (symmFunc == SYMM_FUNC_MANYBODY)
    {
        nnio_read_line(fp, line, "cannot read many-body symmetry function.");

        if (sscanf(line, "%d %d", &m2, &m3) < 1)
        {
            m2 = -1;
        }

        if (m2 <= 0 || m2 != prop->getM2())
        {
            stop_by_format("incorrect m2: %s", fileName);
        }

        if (m3 < 0 || m3 != prop->getM3())
        {
            stop_by_format("incorrect m3: %s", fileName);
        }
    }
    else if (symmFunc == SYMM_FUNC_BEHLER)
    {
        nnio_read_line(fp, line, "cannot read Behler's symmetry function.");

        if (sscanf(line, "%d %d", &numRadius, &numAngle) < 1)
        {
            numRadius = -1;
        }

        if (numRadius <= 0 || numRadius != prop->getNumRadius())
        {
            stop_by_format("incorrect #G2-functions of Behler: %s", fileName);
        }

        if (numAngle < 0 || numAngle != prop->getNumAngle())
        {
            stop_by_format("incorrect #G3/G4-functions of Behler: %s", fileName);
        }

        for (int k = 0; k < numRadius; ++k)
        {
            nnio_read_line(fp, line, "cannot read G2 of Behler.");
        }

        for (int k = 0; k < numAngle; ++k)
        {
            nnio_read_line(fp, line, "cannot read G3/G4 of Behler.");
        }
    }
    else if (symmFunc == SYMM_FUNC_CHEBYSHEV)
    {
        nnio_read_line(fp, line, "cannot read Chebyshev-type symmetry function.");

        if (sscanf(line, "%d %d", &numRadius, &numAngle) < 1)
        {
            numRadius = -1;
        }

        if (numRadius <= 0 || numRadius != prop->getNumRadius())
        {
            stop_by_format("incorrect #C2-functions of Chebyshev: %s", fileName);
        }

        if (numAngle < 0 || numAngle != prop->getNumAngle())
        {
            stop_by_format("incorrect #C3-functions of Chebyshev: %s", fileName);
        }
    }
    else
    {
        stop_by_format("unknown symmetry function: %s", fileName);
    }

    // line 4: type of network
    nnio_read_line(fp, line, "cannot read type of neural network.");

    int withCharge = 0;
    if (sscanf(line, "%d", &withCharge) != 1)
    {
        stop_by_format("error in reading type of neural network: %s", fileName);
    }

    if (withCharge != prop->getWithCharge())
    {
        stop_by_format("incorrect type of neural network: %s", fileName);
    }

    // line 5: energy network
    nnio_read_line(fp, line, "cannot read properties of energy's neural network.");

    int layersEnergy, nodesEnergy, activEnergy, modelsEnergy;
    nnio_scan_network(line, &layersEnergy, &nodesEnergy, &activEnergy, &modelsEnergy);

    if (hasEnergy)
    {
        if (modelsEnergy < 1 || modelsEnergy != prop->getModelsEnergy())
        {
            stop_by_format("incorrect #models of energy's neural network: %s", fileName);
        }

        if (layersEnergy < 1 || layersEnergy != prop->getLayersEnergy())
        {
            stop_by_format("incorrect #layers of energy's neural network: %s", fileName);
        }

        if (nodesEnergy < 1 || nodesEnergy != prop->getNodesEnergy())
        {
            stop_by_format("incorrect #nodes of energy's neural network: %s", fileName);
        }

        if (activEnergy == ACTIVATION_NULL || activEnergy != prop->getActivEnergy())
        {
            stop_by_format("incorrect activation of energy's neural network: %s", fileName);
        }
    }

    // line 6: charge network
    int layersCharge = -1, nodesCharge = -1, activCharge = ACTIVATION_NULL, modelsCharge = -1;

    if (withCharge != 0)
    {
        nnio_read_line(fp, line, "cannot read properties of charge's neural network.");

        nnio_scan_network(line, &layersCharge, &nodesCharge, &activCharge, &modelsCharge);

        if (hasCharge)
        {
            if (modelsCharge < 1 || modelsCharge != prop->getModelsCharge())
            {
                stop_by_format("incorrect #models of charge's neural network: %s", fileName);
            }

            if (layersCharge < 1 || layersCharge != prop->getLayersCharge())
            {
                stop_by_format("incorrect #layers of charge's neural network: %s", fileName);
            }

            if (nodesCharge < 1 || nodesCharge != prop->getNodesCharge())
            {
                stop_by_format("incorrect #nodes of charge's neural network: %s", fileName);
            }

            if (activCharge == ACTIVATION_NULL || activCharge != prop->getActivCharge())
            {
                stop_by_format("incorrect activation of charge's neural network: %s", fileName);
            }
        }
    }

    // line 7: elements
    nnio_read_line(fp, line, "cannot read #elements.");

    int nelemOld = 0;
    if (sscanf(line, "%d", &nelemOld) != 1 || nelemOld < 1)
    {
        stop_by_format("incorrect #elements: %s", fileName);
    }

    if (nelemNew >= 0 && nelemNew < 1)
    {
        stop_by_error("now, you have no elements.");
    }

    // line 8: one line per element
    for (int ielem = 0; ielem < nelemOld; ++ielem)
    {
        nnio_read_line(fp, line, "cannot read element's data.");

        char name[NNIO_LABEL_SIZE];
        real ave, dev;
        if (sscanf(line, "%31s " REAL_SCAN " " REAL_SCAN, name, &ave, &dev) != 3)
        {
            stop_by_format("cannot read an element: %s", fileName);
        }

        if (!(dev > ZERO))
        {
            stop_by_format("deviation of symmetry functions is not positive: %s", fileName);
        }

        // the atomic number at the end of the line, 0 when there is none
        char* tokens[4];
        int atomNum = 0;
        if (text_split(line, tokens, 4) < 4 || !text_to_int(tokens[3], &atomNum))
        {
            atomNum = 0;
        }

        header->elemNames.push_back(name);
        header->symmAve.push_back(ave);
        header->symmDev.push_back(dev);
        header->atomNums.push_back(atomNum);
    }

    header->symmFunc = symmFunc;
    header->elemWeight = elemWeight;
    header->sizeRadius = symmFunc == SYMM_FUNC_MANYBODY ? m2 : numRadius;
    header->sizeAngle = symmFunc == SYMM_FUNC_MANYBODY ? m3 : numAngle;
    header->withCharge = withCharge;
    header->layersEnergy = layersEnergy;
    header->nodesEnergy = nodesEnergy;
    header->activEnergy = activEnergy;
    header->modelsEnergy = modelsEnergy;
    header->layersCharge = layersCharge;
    header->nodesCharge = nodesCharge;
    header->activCharge = activCharge;
    header->modelsCharge = modelsCharge;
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

    NNStoredHeader header;
    {
        FILE* fp = nnio_open(fileName);
        readHeader(fp, fileName, this->property, hasEnergy, hasCharge, this->geometrySet->getNumElements(), &header);
        fclose(fp);
    }

    NNRestoreMaps maps;
    this->mapStoredElements(header, fileName, symmAve, symmDev, requireAllElements, &maps);

    if (hasEnergy)
    {
        FILE* fp = nnio_open(fileNameEnergy);
        this->restoreNetworks(fp, true, header, maps, interLayersEnergy, lastLayersEnergy);
        nnio_check_rest(fp, fileNameEnergy);
        fclose(fp);
    }

    if (header.withCharge != 0 && hasCharge)
    {
        FILE* fp = nnio_open(fileNameCharge);
        this->restoreNetworks(fp, false, header, maps, interLayersCharge, lastLayersCharge);
        nnio_check_rest(fp, fileNameCharge);
        fclose(fp);
    }
}

void NNIO::restoreNN(FILE* fp, const char* fileName, const std::function<void(FILE*)>& readBetween,
                     real* symmAve, real* symmDev,
                     NNLayer**** interLayersEnergy, NNLayer*** lastLayersEnergy,
                     NNLayer**** interLayersCharge, NNLayer*** lastLayersCharge,
                     bool requireAllElements)
{
    const bool hasEnergy = interLayersEnergy != nullptr && lastLayersEnergy != nullptr;
    const bool hasCharge = interLayersCharge != nullptr && lastLayersCharge != nullptr;

    NNStoredHeader header;
    readHeader(fp, fileName, this->property, hasEnergy, hasCharge, this->geometrySet->getNumElements(), &header);

    NNRestoreMaps maps;
    this->mapStoredElements(header, fileName, symmAve, symmDev, requireAllElements, &maps);

    readBetween(fp);

    // the weights follow one another; a kind that is not restored is read
    // and dropped, so that what comes after it is found
    NNRestoreMaps dropped = maps;
    dropped.mapElem.assign(maps.mapElem.size(), -1);

    this->restoreNetworks(fp, true, header, hasEnergy ? maps : dropped, interLayersEnergy, lastLayersEnergy);

    if (header.withCharge != 0)
    {
        this->restoreNetworks(fp, false, header, hasCharge ? maps : dropped, interLayersCharge, lastLayersCharge);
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
    int numInpOld = 0;
    int* mapSymmFunc = this->createInputMap(header.symmFunc, header.elemWeight, nelemOld, mapElem.data(), &numInpOld);
    maps->numInpOld = numInpOld;
    maps->mapSymmFunc.clear();
    if (mapSymmFunc != nullptr)
    {
        maps->mapSymmFunc.assign(mapSymmFunc, mapSymmFunc + numInpOld);
    }
    delete[] mapSymmFunc;
}

int* NNIO::createInputMap(int symmFunc, int elemWeight, int nelemOld, const int* mapElem,
                          int* numInpOld) const
{
    const Property* prop = this->property;
    const int nelemNew = this->geometrySet->getNumElements();
    const int n  = nelemOld;
    const int n2 = nelemNew;

    if (symmFunc == SYMM_FUNC_MANYBODY)
    {
        const int m2 = prop->getM2();
        const int m3 = prop->getM3();
        const int M  = n * m3;
        const int M2 = n2 * m3;
        const int T  = M * (M + 1) / 2;
        const int T2 = M2 * (M2 + 1) / 2;

        *numInpOld = m2 * n + m3 * T;
        int* map = new int[*numInpOld];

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
                    const int h  = I2 > J2 ? I2 : J2;
                    const int l  = I2 > J2 ? J2 : I2;
                    map[ipos++] = m2 * n2 + c * T2 + h * (h + 1) / 2 + l;
                }
            }
        }

        return map;
    }

    const int numRadius = prop->getNumRadius();
    const int A = symmFunc == SYMM_FUNC_BEHLER ? 2 * prop->getNumAngle() : prop->getNumAngle();

    if (elemWeight != 0)
    {
        *numInpOld = numRadius + A;
        return nullptr;
    }

    *numInpOld = numRadius * n + A * (n * (n + 1) / 2);
    int* map = new int[*numInpOld];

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
                map[ipos++] = (p < 0 || q < 0) ? -1 : n2 * numRadius + (h * (h + 1) / 2 + l) * A + k;
            }
        }
    }

    return map;
}

void NNIO::restoreNetworks(FILE* fp, bool isEnergy, const NNStoredHeader& header, const NNRestoreMaps& maps,
                           NNLayer**** interLayers, NNLayer*** lastLayers) const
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
                    lastLayer->scanWeight(fp, false);

                    double bias = 0.0;
                    if (fscanf(fp, "%lf", &bias) != 1)
                    {
                        stop_by_error("cannot scan neural network @bias1");
                    }

                    lastLayer->getBias()[0] = (real) (bias - this->geometrySet->doubleElementEAve(jelem));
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
                    NNLayer scratch(numInpOld, nnode, activ, false, false);
                    scratch.scanWeight(fp, true);
                }

                for (int ilayer = 1; ilayer < nlayer; ++ilayer)
                {
                    NNLayer scratch(nnode, nnode, activ, false, false);
                    scratch.scanWeight(fp, true);
                }

                NNLayer scratch(nnode, 1, ACTIVATION_ASIS, false, false);
                scratch.scanWeight(fp, true);
            }
        }
    }

}
