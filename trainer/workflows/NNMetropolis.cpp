// Settings of the Metropolis sampler: the file kirun.metro with its GEOMETRY
// and SWAPPING cards, its template, the report and the broadcast.

#include "NNMetropolis.h"

#include "MyMPI.h"

#include <sys/stat.h>

#include <cerrno>
#include <strings.h>

namespace
{

// Turns the settings file into the sampler's state and a starting geometry. readMetropolis first
// makes the file from training data if it is missing, then reads key lines until a card word, then
// the cards, and finally checks settings that depend on both. The GEOMETRY card also matches its
// labels with the network's elements and writes the initial structure. shareMetropolis copies the
// parsed members to the other processes, and resolveSwappingElems later turns the labels of
// swapping pairs into indices. Bad input stops the run with a message instead of returning an
// error.
bool isComment(const char* word)
{
    return word[0] == '#' || word[0] == '!';
}

// Ignores case, so "geometry" opens the GEOMETRY card and "FIX" fixes an atom. Atom labels do not
// come through here: they are compared with strcmp, where Fe and FE differ.
bool isWord(const char* word, const char* name)
{
    return strcasecmp(word, name) == 0;
}

// One line of a settings file; false at its end. Lines are bounded.
bool readMetroLine(FILE* fp, char* line, const char* fileName)
{
    const int status = readTextLine(fp, line, LINE_LENGTH);
    if (status < 0)
    {
        stop_by_format("too long line in file: %s", fileName);
    }
    // Status 0 stands for the end of the file and for a failed read alike. Without the ferror test
    // a read error would pass for a shorter file.
    if (status == 0 && ferror(fp))
    {
        stop_by_format("cannot open file: %s", fileName);
    }
    return status > 0;
}

// The count line of a card or file ("#atom"): a whole positive number.
int readCountLine(FILE* fp, const char* what, const char* fileName)
{
    char line[LINE_LENGTH];
    char* tokens[1];
    int count = 0;
    if (!readMetroLine(fp, line, fileName))
    {
        stop_by_format("cannot read %s: %s", what, fileName);
    }
    // Comments and blank lines are not skipped here: the line right after the card word must hold
    // the number, and a "#" line in its place stops the run.
    if (text_split(line, tokens, 1) < 1 || !text_to_int(tokens[0], &count) || count < 1)
    {
        stop_by_format("incorrect %s: %s", what, fileName);
    }
    return count;
}

// After a card: the first word of the next line that has one and is no
// comment; false at the end of the file.
bool nextWordAfterCard(FILE* fp, char* line, char* word, const char* fileName)
{
    while (readMetroLine(fp, line, fileName))
    {
        char* tokens[1];
        if (text_split(line, tokens, 1) > 0 && !isComment(tokens[0]))
        {
            // The caller's word buffer must hold LINE_LENGTH characters, the same bound as the
            // line, so the copy cannot cut a word short.
            snprintf(word, LINE_LENGTH, "%s", tokens[0]);
            return true;
        }
    }
    return false;
}

// A token that C's number reading takes for a number although it is not a
// finite one ("nan", "inf", "1e999"): such a value fails the check of its
// key, as any value outside the key's range does.
bool isNonFiniteNumber(const char* token)
{
    char* end = nullptr;
    const double value = strtod(token, &end);
    // The cast matters when real is single precision: 1e39 is finite as a double but infinite as a
    // real. The test on *end demands that the whole token was consumed, so "nanx" is not taken for
    // a number here.
    return end != token && *end == '\0' && !std::isfinite((real) value);
}

// A token that begins like a number ("1000abc", "nan"), as opposed to a word.
bool beginsAsNumber(const char* token)
{
    char* end = nullptr;
    strtod(token, &end);
    return end != token;
}

bool readReals(char* const* tokens, real* values, int count)
{
    // Stops at the first bad token, with the values before it already stored. A caller must not
    // use the array after false; the callers here end the run.
    for (int i = 0; i < count; ++i)
    {
        if (!text_to_real(tokens[i], &values[i]))
        {
            return false;
        }
    }
    return true;
}

// Fills a label buffer; false for a label that does not fit.
bool toLabel(const char* text, NNMetropolis::Label* label)
{
    // memcpy below copies no terminator, so this zero fill is what ends the string. It also leaves
    // an empty label, not old text, when the name is too long.
    label->fill('\0');
    if (strlen(text) > ELEMENT_NAME_MAX)
    {
        return false;
    }
    memcpy(label->data(), text, strlen(text));
    return true;
}

// Gives the index of the first exact match, or -1. For subElemNames this index is the number
// stored per atom in atomSubElems, so the order of that list must not change once atoms refer to
// it.
int findLabel(const std::vector<NNMetropolis::Label>& labels, const char* name)
{
    for (size_t i = 0; i < labels.size(); ++i)
    {
        if (strcmp(labels[i].data(), name) == 0)
        {
            return (int) i;
        }
    }
    return -1;
}


// Makes one broadcast per label, so the vector must have the same length on all processes before
// the call; otherwise the processes would disagree on the number of broadcasts.
void shareLabels(std::vector<NNMetropolis::Label>& labels)
{
    for (NNMetropolis::Label& label : labels)
    {
        mympi_share(label.data(), ELEMENT_NAME_SIZE);
    }
}

}

// False means either that the file could not be opened, in which case write is not called, or that
// the commit failed after writing.
bool NNMetropolis::writeAtomically(const char* fileName, const std::function<void(FILE*)>& write)
{
    AtomicFile file(fileName);
    if (file.get() == nullptr)
    {
        return false;
    }
    write(file.get());
    return file.commit();
}

// For callers that cannot go on without the file: both failures of writeAtomically end the run
// here with the same message.
void NNMetropolis::writeFileAtomically(const char* fileName, const std::function<void(FILE*)>& write)
{
    if (!writeAtomically(fileName, write))
    {
        stop_by_format("cannot open file: %s", fileName);
    }
}

NNMetropolis::NNMetropolis(const Property* property)
{
    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    this->property = property;

    // Zero counts describe an empty geometry with no pairs. shareMetropolis relies on the counts
    // to decide which arrays to send.
    this->numAtoms     = 0;
    this->numSubElems  = 0;
    this->numVoidAtoms = 0;
    this->cellLength   = ZERO;
    this->numSwapElems = 0;

    // These defaults serve twice: they hold for a key that the settings file leaves out, and
    // templateMetropolis writes them into a new file.
    this->maxSteps       = 100000;
    this->numGeoms       = 1000;
    this->unknownGeoms   = 1;
    this->withShift      = 1;
    this->shiftInit      = 1;
    this->shiftCoord     = (real) 0.2;
    this->shiftCoordInit = (real) 0.1;
    this->temperature    = (real) 300.0;
    this->upperEnergy    = (real) 5.0;
    this->lowerEnergy    = (real) 5.0;

    this->runTimes = RunTimes{0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
}

NNMetropolis::~NNMetropolis()
{
    // NOP
}

// ---------------------------------------------------------------------------
// Reading

void NNMetropolis::readMetropolis(const char* fileNameMetro, const char* fileNameTrain, const char* fileNameGdist)
{
    FILE* fp = fopen(fileNameMetro, "r");
    if (fp == nullptr)
    {
        // Only a missing file is written from the template.
        if (errno != ENOENT)
        {
            stop_by_format("cannot open file: %s", fileNameMetro);
        }
        // The new file is then opened and parsed like one written by hand, so template values pass
        // through the same checks as a user's.
        this->templateMetropolis(fileNameMetro, fileNameTrain, false);
        fp = fopen(fileNameMetro, "r");
        if (fp == nullptr)
        {
            stop_by_format("cannot open file: %s", fileNameMetro);
        }
    }

    char line[LINE_LENGTH];
    char word[LINE_LENGTH];
    word[0] = '\0';

    // Keys, up to the first card word.
    bool inCards = false;
    // Keys are accepted only in this loop. After a card has been read, a line such as "maxSteps
    // 500" is taken for a card word and refused. A key given twice is simply stored twice, so the
    // later line wins.
    while (readMetroLine(fp, line, fileNameMetro))
    {
        char* tokens[2];
        const int numTokens = text_split(line, tokens, 2);
        snprintf(word, sizeof(word), "%s", numTokens > 0 ? tokens[0] : "");
        if (numTokens < 1 || isComment(word))
        {
            continue;
        }
        if (isWord(word, "GEOMETRY") || isWord(word, "SWAPPING"))
        {
            inCards = true;
            break;
        }
        this->readKeyMetropolis(tokens, numTokens, fileNameMetro);
    }

    // A file that ends before any card names the word of its last line.
    if (!inCards)
    {
        stop_by_format("unknown key card: %s", word);
    }

    // Cards: each at most once, in either order, nothing else after them.
    bool geometrySeen = false;
    bool swappingSeen = false;
    // The body comes first because word already holds the card name that ended the key loop. A
    // second card of the same kind fails its flag test and ends in the last branch, as an unknown
    // word does.
    do
    {
        if (!geometrySeen && isWord(word, "GEOMETRY"))
        {
            this->readGeometryMetropolis(fp, fileNameMetro, fileNameGdist);
            geometrySeen = true;
        }
        else if (!swappingSeen && isWord(word, "SWAPPING"))
        {
            this->readSwappingMetropolis(fp, fileNameMetro);
            swappingSeen = true;
        }
        else
        {
            stop_by_format("unknown key card: %s", word);
        }
    } while (nextWordAfterCard(fp, line, word, fileNameMetro));

    fclose(fp);

    // Reached when the file has a SWAPPING card alone.
    if (!geometrySeen)
    {
        stop_by_format("there is not GEOMETRY: %s", fileNameMetro);
    }

    // A run with neither kind of move would leave the structure unchanged. This can be judged only
    // after the cards, as numSwapElems stays 0 until a SWAPPING card is read.
    if (this->withShift == 0 && this->numSwapElems < 1)
    {
        stop_by_format("there are not atomic shift nor swapping: %s", fileNameMetro);
    }

    // A displacement beyond the whole cell moves nothing that a shorter one
    // would not, and far beyond it the positions are lost in the working
    // precision (every atom ends on the cell's origin).
    if (this->withShift != 0 && this->shiftCoord > this->cellLength)
    {
        // cellLength is the longest lattice vector, set by the GEOMETRY card, so the test has to
        // follow the cards. With vectors of 4, 4 and 12 Angstrom a shift of 12 passes and 12.5 is
        // refused.
        stop_by_format("shiftCoord is larger than the cell: %s", fileNameMetro);
    }
    if (this->withShift != 0 && this->shiftInit != 0 && this->shiftCoordInit > this->cellLength)
    {
        stop_by_format("shiftCoordInit is larger than the cell: %s", fileNameMetro);
    }

    this->showMetropolis();
}

void NNMetropolis::readKeyMetropolis(char** tokens, int numTokens, const char* fileNameMetro)
{
    // A row has exactly one non-null pointer, which selects whole-number or real parsing, and a
    // new key must keep to that. The three integer rows marked false are switches: zero means no
    // and any other value means yes, so they have no range check.
    const struct
    {
        const char* name;
        int* intValue;
        real* realValue;
        bool positive;
    } keys[] = {
        {"maxSteps",       &this->maxSteps,     nullptr,               true},
        {"numGeoms",       &this->numGeoms,     nullptr,               true},
        {"unknownGeoms",   &this->unknownGeoms, nullptr,               false},
        {"withShift",      &this->withShift,    nullptr,               false},
        {"shiftInit",      &this->shiftInit,    nullptr,               false},
        {"shiftCoord",     nullptr,             &this->shiftCoord,     true},
        {"shiftCoordInit", nullptr,             &this->shiftCoordInit, true},
        {"temperature",    nullptr,             &this->temperature,    true},
        {"upperEnergy",    nullptr,             &this->upperEnergy,    true},
        {"lowerEnergy",    nullptr,             &this->lowerEnergy,    true},
    };

    const char* value = numTokens > 1 ? tokens[1] : nullptr;

    for (const auto& key : keys)
    {
        if (!isWord(tokens[0], key.name))
        {
            continue;
        }

        // Stays false for a real that is not finite, which leads to the "not positive" message
        // below.
        bool positive = false;
        if (key.intValue != nullptr)
        {
            if (value == nullptr || !text_to_int(value, key.intValue))
            {
                stop_by_format("incorrect '%s'", key.name);
            }
            positive = *key.intValue >= 1;
        }
        else if (value != nullptr && text_to_real(value, key.realValue))
        {
            positive = *key.realValue > ZERO;
        }
        else if (value == nullptr || !isNonFiniteNumber(value))
        {
            // Keeps the two refusals apart: "temperature abc" or a missing value is incorrect,
            // while "temperature nan" passes this branch and fails the range check.
            stop_by_format("incorrect '%s'", key.name);
        }

        if (key.positive && !positive)
        {
            stop_by_format("%s is not positive: %s", key.name, fileNameMetro);
        }
        return;
    }

    // A matched key returns or stops inside the loop, so only an unmatched word gets here.
    stop_by_format("unknown key word: %s", tokens[0]);
}

void NNMetropolis::readGeometryMetropolis(FILE* fp, const char* fileNameMetro, const char* fileNameGdist)
{
    char line[LINE_LENGTH];
    char* tokens[5];

    // Counts the lines that follow, vacancies included, so it can be larger than numAtoms.
    const int numEntries = readCountLine(fp, "#atom", fileNameMetro);

    real lattice[9];
    for (int ivec = 0; ivec < 3; ++ivec)
    {
        if (!readMetroLine(fp, line, fileNameMetro))
        {
            stop_by_format("cannot read lattice: %s", fileNameMetro);
        }
        if (text_split(line, tokens, 3) < 3 || !readReals(tokens, &lattice[3 * ivec], 3))
        {
            stop_by_format("incorrect lattice: %s", fileNameMetro);
        }
    }

    this->cellLength = ZERO;
    for (int ivec = 0; ivec < 3; ++ivec)
    {
        const double x = lattice[3 * ivec], y = lattice[3 * ivec + 1], z = lattice[3 * ivec + 2];
        // The largest of the three lengths is kept as the bound for shiftCoord and shiftCoordInit
        // in readMetropolis.
        this->cellLength = std::max(this->cellLength, (real) std::sqrt(x * x + y * y + z * z));
    }

    // The arrays grow with the lines read, never by the count alone.
    this->atomFixeds.clear();
    this->atomSubElems.clear();
    this->subElemNames.clear();
    this->voidAtoms.clear();
    std::vector<real> coords;

    for (int ientry = 0; ientry < numEntries; ++ientry)
    {
        if (!readMetroLine(fp, line, fileNameMetro))
        {
            stop_by_format("cannot read atoms: %s", fileNameMetro);
        }

        // Up to five words: label, three coordinates and an optional "fix". Another fifth word
        // leaves the atom free to move. The index in the message below counts from 0.
        const int numTokens = text_split(line, tokens, 5);
        real position[3];
        Label label;
        if (numTokens < 4 || !toLabel(tokens[0], &label) || !readReals(&tokens[1], position, 3))
        {
            stop_by_format("incorrect atoms@ %d: %s", ientry, fileNameMetro);
        }

        const bool fixed = numTokens > 4 && isWord(tokens[4], "fix");

        if (strcmp(label.data(), VACANCY_LABEL) == 0)
        {
            if (fixed)
            {
                stop_by_format("cannot fix vacancy atom: %s", fileNameMetro);
            }
            // Vacancies keep just their position. Skipping the rest keeps atomFixeds, atomSubElems
            // and coords in step, so one index means the same atom in all three.
            this->voidAtoms.insert(this->voidAtoms.end(), position, position + 3);
            continue;
        }

        // Labels are numbered in order of first appearance: atoms Fe1, Fe2, Fe1, O get 0, 1, 0, 2
        // and leave three names in subElemNames.
        int isubElem = findLabel(this->subElemNames, label.data());
        if (isubElem < 0)
        {
            isubElem = (int) this->subElemNames.size();
            this->subElemNames.push_back(label);
        }

        this->atomFixeds.push_back(fixed ? 1 : 0);
        this->atomSubElems.push_back(isubElem);
        coords.insert(coords.end(), position, position + 3);
    }

    // Ten entries with two vacancies give 8 atoms and 2 vacant sites. voidAtoms is flat with three
    // values per site, hence the division.
    this->numAtoms     = (int) this->atomFixeds.size();
    this->numSubElems  = (int) this->subElemNames.size();
    this->numVoidAtoms = (int) (this->voidAtoms.size() / 3);

    if (this->numAtoms < 1)
    {
        stop_by_format("there are no real atoms: %s", fileNameMetro);
    }

    // Each label stands for the network element of its own name, or else of
    // its element part (Fe1 and Fe2 both for Fe).
    const std::vector<Label> networkNames = this->readElementNamesOfGdist(fileNameGdist);
    std::vector<Label> elemNames;
    for (const Label& label : this->subElemNames)
    {
        // The full label is tried before the shortened one, so a network that has its own Fe1 is
        // matched with that and not with Fe. The shortening works on a copy, since swapping pairs
        // still refer to the original labels.
        int ielem = findLabel(networkNames, label.data());
        Label cut = label;
        if (ielem < 0)
        {
            GeometrySet::toRealElementName(cut.data());
            ielem = findLabel(networkNames, cut.data());
        }
        if (ielem < 0)
        {
            stop_by_format("the neural network does not have the element: %s", cut.data());
        }
        // One entry per label in the order of subElemNames, so that an atom's sub-element number
        // indexes this list too.
        elemNames.push_back(networkNames[ielem]);
    }

    // Comes last so that the file is written only when every label has found a network element.
    this->writeInitialGeometry(lattice, coords, elemNames);
}

void NNMetropolis::readSwappingMetropolis(FILE* fp, const char* fileNameMetro)
{
    char line[LINE_LENGTH];
    char* tokens[3];

    const int numPairs = readCountLine(fp, "#swapping", fileNameMetro);

    // Both lists get one entry per pair below and must stay equally long, as they are read with
    // the same index.
    this->swapElemNames.clear();
    this->swapElemTemps.clear();

    for (int ipair = 0; ipair < numPairs; ++ipair)
    {
        if (!readMetroLine(fp, line, fileNameMetro))
        {
            stop_by_format("cannot read swapping pair: %s", fileNameMetro);
        }

        const int numTokens = text_split(line, tokens, 3);
        std::array<Label, 2> names;
        if (numTokens < 2 || !toLabel(tokens[0], &names[0]) || !toLabel(tokens[1], &names[1]))
        {
            stop_by_format("incorrect swapping pair: %s", fileNameMetro);
        }

        // Compares labels, not elements: Fe1 with Fe2 is accepted even if both stand for Fe.
        // resolveSwappingElems relies on the two sides being different.
        if (strcmp(names[0].data(), names[1].data()) == 0)
        {
            stop_by_format("same-element swapping: %s", fileNameMetro);
        }

        // A third word is the temperature when it is a number; one that only
        // looks like a number ("nan", "800K") is refused, not ignored.
        real temp = (real) -1.0;
        if (numTokens > 2 && !text_to_real(tokens[2], &temp))
        {
            if (beginsAsNumber(tokens[2]))
            {
                stop_by_format("incorrect swapping pair: %s", fileNameMetro);
            }
            // A word that is no number, such as a trailing comment, leaves the pair without a
            // temperature of its own. The value is set again in case the failed parse changed it;
            // showMetropolis prints no temperature for values of zero or below.
            temp = (real) -1.0;
        }

        this->swapElemNames.push_back(names);
        this->swapElemTemps.push_back(temp);
    }

    this->numSwapElems = (int) this->swapElemNames.size();
}

std::vector<NNMetropolis::Label> NNMetropolis::readElementNamesOfGdist(const char* fileNameGdist) const
{
    FILE* fp = fopen(fileNameGdist, "r");
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %s", fileNameGdist);
    }

    // Only the count and the names are read, not the histograms after them.
    char line[LINE_LENGTH];
    char* tokens[1];
    // The count must be followed directly by one line per name, with no comment or blank line
    // between them.
    const int numElems = readCountLine(fp, "#elements", fileNameGdist);

    std::vector<Label> names;
    for (int ielem = 0; ielem < numElems; ++ielem)
    {
        if (!readMetroLine(fp, line, fileNameGdist))
        {
            stop_by_format("cannot read name of element: %s", fileNameGdist);
        }
        Label name;
        if (text_split(line, tokens, 1) < 1 || !toLabel(tokens[0], &name))
        {
            stop_by_format("incorrect name of element: %s", fileNameGdist);
        }
        names.push_back(name);
    }

    fclose(fp);
    return names;
}

void NNMetropolis::writeInitialGeometry(const real* lattice, const std::vector<real>& coords,
                                        const std::vector<Label>& elemNames) const
{
    // Lengths in bohr, as the data reader expects them.
    auto bohr = [](real length) { return (double) (length / LENGTH_FACTOR); };

    writeFileAtomically(FILE_NAME_METRO_GEOM, [&](FILE* fp) {
        // Only the structure comes from the settings: the other fields of this header, and the
        // nine after the coordinates of an atom, are fixed zeros.
        fprintf(fp, "%d %d %.8e\n", this->numAtoms, 0, 0.0);
        for (int ivec = 0; ivec < 3; ++ivec)
        {
            const real* vec = &lattice[3 * ivec];
            fprintf(fp, "%.8e %.8e %.8e\n", bohr(vec[0]), bohr(vec[1]), bohr(vec[2]));
        }
        for (int iatom = 0; iatom < this->numAtoms; ++iatom)
        {
            const real* pos = &coords[3 * iatom];
            // Two lookups lead from atom to name: atomSubElems gives the label number and
            // elemNames the network's element. An atom labelled Fe1 is thus written as Fe when the
            // network knows only Fe.
            fprintf(fp, "%s %.8e %.8e %.8e %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f\n",
                    elemNames[this->atomSubElems[iatom]].data(), bohr(pos[0]), bohr(pos[1]), bohr(pos[2]),
                    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
        }
    });
}

// ---------------------------------------------------------------------------
// The template

void NNMetropolis::templateMetropolis(const char* fileNameMetro, const char* fileNameTrain, bool replace)
{
    struct stat status;
    // Without replace an existing file is kept untouched, so a user's edits survive; with replace
    // it is overwritten.
    if (!replace && stat(fileNameMetro, &status) == 0)
    {
        return;
    }

    // The training file is read before anything is written: a file that
    // cannot be used leaves an existing settings file as it was.
    GeometrySet trainingSet;
    trainingSet.readFirstGeometry(fileNameTrain, false);

    writeFileAtomically(fileNameMetro, [&](FILE* fp) {
        // Names are spelled as in the table of readKeyMetropolis, which must accept them when the
        // file is read back. The decimals are enough for the defaults: 0.2 is written as 0.200 and
        // returns unchanged.
        fprintf(fp, "maxSteps        %d\n", this->maxSteps);
        fprintf(fp, "numGeoms        %d\n", this->numGeoms);
        fprintf(fp, "unknownGeoms    %d\n", this->unknownGeoms);
        fprintf(fp, "temperature     %.1f\n", (double) this->temperature);
        fprintf(fp, "upperEnergy     %.3f\n", (double) this->upperEnergy);
        fprintf(fp, "lowerEnergy     %.3f\n", (double) this->lowerEnergy);
        fprintf(fp, "withShift       %d\n", this->withShift);
        fprintf(fp, "shiftCoord      %.3f\n", (double) this->shiftCoord);
        fprintf(fp, "shiftInit       %d\n", this->shiftInit);
        fprintf(fp, "shiftCoordInit  %.3f\n", (double) this->shiftCoordInit);
        fflush(fp);
        this->writeGeometryMetropolis(fp, &trainingSet);
    });
}

void NNMetropolis::writeGeometryMetropolis(FILE* fp, const GeometrySet* trainingSet) const
{
    const char* name1 = trainingSet->getElementName(0);
    // The second name is asked for only when there is a second element; otherwise the first is
    // repeated.
    const char* name2 = trainingSet->getNumElements() > 1 ? trainingSet->getElementName(1) : name1;

    // The sample card is commented out, so a new file has no swapping until the user removes the
    // marks. It must stand before GEOMETRY, where the key loop skips comments; inside a card's
    // counted lines they would be errors.
    fprintf(fp, "\n");
    fprintf(fp, "#SWAPPING\n");
    fprintf(fp, "#  2\n");
    fprintf(fp, "#  %s  %s  1000.0\n", name1, name2);
    fprintf(fp, "#  %s  %s  #X is vacancy atom\n", name1, VACANCY_LABEL);
    fprintf(fp, "\n");

    const Geometry* geometry = trainingSet->getGeometry(0);
    const real* lattice = geometry->getLattice();
    const int natom = geometry->getNumAtoms();

    fprintf(fp, "GEOMETRY\n");
    // Count, three lattice vectors, then one line per atom: the order readGeometryMetropolis
    // expects. Lengths are written as stored, without the bohr conversion of writeInitialGeometry,
    // and no line carries "fix", so all atoms start free.
    fprintf(fp, "  %d\n", natom);
    for (int ivec = 0; ivec < 3; ++ivec)
    {
        const real* vec = &lattice[3 * ivec];
        fprintf(fp, "%12.8f %12.8f %12.8f\n", (double) vec[0], (double) vec[1], (double) vec[2]);
    }
    for (int iatom = 0; iatom < natom; ++iatom)
    {
        fprintf(fp, "  %-6s %10.6f %10.6f %10.6f\n", trainingSet->getElementName(geometry->getElement(iatom)),
                (double) geometry->getX(iatom), (double) geometry->getY(iatom), (double) geometry->getZ(iatom));
    }
}

// ---------------------------------------------------------------------------
// Broadcast and report

void NNMetropolis::shareMetropolis()
{
    // The broadcasts below are collective: every process has to call this method, and in the same
    // order, after the root has read the settings.
    if (mympi_get_num_procs() < 2)
    {
        return;
    }

    const bool root = mympi_is_root();

    mympi_share(&this->maxSteps, 1);
    mympi_share(&this->numGeoms, 1);
    mympi_share(&this->unknownGeoms, 1);
    mympi_share(&this->withShift, 1);
    mympi_share(&this->shiftInit, 1);
    mympi_share(&this->shiftCoord, 1);
    mympi_share(&this->shiftCoordInit, 1);
    mympi_share(&this->temperature, 1);
    mympi_share(&this->upperEnergy, 1);
    mympi_share(&this->lowerEnergy, 1);

    // The count travels before its arrays, because the other processes need it to size their
    // vectors. The same pattern repeats for vacancies, labels and pairs, and a zero count skips
    // the arrays on all processes alike.
    mympi_share(&this->numAtoms, 1);
    if (this->numAtoms > 0)
    {
        if (!root)
        {
            // The broadcast writes straight into the vector's memory, so the space must exist
            // first. The root is left out because resizing would wipe the data it is about to
            // send.
            this->atomFixeds.assign(this->numAtoms, 0);
            this->atomSubElems.assign(this->numAtoms, 0);
        }
        mympi_share(this->atomFixeds.data(), this->numAtoms);
        mympi_share(this->atomSubElems.data(), this->numAtoms);
    }

    mympi_share(&this->numVoidAtoms, 1);
    if (this->numVoidAtoms > 0)
    {
        if (!root)
        {
            this->voidAtoms.assign(3 * (size_t) this->numVoidAtoms, ZERO);
        }
        // Three coordinates per site, so the length is three times the count.
        mympi_share(this->voidAtoms.data(), 3 * this->numVoidAtoms);
    }

    Label empty;
    empty.fill('\0');

    mympi_share(&this->numSubElems, 1);
    if (this->numSubElems > 0)
    {
        if (!root)
        {
            this->subElemNames.assign(this->numSubElems, empty);
        }
        shareLabels(this->subElemNames);
    }

    mympi_share(&this->numSwapElems, 1);
    if (this->numSwapElems > 0)
    {
        if (!root)
        {
            // Blank pairs only provide the space; the labels are filled in by the loop below and
            // the temperatures by the share after it.
            this->swapElemNames.assign(this->numSwapElems, {empty, empty});
            this->swapElemTemps.assign(this->numSwapElems, ZERO);
        }
        for (std::array<Label, 2>& names : this->swapElemNames)
        {
            mympi_share(names[0].data(), ELEMENT_NAME_SIZE);
            mympi_share(names[1].data(), ELEMENT_NAME_SIZE);
        }
        mympi_share(this->swapElemTemps.data(), this->numSwapElems);
    }
}

void NNMetropolis::showMetropolis() const
{
    // Limits the output to one copy when several processes run.
    if (!mympi_is_root())
    {
        return;
    }

    auto yesNo = [](int value) { return value != 0 ? "Yes" : "No"; };

    printf("  %s\n", "Metropolis Method:");
    printf("  %s%d\n", "  Maximum Steps of M.C.   = ", this->maxSteps);
    printf("  %s%d\n", "  Number of Geometries    = ", this->numGeoms);
    printf("  %s%s\n", "  Type of Geometries      = ", this->unknownGeoms != 0 ? "Only-Unknown" : "All");
    printf("  %s%.2f%s\n", "  Temperature of Atoms    = ", (double) this->temperature, " K");
    printf("  %s%.4f%s\n", "  Upper Bound of Energy   = ", (double) this->upperEnergy, " eV/Atom");
    printf("  %s%.4f%s\n", "  Lower Bound of Energy   = ", (double) this->lowerEnergy, " eV/Atom");
    printf("  %s%s\n", "  Using Atomic Shift      = ", yesNo(this->withShift));

    // Shift lengths are shown only when they have an effect: none without shifting, and the
    // initial one only if shiftInit is on too.
    if (this->withShift != 0)
    {
        printf("  %s%.4f%s\n", "  Length of Atomic Shift  = ", (double) this->shiftCoord, " Angstrom");
        printf("  %s%s\n", "  Initial Shift for Atoms = ", yesNo(this->shiftInit));
        if (this->shiftInit != 0)
        {
            printf("  %s%.4f%s\n", "  Length of Initial Shift = ", (double) this->shiftCoordInit, " Angstrom");
        }
    }

    printf("  %s%d\n", "  Number of Vacancy Atoms = ", this->numVoidAtoms);
    printf("  %s%d\n", "  #Swapping Element-Pairs = ", this->numSwapElems);

    if (this->numSwapElems > 0)
    {
        printf("  %s\n", "  List of Element-Pairs:");
        for (int ipair = 0; ipair < this->numSwapElems; ++ipair)
        {
            const char* name1 = this->swapElemNames[ipair][0].data();
            const char* name2 = this->swapElemNames[ipair][1].data();
            const real temp = this->swapElemTemps[ipair];
            // Zero or below means that the pair has no temperature of its own, such as the -1 set
            // by readSwappingMetropolis.
            if (temp <= ZERO)
            {
                printf("        %-6s<-->    %s\n", name1, name2);
            }
            else
            {
                printf("        %-6s<-->    %-6s(T = %8.2f K)\n", name1, name2, (double) temp);
            }
        }
    }

    printf("\n");
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// Swapping pairs against the labels of the geometry

std::vector<std::array<int, 2>> NNMetropolis::resolveSwappingElems(const int* natomList) const
{
    // Both markers are negative because real sub-element indices start at 0, and they differ so
    // that a vacancy is not mistaken for a label that was not found.
    const int unresolved = -2;
    const int vacancy = -1;

    std::vector<std::array<int, 2>> swapElems(this->numSwapElems, {unresolved, unresolved});

    for (int isubElem = 0; isubElem < this->numSubElems; ++isubElem)
    {
        const char* label = this->subElemNames[isubElem].data();
        for (int ipair = 0; ipair < this->numSwapElems; ++ipair)
        {
            // With labels Fe1, Fe2, O numbered 0, 1, 2, the pair O and Fe1 becomes {2, 0}. One
            // label can match at most one side, since a pair of equal labels was refused on
            // reading, so the else loses nothing.
            if (strcmp(this->swapElemNames[ipair][0].data(), label) == 0)
            {
                swapElems[ipair][0] = isubElem;
            }
            else if (strcmp(this->swapElemNames[ipair][1].data(), label) == 0)
            {
                swapElems[ipair][1] = isubElem;
            }
        }
    }

    // Vacancies are not in subElemNames and need this separate pass. If the geometry has none, a
    // pair that names the vacancy stays unresolved and stops the run below.
    if (this->numVoidAtoms > 0)
    {
        for (int ipair = 0; ipair < this->numSwapElems; ++ipair)
        {
            if (strcmp(this->swapElemNames[ipair][0].data(), VACANCY_LABEL) == 0)
            {
                swapElems[ipair][0] = vacancy;
            }
            else if (strcmp(this->swapElemNames[ipair][1].data(), VACANCY_LABEL) == 0)
            {
                swapElems[ipair][1] = vacancy;
            }
        }
    }

    for (int ipair = 0; ipair < this->numSwapElems; ++ipair)
    {
        for (int iside = 0; iside < 2; ++iside)
        {
            // Both sides are checked before either is used as an index in the next loop, which can
            // then meet only a valid index or the vacancy marker.
            if (swapElems[ipair][iside] == unresolved)
            {
                stop_by_format("a swapping element is not contained in the geometry: %s",
                               this->swapElemNames[ipair][iside].data());
            }
        }
        for (int iside = 0; iside < 2; ++iside)
        {
            const int isubElem = swapElems[ipair][iside];
            // natomList must have an entry for each sub-element. The test for a non-negative index
            // comes first because the vacancy's -1 would read before the start of the array. A
            // zero entry means the pair could not be swapped, so the run ends.
            if (isubElem >= 0 && natomList[isubElem] == 0)
            {
                stop_by_format("all swapping atoms are fixed: %s", this->swapElemNames[ipair][iside].data());
            }
        }
    }

    return swapElems;
}
