/*
 * Turns the XML output of a finished pw.x run into one record of training data. readPwXml pulls
 * events from XmlReader, keeps the path of the open elements, and sends the character data of the
 * few elements it wants either to a NumberSink or to the convergence text. Its checks on counts
 * and convergence come after the whole document is read, and only then are the values converted
 * and stored in the PwResult. writeKirunRecord takes such a result, already in Rydberg and bohr,
 * and writes it through an AtomicFile. Both report failure by returning false with a message in
 * *error.
 */
#include "PwRecord.h"

#include "Common.h"
#include "DataRecord.h"
#include "XmlReader.h"

#include <cctype>
#include <memory>

namespace
{

// pw.x writes its XML file in Hartree atomic units; the data files are in
// Rydberg (1 Ha = 2 Ry exactly) and bohr.
const double RY_PER_HA = 2.0;

// Longest number token taken from character data.
const size_t MAX_TOKEN = 64;

// Collects the numbers of one element's character data, which arrives in
// chunks that may split a number.
class NumberSink
{
public:
    // The vector stays the caller's and is not cleared here; values already in it count towards
    // the limit. A token left from an earlier element is dropped.
    void begin(std::vector<double>* out, size_t limit)
    {
        values = out;
        max = limit;
        token.clear();
    }

    // A number ends only at white space, so an unfinished token waits for the next chunk: "1.2"
    // followed by "5 3" stores 1.25 and keeps "3" pending until more text or flush().
    bool feed(const std::string& chunk, std::string* why)
    {
        for (char c : chunk)
        {
            if (std::isspace((unsigned char) c))
            {
                if (!flush(why))
                {
                    return false;
                }
            }
            else if (token.size() >= MAX_TOKEN)
            {
                *why = "an over-long number";
                return false;
            }
            else
            {
                token += c;
            }
        }
        return true;
    }

    // Converts the pending token. An empty token is no error, which lets runs of blanks and a last
    // call after trailing white space pass.
    bool flush(std::string* why)
    {
        if (token.empty())
        {
            return true;
        }
        double value = 0.0;
        if (!text_to_double(token.c_str(), &value))
        {
            *why = "not a finite number: " + token;
            return false;
        }
        // Checked before storing, so a file with too many numbers cannot grow the vector past the
        // limit.
        if (values->size() >= max)
        {
            *why = "more numbers than expected";
            return false;
        }
        values->push_back(value);
        token.clear();
        return true;
    }

private:
    std::vector<double>* values = nullptr;
    size_t max = 0;
    std::string token;
};

// Drops a namespace prefix: "qes:espresso" becomes "espresso", and a name without a colon is
// returned as it is.
std::string localName(const std::string& name)
{
    const size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Accepts 1 to 8 printable characters without blanks, so a label remains one word.
bool validLabel(const std::string& label)
{
    if (label.empty() || label.size() > 8)
    {
        return false;
    }
    for (char c : label)
    {
        if (!std::isgraph((unsigned char) c))
        {
            return false;
        }
    }
    return true;
}

// Removes white space everywhere, not only at the ends, which lets the results of several chunks
// simply be joined.
std::string trimmedLower(const std::string& text)
{
    std::string word;
    for (char c : text)
    {
        if (!std::isspace((unsigned char) c))
        {
            word += (char) std::tolower((unsigned char) c);
        }
    }
    return word;
}

// unique_ptr calls its deleter only for a non-null pointer, so fclose never receives the null of a
// failed fopen.
struct FileCloser
{
    void operator()(FILE* fp) const { fclose(fp); }
};

}

// Everything is gathered in local variables and *result is assigned only after the last check, so
// a failed call leaves it untouched.
bool readPwXml(const std::string& path, PwResult* result, std::string* error)
{
    std::unique_ptr<FILE, FileCloser> fp(fopen(path.c_str(), "rb"));
    if (!fp)
    {
        *error = "cannot open file: " + path;
        return false;
    }
    // Returns false itself, so each error exit can be a single return statement.
    auto failure = [&](const std::string& why) {
        *error = path + ": " + why;
        return false;
    };

    // These paths leave out the root element, matching how the variable where is built below.
    const std::string OUTPUT = "output";
    const std::string CONVERGED = "output/convergence_info/scf_conv/convergence_achieved";
    const std::string STRUCTURE = "output/atomic_structure";
    const std::string ATOM = "output/atomic_structure/atomic_positions/atom";
    const std::string CELL = "output/atomic_structure/cell/a";
    const std::string ETOT = "output/total_energy/etot";
    const std::string FORCES = "output/forces";

    bool sawOutput = false;
    bool sawConverged = false;
    bool sawStructure = false;
    bool sawCell[3] = {false, false, false};
    bool sawEtot = false;
    bool sawForces = false;
    int nat = 0;
    std::string convergedText;
    std::vector<double> cellValues[3];
    std::vector<double> etotValues;
    std::vector<double> forceValues;
    std::vector<double> atomValues;
    std::vector<double> positions;
    std::vector<std::string> labels;

    // The element whose character data is collected, by its depth.
    enum Target
    {
        NONE,
        CONVERGENCE,
        NUMBERS,
        ATOM_NUMBERS
    };
    Target target = NONE;
    // Text counts only at exactly this depth; that of an element nested in the collected one is
    // ignored.
    size_t targetDepth = 0;
    NumberSink sink;

    std::string where;  // path of the open elements below the root
    // One entry per open element, root included, so its size is the depth. Each entry is the
    // length of the path before that element was opened: entering forces inside output stores 6,
    // and its end tag cuts "output/forces" back to "output".
    std::vector<size_t> whereLengths;
    std::string why;
    XmlReader xml(fp.get());
    for (XmlReader::Event event = xml.next(); event != XmlReader::Done; event = xml.next())
    {
        // A truncated document ends here too, so values read before the break are never used.
        if (event == XmlReader::Error)
        {
            return failure("not a complete XML file (" + xml.error() + ")");
        }
        if (event == XmlReader::Text)
        {
            if (target == CONVERGENCE && whereLengths.size() == targetDepth)
            {
                convergedText += trimmedLower(xml.text());
                // The accepted words have at most five characters; the bound keeps a long text
                // from piling up over many chunks.
                if (convergedText.size() > 16)
                {
                    return failure("a malformed convergence_achieved");
                }
            }
            else if (target != NONE && whereLengths.size() == targetDepth &&
                     !sink.feed(xml.text(), &why))
            {
                return failure(why);
            }
            continue;
        }
        if (event == XmlReader::End)
        {
            // Tested before the entry is popped, while the depth still includes the element being
            // closed.
            if (target != NONE && whereLengths.size() == targetDepth)
            {
                // The last number may touch the end tag with no blank after it, so it is still
                // pending here.
                if (target != CONVERGENCE && !sink.flush(&why))
                {
                    return failure(why);
                }
                if (target == ATOM_NUMBERS)
                {
                    if (atomValues.size() != 3)
                    {
                        return failure("an atom without three coordinates");
                    }
                    positions.insert(positions.end(), atomValues.begin(), atomValues.end());
                }
                target = NONE;
            }
            if (!whereLengths.empty())
            {
                where.resize(whereLengths.back());
                whereLengths.pop_back();
            }
            continue;
        }

        // A start tag; the root must be pw.x's.
        const std::string name = localName(xml.name());
        if (whereLengths.empty() && name != "espresso")
        {
            return failure("not a data file of pw.x (root element <" + xml.name() + ">)");
        }
        // Done for every start tag, even one skipped below, because each end tag pops one entry.
        // The root stores 0 and adds nothing to the path.
        whereLengths.push_back(where.size());
        if (whereLengths.size() > 1)
        {
            where += (where.empty() ? "" : "/") + name;
        }
        if (target != NONE)
        {
            continue;  // an element inside a collected one adds nothing
        }
        const size_t depth = whereLengths.size();

        if (where == OUTPUT)
        {
            sawOutput = true;
        }
        else if (where == CONVERGED)
        {
            if (sawConverged)
            {
                return failure("two convergence_achieved elements");
            }
            sawConverged = true;
            target = CONVERGENCE;
            targetDepth = depth;
        }
        else if (where == STRUCTURE)
        {
            std::string value;
            if (sawStructure)
            {
                return failure("two atomic structures in the output");
            }
            sawStructure = true;
            // The upper bound on nat also bounds the labels, positions and forces collected later.
            if (!xml.attribute("nat", &value) || !text_to_int(value.c_str(), &nat) || nat < 1 ||
                nat > PW_MAX_ATOMS)
            {
                return failure("a missing or invalid number of atoms");
            }
        }
        else if (where == ATOM)
        {
            std::string label;
            if (!xml.attribute("name", &label) || !validLabel(label))
            {
                return failure("an atom without a valid name");
            }
            // An atom lies inside atomic_structure, so nat has been read and checked by now.
            if ((int) labels.size() >= nat)
            {
                return failure("more atoms than nat");
            }
            labels.push_back(label);
            atomValues.clear();
            sink.begin(&atomValues, 3);
            target = ATOM_NUMBERS;
            targetDepth = depth;
        }
        else if (where.size() == CELL.size() + 1 && where.compare(0, CELL.size(), CELL) == 0 &&
                 where.back() >= '1' && where.back() <= '3')
        {
            // The last character picks the vector: a path ending in "a2" gives k = 1.
            const int k = where.back() - '1';
            if (sawCell[k])
            {
                return failure("a cell vector given twice");
            }
            sawCell[k] = true;
            sink.begin(&cellValues[k], 3);
            target = NUMBERS;
            targetDepth = depth;
        }
        else if (where == ETOT)
        {
            if (sawEtot)
            {
                return failure("two total energies");
            }
            sawEtot = true;
            sink.begin(&etotValues, 1);
            target = NUMBERS;
            targetDepth = depth;
        }
        else if (where == FORCES)
        {
            if (sawForces)
            {
                return failure("two sets of forces");
            }
            sawForces = true;
            // If the forces come before the structure, nat is still 0 and the largest allowed
            // count serves as the limit; the exact count is checked after the loop.
            sink.begin(&forceValues, 3 * (size_t) (nat > 0 ? nat : PW_MAX_ATOMS));
            target = NUMBERS;
            targetDepth = depth;
        }
    }

    if (!sawOutput)
    {
        return failure("no output section");
    }
    if (!sawConverged)
    {
        return failure("no convergence information of the SCF");
    }
    const std::string& converged = convergedText;
    // An XML boolean may be written as a word or a digit. An empty element matches neither form
    // and is reported as malformed below.
    if (converged == "false" || converged == "0")
    {
        return failure("the SCF did not converge");
    }
    if (converged != "true" && converged != "1")
    {
        return failure("a malformed convergence_achieved");
    }
    // Without a structure both counts are 0 and would agree, hence the separate flag.
    if (!sawStructure || (int) labels.size() != nat)
    {
        return failure("the output holds " + std::to_string(labels.size()) + " atoms, not nat = " +
                       std::to_string(nat));
    }
    // A missing vector has size 0 and fails here as well as one with too few numbers.
    for (int k = 0; k < 3; ++k)
    {
        if (cellValues[k].size() != 3)
        {
            return failure("an incomplete cell");
        }
    }
    if (etotValues.size() != 1)
    {
        return failure("no total energy");
    }
    // Tested before the count, so that a run without forces gets the hint about the setting
    // instead of a count of 0 atoms.
    if (!sawForces)
    {
        return failure("no forces (set tprnfor = .true.)");
    }
    if (forceValues.size() != 3 * (size_t) nat)
    {
        return failure("forces of " + std::to_string(forceValues.size() / 3) + " atoms, not " +
                       std::to_string(nat));
    }

    // Cell and positions are already in bohr and are copied unchanged; only forces and energy need
    // the factor.
    for (int k = 0; k < 3; ++k)
    {
        for (int l = 0; l < 3; ++l)
        {
            result->cell[k][l] = cellValues[k][l];
        }
    }
    result->labels = labels;
    result->positions = positions;
    result->forces.resize(forceValues.size());
    for (size_t i = 0; i < forceValues.size(); ++i)
    {
        // The length unit stays bohr, so Ha/bohr becomes Ry/bohr by the energy factor alone: 0.01
        // turns into 0.02.
        result->forces[i] = RY_PER_HA * forceValues[i];
    }
    result->energy = RY_PER_HA * etotValues[0];
    return true;
}

// Expects at least one atom, which a result filled by readPwXml has, since the energy is divided
// by their number.
bool writeKirunRecord(const std::string& path, const PwResult& result, std::string* error)
{
    AtomicFile file(path.c_str());
    FILE* fp = file.get();
    if (fp == nullptr)
    {
        *error = "cannot open file: " + path;
        return false;
    }
    datarecord::Record record;
    record.flag = 0;
    record.energy = result.energy;
    for (int k = 0; k < 3; ++k)
    {
        for (int l = 0; l < 3; ++l)
        {
            record.cell[k][l] = result.cell[k][l];
        }
    }
    record.labels = result.labels;
    record.positions = result.positions;
    record.forces = result.forces;
    // Every atom gets an equal share: -126.4 Ry over 8 atoms gives -15.8 Ry each.
    record.atomEnergies.assign(result.labels.size(), result.energy / result.numAtoms());
    datarecord::writeRecord(fp, record);
    // Success is reported only after the commit, so a true return means the record was put in
    // place.
    if (!file.commit())
    {
        *error = "cannot write file: " + path;
        return false;
    }
    return true;
}
