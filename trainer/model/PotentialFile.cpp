/*
 * Keeps the whole text of a potential file in memory and reads it through stdio streams opened
 * over that memory. Both constructors end in parse, which opens the text twice: once for the
 * settings, then for the header and the reference blocks that follow it. restoreNN opens another
 * stream for the weights and passes readReference as a callback to get past those blocks. Each
 * stream belongs to one call, and the public methods leave the object unchanged.
 */
#include "PotentialFile.h"

// Lines of the reference blocks: the longest line the readers of the
// reference potentials' files take.
#define POTENTIAL_LINE_LENGTH 1024

#define REAXFF_BEGIN ">>> ReaxFF"
#define REAXFF_END   "<<< ReaxFF"

PotentialFile::PotentialFile(const char* fileName)
{
    if (fileName == nullptr)
    {
        stop_by_error("file name is null.");
    }

    this->name = fileName;

    FILE* fp = fopen(fileName, "r");
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %s", fileName);
    }

    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), fp)) > 0)
    {
        this->text.append(buffer, n);
    }

    // fread returns 0 both at the end of the file and on an error, so ferror has to tell them
    // apart, and before fclose ends the stream.
    const bool failed = ferror(fp) != 0;
    fclose(fp);
    if (failed)
    {
        stop_by_format("cannot open file: %s", fileName);
    }

    this->parse();
}

PotentialFile::PotentialFile(const char* name, const std::string& text)
{
    if (name == nullptr)
    {
        stop_by_error("file name is null.");
    }

    this->name = name;
    // A copy, so the caller's string need not outlive the object; the streams of openText read
    // from this member.
    this->text = text;
    this->parse();
}

FILE* PotentialFile::openText() const
{
    // The stream reads the string's own buffer, so the text must not change while it is open. Mode
    // "r" never writes, which is what makes the const_cast acceptable.
    FILE* fp = fmemopen(const_cast<char*>(this->text.data()), this->text.size(), "r");
    if (fp == nullptr)
    {
        stop_by_format("cannot open file: %s", this->getName());
    }
    return fp;
}

void PotentialFile::peekProperty(Property* property) const
{
    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    FILE* fp = this->openText();
    const bool ok = property->peekProperty(fp);
    fclose(fp);

    // The result is held in ok so that the stream is closed before the failure is reported.
    if (!ok)
    {
        property->errorOnPeeking(this->getName());
    }
}

void PotentialFile::parse()
{
    Property property;
    this->peekProperty(&property);

    // The flags are set before the second pass, because the header reader takes withCharge and
    // readReference uses the other two to decide which blocks to expect.
    this->withCharge = property.getWithCharge() != 0;
    this->withClassical = property.getWithClassical() != 0;
    this->withReaxFF = property.getWithReaxFF() != 0;

    FILE* fp = this->openText();
    NNIO::readHeader(fp, this->getName(), &property, true, this->withCharge, -1, &this->header);

    // the potential file's header carries the atomic numbers, which the
    // descriptors with element weights use
    for (int atomNum : this->header.atomNums)
    {
        if (atomNum < 1)
        {
            fclose(fp);
            stop_by_format("cannot read an element: %s", this->getName());
        }
    }

    // Has to use the same stream, which the header reader has left at the start of the reference
    // blocks.
    this->readReference(fp, &this->classicalPairs, &this->reaxFFText);
    fclose(fp);
}

// A pair line: two labels and the four coefficients. Labels are not
// numbers, so that no line of weights is taken for a pair.
static bool potential_is_pair_line(char* line)
{
    char* tokens[6];
    if (text_split(line, tokens, 6) < 6)
    {
        return false;
    }

    for (int k = 0; k < 6; ++k)
    {
        double value = 0.0;
        // Success of the conversion must equal k >= 2: false for the two labels, true for the four
        // coefficients. "Si O 1 2 3 4" passes, while "1 O 1 2 3 4" fails at its first token.
        if (text_to_double(tokens[k], &value) != (k >= 2))
        {
            return false;
        }
    }
    return true;
}

// Whether the line is the marker, blanks after it aside.
static bool potential_is_marker(const char* line, const char* marker)
{
    const size_t n = strlen(marker);
    if (strncmp(line, marker, n) != 0)
    {
        return false;
    }
    // Only blanks may follow the marker: "<<< ReaxFF" with trailing spaces matches, "<<< ReaxFF2"
    // does not.
    for (const char* p = line + n; *p != '\0'; ++p)
    {
        if (*p != ' ' && *p != '\t')
        {
            return false;
        }
    }
    return true;
}

// Fills the caller's containers rather than the members, so that parse can keep the result and
// restoreNN can discard it. Each failure closes the stream before stopping.
void PotentialFile::readReference(FILE* fp, std::vector<std::string>* pairs, std::string* reaxff) const
{
    char line[POTENTIAL_LINE_LENGTH];
    char copy[POTENTIAL_LINE_LENGTH];

    pairs->clear();
    reaxff->clear();

    if (this->withClassical)
    {
        char* tokens[1];
        // A count of 0 is accepted and reads no lines; a missing, unreadable or negative count
        // stops.
        int npair = -1;
        if (readTextLine(fp, line, sizeof(line)) != 1 || text_split(line, tokens, 1) < 1 ||
            !text_to_int(tokens[0], &npair) || npair < 0)
        {
            fclose(fp);
            stop_by_format("cannot read pairs of the classical potential: %s", this->getName());
        }

        // the lines are taken as they come: the count sizes nothing
        for (int ipair = 0; ipair < npair; ++ipair)
        {
            const int status = readTextLine(fp, line, sizeof(line));
            // The check splits its argument into tokens, so it works on the copy and the whole
            // line is what gets stored.
            memcpy(copy, line, sizeof(line));
            if (status != 1 || !potential_is_pair_line(copy))
            {
                fclose(fp);
                stop_by_format("cannot read a pair of elements: %s", this->getName());
            }
            pairs->push_back(line);
        }
    }

    if (this->withReaxFF)
    {
        // ok stays true only if the begin marker is the next line and each read succeeds up to the
        // end marker. Leaving by the break keeps it true, whereas running out of lines clears it
        // and leads to the stop below.
        bool ok = readTextLine(fp, line, sizeof(line)) == 1 && potential_is_marker(line, REAXFF_BEGIN);

        while (ok)
        {
            const int status = readTextLine(fp, line, sizeof(line));
            ok = status == 1;
            if (ok && potential_is_marker(line, REAXFF_END))
            {
                break;
            }
            if (ok)
            {
                // A newline is put after each line, the last included; two markers with nothing
                // between them give an empty text.
                reaxff->append(line);
                reaxff->append("\n");
            }
        }

        if (!ok)
        {
            fclose(fp);
            stop_by_format("cannot read parameters of ReaxFF: %s", this->getName());
        }
    }
}

const char* PotentialFile::getElementName(int ielem) const
{
    if (ielem < 0 || ielem >= this->getNumElements())
    {
        stop_by_error("index of element is out of range.");
    }
    // The pointer refers to the header's string and is valid as long as this object lives.
    return this->header.elemNames[ielem].c_str();
}

int PotentialFile::getElementAtomNum(int ielem) const
{
    if (ielem < 0 || ielem >= this->getNumElements())
    {
        stop_by_error("index of element is out of range.");
    }
    return this->header.atomNums[ielem];
}

void PotentialFile::restoreNN(NNIO* nnio, real* symmAve, real* symmDev,
                              NNLayer**** interLayersEnergy, NNLayer*** lastLayersEnergy,
                              NNLayer**** interLayersCharge, NNLayer*** lastLayersCharge) const
{
    if (nnio == nullptr)
    {
        stop_by_error("nnio is null.");
    }

    // The blocks were stored at construction; this second reading goes into locals and serves only
    // to move the stream on to what follows them.
    std::vector<std::string> pairs;
    std::string reaxff;

    FILE* fp = this->openText();
    // The lambda captures the locals by reference, so it may be called only while this call is
    // running.
    nnio->restoreNN(fp, this->getName(), [&](FILE* stream) { this->readReference(stream, &pairs, &reaxff); },
                    symmAve, symmDev, interLayersEnergy, lastLayersEnergy, interLayersCharge, lastLayersCharge,
                    true);
    fclose(fp);
}
