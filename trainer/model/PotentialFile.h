#ifndef POTENTIALFILE_H_
#define POTENTIALFILE_H_

#include "Common.h"
#include "NNIO.h"
#include "NNLayer.h"
#include "Property.h"

#include <string>
#include <vector>

// The potential file written by the export (ffield.kirun), read whole into
// memory, from a file or from a text held by the caller: the settings header
// of the stored networks, the classical pair lines or the ReaxFF parameters
// (kept as text for the reference potentials), then the energy networks and,
// with charges, the charge networks.
//
// The header and the reference blocks are read and checked at construction;
// the weights are read by NNArch::restore through restoreNN. Every malformed
// or truncated file stops with the message of the reader concerned.
class PotentialFile
{
public:
    explicit PotentialFile(const char* fileName);
    // text: the file's content; name: what messages call it
    PotentialFile(const char* name, const std::string& text);

    PotentialFile(const PotentialFile&) = delete;
    PotentialFile& operator=(const PotentialFile&) = delete;

    const char* getName() const { return this->name.c_str(); }

    // The settings of the header into the record, as the peek of the
    // stored-network file takes them (silently).
    void peekProperty(Property* property) const;

    int getNumElements() const { return (int) this->header.elemNames.size(); }
    const char* getElementName(int ielem) const;
    int getElementAtomNum(int ielem) const;

    bool hasCharge() const { return this->withCharge; }
    bool hasClassical() const { return this->withClassical; }
    bool hasReaxFF() const { return this->withReaxFF; }

    // The classical pair lines (one per unordered element pair, as the export
    // copied them) and the ReaxFF parameter text (lines between the markers).
    const std::vector<std::string>& getClassicalPairs() const { return this->classicalPairs; }
    const std::string& getReaxFFText() const { return this->reaxFFText; }

    // The normalisation and the networks of the elements of nnio's data set,
    // every one of which must be in the file (NNIO::restoreNN).
    void restoreNN(NNIO* nnio, real* symmAve, real* symmDev,
                   NNLayer**** interLayersEnergy, NNLayer*** lastLayersEnergy,
                   NNLayer**** interLayersCharge, NNLayer*** lastLayersCharge) const;

private:
    std::string name;
    std::string text;

    NNStoredHeader header;
    bool withCharge;
    bool withClassical;
    bool withReaxFF;
    std::vector<std::string> classicalPairs;
    std::string reaxFFText;

    void parse();

    // A stream over the text; the caller closes it.
    FILE* openText() const;

    // Blocks 2 and 3, from the stream right after the header.
    void readReference(FILE* fp, std::vector<std::string>* pairs, std::string* reaxff) const;
};

#endif
