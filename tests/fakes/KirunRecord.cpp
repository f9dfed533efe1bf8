/*
 * Reads a data file block by block: a header line, three cell rows, then one 13-column line per
 * atom. A block joins the list when it is whole, so a false return leaves the blocks before the
 * bad one. A line that is no header, a blank one included, ends the reading with success.
 */
#include "KirunRecord.h"

#include "Common.h"

#include <memory>

namespace
{

struct FileCloser
{
    // unique_ptr does not call its deleter on a null pointer, so a failed fopen does not reach
    // fclose.
    void operator()(FILE* fp) const { fclose(fp); }
};

bool readNumbers(char** tokens, int count, double* values)
{
    for (int i = 0; i < count; ++i)
    {
        if (!text_to_double(tokens[i], &values[i]))
        {
            return false;
        }
    }
    return true;
}

}

bool readKirunBlocks(const std::string& path, std::vector<KirunBlock>* blocks, std::string* error)
{
    blocks->clear();
    std::unique_ptr<FILE, FileCloser> fp(fopen(path.c_str(), "r"));
    if (!fp)
    {
        *error = "cannot open file: " + path;
        return false;
    }
    char line[4096];
    char* tokens[14];
    auto nextLine = [&](int wanted) {
        return readTextLine(fp.get(), line, sizeof(line)) == 1 &&
               text_split(line, tokens, 14) == wanted;
    };

    while (readTextLine(fp.get(), line, sizeof(line)) == 1)
    {
        KirunBlock block;
        int n = 0;
        if (text_split(line, tokens, 14) != 3 || !text_to_int(tokens[0], &n) || n < 1 ||
            n > PW_MAX_ATOMS || !text_to_int(tokens[1], &block.flag) ||
            !text_to_double(tokens[2], &block.result.energy))
        {
            break;  // no header: the data end here
        }
        // Counted from 1: with no block stored yet, a message names block 1.
        const std::string where = path + ", block " + std::to_string(blocks->size() + 1);
        for (int k = 0; k < 3; ++k)
        {
            if (!nextLine(3) || !readNumbers(tokens, 3, block.result.cell[k]))
            {
                *error = where + ": a malformed cell row";
                return false;
            }
        }
        for (int i = 0; i < n; ++i)
        {
            double values[12];
            if (!nextLine(13) || !readNumbers(tokens + 1, 12, values))
            {
                *error = where + ": a malformed or missing atom line";
                return false;
            }
            // Column 1 is the label. values[0..2] are the position, [3] the atom's energy, [4..6]
            // the force and [7..11] the five extras, so every vector grows by a fixed amount per
            // atom.
            block.result.labels.push_back(tokens[0]);
            block.result.positions.insert(block.result.positions.end(), values, values + 3);
            block.atomEnergies.push_back(values[3]);
            block.result.forces.insert(block.result.forces.end(), values + 4, values + 7);
            block.extras.insert(block.extras.end(), values + 7, values + 12);
        }
        blocks->push_back(block);
    }
    return true;
}
