/*
 * Reads ReaxFF parameters, from a file or from text in memory, into arrays per element and
 * symmetric tables per pair, and derives the values that the input does not give. Both
 * constructors set defaults, read the general, atom, bond and off-diagonal sections from one
 * stream, complete the tables and map atomic numbers to element indices. This order is binding:
 * the atom section sets the element count, which sizes the tables and bounds the element numbers
 * of later sections, and mixing fills only entries that the sections left open. Input that cannot
 * be used stops the run with a message.
 */
#include "ReaxParam.h"

#include "Common.h"
#include "GeometrySet.h"
#include "MyMPI.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace
{

// Characters of a line of the file, with its terminator. The first (comment)
// line may be longer: it is skipped whole.
const int REAX_LINE_SIZE = 1024;

// Characters of an element symbol of the atom section.
const int REAX_SYMBOL_MAX = 4;

// Pair values below this are taken as not given and mixed.
const double REAX_MIX_THRESHOLD = 1.0e-16;

// Pair switches at or above this are on.
const double REAX_SWITCH_ON = 0.001;

// One line of the file, split into blank-separated tokens.
class ReaxLine
{
public:
    explicit ReaxLine(FILE* fp) : fp(fp), count(0) { this->text[0] = '\0'; }

    // Reads the next line; false at the end of the file and for a line that
    // does not fit into the buffer.
    bool next()
    {
        // Reset before reading, so that after a failed read no token of the previous line can be
        // taken for a new one.
        this->count = 0;
        if (readTextLine(this->fp, this->text, REAX_LINE_SIZE) != 1)
        {
            return false;
        }
        this->count = text_split(this->text, this->tokens, MAX_TOKENS);
        return true;
    }

    int size() const { return this->count; }
    // The index is not checked: a caller first makes sure that the line has the token, as
    // readAtomParameters() does through realsAt().
    const char* token(int i) const { return this->tokens[i]; }

    bool integerAt(int i, int* value) const { return i < this->stored() && text_to_int(this->tokens[i], value); }

    // n reals from token `first` on; tokens behind them are not looked at.
    bool realsAt(int first, int n, double* values) const
    {
        // Too few tokens fail before any value is written; 8 reals from token 1 on need 9 tokens.
        // When a token is no number, the values before it are already stored, so the array counts
        // only after a true result.
        if (first + n > this->stored())
        {
            return false;
        }
        for (int k = 0; k < n; ++k)
        {
            if (!text_to_double(this->tokens[first + k], &values[k]))
            {
                return false;
            }
        }
        return true;
    }

private:
    static const int MAX_TOKENS = 16;

    // Keeps every index inside the token array even if the count is larger: of 20 tokens on a line
    // the first 16 can be read.
    int stored() const { return this->count < MAX_TOKENS ? this->count : MAX_TOKENS; }

    FILE* fp;
    char text[REAX_LINE_SIZE];
    char* tokens[MAX_TOKENS];
    int count;
};

// Lets a unique_ptr close the stream on leaving the constructor. A unique_ptr does not call its
// deleter for null, so a failed open never reaches fclose().
struct FileCloser
{
    void operator()(FILE* fp) const { fclose(fp); }
};

// The count that begins the next line; stops with the first message when
// there is none, with the second when it is below `least`.
int readCount(ReaxLine& line, int least, const char* unreadable, const char* tooSmall)
{
    int count = 0;
    if (!line.next() || !line.integerAt(0, &count))
    {
        stop_by_error(unreadable);
    }
    if (count < least)
    {
        stop_by_error(tooSmall);
    }
    return count;
}

// Element numbers of the bond and off-diagonal lines count from 1.
bool elementNumbersInRange(int ia, int ja, int numElems)
{
    return ia >= 1 && ia <= numElems && ja >= 1 && ja <= numElems;
}

}

// Makes room for both orders of each pair and sets every entry to 0, which mixPairData() takes as
// not given.
void ReaxPairTable::allocate(int numElems)
{
    this->size = numElems;
    this->values.assign((size_t) numElems * (size_t) numElems, 0.0);
}

ReaxParam::ReaxParam(double rcut, const char* fileName)
{
    this->initialize(rcut);

    std::unique_ptr<FILE, FileCloser> file(fopen(fileName, "r"));
    if (file == nullptr)
    {
        stop_by_format("cannot open file: %s", fileName);
    }
    this->readFFieldReax(file.get());

    this->modifyParameters();
    this->createAtomNumMap();
}

ReaxParam::ReaxParam(double rcut, const std::string& text, TextSource)
{
    this->initialize(rcut);

    // fmemopen() makes the text a stream, so both constructors share one reader. The cast is
    // needed because it takes a pointer that is not const; mode "r" only reads. An empty text is
    // kept from it, as its result for size 0 differs between C libraries.
    std::unique_ptr<FILE, FileCloser> file(
        text.empty() ? nullptr : fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
    if (file == nullptr)
    {
        // no line at all
        stop_by_error("cannot read the first comment line.");
    }
    this->readFFieldReax(file.get());

    this->modifyParameters();
    this->createAtomNumMap();
}

// Sets what holds for general parameters that the file does not reach. With only 20 of them, p_vdw
// (index 28) stays 0, which modifyParametersVanDerWaalsEnergy() refuses when shielding is on.
void ReaxParam::initialize(double rcut)
{
    this->numElems = 0;
    this->rcut_bond = rcut;
    this->rcut_vdw = 0.0;
    this->BO_cut = 0.0;
    this->p_boc1 = 0.0;
    this->p_boc2 = 0.0;
    this->p_over3 = 0.0;
    this->p_over4 = 0.0;
    this->p_over6 = 0.0;
    this->p_over7 = 0.0;
    this->p_over8 = 0.0;
    this->r1_lp = 0.0;
    this->r2_lp = 0.0;
    this->lambda_lp = 0.0;
    this->shielding = false;
    this->innerWall = false;
    this->swa_vdw = 0.0;
    this->swb_vdw = 0.0;
    this->p_vdw = 0.0;
    for (double& coef : this->Tap_vdw)
    {
        coef = 0.0;
    }
    for (int& entry : this->atomNumMap)
    {
        entry = -1;
    }
}

ReaxParam::~ReaxParam()
{
}

std::shared_ptr<const ReaxParam> ReaxParam::readByEveryRank(double rcut, const char* fileName)
{
    std::shared_ptr<const ReaxParam> param;
    // The root reads first while the others wait, so an unreadable file is reported once and not
    // by every rank. Nothing is sent between ranks: each opens the file itself and owns its copy,
    // and all of them have to make this call.
    if (mympi_is_root())
    {
        param = std::make_shared<const ReaxParam>(rcut, fileName);
    }
    mympi_wait();
    if (!mympi_is_root())
    {
        param = std::make_shared<const ReaxParam>(rcut, fileName);
    }
    return param;
}

int ReaxParam::atomNumToElement(int atomNum) const
{
    // A number outside the map gives the same -1 as an element that the file does not list.
    if (atomNum < 1 || atomNum > REAX_NUM_ATOM_NUMS)
    {
        return -1;
    }
    return this->atomNumMap[atomNum - 1];
}

void ReaxParam::readFFieldReax(FILE* fp)
{
    char comment[REAX_LINE_SIZE];
    // Only 0 stops here, unlike in ReaxLine::next(): a comment too long for the buffer will do, as
    // its text is not used.
    if (readTextLine(fp, comment, REAX_LINE_SIZE) == 0)
    {
        stop_by_error("cannot read the first comment line.");
    }

    // Each section makes its own ReaxLine on the shared stream. This works because a ReaxLine
    // takes one line at a time and holds nothing read ahead, so a section starts right behind the
    // one before.
    this->readGeneralParameters(fp);
    this->readAtomParameters(fp);
    this->readBondParameters(fp);
    this->readOffDiagParameters(fp);
}

void ReaxParam::readGeneralParameters(FILE* fp)
{
    ReaxLine line(fp);
    const int numGeneral =
        readCount(line, 1, "cannot read #general parameters.", "#general parameters is not positive.");

    for (int k = 0; k < numGeneral; ++k)
    {
        double value = 0.0;
        if (!line.next() || !line.realsAt(0, 1, &value))
        {
            stop_by_error("cannot read a general parameter.");
        }

        // A general parameter is known by its position alone, counted from 0; text behind the
        // value is ignored. Lines without a case must still begin with a number.
        switch (k)
        {
        case 0:  this->p_boc1 = value; break;
        case 1:  this->p_boc2 = value; break;
        case 6:  this->p_over6 = value; break;
        case 8:  this->p_over7 = value; break;
        case 9:  this->p_over8 = value; break;
        case 11: this->swa_vdw = value; break;
        case 12: this->swb_vdw = value; break;
        case 28: this->p_vdw = value; break;
        // The file's number is divided by 100: 0.1 becomes a cut-off of 0.001.
        case 29: this->BO_cut = value / 100.0; break;
        // p_over4 comes before p_over3 in the file, so these two cases run against the numbering.
        case 31: this->p_over4 = value; break;
        case 32: this->p_over3 = value; break;
        default: break;
        }
    }
}

void ReaxParam::readAtomParameters(FILE* fp)
{
    ReaxLine line(fp);
    const int numAtoms =
        readCount(line, 1, "cannot read #atomic parameters.", "#atomic parameters is not positive.");
    // every element is listed once at most
    if (numAtoms > NUM_ALL_ELEMENTS)
    {
        stop_by_error("#atomic parameters is larger than the number of known elements.");
    }

    static const char* const HEADER_MESSAGES[3] = {
        "cannot read the header(2nd-line) of atomic parameters.",
        "cannot read the header(3rd-line) of atomic parameters.",
        "cannot read the header(4th-line) of atomic parameters.",
    };
    // The count's own line is the first header line, so three more follow. Their content is not
    // looked at, but they have to be passed to reach the first element.
    for (const char* message : HEADER_MESSAGES)
    {
        if (!line.next())
        {
            stop_by_error(message);
        }
    }

    // Has to be set before the allocation, which takes its sizes from it, and both have to precede
    // the loop that writes into the arrays.
    this->numElems = numAtoms;
    this->allocateAllData();

    static const char* const LINE_MESSAGES[4] = {
        "cannot read a atomic parameter @1st-line : iatom=%d",
        "cannot read a atomic parameter @2nd-line : iatom=%d",
        "cannot read a atomic parameter @3rd-line : iatom=%d",
        "cannot read a atomic parameter @4th-line : iatom=%d",
    };

    for (int i = 0; i < numAtoms; ++i)
    {
        const int iatom = i + 1;
        char symbol[REAX_SYMBOL_MAX + 1] = "";
        double values[4][8];

        // the symbol and 8 values, then 8 values on each of three lines
        for (int l = 0; l < 4; ++l)
        {
            // On the first line token 0 is the symbol, so its values start at token 1; the other
            // three lines start with a value.
            const int first = l == 0 ? 1 : 0;
            bool ok = line.next() && line.realsAt(first, 8, values[l]);
            if (ok && l == 0)
            {
                ok = strlen(line.token(0)) <= (size_t) REAX_SYMBOL_MAX;
                if (ok)
                {
                    // Fits because the length was just tested: 4 characters and the terminator
                    // fill the 5 of the array. Copied at once, since the next line replaces the
                    // tokens.
                    strcpy(symbol, line.token(0));
                }
            }
            if (!ok)
            {
                stop_by_format(LINE_MESSAGES[l], iatom);
            }
        }

        const int atomNum = GeometrySet::elementToAtomNum(symbol);
        // Compared by atomic number with the elements read so far. A second entry would otherwise
        // take over the element's place in createAtomNumMap().
        for (int k = 0; k < i; ++k)
        {
            if (this->atomNums[k] == atomNum)
            {
                stop_by_format("duplex atomic number: iatom=%d", iatom);
            }
        }
        this->atomNums[i] = atomNum;
        this->symbols[i] = symbol;

        this->r_atom_sigma[i] = values[0][0];
        this->Val[i] = values[0][1];
        this->mass[i] = values[0][2];
        // Doubled like the r_vdw of the off-diagonal lines, so that mixed and given values share
        // one scale: 1.7 in the file is stored as 3.4.
        this->r_vdw_atom[i] = 2.0 * values[0][3];
        this->D_vdw_atom[i] = values[0][4];
        this->r_atom_pi[i] = values[0][6];
        this->Val_e[i] = values[0][7];

        this->alpha_vdw_atom[i] = values[1][0];
        this->gammaw_atom[i] = values[1][1];
        this->Val_ang[i] = values[1][2];
        this->p_over5[i] = values[1][3];

        this->r_atom_pipi[i] = values[2][0];
        this->p_lp2[i] = values[2][1];
        // The file's order here is p_boc4, p_boc3, p_boc5, so the indices do not follow the names.
        this->p_boc4_atom[i] = values[2][3];
        this->p_boc3_atom[i] = values[2][4];
        this->p_boc5_atom[i] = values[2][5];

        this->p_over2[i] = values[3][0];
        // Not final: modifyParametersBondOrder() replaces it by Val_ang for light elements.
        this->Val_boc[i] = values[3][3];
        this->p_core1_atom[i] = values[3][5];
        this->p_core2_atom[i] = values[3][6];
        this->p_core3_atom[i] = values[3][7];
    }
}

void ReaxParam::readBondParameters(FILE* fp)
{
    ReaxLine line(fp);
    // A count of 0 is allowed, but the header line below is still read.
    const int numBonds = readCount(line, 0, "cannot read #bond's parameters.", "#bond's parameters is negative.");
    if (!line.next())
    {
        stop_by_error("cannot read the header(2nd-line) of bond's parameters.");
    }

    for (int ibond = 1; ibond <= numBonds; ++ibond)
    {
        int ia = 0;
        int ja = 0;
        double values[2][8];
        if (!line.next() || !line.integerAt(0, &ia) || !line.integerAt(1, &ja) || !line.realsAt(2, 8, values[0]))
        {
            stop_by_format("cannot read a bond's parameter @1st-line : ibond=%d", ibond);
        }
        if (!line.next() || !line.realsAt(0, 8, values[1]))
        {
            stop_by_format("cannot read a bond's parameter @2nd-line : ibond=%d", ibond);
        }
        // Tested on the numbers as they stand in the file, before 1 is taken off: with two
        // elements, 0 and 3 are refused. Without it the writes below would leave the tables.
        if (!elementNumbersInRange(ia, ja, this->numElems))
        {
            stop_by_format("index of atom is out of range: ibond=%d", ibond);
        }

        const int i = ia - 1;
        const int j = ja - 1;
        // setPairData() stores both orders, so a line for 2 1 does the same as one for 1 2, and a
        // later line for the same pair overwrites the earlier one.
        this->setPairData(this->De_sigma, i, j, values[0][0]);
        this->setPairData(this->De_pi, i, j, values[0][1]);
        this->setPairData(this->De_pipi, i, j, values[0][2]);
        this->setPairData(this->p_be1, i, j, values[0][3]);
        this->setPairData(this->p_bo5, i, j, values[0][4]);
        this->setPairData(this->v13_corr, i, j, values[0][5]);
        this->setPairData(this->p_bo6, i, j, values[0][6]);
        this->setPairData(this->p_over1, i, j, values[0][7]);

        this->setPairData(this->p_be2, i, j, values[1][0]);
        this->setPairData(this->p_bo3, i, j, values[1][1]);
        this->setPairData(this->p_bo4, i, j, values[1][2]);
        // The value at index 3 is passed over, so p_bo1 and p_bo2 come from indices 4 and 5.
        this->setPairData(this->p_bo1, i, j, values[1][4]);
        this->setPairData(this->p_bo2, i, j, values[1][5]);
        this->setPairData(this->ovc_corr, i, j, values[1][6]);
        // Tells a pair with a bond line from one without, which the other tables cannot: a listed
        // value may be 0 as well.
        this->setPairData(this->bond_listed, i, j, 1.0);
    }
}

void ReaxParam::readOffDiagParameters(FILE* fp)
{
    ReaxLine line(fp);
    const int numOffDiag =
        readCount(line, 0, "cannot read #off-diagonal parameters.", "#off-diagonal parameters is negative.");

    for (int ioffDiag = 1; ioffDiag <= numOffDiag; ++ioffDiag)
    {
        int ia = 0;
        int ja = 0;
        double values[6];
        if (!line.next() || !line.integerAt(0, &ia) || !line.integerAt(1, &ja) || !line.realsAt(2, 6, values))
        {
            stop_by_format("cannot read a off-diagonal parameter: ioffDiag=%d", ioffDiag);
        }
        if (!elementNumbersInRange(ia, ja, this->numElems))
        {
            stop_by_format("index of atom is out of range: ioffDiag=%d", ioffDiag);
        }

        // stored whatever their sign: values that are not positive are mixed
        const int i = ia - 1;
        const int j = ja - 1;
        this->setPairData(this->D_vdw, i, j, values[0]);
        // Positive values given here win over mixing, which later fills only entries below its
        // threshold.
        this->setPairData(this->r_vdw, i, j, 2.0 * values[1]);
        this->setPairData(this->alpha_vdw, i, j, values[2]);
        this->setPairData(this->r_pair_sigma, i, j, values[3]);
        this->setPairData(this->r_pair_pi, i, j, values[4]);
        this->setPairData(this->r_pair_pipi, i, j, values[5]);
    }
}

void ReaxParam::modifyParameters()
{
    // Written as a negated comparison so that NaN also gets the default; tests of this form below
    // catch NaN in the same way.
    if (!(this->rcut_bond > 0.0))
    {
        this->rcut_bond = 5.0;
    }

    // swb_vdw is the 13th general parameter; a file with fewer leaves it at 0 and stops here.
    this->rcut_vdw = this->swb_vdw;
    if (!(this->rcut_vdw > 0.0))
    {
        stop_by_error("rcut_vdw is not positive.");
    }
    // the taper needs a range to fall over
    if (!(this->swa_vdw < this->swb_vdw))
    {
        stop_by_error("lower taper-radius (swa) is not less than upper taper-radius (swb).");
    }

    this->modifyParametersBondOrder();
    this->modifyParametersLonePairNumber();
    this->modifyParametersVanDerWaalsEnergy();
}

void ReaxParam::modifyParametersBondOrder()
{
    for (int i = 0; i < this->numElems; ++i)
    {
        // By this limit oxygen (mass 15.999) takes its Val_ang, while silicon (28.086) keeps the
        // value of the file. It has to follow the reading of the atom section, which sets all
        // three arrays.
        if (this->mass[i] < 21.0)
        {
            this->Val_boc[i] = this->Val_ang[i];
        }
    }

    // Radii are mixed by the arithmetic mean, the p_boc values by the geometric one. No line of
    // the file sets a p_boc pair entry, so those tables are mixed throughout.
    this->mixPairData(this->r_pair_sigma, this->r_atom_sigma, false);
    this->mixPairData(this->r_pair_pi, this->r_atom_pi, false);
    this->mixPairData(this->r_pair_pipi, this->r_atom_pipi, false);
    this->mixPairData(this->p_boc3, this->p_boc3_atom, true);
    this->mixPairData(this->p_boc4, this->p_boc4_atom, true);
    this->mixPairData(this->p_boc5, this->p_boc5_atom, true);

    // the corrections divide by p_boc2 and use the mixed p_boc values
    for (int i = 0; i < this->numElems; ++i)
    {
        // The tables are symmetric, so j <= i visits each pair once, an element with itself
        // included.
        for (int j = 0; j <= i; ++j)
        {
            // A zero p_boc2 is accepted as long as no pair has this correction on.
            if (this->ovc_corr[i][j] >= REAX_SWITCH_ON && this->p_boc2 == 0.0)
            {
                this->stopForPair("p_boc2 is zero, but the over-coordination correction is on", i, j);
            }
            if (this->v13_corr[i][j] >= REAX_SWITCH_ON)
            {
                // Looked at only where the correction is on; for other pairs a NaN from mixing is
                // let through here.
                this->checkMixed(this->p_boc3, "p_boc3", i, j);
                this->checkMixed(this->p_boc4, "p_boc4", i, j);
                this->checkMixed(this->p_boc5, "p_boc5", i, j);
            }
        }
    }
}

void ReaxParam::modifyParametersLonePairNumber()
{
    // These three are fixed in the code; no line of the file sets them.
    this->r1_lp = 1.5;
    this->r2_lp = 2.3;
    this->lambda_lp = 0.8;

    for (int i = 0; i < this->numElems; ++i)
    {
        // Half the difference of the two valences: Val_e = 6 and Val = 2 give 2 lone pairs.
        this->n_lp_opt[i] = 0.5 * (this->Val_e[i] - this->Val[i]);
    }
}

void ReaxParam::modifyParametersVanDerWaalsEnergy()
{
    // the switches of the first element hold for every pair
    this->shielding = this->gammaw_atom[0] > 0.5;
    // Index 0 exists because readAtomParameters() refuses a count below 1. A first element with
    // gammaw 0.4 turns shielding off for all pairs, whatever the others hold.
    this->innerWall = this->p_core1_atom[0] > 0.01 && this->p_core3_atom[0] > 0.01;

    if (this->shielding)
    {
        if (!(this->p_vdw > 0.0))
        {
            stop_by_error("p_vdw is not positive, but shielding is on.");
        }
        for (int i = 0; i < this->numElems; ++i)
        {
            // Every element is tested, since the first one alone turned shielding on. Positive
            // values also make the geometric means positive.
            if (!(this->gammaw_atom[i] > 0.0))
            {
                this->stopForElement("gammaw is not positive, but shielding is on", i);
            }
        }
    }

    if (this->innerWall)
    {
        for (int i = 0; i < this->numElems; ++i)
        {
            // p_core1 and p_core3 have to be positive for every element. p_core2 is not tested
            // here, only after mixing, where opposite signs stop the run.
            if (!(this->p_core1_atom[i] > 0.0))
            {
                this->stopForElement("p_core1 is not positive, but the inner wall is on", i);
            }
            if (!(this->p_core3_atom[i] > 0.0))
            {
                this->stopForElement("p_core3 is not positive, but the inner wall is on", i);
            }
        }
    }

    // seventh-order taper from 1 at swa to 0 at swb, with zero first to
    // third derivatives at both ends
    const double a = this->swa_vdw;
    const double b = this->swb_vdw;
    // Common divisor of all coefficients, positive because modifyParameters() has made sure that
    // swa < swb.
    const double d = std::pow(b - a, 7);
    const double a2 = a * a;
    const double a3 = a2 * a;
    const double b2 = b * b;
    const double b3 = b2 * b;
    const double b4 = b3 * b;
    // The index is the power of r. For swa = 0 and swb = 10 the divisor is 1e7, entries 7 to 4 are
    // 2e-6, -7e-5, 8.4e-4 and -3.5e-3, entries 3 to 1 vanish and entry 0 is 1. At r = 0 the taper
    // is 1; at r = 10 it is 20 - 70 + 84 - 35 + 1 = 0.
    this->Tap_vdw[7] = 20.0 / d;
    this->Tap_vdw[6] = -70.0 * (a + b) / d;
    this->Tap_vdw[5] = 84.0 * (a2 + 3.0 * a * b + b2) / d;
    this->Tap_vdw[4] = -35.0 * (a3 + 9.0 * a2 * b + 9.0 * a * b2 + b3) / d;
    this->Tap_vdw[3] = 140.0 * (a3 * b + 3.0 * a2 * b2 + a * b3) / d;
    this->Tap_vdw[2] = -210.0 * (a3 * b2 + a2 * b3) / d;
    this->Tap_vdw[1] = 140.0 * a3 * b3 / d;
    this->Tap_vdw[0] = (b4 * b3 - 7.0 * a * b3 * b3 + 21.0 * a2 * b4 * b - 35.0 * a3 * b4) / d;
    // (b - a)^7 overflows or underflows for radii far apart or very close
    for (double coef : this->Tap_vdw)
    {
        if (!std::isfinite(coef))
        {
            stop_by_error("taper-radii (swa, swb) give no finite taper.");
        }
    }

    // Entries given by off-diagonal lines stay. gammaw and the p_core tables have no column in the
    // pair sections, so they come from the elements alone.
    this->mixPairData(this->D_vdw, this->D_vdw_atom, true);
    this->mixPairData(this->alpha_vdw, this->alpha_vdw_atom, true);
    this->mixPairData(this->gammaw, this->gammaw_atom, true);
    this->mixPairData(this->r_vdw, this->r_vdw_atom, true);
    this->mixPairData(this->p_core1, this->p_core1_atom, true);
    this->mixPairData(this->p_core2, this->p_core2_atom, true);
    this->mixPairData(this->p_core3, this->p_core3_atom, true);

    // every pair meets the Morse term; the inner wall only when it is on
    for (int i = 0; i < this->numElems; ++i)
    {
        for (int j = 0; j <= i; ++j)
        {
            this->checkMixed(this->D_vdw, "D_vdw", i, j);
            this->checkMixed(this->alpha_vdw, "alpha_vdw", i, j);
            this->checkMixed(this->r_vdw, "r_vdw", i, j);
            // Follows checkMixed(), because NaN fails this comparison too and would be reported as
            // not positive instead of as a failed mixing.
            if (!(this->r_vdw[i][j] > 0.0))
            {
                this->stopForPair("r_vdw is not positive", i, j);
            }
            if (this->innerWall)
            {
                this->checkMixed(this->p_core2, "p_core2", i, j);
            }
        }
    }
}

void ReaxParam::createAtomNumMap()
{
    for (int& entry : this->atomNumMap)
    {
        entry = -1;
    }
    for (int k = 0; k < this->numElems; ++k)
    {
        const int atomNum = this->atomNums[k];
        // An atomic number outside the map is left out, so atomNumToElement() cannot find that
        // element. For a file listing O and then H, entry 7 becomes 0 and entry 0 becomes 1.
        if (atomNum >= 1 && atomNum <= REAX_NUM_ATOM_NUMS)
        {
            this->atomNumMap[atomNum - 1] = k;
        }
    }
}

void ReaxParam::allocateAllData()
{
    const size_t n = (size_t) this->numElems;

    this->atomNums.assign(n, 0);
    this->symbols.assign(n, std::string());

    // A new array per element has to be entered in this list, and a new pair table in the one
    // below. Otherwise it stays empty and the first access by index goes out of bounds.
    std::vector<double>* elemData[] = {
        &this->mass, &this->r_atom_sigma, &this->r_atom_pi, &this->r_atom_pipi,
        &this->p_boc3_atom, &this->p_boc4_atom, &this->p_boc5_atom,
        &this->p_over2, &this->p_over5,
        &this->Val, &this->Val_e, &this->Val_boc, &this->Val_ang,
        &this->p_lp2, &this->n_lp_opt,
        &this->D_vdw_atom, &this->alpha_vdw_atom, &this->gammaw_atom, &this->r_vdw_atom,
        &this->p_core1_atom, &this->p_core2_atom, &this->p_core3_atom,
    };
    for (std::vector<double>* data : elemData)
    {
        data->assign(n, 0.0);
    }

    ReaxPairTable* pairData[] = {
        &this->r_pair_sigma, &this->r_pair_pi, &this->r_pair_pipi,
        &this->p_bo1, &this->p_bo2, &this->p_bo3, &this->p_bo4, &this->p_bo5, &this->p_bo6,
        &this->De_sigma, &this->De_pi, &this->De_pipi, &this->p_be1, &this->p_be2,
        &this->ovc_corr, &this->v13_corr, &this->bond_listed,
        &this->p_boc3, &this->p_boc4, &this->p_boc5, &this->p_over1,
        &this->D_vdw, &this->alpha_vdw, &this->gammaw, &this->r_vdw,
        &this->p_core1, &this->p_core2, &this->p_core3,
    };
    for (ReaxPairTable* table : pairData)
    {
        table->allocate(this->numElems);
    }
}

void ReaxParam::setPairData(ReaxPairTable& table, int i, int j, double value)
{
    // Both orders are written so that readers need not sort i and j, and so that the loops over j
    // <= i see every value.
    table[i][j] = value;
    table[j][i] = value;
}

// Fills the entries that the file left open from the values of the two elements. Reading only
// atomData and the entry itself, it gives the same result in any order of pairs.
void ReaxParam::mixPairData(ReaxPairTable& table, const std::vector<double>& atomData, bool geometric)
{
    for (int i = 0; i < this->numElems; ++i)
    {
        for (int j = 0; j <= i; ++j)
        {
            // Holds for 0 and for negative values, so an off-diagonal line can give some columns
            // and leave others to mixing with, say, -1.
            if (table[i][j] < REAX_MIX_THRESHOLD)
            {
                // Values 0.1 and 0.4 give 0.2 by the geometric mean and 0.25 by the arithmetic
                // one. Opposite signs make the product negative and the root NaN, which is left in
                // the table for checkMixed() to find.
                const double value = geometric ? std::sqrt(atomData[i] * atomData[j])
                                               : 0.5 * (atomData[i] + atomData[j]);
                this->setPairData(table, i, j, value);
            }
        }
    }
}

// Kept apart from the mixing because only the caller knows whether a pair's value will be used. i
// and j only serve to pick the entry and name the pair.
void ReaxParam::checkMixed(const ReaxPairTable& table, const char* name, int i, int j) const
{
    if (std::isnan(table[i][j]))
    {
        char message[MESSAGE_LENGTH];
        snprintf(message, sizeof(message), "%s cannot be mixed from values of opposite sign", name);
        this->stopForPair(message, i, j);
    }
}

void ReaxParam::stopForElement(const char* message, int i) const
{
    stop_by_format("%s: element=%s", message, this->symbols[i].c_str());
}

void ReaxParam::stopForPair(const char* message, int i, int j) const
{
    // the element listed first in the file comes first
    const int first = i < j ? i : j;
    // The loops that end here run over j <= i, so without the exchange a pair of different
    // elements would be named in reverse.
    const int second = i < j ? j : i;
    stop_by_format("%s: pair=%s-%s", message, this->symbols[first].c_str(), this->symbols[second].c_str());
}
